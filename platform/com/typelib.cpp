// ITypeLib and ITypeInfo over the type library model: a library's objects, made from a model
// (createTypeLib) or a file image (loadTypeLibFromMemory), and the built-in stdole library.
// Reading files and modules is typelib_load.cpp; ITypeInfo::Invoke is typelib_invoke.cpp.
#include "platform/com/typelib.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "platform/com/bstr.h"
#include "platform/com/creation.h"
#include "platform/com/result.h"
#include "platform/com/typelib_invoke.h"
#include "platform/com/unique.h"

using platform::com::UniqueBstr;
namespace tlb = platform::com::tlb;


namespace {

class TypeLibImpl;

// A type reference (HREFTYPE): a type of the same library, in its library view (bit 0 clear)
// or, for a dual interface, its virtual-table view (bit 0 set); or, with the top bit set, one
// of the built-in standard interfaces.
constexpr HREFTYPE kBuiltinRef = 0x80000000u;
// The low bits index the types of stdole(), so these two values and the order of its m.types must
// change together.
constexpr HREFTYPE kRefIUnknown = kBuiltinRef | 0;
constexpr HREFTYPE kRefIDispatch = kBuiltinRef | 1;
// Index -1 asks a dual interface's dispatch view for its virtual-table partner;
// GetRefTypeOfImplType handles it before the ordinary range check.
constexpr UINT kVtableViewIndex = static_cast<UINT>(-1);

HREFTYPE refOfBase(tlb::Base b) { return b == tlb::Base::IDispatch ? kRefIDispatch : kRefIUnknown; }

TypeLibImpl& stdole();

// Copies a name into a BSTR out-parameter when the caller asked for it; an empty doc string
// is returned as null, as Windows does for a missing one.
HRESULT putString(BSTR* out, std::u16string_view s, bool nullWhenEmpty) {
  // A null out pointer means the caller doesn't want the string. With nullWhenEmpty false, an
  // empty name still yields an allocated empty BSTR, so null from allocBstr can be read as out of
  // memory.
  if (out == nullptr) return S_OK;
  *out = nullptr;
  if (s.empty() && nullWhenEmpty) return S_OK;
  *out = platform::com::allocBstr(s);
  return *out != nullptr ? S_OK : E_OUTOFMEMORY;
}

// One view of one type of a library. Its reference count is the library's: type information
// keeps its library alive, and the library owns its type information.
class TypeInfoImpl final : public ITypeInfo {
 public:
  TypeInfoImpl(TypeLibImpl& lib, const tlb::Type& type, UINT index, bool vtableView);

  // The kind this view shows, which for a dual interface's library view is TKIND_DISPATCH although
  // type().kind is TKIND_INTERFACE.
  TYPEKIND kind() const { return kind_; }
  const tlb::Type& type() const { return type_; }

  // IUnknown
  HRESULT QueryInterface(REFIID riid, void** ppv) override;
  ULONG AddRef() override;
  ULONG Release() override;

