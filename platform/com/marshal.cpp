/*
 * Lets COM interface pointers be used from a thread other than the one their object belongs to. A
 * pointer is exported on its own thread into a Reference, which travels in a stream or in the
 * process-wide table under a cookie. Importing it gives a proxy when the object belongs to another
 * single-threaded apartment, and otherwise a pointer from the object itself. The proxy forwards
 * IDispatch calls through Apartment::call, keeping arguments and results in shared packages that
 * caller and callee own together.
 */
#include "platform/com/marshal.h"

#include <atomic>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/com/apartment_detail.h"
#include "platform/com/comptr.h"
#include "platform/com/result.h"
#include "platform/com/typeinfo.h"
#include "platform/com/variant_types.h"

namespace platform::com::detail {

namespace {

// Private interface ids by which our own proxies and streams recognise each other.
constexpr IID IID_ProxyMarker = makeGuid("{6F0B44C2-1D7E-4C1B-9A57-3E0A6B2C9D41}");
constexpr IID IID_MarshalStream = makeGuid("{6F0B44C3-1D7E-4C1B-9A57-3E0A6B2C9D41}");

// A reference that can cross threads: a stub of a single-threaded apartment's object, or the
// object itself when it lives in no single-threaded apartment.
struct Reference {
  // After a successful export one of the two is set: importReference tests direct first and
  // otherwise relies on stub.
  std::shared_ptr<Stub> stub;
  ComPtr<IUnknown> direct;
};

class DispatchProxy;
DispatchProxy* asProxy(IUnknown* p);
HRESULT exportVariant(VARIANT& v);

// ---- the proxy ----

class DispatchProxy final : public IDispatch {
 public:
  explicit DispatchProxy(std::shared_ptr<Stub> stub) : stub_(std::move(stub)) {}

  const std::shared_ptr<Stub>& stub() const { return stub_; }

  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    // Other interfaces are refused even if the object has them, since the proxy can forward
    // IDispatch and nothing else. asProxy casts the marker's pointer back by way of IDispatch, so
    // it must be stored as exactly that type.
    if (riid == IID_IUnknown || riid == IID_ProxyMarker || (riid == IID_IDispatch && stub_->hasDispatch)) {
      *ppv = static_cast<IDispatch*>(this);
      AddRef();
      return S_OK;
    }
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
  // The decrement is acq_rel so that the thread that deletes the proxy sees the earlier writes of
  // the others; an increment starts from a reference already held and needs no such ordering.
  ULONG Release() override {
    const ULONG left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) delete this;
    return left;
  }

  HRESULT GetTypeInfoCount(UINT* pctinfo) override {
    if (pctinfo == nullptr) return E_INVALIDARG;
    return callGuarded([&] {
      // The body shares ownership of the number instead of pointing into this frame, so its target
      // stays valid for as long as the body exists.
      auto n = std::make_shared<UINT>(0);
      const HRESULT hr = dispatch([n](IDispatch* d) { return d->GetTypeInfoCount(n.get()); });
      if (SUCCEEDED(hr)) *pctinfo = *n;
      return hr;
    });
  }

  HRESULT GetTypeInfo(UINT iTInfo, LCID lcid, ITypeInfo** ppTInfo) override {
    if (ppTInfo == nullptr) return E_INVALIDARG;
    *ppTInfo = nullptr;
    return callGuarded([&] {
      auto out = std::make_shared<ComPtr<ITypeInfo>>();
      const HRESULT hr = dispatch([out, iTInfo, lcid](IDispatch* d) { return d->GetTypeInfo(iTInfo, lcid, out->put()); });
      if (SUCCEEDED(hr)) *ppTInfo = out->detach();
      return hr;
    });
  }

