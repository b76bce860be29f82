// Type information: ITypeInfo and ITypeLib with Windows' full method lists in table order,
// and the descriptions they hand out. Declarations only; the type-library implementation
// supplies the objects.
#pragma once

#ifdef _WIN32
#include "platform/com/windows/sdk.h"
#else

#include "platform/com/interfaces.h"

struct ITypeLib;
struct ITypeComp;  // binding helper; not provided on this platform (GetTypeComp: E_NOTIMPL)

using MEMBERID = DISPID;
using HREFTYPE = DWORD;
// Stands for "no member": passed to ITypeInfo::GetDocumentation it asks for the type's own name
// and help instead of a member's.
constexpr MEMBERID MEMBERID_NIL = DISPID_UNKNOWN;

// The kind decides which parts of a TYPEATTR mean something, for example tdescAlias only for
// TKIND_ALIAS. TKIND_MAX is a bound, not a kind.
enum TYPEKIND : int32_t {
  TKIND_ENUM = 0,
  TKIND_RECORD = 1,
  TKIND_MODULE = 2,
  TKIND_INTERFACE = 3,
  TKIND_DISPATCH = 4,
  TKIND_COCLASS = 5,
  TKIND_ALIAS = 6,
  TKIND_UNION = 7,
  TKIND_MAX = 8,
};

enum FUNCKIND : int32_t {
  FUNC_VIRTUAL = 0,
  FUNC_PUREVIRTUAL = 1,
  FUNC_NONVIRTUAL = 2,
  FUNC_STATIC = 3,
  FUNC_DISPATCH = 4,
};

// The values are single bits equal to the DISPATCH_ flags of Invoke, so a description can be
// tested against wFlags with &. A call with flags 3 (1 | 2) matches a method as well as a property
// read.
enum INVOKEKIND : int32_t {
  INVOKE_FUNC = 1,
  INVOKE_PROPERTYGET = 2,
  INVOKE_PROPERTYPUT = 4,
  INVOKE_PROPERTYPUTREF = 8,
};

enum CALLCONV : int32_t {
  CC_FASTCALL = 0,
  CC_CDECL = 1,
  CC_MSCPASCAL = 2,
  // Same value as CC_MSCPASCAL, so a switch cannot have a case for both.
  CC_PASCAL = 2,
  CC_MACPASCAL = 3,
  CC_STDCALL = 4,
  CC_FPFASTCALL = 5,
  CC_SYSCALL = 6,
  CC_MPWCDECL = 7,
  CC_MPWPASCAL = 8,
  CC_MAX = 9,
};

enum SYSKIND : int32_t {
  SYS_WIN16 = 0,
  SYS_WIN32 = 1,
  SYS_MAC = 2,
  SYS_WIN64 = 3,
};

enum VARKIND : int32_t {
  VAR_PERINSTANCE = 0,
  VAR_STATIC = 1,
  VAR_CONST = 2,
  VAR_DISPATCH = 3,
};

enum DESCKIND : int32_t {
  DESCKIND_NONE = 0,
  DESCKIND_FUNCDESC = 1,
  DESCKIND_VARDESC = 2,
  DESCKIND_TYPECOMP = 3,
  DESCKIND_IMPLICITAPPOBJ = 4,
  DESCKIND_MAX = 5,
};

// TYPEATTR::wTypeFlags
enum : WORD {
  TYPEFLAG_FAPPOBJECT = 0x1,
  TYPEFLAG_FCANCREATE = 0x2,
  TYPEFLAG_FLICENSED = 0x4,
  TYPEFLAG_FPREDECLID = 0x8,
  TYPEFLAG_FHIDDEN = 0x10,
  TYPEFLAG_FCONTROL = 0x20,
  // These flags combine: a dual interface (0x40) that is OLE Automation compatible (0x100) and
  // dispatchable (0x1000) has wTypeFlags 0x1140.
  TYPEFLAG_FDUAL = 0x40,
  TYPEFLAG_FNONEXTENSIBLE = 0x80,
  TYPEFLAG_FOLEAUTOMATION = 0x100,
  TYPEFLAG_FRESTRICTED = 0x200,
  TYPEFLAG_FAGGREGATABLE = 0x400,
  TYPEFLAG_FREPLACEABLE = 0x800,
  TYPEFLAG_FDISPATCHABLE = 0x1000,
  TYPEFLAG_FREVERSEBIND = 0x2000,
  TYPEFLAG_FPROXY = 0x4000,
};