  // ITypeInfo
  HRESULT GetTypeAttr(TYPEATTR** ppTypeAttr) override;
  HRESULT GetTypeComp(ITypeComp** ppTComp) override {
    if (ppTComp != nullptr) *ppTComp = nullptr;
    return E_NOTIMPL;
  }
  HRESULT GetFuncDesc(UINT index, FUNCDESC** ppFuncDesc) override;
  HRESULT GetVarDesc(UINT, VARDESC** ppVarDesc) override {
    if (ppVarDesc == nullptr) return E_INVALIDARG;
    *ppVarDesc = nullptr;
    return TYPE_E_ELEMENTNOTFOUND;
  }
  HRESULT GetNames(MEMBERID memid, BSTR* rgBstrNames, UINT cMaxNames, UINT* pcNames) override;
  HRESULT GetRefTypeOfImplType(UINT index, HREFTYPE* pRefType) override;
  HRESULT GetImplTypeFlags(UINT index, INT* pImplTypeFlags) override;
  HRESULT GetIDsOfNames(LPOLESTR* rgszNames, UINT cNames, MEMBERID* pMemId) override;
  HRESULT Invoke(PVOID pvInstance, MEMBERID memid, WORD wFlags, DISPPARAMS* pDispParams, VARIANT* pVarResult,
                 EXCEPINFO* pExcepInfo, UINT* puArgErr) override;
  HRESULT GetDocumentation(MEMBERID memid, BSTR* pBstrName, BSTR* pBstrDocString, DWORD* pdwHelpContext,
                           BSTR* pBstrHelpFile) override;
  HRESULT GetDllEntry(MEMBERID, INVOKEKIND, BSTR*, BSTR*, WORD*) override { return E_NOTIMPL; }
  HRESULT GetRefTypeInfo(HREFTYPE hRefType, ITypeInfo** ppTInfo) override;
  HRESULT AddressOfMember(MEMBERID, INVOKEKIND, PVOID* ppv) override {
    if (ppv != nullptr) *ppv = nullptr;
    return E_NOTIMPL;
  }
  HRESULT CreateInstance(IUnknown* pUnkOuter, REFIID riid, PVOID* ppvObj) override;
  HRESULT GetMops(MEMBERID, BSTR* pBstrMops) override {
    if (pBstrMops != nullptr) *pBstrMops = nullptr;
    return E_NOTIMPL;
  }
  HRESULT GetContainingTypeLib(ITypeLib** ppTLib, UINT* pIndex) override;
  void ReleaseTypeAttr(TYPEATTR* pTypeAttr) override { delete pTypeAttr; }
  // Matches the raw ::operator new in GetFuncDesc; the parameter arrays are inside the same block
  // and must not be freed on their own.
  void ReleaseFuncDesc(FUNCDESC* pFuncDesc) override { ::operator delete(pFuncDesc); }
  void ReleaseVarDesc(VARDESC*) override {}

 private:
  // Whether this view lists members the dispatch way: [retval] as the result, not a parameter.
  bool dispatchView() const { return kind_ == TKIND_DISPATCH; }
  // The parameters this view shows for f.
  std::size_t shownParams(const tlb::Function& f) const {
    // For get_Count([out, retval] long*), a dispatch view shows no parameters and the
    // virtual-table view shows one. Only the last parameter is tested, so a [retval] elsewhere
    // stays in the list.
    if (dispatchView() && !f.params.empty() && (f.params.back().flags & PARAMFLAG_FRETVAL)) {
      return f.params.size() - 1;
    }
    return f.params.size();
  }
  // IUnknown has 3 methods and IDispatch adds 4, so a type's first own method is in slot 3 or 7.
  // GetFuncDesc and GetTypeAttr build on this.
  UINT baseSlots() const {
    switch (type_.base) {
      case tlb::Base::IDispatch: return 7;
      case tlb::Base::IUnknown: return 3;
      default: return 0;
    }
  }
  // Returns the first function with the id. A property's get and put share one id, so the one
  // declared first answers for both in GetNames and GetDocumentation.
  const tlb::Function* findMember(MEMBERID memid) const {
    for (const auto& f : type_.functions) {
      if (f.memid == memid) return &f;
    }
    return nullptr;
  }

  // Not a counted reference: the library owns this view, so counting here would keep the library
  // alive for ever.
  TypeLibImpl& lib_;
  const tlb::Type& type_;
  const UINT index_;
  const bool vtableView_;
  const TYPEKIND kind_;
};

// Owns the model and both sets of views, and carries the one reference count they all share. A
// caller holding just an ITypeInfo therefore keeps the whole library, and Release on the last
// reference destroys everything together.
class TypeLibImpl final : public ITypeLib {
 public:
  // Views keep references to elements of model_.types, so the model is moved in before the first
  // view is made and must not change afterwards.
  explicit TypeLibImpl(tlb::Library model) : model_(std::move(model)) {
    for (UINT i = 0; i < model_.types.size(); ++i) {
      const tlb::Type& t = model_.types[i];
      views_.push_back(std::make_unique<TypeInfoImpl>(*this, t, i, false));
      const bool dual = t.kind == TKIND_INTERFACE && (t.flags & TYPEFLAG_FDUAL);
      // A null entry is stored for types without a second view, so that both vectors are indexed
      // by type number.
      vtableViews_.push_back(dual ? std::make_unique<TypeInfoImpl>(*this, t, i, true) : nullptr);
    }
  }