  HRESULT GetIDsOfNames(REFIID riid, LPOLESTR* rgszNames, UINT cNames, LCID lcid, DISPID* rgDispId) override {
    if (cNames > 0 && (rgszNames == nullptr || rgDispId == nullptr)) return E_INVALIDARG;
    return callGuarded([&] {
      struct Package {
        IID riid;
        std::vector<std::u16string> names;
        std::vector<DISPID> ids;
      };
      // Names and riid are copied because the body may run on another thread and must not depend
      // on the caller's memory; a null name becomes an empty string.
      auto pkg = std::make_shared<Package>();
      pkg->riid = riid;
      for (UINT i = 0; i < cNames; ++i) pkg->names.emplace_back(rgszNames[i] ? rgszNames[i] : u"");
      pkg->ids.assign(cNames, DISPID_UNKNOWN);
      const HRESULT hr = dispatch([pkg, lcid](IDispatch* d) {
        std::vector<LPOLESTR> ptrs;
        for (auto& n : pkg->names) ptrs.push_back(n.data());
        return d->GetIDsOfNames(pkg->riid, ptrs.data(), static_cast<UINT>(ptrs.size()), lcid, pkg->ids.data());
      });
      // The ids are copied back on failure too, because a failed lookup can still have resolved
      // some names: with two names the caller may get {5, DISPID_UNKNOWN}. After
      // RPC_E_DISCONNECTED the caller's array stays as it was.
      if (hr != RPC_E_DISCONNECTED) std::copy(pkg->ids.begin(), pkg->ids.end(), rgDispId);
      return hr;
    });
  }

  HRESULT Invoke(DISPID dispIdMember, REFIID riid, LCID lcid, WORD wFlags, DISPPARAMS* pDispParams,
                 VARIANT* pVarResult, EXCEPINFO* pExcepInfo, UINT* puArgErr) override;

 private:
  ~DispatchProxy() = default;

  // Runs body with the object's IDispatch on the object's thread: directly when that is the
  // calling thread, else through the apartment's queue.
  HRESULT dispatch(std::function<HRESULT(IDispatch*)> body) {
    Apartment& apt = *stub_->apt;
    if (!stub_->hasDispatch) return E_NOINTERFACE;
    if (apt.isCurrentThread()) {
      ComPtr<IDispatch> d;
      // The local pointer takes over the reference from localDispatch and holds it until body has
      // returned.
      d.attach(apt.localDispatch(*stub_));
      if (!d) return RPC_E_DISCONNECTED;
      return body(d.get());
    }
    return apt.call(stub_, std::move(body));
  }

  // Starts at 1 for the creator, who must either release that reference or hand it on.
  std::atomic<ULONG> refs_{1};
  const std::shared_ptr<Stub> stub_;
};

// Recognises our own proxies by the private marker id and returns null for a null or foreign
// pointer. The result is borrowed: it is valid only while the caller keeps its reference to p.
DispatchProxy* asProxy(IUnknown* p) {
  void* out = nullptr;
  if (p == nullptr || FAILED(p->QueryInterface(IID_ProxyMarker, &out)) || out == nullptr) return nullptr;
  auto* proxy = static_cast<DispatchProxy*>(static_cast<IDispatch*>(out));
  proxy->Release();  // the caller holds p, which keeps the proxy alive
  return proxy;
}

// On the calling thread: a reference to p that another thread can turn into a pointer.
HRESULT exportReference(IUnknown* p, Reference& out) {
  // A proxy is passed on by its stub, so sending a reference through several threads does not
  // stack one proxy on another, and the home thread still recognises its own object.
  if (DispatchProxy* proxy = asProxy(p)) {
    out.stub = proxy->stub();
    return S_OK;
  }
  // The stub is made in whichever single-threaded apartment is current, so an object of such an
  // apartment must be exported on its own thread.
  if (auto apt = currentSta()) {
    out.stub = apt->makeStub(p);
    return S_OK;
  }
  out.direct.reset(p);
  return S_OK;
}

// On the receiving thread: the pointer for riid that the reference stands for there.
HRESULT importReference(const Reference& ref, REFIID riid, void** ppv) {
  *ppv = nullptr;
  if (ref.direct) return ref.direct->QueryInterface(riid, ppv);
  auto& apt = *ref.stub->apt;
  // In the home apartment no proxy is built; the object is queried there directly.
  if (currentSta().get() == &apt) return apt.queryLocal(*ref.stub, riid, ppv);
  // Checking here reports a lost object at import time instead of at the first call.
  if (!apt.connected(*ref.stub)) return RPC_E_DISCONNECTED;
  auto* proxy = new DispatchProxy(ref.stub);
  const HRESULT hr = proxy->QueryInterface(riid, ppv);
  // Drops the creator's reference: after a successful query *ppv keeps the proxy alive, and after
  // a refused riid this call deletes it.
  proxy->Release();
  return hr;
}

// Makes an interface held in v (by value) usable from another thread: an object of the
// calling thread's single-threaded apartment is replaced by a proxy. On failure v is emptied.
HRESULT exportVariant(VARIANT& v) {
  if ((v.vt != VT_UNKNOWN && v.vt != VT_DISPATCH) || v.punkVal == nullptr) return S_OK;
  auto apt = currentSta();
  if (!apt || asProxy(v.punkVal) != nullptr) return S_OK;
  HRESULT hr = S_OK;
  IDispatch* proxy = nullptr;
  try {
    proxy = new DispatchProxy(apt->makeStub(v.punkVal, v.vt == VT_DISPATCH ? v.pdispVal : nullptr));
  } catch (...) {
    hr = E_OUTOFMEMORY;
  }
  // v owned one reference to the original, which is given up only after makeStub has seen the
  // object. The proxy's initial count of 1 then becomes v's reference, so no AddRef is needed.
  v.punkVal->Release();
  v.punkVal = proxy;
  if (proxy == nullptr) v.vt = VT_EMPTY;
  return hr;
}

// ---- Invoke across threads ----

// Everything one Invoke needs on the object's thread, owned jointly by caller and callee.
struct InvokePackage {
  IID riid{};
  std::vector<VARIANT> args;   // what the callee sees; VT_BYREF entries point into refs
  std::vector<VARIANT> refs;   // values behind VT_BYREF arguments
  std::vector<DISPID> named;
  bool wantResult = false;
  VARIANT result;
  bool wantExcep = false;
  EXCEPINFO excep{};
  UINT argErr = 0;