// FUNCDESC::wFuncFlags
enum : WORD {
  FUNCFLAG_FRESTRICTED = 0x1,
  FUNCFLAG_FSOURCE = 0x2,
  FUNCFLAG_FBINDABLE = 0x4,
  FUNCFLAG_FREQUESTEDIT = 0x8,
  FUNCFLAG_FDISPLAYBIND = 0x10,
  FUNCFLAG_FDEFAULTBIND = 0x20,
  FUNCFLAG_FHIDDEN = 0x40,
  FUNCFLAG_FUSESGETLASTERROR = 0x80,
  FUNCFLAG_FDEFAULTCOLLELEM = 0x100,
  FUNCFLAG_FUIDEFAULT = 0x200,
  FUNCFLAG_FNONBROWSABLE = 0x400,
  FUNCFLAG_FREPLACEABLE = 0x800,
  FUNCFLAG_FIMMEDIATEBIND = 0x1000,
};

// PARAMDESC::wParamFlags
enum : USHORT {
  PARAMFLAG_NONE = 0,
  PARAMFLAG_FIN = 0x1,
  PARAMFLAG_FOUT = 0x2,
  PARAMFLAG_FLCID = 0x4,
  // Goes together with PARAMFLAG_FOUT: an [out, retval] parameter has 0x2 | 0x8 = 0xA.
  PARAMFLAG_FRETVAL = 0x8,
  PARAMFLAG_FOPT = 0x10,
  PARAMFLAG_FHASDEFAULT = 0x20,
  PARAMFLAG_FHASCUSTDATA = 0x40,
};

// GetImplTypeFlags
enum : INT {
  IMPLTYPEFLAG_FDEFAULT = 0x1,
  // Marks an interface the coclass calls rather than implements, that is, its events. The default
  // event interface has 0x1 | 0x2 = 0x3.
  IMPLTYPEFLAG_FSOURCE = 0x2,
  IMPLTYPEFLAG_FRESTRICTED = 0x4,
  IMPLTYPEFLAG_FDEFAULTVTABLE = 0x8,
};

// TLIBATTR::wLibFlags
enum : WORD {
  LIBFLAG_FRESTRICTED = 0x1,
  LIBFLAG_FCONTROL = 0x2,
  LIBFLAG_FHIDDEN = 0x4,
  LIBFLAG_FHASDISKIMAGE = 0x8,
};

// One array dimension, given as a count and a first index, not as two limits: cElements 5 with
// lLbound 1 covers indexes 1 to 5.
struct SAFEARRAYBOUND {
  ULONG cElements;
  LONG lLbound;
};

struct ARRAYDESC;

// A type: vt, and for VT_PTR/VT_SAFEARRAY the pointed-to type, for VT_CARRAY the array,
// for VT_USERDEFINED the handle of the referenced type (GetRefTypeInfo).
struct TYPEDESC {
  // Only the member that vt selects may be read; for a simple type such as VT_I4 none of them
  // applies.
  union {
    TYPEDESC* lptdesc;
    ARRAYDESC* lpadesc;
    HREFTYPE hreftype;
  };
  VARTYPE vt;
};

struct ARRAYDESC {
  TYPEDESC tdescElem;
  USHORT cDims;
  // Really cDims entries long: the block is allocated larger than the struct, so a copy by
  // sizeof(ARRAYDESC) keeps only the first dimension.
  SAFEARRAYBOUND rgbounds[1];
};