  const tlb::Library& model() const { return model_; }
  // Gives a borrowed pointer without adding a reference. Null means the index is out of range or,
  // with vtable set, the type isn't a dual interface.
  TypeInfoImpl* view(UINT index, bool vtable) const {
    if (index >= views_.size()) return nullptr;
    return vtable ? vtableViews_[index].get() : views_[index].get();
  }

  // IUnknown
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_ITypeLib) {
      *ppv = static_cast<ITypeLib*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
  // The acquire-release order makes the thread that drops the last reference see other threads'
  // earlier writes before it deletes. The count is returned from a local, as the object may be
  // gone by then.
  ULONG Release() override {
    const ULONG left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) delete this;
    return left;
  }

  // ITypeLib
  UINT GetTypeInfoCount() override { return static_cast<UINT>(views_.size()); }
  HRESULT GetTypeInfo(UINT index, ITypeInfo** ppTInfo) override {
    if (ppTInfo == nullptr) return E_INVALIDARG;
    *ppTInfo = nullptr;
    if (index >= views_.size()) return TYPE_E_ELEMENTNOTFOUND;
    *ppTInfo = views_[index].get();
    AddRef();
    return S_OK;
  }
  HRESULT GetTypeInfoType(UINT index, TYPEKIND* pTKind) override {
    if (pTKind == nullptr) return E_INVALIDARG;
    if (index >= views_.size()) return TYPE_E_ELEMENTNOTFOUND;
    *pTKind = views_[index]->kind();
    return S_OK;
  }
  HRESULT GetTypeInfoOfGuid(REFGUID guid, ITypeInfo** ppTinfo) override {
    if (ppTinfo == nullptr) return E_INVALIDARG;
    *ppTinfo = nullptr;
    // Searches library views only, so the GUID of a dual interface finds its dispatch view;
    // GetRefTypeOfImplType leads from there to the other one.
    for (const auto& v : views_) {
      if (v->type().guid == guid) {
        *ppTinfo = v.get();
        AddRef();
        return S_OK;
      }
    }
    return TYPE_E_ELEMENTNOTFOUND;
  }
  HRESULT GetLibAttr(TLIBATTR** ppTLibAttr) override {
    if (ppTLibAttr == nullptr) return E_INVALIDARG;
    auto* a = new (std::nothrow) TLIBATTR{};
    if (a == nullptr) return E_OUTOFMEMORY;
    a->guid = model_.libid;
    a->lcid = model_.lcid;
    a->syskind = model_.syskind;
    a->wMajorVerNum = model_.major;
    a->wMinorVerNum = model_.minor;
    a->wLibFlags = model_.flags;
    *ppTLibAttr = a;
    return S_OK;
  }
  HRESULT GetTypeComp(ITypeComp** ppTComp) override {
    if (ppTComp != nullptr) *ppTComp = nullptr;
    return E_NOTIMPL;
  }
  HRESULT GetDocumentation(INT index, BSTR* pBstrName, BSTR* pBstrDocString, DWORD* pdwHelpContext,
                           BSTR* pBstrHelpFile) override {
    if (index < -1 || (index >= 0 && static_cast<std::size_t>(index) >= views_.size())) {
      return TYPE_E_ELEMENTNOTFOUND;
    }
    const bool library = index == -1;
    const auto& name = library ? model_.name : model_.types[index].name;
    const auto& doc = library ? model_.doc : model_.types[index].doc;
    if (pdwHelpContext != nullptr) *pdwHelpContext = library ? model_.helpContext : model_.types[index].helpContext;
    return fillDocumentation(name, doc, pBstrName, pBstrDocString, pBstrHelpFile);
  }
  HRESULT IsName(LPOLESTR szNameBuf, ULONG, BOOL* pfName) override {
    if (szNameBuf == nullptr || pfName == nullptr) return E_INVALIDARG;
    *pfName = FALSE;
    const std::u16string_view wanted(szNameBuf);
    // Reports a match through pfName; a name that isn't found is still S_OK with FALSE. Type names
    // and member names are searched, parameter names are not.
    auto match = [&](const std::u16string& name) {
      if (!tlb::sameName(name, wanted)) return false;
      // Windows hands back the library's own spelling in the caller's buffer.
      std::memcpy(szNameBuf, name.data(), name.size() * sizeof(OLECHAR));
      *pfName = TRUE;
      return true;
    };
    for (const auto& t : model_.types) {
      if (match(t.name)) return S_OK;
      for (const auto& f : t.functions) {
        if (match(f.name)) return S_OK;
      }
    }
    return S_OK;
  }
  HRESULT FindName(LPOLESTR szNameBuf, ULONG, ITypeInfo** ppTInfo, MEMBERID* rgMemId, USHORT* pcFound) override {
    if (szNameBuf == nullptr || ppTInfo == nullptr || rgMemId == nullptr || pcFound == nullptr) return E_INVALIDARG;
    const std::u16string_view wanted(szNameBuf);
    const USHORT room = *pcFound;
    USHORT found = 0;
    // Gives at most one hit per type, and stops when the caller's arrays are full. A type whose
    // own name matches is reported with MEMBERID_NIL and its members are skipped; otherwise its
    // first matching member is reported.
    for (UINT i = 0; i < views_.size() && found < room; ++i) {
      const tlb::Type& t = model_.types[i];
      auto add = [&](MEMBERID id) {
        ppTInfo[found] = views_[i].get();
        // One library reference per hit, since the caller releases each returned ITypeInfo
        // separately.
        AddRef();
        rgMemId[found] = id;
        ++found;
      };
      if (tlb::sameName(t.name, wanted)) {
        add(MEMBERID_NIL);
        continue;
      }
      for (const auto& f : t.functions) {
        if (tlb::sameName(f.name, wanted)) {
          add(f.memid);
          break;
        }
      }
    }
    *pcFound = found;
    return S_OK;
  }
  void ReleaseTLibAttr(TLIBATTR* pTLibAttr) override { delete pTLibAttr; }

