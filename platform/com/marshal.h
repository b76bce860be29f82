// Handing an interface to another thread: CoMarshalInterThreadInterfaceInStream with
// CoGetInterfaceAndReleaseStream (one hand-over), and the Global Interface Table (a cookie that
// any thread turns into a usable pointer as often as it likes).
//
// What the receiving thread gets:
// - the object itself (with a new reference) when it is in the object's apartment: the same
//   single-threaded apartment, or when the object was handed over from a thread that is not
//   in a single-threaded apartment (MTA objects are called directly from any thread);
// - otherwise a proxy. A proxy answers IUnknown and IDispatch (a dual interface is reached
//   through its IDispatch) and runs GetTypeInfoCount, GetTypeInfo, GetIDsOfNames and Invoke
//   on the object's thread while the caller waits. Arguments are copied deeply (BSTRs too);
//   VT_BYREF values, the result and EXCEPINFO are copied back; interface pointers in them
//   travel as proxies in turn, so call-backs run in their own apartment too. A waiting
//   caller in a single-threaded apartment keeps serving calls addressed to it. The proxy
//   holds one reference on the object, released on the object's thread when the last proxy,
//   stream or table entry using it goes, or when the apartment ends. Once the apartment has
//   ended (CoUninitialize, thread exit), or if it ends while a call waits, calls fail with
//   RPC_E_DISCONNECTED; the object is never touched again.
// - Type information returned by a proxy's GetTypeInfo is handed over as is (type information
//   objects are shared by all threads).
#pragma once


#ifdef _WIN32
#include "platform/com/windows/sdk.h"
#else

#include "platform/com/guid.h"
#include "platform/com/interfaces.h"

inline constexpr IID IID_IStream = platform::com::makeGuid("{0000000C-0000-0000-C000-000000000046}");
inline constexpr IID IID_IGlobalInterfaceTable =
    platform::com::makeGuid("{00000146-0000-0000-C000-000000000046}");
inline constexpr CLSID CLSID_StdGlobalInterfaceTable =
    platform::com::makeGuid("{00000323-0000-0000-C000-000000000046}");

// Here a stream only carries a marshalled interface from one thread to another; it has no
// reading or writing methods of its own.
struct IStream : IUnknown {
  static constexpr IID iid = IID_IStream;

 protected:
  ~IStream() = default;
};
using LPSTREAM = IStream*;

struct IGlobalInterfaceTable : IUnknown {
  static constexpr IID iid = IID_IGlobalInterfaceTable;
  virtual HRESULT RegisterInterfaceInGlobal(IUnknown* pUnk, REFIID riid, DWORD* pdwCookie) = 0;
  virtual HRESULT RevokeInterfaceFromGlobal(DWORD dwCookie) = 0;
  virtual HRESULT GetInterfaceFromGlobal(DWORD dwCookie, REFIID riid, void** ppv) = 0;

 protected:
  ~IGlobalInterfaceTable() = default;
};

// Packs riid of pUnk (which must answer it) for one other thread. E_INVALIDARG for null
// arguments; the object's QueryInterface failure as is.
HRESULT CoMarshalInterThreadInterfaceInStream(REFIID riid, IUnknown* pUnk, LPSTREAM* ppStm);
// Unpacks the stream on the receiving thread and always releases it. E_INVALIDARG for a null
// or foreign stream, RPC_E_DISCONNECTED when the object's apartment has ended, E_NOINTERFACE
// for an interface that neither the object nor a proxy can give.
HRESULT CoGetInterfaceAndReleaseStream(LPSTREAM pStm, REFIID iid, void** ppv);

#endif  // _WIN32

namespace platform::com {

// The process's Global Interface Table (what CoCreateInstance of
// CLSID_StdGlobalInterfaceTable gives on Windows). Cookies are never reused; an unknown or
// revoked cookie gives E_INVALIDARG; an entry whose apartment ended gives RPC_E_DISCONNECTED.
// Revoke may run on any thread.
HRESULT getGlobalInterfaceTable(IGlobalInterfaceTable** ppGit);

}  // namespace platform::com