struct IDLDESC {
  ULONG_PTR dwReserved;
  USHORT wIDLFlags;
};

struct PARAMDESCEX {
  ULONG cBytes;
  VARIANTARG varDefaultValue;
};

struct PARAMDESC {
  PARAMDESCEX* pparamdescex;  // set when wParamFlags has PARAMFLAG_FHASDEFAULT
  USHORT wParamFlags;
};

struct ELEMDESC {
  TYPEDESC tdesc;
  // Both views are a pointer-sized field followed by a USHORT, so wIDLFlags and wParamFlags lie at
  // the same place.
  union {
    IDLDESC idldesc;
    PARAMDESC paramdesc;
  };
};

// One method or property accessor. A property that can be read and written has two of these, with
// the same memid and different invkind. Obtained from GetFuncDesc and given back with
// ReleaseFuncDesc on the same ITypeInfo, which also ends the life of the arrays it points to.
struct FUNCDESC {
  MEMBERID memid;
  SCODE* lprgscode;
  ELEMDESC* lprgelemdescParam;  // cParams entries, first parameter first
  FUNCKIND funckind;
  INVOKEKIND invkind;
  CALLCONV callconv;
  SHORT cParams;
  SHORT cParamsOpt;
  // With 8-byte pointers, the first method after IDispatch's seven is at 7 * 8 = 56; with 4-byte
  // pointers it is at 28.
  SHORT oVft;  // byte offset of the method in the virtual table
  SHORT cScodes;
  ELEMDESC elemdescFunc;  // the return type
  WORD wFuncFlags;
};

struct VARDESC {
  MEMBERID memid;
  LPOLESTR lpstrSchema;
  // varkind selects the member: lpvarValue for VAR_CONST, oInst for VAR_PERINSTANCE.
  union {
    ULONG oInst;
    VARIANT* lpvarValue;
  };
  ELEMDESC elemdescVar;
  WORD wVarFlags;
  VARKIND varkind;
};

// A type's identity and its counts. cFuncs, cVars and cImplTypes are the limits for the indexes of
// GetFuncDesc, GetVarDesc and GetRefTypeOfImplType, so callers read this first and then loop from
// 0.
struct TYPEATTR {
  GUID guid;
  LCID lcid;
  DWORD dwReserved;
  MEMBERID memidConstructor;
  MEMBERID memidDestructor;
  LPOLESTR lpstrSchema;
  ULONG cbSizeInstance;
  TYPEKIND typekind;
  WORD cFuncs;
  WORD cVars;
  WORD cImplTypes;
  WORD cbSizeVft;
  WORD cbAlignment;
  WORD wTypeFlags;
  WORD wMajorVerNum;
  WORD wMinorVerNum;
  TYPEDESC tdescAlias;
  IDLDESC idldescType;
};

struct TLIBATTR {
  GUID guid;
  LCID lcid;
  SYSKIND syskind;
  WORD wMajorVerNum;
  WORD wMinorVerNum;
  WORD wLibFlags;
};