  HRESULT fillDocumentation(std::u16string_view name, std::u16string_view doc, BSTR* pBstrName,
                            BSTR* pBstrDocString, BSTR* pBstrHelpFile) {
    // The strings are built in owning holders and handed over only after all three succeed. If the
    // third allocation fails, the first two are freed here and the caller's string pointers aren't
    // touched.
    UniqueBstr n, d, h;
    RETURN_IF_FAILED(putString(pBstrName ? n.put() : nullptr, name, false));
    RETURN_IF_FAILED(putString(pBstrDocString ? d.put() : nullptr, doc, true));
    RETURN_IF_FAILED(putString(pBstrHelpFile ? h.put() : nullptr, model_.helpFile, true));
    if (pBstrName != nullptr) *pBstrName = n.release();
    if (pBstrDocString != nullptr) *pBstrDocString = d.release();
    if (pBstrHelpFile != nullptr) *pBstrHelpFile = h.release();
    return S_OK;
  }

 private:
  // Private so that Release is the way to destroy the library; a local variable or a unique_ptr of
  // this class won't compile.
  ~TypeLibImpl() = default;

  std::atomic<ULONG> refs_{1};
  // Declared before the views so that it is built before them and destroyed after them.
  const tlb::Library model_;
  std::vector<std::unique_ptr<TypeInfoImpl>> views_;        // one per type, the library's view
  std::vector<std::unique_ptr<TypeInfoImpl>> vtableViews_;  // per type; only for dual interfaces
};

TypeInfoImpl::TypeInfoImpl(TypeLibImpl& lib, const tlb::Type& type, UINT index, bool vtableView)
    : lib_(lib),
      type_(type),
      index_(index),
      vtableView_(vtableView),
      kind_(type.kind == TKIND_INTERFACE && (type.flags & TYPEFLAG_FDUAL) && !vtableView ? TKIND_DISPATCH
                                                                                        : type.kind) {}