  // The destructor clears the result even when the call never ran, so it must be a valid empty
  // VARIANT from the start.
  InvokePackage() { VariantInit(&result); }
  ~InvokePackage() {
    for (auto& a : args) VariantClear(&a);  // VT_BYREF entries own nothing
    for (auto& r : refs) VariantClear(&r);
    VariantClear(&result);
    SysFreeString(excep.bstrSource);
    SysFreeString(excep.bstrDescription);
    SysFreeString(excep.bstrHelpFile);
  }
  // A copy would make two destructors free the same strings and variants.
  InvokePackage(const InvokePackage&) = delete;
  InvokePackage& operator=(const InvokePackage&) = delete;
};

// Copies the caller's arguments into the package.
HRESULT packArguments(const DISPPARAMS& dp, InvokePackage& pkg) {
  if (dp.cArgs > 0 && dp.rgvarg == nullptr) return E_INVALIDARG;
  if (dp.cNamedArgs > dp.cArgs || (dp.cNamedArgs > 0 && dp.rgdispidNamedArgs == nullptr)) return E_INVALIDARG;
  // Both vectors get their full size at once, because args will hold addresses inside refs that a
  // later reallocation would break. All entries are initialised before the first copy, since an
  // early return leaves the package's destructor to clear every one of them.
  pkg.args.resize(dp.cArgs);
  pkg.refs.resize(dp.cArgs);
  for (auto& a : pkg.args) VariantInit(&a);
  for (auto& r : pkg.refs) VariantInit(&r);
  pkg.named.assign(dp.rgdispidNamedArgs, dp.rgdispidNamedArgs + dp.cNamedArgs);
  for (UINT i = 0; i < dp.cArgs; ++i) {
    const VARIANT& src = dp.rgvarg[i];
    if ((src.vt & VT_BYREF) == 0) {
      RETURN_IF_FAILED(VariantCopy(&pkg.args[i], &src));
      RETURN_IF_FAILED(exportVariant(pkg.args[i]));
      continue;
    }
    if (!detail::isValidType(src.vt)) return DISP_E_BADVARTYPE;
    if (src.byref == nullptr) return E_INVALIDARG;
    VARIANT& store = pkg.refs[i];
    // Follows the pointer and stores a plain value. For VT_BYREF | VT_I4 pointing at 7, store
    // becomes VT_I4 with 7, and arg keeps the by-reference type but points at store's value. The
    // callee thus writes into the package, and copyBack carries the change to the caller.
    RETURN_IF_FAILED(VariantCopyInd(&store, &src));
    RETURN_IF_FAILED(exportVariant(store));
    const VARTYPE base = src.vt & ~VT_BYREF;
    VARIANT& arg = pkg.args[i];
    arg.vt = src.vt;
    // Every value member of the union starts at the same address.
    arg.byref = base == VT_VARIANT ? static_cast<void*>(&store) : static_cast<void*>(&store.llVal);
  }
  return S_OK;
}

// Copies a VT_BYREF value back to where the caller's argument points.
void copyBack(const VARIANT& callerArg, const VARIANT& store) {
  // The caller's type decides, not the one in store, because it tells what the target memory can
  // hold.
  const VARTYPE base = callerArg.vt & ~VT_BYREF;
  switch (base) {
    case VT_VARIANT:
      VariantClear(callerArg.pvarVal);
      VariantCopy(callerArg.pvarVal, &store);
      break;
    case VT_BSTR: {
      // The callee may have replaced the string; the caller gets its own copy of the result.
      BSTR copy = store.bstrVal == nullptr
                      ? nullptr
                      : SysAllocStringByteLen(reinterpret_cast<const char*>(store.bstrVal), SysStringByteLen(store.bstrVal));
      SysFreeString(*callerArg.pbstrVal);
      *callerArg.pbstrVal = copy;
      break;
    }
    case VT_UNKNOWN:
    case VT_DISPATCH: {
      // The new pointer gains its reference before the old one is released, so getting the same
      // object back cannot drop its count to zero in between.
      IUnknown* now = store.punkVal;
      if (now != nullptr) now->AddRef();
      IUnknown* old = std::exchange(*callerArg.ppunkVal, now);
      if (old != nullptr) old->Release();
      break;
    }
    default:
      // Plain types own nothing, so copying their bytes is enough; the size follows the type, as a
      // longer copy would overrun the caller's variable.
      std::memcpy(callerArg.byref, &store.llVal, detail::plainSize(base));
      break;
  }
}

// Copies by byte length and not up to a NUL, so embedded NULs and odd byte counts survive; null
// stays null.
BSTR copyBstr(BSTR b) {
  return b == nullptr ? nullptr : SysAllocStringByteLen(reinterpret_cast<const char*>(b), SysStringByteLen(b));
}

// A call from another thread has three stages. This thread packs the arguments, the object's
// thread makes the call and turns returned objects into proxies, and this thread then copies
// by-reference values, result, exception data and argument index to the caller.
HRESULT DispatchProxy::Invoke(DISPID dispIdMember, REFIID riid, LCID lcid, WORD wFlags, DISPPARAMS* pDispParams,
                              VARIANT* pVarResult, EXCEPINFO* pExcepInfo, UINT* puArgErr) {
  if (!stub_->hasDispatch) return E_NOINTERFACE;
  Apartment& apt = *stub_->apt;
  if (apt.isCurrentThread()) {
    // In the object's own apartment: no copies, the object sees the caller's arguments.
    ComPtr<IDispatch> d;
    d.attach(apt.localDispatch(*stub_));
    if (!d) return RPC_E_DISCONNECTED;
    return d->Invoke(dispIdMember, riid, lcid, wFlags, pDispParams, pVarResult, pExcepInfo, puArgErr);
  }
  return callGuarded([&]() -> HRESULT {
    // A null pDispParams counts as a call without arguments.
    static const DISPPARAMS noArgs{nullptr, nullptr, 0, 0};
    const DISPPARAMS& dp = pDispParams != nullptr ? *pDispParams : noArgs;
    auto pkg = std::make_shared<InvokePackage>();
    pkg->riid = riid;
    pkg->wantResult = pVarResult != nullptr;
    pkg->wantExcep = pExcepInfo != nullptr;
    RETURN_IF_FAILED(packArguments(dp, *pkg));

    // The body captures plain values and the shared package, none of the caller's pointers, so the
    // object's thread works on the package alone.
    const HRESULT hr = apt.call(stub_, [pkg, dispIdMember, lcid, wFlags](IDispatch* d) {
      DISPPARAMS calleeParams{pkg->args.empty() ? nullptr : pkg->args.data(),
                              pkg->named.empty() ? nullptr : pkg->named.data(), static_cast<UINT>(pkg->args.size()),
                              static_cast<UINT>(pkg->named.size())};
      const HRESULT r = d->Invoke(dispIdMember, pkg->riid, lcid, wFlags, &calleeParams,
                                  pkg->wantResult ? &pkg->result : nullptr, pkg->wantExcep ? &pkg->excep : nullptr,
                                  &pkg->argErr);
      // A deferred description must be filled in here, on the object's thread.
      if (r == DISP_E_EXCEPTION && pkg->wantExcep && pkg->excep.pfnDeferredFillIn != nullptr) {
        auto fill = std::exchange(pkg->excep.pfnDeferredFillIn, nullptr);
        fill(&pkg->excep);
      }
      // Objects of this apartment go back as proxies.
      exportVariant(pkg->result);
      // By-reference slots are how a callee can hand out objects besides the result; their values
      // sit in refs, so those are exported and not the args entries.
      for (std::size_t i = 0; i < pkg->args.size(); ++i) {
        if (pkg->args[i].vt & VT_BYREF) exportVariant(pkg->refs[i]);
      }
      return r;
    });
    // A disconnected call leaves the caller's by-reference arguments and outputs untouched.
    if (hr == RPC_E_DISCONNECTED) return hr;

    // Entry i of refs belongs to entry i of rgvarg, as packArguments filled them. This also runs
    // when Invoke failed, so changes the callee made before the error still reach the caller.
    for (UINT i = 0; i < dp.cArgs; ++i) {
      if (dp.rgvarg[i].vt & VT_BYREF) copyBack(dp.rgvarg[i], pkg->refs[i]);
    }
    if (pVarResult != nullptr) {
      // Initialised and not cleared, because the result is a pure output whose old bytes may be
      // garbage that VariantClear would try to free.
      VariantInit(pVarResult);
      VariantCopy(pVarResult, &pkg->result);
    }
    // The strings are duplicated because the package frees its own. The deferred callback is
    // passed as null, having already run on the object's thread.
    if (pExcepInfo != nullptr && hr == DISP_E_EXCEPTION) {
      const EXCEPINFO& e = pkg->excep;
      *pExcepInfo = EXCEPINFO{e.wCode, 0, copyBstr(e.bstrSource), copyBstr(e.bstrDescription),
                              copyBstr(e.bstrHelpFile), e.dwHelpContext, nullptr, nullptr, e.scode};
    }
    // The index has a meaning only for these two errors. It counts in rgvarg order, last argument
    // first, so with three arguments index 0 is the third one.
    if (puArgErr != nullptr && (hr == DISP_E_TYPEMISMATCH || hr == DISP_E_PARAMNOTFOUND)) *puArgErr = pkg->argErr;
    return hr;
  });
}

// ---- the stream ----

class MarshalStream final : public IStream {
 public:
  // The stream's whole content: it carries a reference and no bytes, filled in before the stream
  // is handed out.
  Reference ref;

  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    if (riid == IID_IUnknown || riid == IID_IStream || riid == IID_MarshalStream) {
      *ppv = static_cast<IStream*>(this);
      AddRef();
      return S_OK;
    }
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
  ULONG Release() override {
    const ULONG left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) delete this;
    return left;
  }