struct ITypeInfo : IUnknown {
  static constexpr IID iid = IID_ITypeInfo;
  virtual HRESULT GetTypeAttr(TYPEATTR** ppTypeAttr) = 0;
  virtual HRESULT GetTypeComp(ITypeComp** ppTComp) = 0;
  virtual HRESULT GetFuncDesc(UINT index, FUNCDESC** ppFuncDesc) = 0;
  virtual HRESULT GetVarDesc(UINT index, VARDESC** ppVarDesc) = 0;
  // rgBstrNames receives the member's name first and then its parameters' names, at most
  // cMaxNames; pcNames tells how many were filled in. The caller frees each BSTR.
  virtual HRESULT GetNames(MEMBERID memid, BSTR* rgBstrNames, UINT cMaxNames, UINT* pcNames) = 0;
  // Gives a handle, not an object: GetRefTypeInfo on the same ITypeInfo turns it into one. The
  // index is unsigned, so the special value -1 arrives as 0xFFFFFFFF and must be checked before
  // any comparison with cImplTypes.
  virtual HRESULT GetRefTypeOfImplType(UINT index, HREFTYPE* pRefType) = 0;
  virtual HRESULT GetImplTypeFlags(UINT index, INT* pImplTypeFlags) = 0;
  virtual HRESULT GetIDsOfNames(LPOLESTR* rgszNames, UINT cNames, MEMBERID* pMemId) = 0;
  virtual HRESULT Invoke(PVOID pvInstance, MEMBERID memid, WORD wFlags, DISPPARAMS* pDispParams,
                         VARIANT* pVarResult, EXCEPINFO* pExcepInfo, UINT* puArgErr) = 0;
  virtual HRESULT GetDocumentation(MEMBERID memid, BSTR* pBstrName, BSTR* pBstrDocString,
                                   DWORD* pdwHelpContext, BSTR* pBstrHelpFile) = 0;
  virtual HRESULT GetDllEntry(MEMBERID memid, INVOKEKIND invKind, BSTR* pBstrDllName, BSTR* pBstrName,
                              WORD* pwOrdinal) = 0;
  virtual HRESULT GetRefTypeInfo(HREFTYPE hRefType, ITypeInfo** ppTInfo) = 0;
  virtual HRESULT AddressOfMember(MEMBERID memid, INVOKEKIND invKind, PVOID* ppv) = 0;
  virtual HRESULT CreateInstance(IUnknown* pUnkOuter, REFIID riid, PVOID* ppvObj) = 0;
  virtual HRESULT GetMops(MEMBERID memid, BSTR* pBstrMops) = 0;
  virtual HRESULT GetContainingTypeLib(ITypeLib** ppTLib, UINT* pIndex) = 0;
  virtual void ReleaseTypeAttr(TYPEATTR* pTypeAttr) = 0;
  virtual void ReleaseFuncDesc(FUNCDESC* pFuncDesc) = 0;
  virtual void ReleaseVarDesc(VARDESC* pVarDesc) = 0;

 protected:
  // Protected and not virtual: deleting through the interface does not compile, so Release stays
  // the way to let go, and no destructor takes up a slot in the table.
  ~ITypeInfo() = default;
};

struct ITypeLib : IUnknown {
  static constexpr IID iid = IID_ITypeLib;
  // Returns the count itself, unlike IDispatch::GetTypeInfoCount, which returns an HRESULT; a
  // check with FAILED makes no sense here.
  virtual UINT GetTypeInfoCount() = 0;
  virtual HRESULT GetTypeInfo(UINT index, ITypeInfo** ppTInfo) = 0;
  virtual HRESULT GetTypeInfoType(UINT index, TYPEKIND* pTKind) = 0;
  virtual HRESULT GetTypeInfoOfGuid(REFGUID guid, ITypeInfo** ppTinfo) = 0;
  virtual HRESULT GetLibAttr(TLIBATTR** ppTLibAttr) = 0;
  virtual HRESULT GetTypeComp(ITypeComp** ppTComp) = 0;
  // Index -1 asks for the library's own name and help, which is why the index is signed here.
  virtual HRESULT GetDocumentation(INT index, BSTR* pBstrName, BSTR* pBstrDocString, DWORD* pdwHelpContext,
                                   BSTR* pBstrHelpFile) = 0;
  virtual HRESULT IsName(LPOLESTR szNameBuf, ULONG lHashVal, BOOL* pfName) = 0;
  // pcFound works both ways: on entry the room in ppTInfo and rgMemId, on return the number of
  // matches written.
  virtual HRESULT FindName(LPOLESTR szNameBuf, ULONG lHashVal, ITypeInfo** ppTInfo, MEMBERID* rgMemId,
                           USHORT* pcFound) = 0;
  virtual void ReleaseTLibAttr(TLIBATTR* pTLibAttr) = 0;

 protected:
  ~ITypeLib() = default;
};

#endif  // _WIN32