HRESULT TypeInfoImpl::QueryInterface(REFIID riid, void** ppv) {
  if (ppv == nullptr) return E_POINTER;
  if (riid == IID_IUnknown || riid == IID_ITypeInfo) {
    *ppv = static_cast<ITypeInfo*>(this);
    AddRef();
    return S_OK;
  }
  *ppv = nullptr;
  return E_NOINTERFACE;
}
ULONG TypeInfoImpl::AddRef() { return lib_.AddRef(); }
ULONG TypeInfoImpl::Release() { return lib_.Release(); }

HRESULT TypeInfoImpl::GetTypeAttr(TYPEATTR** ppTypeAttr) {
  if (ppTypeAttr == nullptr) return E_INVALIDARG;
  auto* a = new (std::nothrow) TYPEATTR{};
  if (a == nullptr) return E_OUTOFMEMORY;
  a->guid = type_.guid;
  a->lcid = lib_.model().lcid;
  a->memidConstructor = MEMBERID_NIL;
  a->memidDestructor = MEMBERID_NIL;
  a->cbSizeInstance = sizeof(void*);
  a->typekind = kind_;
  a->cFuncs = static_cast<WORD>(type_.functions.size());
  if (kind_ == TKIND_COCLASS) {
    a->cImplTypes = static_cast<WORD>(type_.impls.size());
  } else {
    a->cImplTypes = type_.base == tlb::Base::None ? 0 : 1;
    // A dispatch view shows just IDispatch's own 7 slots. For a dual interface based on IDispatch
    // with 5 methods and 8-byte pointers, that gives 56 bytes in the dispatch view and (7 + 5) * 8
    // = 96 in the virtual-table view.
    const UINT slots = kind_ == TKIND_DISPATCH ? 7 : baseSlots() + static_cast<UINT>(type_.functions.size());
    a->cbSizeVft = static_cast<WORD>(slots * sizeof(void*));
  }
  a->cbAlignment = alignof(void*);
  a->wTypeFlags = type_.flags;
  if (kind_ != TKIND_COCLASS && (kind_ == TKIND_DISPATCH || type_.base == tlb::Base::IDispatch)) {
    a->wTypeFlags |= TYPEFLAG_FDISPATCHABLE;
  }
  a->wMajorVerNum = type_.major;
  a->wMinorVerNum = type_.minor;
  a->tdescAlias.vt = VT_EMPTY;
  *ppTypeAttr = a;
  return S_OK;
}