 private:
  ~MarshalStream() = default;
  std::atomic<ULONG> refs_{1};
};

// ---- the Global Interface Table ----

class GlobalInterfaceTable final : public IGlobalInterfaceTable {
 public:
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    if (riid == IID_IUnknown || riid == IID_IGlobalInterfaceTable) {
      *ppv = static_cast<IGlobalInterfaceTable*>(this);
      return S_OK;
    }
    return E_NOINTERFACE;
  }
  // One table for the whole process, never destroyed.
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }

  HRESULT RegisterInterfaceInGlobal(IUnknown* pUnk, REFIID riid, DWORD* pdwCookie) override {
    if (pUnk == nullptr || pdwCookie == nullptr) return E_INVALIDARG;
    *pdwCookie = 0;
    return callGuarded([&] {
      ComPtr<IUnknown> p;
      // Asking for riid now makes an interface the object lacks fail at registration, before a
      // cookie is given out.
      RETURN_IF_FAILED(pUnk->QueryInterface(riid, p.put_void()));
      Reference ref;
      RETURN_IF_FAILED(exportReference(p.get(), ref));
      std::lock_guard lk(mu_);
      DWORD cookie = 0;
      // Cookies count up from 0x100. Zero is skipped because *pdwCookie holds it on failure, and
      // once next_ has wrapped round, numbers still in the table are skipped as well.
      do {
        cookie = next_++;
      } while (cookie == 0 || entries_.count(cookie) != 0);
      entries_.emplace(cookie, Entry{riid, std::move(ref)});
      *pdwCookie = cookie;
      return S_OK;
    });
  }

  HRESULT RevokeInterfaceFromGlobal(DWORD dwCookie) override {
    // Declared outside the locked block because dropping the last reference can run the object's
    // own code. If that code called back into the table while mu_ was held, it would deadlock.
    Entry gone;
    {
      std::lock_guard lk(mu_);
      auto it = entries_.find(dwCookie);
      if (it == entries_.end()) return E_INVALIDARG;
      gone = std::move(it->second);
      entries_.erase(it);
    }
    return S_OK;  // the reference goes here, outside the lock
  }

  // The entry stays in the table, so one cookie can be used many times and from several threads
  // until it is revoked.
  HRESULT GetInterfaceFromGlobal(DWORD dwCookie, REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_INVALIDARG;
    *ppv = nullptr;
    Reference ref;
    {
      std::lock_guard lk(mu_);
      auto it = entries_.find(dwCookie);
      if (it == entries_.end()) return E_INVALIDARG;
      // The copy shares ownership, so a revoke on another thread cannot take the object away
      // during the import, which runs without the lock.
      ref = it->second.ref;
    }
    return callGuarded([&] { return importReference(ref, riid, ppv); });
  }

 private:
  struct Entry {
    IID iid{};
    Reference ref;
  };
  std::mutex mu_;
  std::unordered_map<DWORD, Entry> entries_;  // guarded by mu_
  DWORD next_ = 0x100;                        // guarded by mu_
};

}  // namespace

}  // namespace platform::com::detail