// One allocation holds the FUNCDESC, its parameter array and the pointed-to types, so that
// ReleaseFuncDesc frees it in one go.
HRESULT TypeInfoImpl::GetFuncDesc(UINT index, FUNCDESC** ppFuncDesc) {
  if (ppFuncDesc == nullptr) return E_INVALIDARG;
  *ppFuncDesc = nullptr;
  if (index >= type_.functions.size()) return TYPE_E_ELEMENTNOTFOUND;
  const tlb::Function& f = type_.functions[index];
  const std::size_t n = shownParams(f);
  // The three parts are laid end to end with no padding, which is right only while each size is a
  // multiple of the next part's alignment.
  static_assert(sizeof(FUNCDESC) % alignof(ELEMDESC) == 0 && sizeof(ELEMDESC) % alignof(TYPEDESC) == 0);
  const std::size_t bytes = sizeof(FUNCDESC) + n * sizeof(ELEMDESC) + n * sizeof(TYPEDESC);
  void* mem = ::operator new(bytes, std::nothrow);
  if (mem == nullptr) return E_OUTOFMEMORY;
  std::memset(mem, 0, bytes);
  auto* d = new (mem) FUNCDESC{};
  auto* params = reinterpret_cast<ELEMDESC*>(static_cast<char*>(mem) + sizeof(FUNCDESC));
  auto* pointees = reinterpret_cast<TYPEDESC*>(reinterpret_cast<char*>(params) + n * sizeof(ELEMDESC));
  for (std::size_t i = 0; i < n; ++i) {
    const tlb::Param& p = f.params[i];
    ELEMDESC* e = new (&params[i]) ELEMDESC{};
    // Splits the by-reference bit into a pointer and its target: VT_BYREF | VT_I4 becomes VT_PTR
    // pointing to a TYPEDESC with VT_I4.
    if (p.vt & VT_BYREF) {
      TYPEDESC* target = new (&pointees[i]) TYPEDESC{};
      target->vt = p.vt & ~VT_BYREF;
      e->tdesc.vt = VT_PTR;
      e->tdesc.lptdesc = target;
    } else {
      e->tdesc.vt = p.vt;
    }
    e->paramdesc.wParamFlags = p.flags;
    if (!(p.flags & (PARAMFLAG_FIN | PARAMFLAG_FOUT))) e->paramdesc.wParamFlags |= PARAMFLAG_FIN;
  }
  d->memid = f.memid;
  d->lprgelemdescParam = n > 0 ? params : nullptr;
  d->funckind = dispatchView() ? FUNC_DISPATCH : FUNC_PUREVIRTUAL;
  d->invkind = f.invkind;
  d->callconv = CC_STDCALL;
  d->cParams = static_cast<SHORT>(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (f.params[i].flags & PARAMFLAG_FOPT) ++d->cParamsOpt;
  }
  // Uses the declared kind, not the view's, so a dual interface reports its real slot in both
  // views; a pure dispinterface has none and gives 0. With an IDispatch base and 8-byte pointers,
  // function 2 is at (7 + 2) * 8 = 72.
  d->oVft = type_.kind == TKIND_DISPATCH ? 0 : static_cast<SHORT>((baseSlots() + index) * sizeof(void*));
  if (!dispatchView()) {
    d->elemdescFunc.tdesc.vt = VT_HRESULT;
  } else if (n < f.params.size()) {
    // The hidden [retval] parameter is a pointer to the result, so dropping VT_BYREF gives the
    // result type: long* is reported as long.
    d->elemdescFunc.tdesc.vt = f.params.back().vt & ~VT_BYREF;
  } else {
    d->elemdescFunc.tdesc.vt = VT_VOID;
  }
  d->wFuncFlags = f.flags;
  *ppFuncDesc = d;
  return S_OK;
}

HRESULT TypeInfoImpl::GetNames(MEMBERID memid, BSTR* rgBstrNames, UINT cMaxNames, UINT* pcNames) {
  if (pcNames == nullptr || (rgBstrNames == nullptr && cMaxNames > 0)) return E_INVALIDARG;
  *pcNames = 0;
  const tlb::Function* f = findMember(memid);
  if (f == nullptr) return TYPE_E_ELEMENTNOTFOUND;
  // Views into the model's strings, so nothing is copied until the BSTRs are made. The member
  // comes first, then the parameters this view shows, and the list is cut at cMaxNames.
  std::vector<std::u16string_view> names{f->name};
  for (std::size_t i = 0; i < shownParams(*f); ++i) names.push_back(f->params[i].name);
  UINT written = 0;
  for (; written < cMaxNames && written < names.size(); ++written) {
    rgBstrNames[written] = platform::com::allocBstr(names[written]);
    if (rgBstrNames[written] == nullptr) {
      // On failure the names already handed out are freed and nulled, so the caller has nothing to
      // clean up.
      for (UINT k = 0; k < written; ++k) SysFreeString(std::exchange(rgBstrNames[k], nullptr));
      return E_OUTOFMEMORY;
    }
  }
  *pcNames = written;
  return S_OK;
}

HRESULT TypeInfoImpl::GetRefTypeOfImplType(UINT index, HREFTYPE* pRefType) {
  if (pRefType == nullptr) return E_INVALIDARG;
  // Interface references are the type index shifted left by one; type 3 gives 6. With bit 0 clear,
  // a dual interface is reached in its dispatch view.
  if (kind_ == TKIND_COCLASS) {
    if (index >= type_.impls.size()) return TYPE_E_ELEMENTNOTFOUND;
    *pRefType = type_.impls[index].type << 1;
    return S_OK;
  }
  // Type 3 gives 7 here: the same index with bit 0 set for the virtual-table view. That view
  // doesn't accept -1 itself.
  if (index == kVtableViewIndex && !vtableView_ && (type_.flags & TYPEFLAG_FDUAL)) {
    *pRefType = (index_ << 1) | 1;
    return S_OK;
  }
  if (index != 0 || type_.base == tlb::Base::None) return TYPE_E_ELEMENTNOTFOUND;
  *pRefType = refOfBase(type_.base);
  return S_OK;
}

HRESULT TypeInfoImpl::GetImplTypeFlags(UINT index, INT* pImplTypeFlags) {
  if (pImplTypeFlags == nullptr) return E_INVALIDARG;
  if (kind_ == TKIND_COCLASS) {
    if (index >= type_.impls.size()) return TYPE_E_ELEMENTNOTFOUND;
    *pImplTypeFlags = type_.impls[index].flags;
    return S_OK;
  }
  if (index != 0 || type_.base == tlb::Base::None) return TYPE_E_ELEMENTNOTFOUND;
  *pImplTypeFlags = 0;
  return S_OK;
}

HRESULT TypeInfoImpl::GetIDsOfNames(LPOLESTR* rgszNames, UINT cNames, MEMBERID* pMemId) {
  if (rgszNames == nullptr || pMemId == nullptr || cNames == 0) return E_INVALIDARG;
  // Set before the names are looked up, so an unresolved entry reads as MEMBERID_NIL whatever
  // error is returned.
  for (UINT i = 0; i < cNames; ++i) pMemId[i] = MEMBERID_NIL;
  if (rgszNames[0] == nullptr) return E_INVALIDARG;
  const tlb::Function* member = nullptr;
  for (const auto& f : type_.functions) {
    if (tlb::sameName(f.name, rgszNames[0])) {
      member = &f;
      break;
    }
  }
  if (member == nullptr) return DISP_E_UNKNOWNNAME;
  pMemId[0] = member->memid;
  // The other names are parameters of that member; their ids are their positions, which
  // is what Invoke's named arguments use. A property's get and put share the member id, so
  // a parameter may be declared on either.
  HRESULT hr = S_OK;
  for (UINT i = 1; i < cNames; ++i) {
    if (rgszNames[i] == nullptr) return E_INVALIDARG;
    bool found = false;
    for (const auto& f : type_.functions) {
      if (f.memid != member->memid) continue;
      // Only shown parameters can be named, so a dispatch view doesn't resolve its [retval]. The
      // id is the position from the first parameter, not the reversed order of DISPPARAMS
      // arguments.
      for (std::size_t k = 0; k < shownParams(f) && !found; ++k) {
        if (tlb::sameName(f.params[k].name, rgszNames[i])) {
          pMemId[i] = static_cast<MEMBERID>(k);
          found = true;
        }
      }
      if (found) break;
    }
    // The loop goes on after an unknown name, so the other ids are still filled in.
    if (!found) hr = DISP_E_UNKNOWNNAME;
  }
  return hr;
}

HRESULT TypeInfoImpl::GetDocumentation(MEMBERID memid, BSTR* pBstrName, BSTR* pBstrDocString,
                                       DWORD* pdwHelpContext, BSTR* pBstrHelpFile) {
  if (memid == MEMBERID_NIL) {
    if (pdwHelpContext != nullptr) *pdwHelpContext = type_.helpContext;
    return lib_.fillDocumentation(type_.name, type_.doc, pBstrName, pBstrDocString, pBstrHelpFile);
  }
  const tlb::Function* f = findMember(memid);
  if (f == nullptr) return TYPE_E_ELEMENTNOTFOUND;
  if (pdwHelpContext != nullptr) *pdwHelpContext = 0;
  return lib_.fillDocumentation(f->name, f->doc, pBstrName, pBstrDocString, pBstrHelpFile);
}