using platform::com::detail::MarshalStream;

HRESULT CoMarshalInterThreadInterfaceInStream(REFIID riid, IUnknown* pUnk, LPSTREAM* ppStm) {
  if (ppStm == nullptr) return E_INVALIDARG;
  *ppStm = nullptr;
  if (pUnk == nullptr) return E_INVALIDARG;
  return platform::com::callGuarded([&] {
    platform::com::ComPtr<IUnknown> p;
    RETURN_IF_FAILED(pUnk->QueryInterface(riid, p.put_void()));
    // The stream starts with a count of 1, which passes to the caller on success and is dropped
    // here when the export fails.
    auto* stream = new MarshalStream;
    const HRESULT hr = platform::com::detail::exportReference(p.get(), stream->ref);
    if (FAILED(hr)) {
      stream->Release();
      return hr;
    }
    *ppStm = stream;
    return S_OK;
  });
}

// Uses up the caller's reference to pStm on every path after the null check, even when ppv is null
// or the stream is of another kind, so the caller must not release it again.
HRESULT CoGetInterfaceAndReleaseStream(LPSTREAM pStm, REFIID iid, void** ppv) {
  if (ppv != nullptr) *ppv = nullptr;
  if (pStm == nullptr) return E_INVALIDARG;
  platform::com::ComPtr<IStream> stream;
  stream.attach(pStm);  // released whatever happens
  if (ppv == nullptr) return E_INVALIDARG;
  void* ours = nullptr;
  // Answering the private id shows that the object is a MarshalStream, which the downcast below
  // depends on.
  if (FAILED(pStm->QueryInterface(platform::com::detail::IID_MarshalStream, &ours)) || ours == nullptr) {
    return E_INVALIDARG;
  }
  auto* ms = static_cast<MarshalStream*>(static_cast<IStream*>(ours));
  ms->Release();  // `stream` keeps it alive
  return platform::com::callGuarded([&] { return platform::com::detail::importReference(ms->ref, iid, ppv); });
}

namespace platform::com {

HRESULT getGlobalInterfaceTable(IGlobalInterfaceTable** ppGit) {
  if (ppGit == nullptr) return E_INVALIDARG;
  // A function-local static is initialised once even when several threads arrive together, so they
  // all get the same table.
  static auto* git = new detail::GlobalInterfaceTable;
  *ppGit = git;
  return S_OK;
}

}  // namespace platform::com