HRESULT TypeInfoImpl::GetRefTypeInfo(HREFTYPE hRefType, ITypeInfo** ppTInfo) {
  if (ppTInfo == nullptr) return E_INVALIDARG;
  *ppTInfo = nullptr;
  TypeInfoImpl* target = nullptr;
  // 0x80000001 selects type 1 of stdole; 7 selects type 3 of this library in its virtual-table
  // view. A reference is meaningful only to the library that issued it, unless the top bit is set.
  if (hRefType & kBuiltinRef) {
    target = stdole().view(hRefType & ~kBuiltinRef, false);
  } else {
    target = lib_.view(hRefType >> 1, (hRefType & 1) != 0);
  }
  if (target == nullptr) return TYPE_E_ELEMENTNOTFOUND;
  target->AddRef();
  *ppTInfo = target;
  return S_OK;
}

HRESULT TypeInfoImpl::CreateInstance(IUnknown* pUnkOuter, REFIID riid, PVOID* ppvObj) {
  if (ppvObj == nullptr) return E_INVALIDARG;
  *ppvObj = nullptr;
  if (kind_ != TKIND_COCLASS) return TYPE_E_WRONGTYPEKIND;
  return CoCreateInstance(type_.guid, pUnkOuter, CLSCTX_INPROC_SERVER, riid, ppvObj);
}

HRESULT TypeInfoImpl::GetContainingTypeLib(ITypeLib** ppTLib, UINT* pIndex) {
  if (ppTLib == nullptr) return E_INVALIDARG;
  lib_.AddRef();
  *ppTLib = &lib_;
  if (pIndex != nullptr) *pIndex = index_;
  return S_OK;
}

HRESULT TypeInfoImpl::Invoke(PVOID pvInstance, MEMBERID memid, WORD wFlags, DISPPARAMS* pDispParams,
                             VARIANT* pVarResult, EXCEPINFO* pExcepInfo, UINT* puArgErr) {
  // kind_ goes along with the type because type_ alone can't tell which view of a dual interface
  // was called.
  return platform::com::invokeThroughType(type_, kind_, pvInstance, memid, wFlags, pDispParams, pVarResult,
                                          pExcepInfo, puArgErr);
}

// ---- the built-in standard library ----

TypeLibImpl& stdole() {
  // Built on first use, once even if several threads arrive together. The reference it starts with
  // is never released, so balanced AddRef and Release calls from views can't destroy it.
  static TypeLibImpl* const lib = [] {
    tlb::Library m;
    m.libid = LIBID_stdole;
    m.major = 2;
    m.name = u"stdole";
    m.syskind = SYS_WIN32;
    tlb::Type unknown;
    unknown.kind = TKIND_INTERFACE;
    unknown.guid = IID_IUnknown;
    unknown.name = u"IUnknown";
    unknown.flags = TYPEFLAG_FHIDDEN;
    tlb::Type dispatch;
    dispatch.kind = TKIND_INTERFACE;
    dispatch.guid = IID_IDispatch;
    dispatch.name = u"IDispatch";
    dispatch.base = tlb::Base::IUnknown;
    m.types = {unknown, dispatch};
    // Lives as long as the process: type information of any library may refer to it.
    return new TypeLibImpl(std::move(m));
  }();
  return *lib;
}

}  // namespace

namespace platform::com {

// Takes its own copy of the model, so the caller may change or drop theirs. The model is validated
// first because the views use its indexes and references without further checks.
HRESULT createTypeLib(const tlb::Library& model, ITypeLib** pptlib) {
  if (pptlib == nullptr) return E_INVALIDARG;
  *pptlib = nullptr;
  if (!tlb::validate(model).empty()) return E_INVALIDARG;
  return callGuarded([&] { *pptlib = new TypeLibImpl(model); });
}

HRESULT loadTypeLibFromMemory(std::span<const uint8_t> bytes, ITypeLib** pptlib) {
  if (pptlib == nullptr) return E_INVALIDARG;
  *pptlib = nullptr;
  // The model is decoded completely before an object is made, so a bad image returns decode's
  // error and leaves *pptlib null.
  return callGuarded([&]() -> HRESULT {
    tlb::Library model;
    RETURN_IF_FAILED(tlb::decode(bytes, model));
    *pptlib = new TypeLibImpl(std::move(model));
    return S_OK;
  });
}

}  // namespace platform::com
