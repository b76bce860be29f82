/*
 * An in-process COM server with a single class, whose objects answer late-bound calls and write
 * what they see into one module-wide state. COM reaches it through DllGetClassObject and the
 * static factory, which makes a new Helper for a creation request; a caller then turns a name into
 * an identifier with GetIDsOfNames and passes that to Invoke. PluginInit resolves its handle to
 * the host object, calls back into it at once for the location and keeps it until PluginTerm or
 * destruction. The tests read and set the same state through recordingHelperState, and it outlives
 * the objects.
 */
#include "recordinghelper.h"

#include "platform/com/dllexports.h"
#include "platform/com/objecthandles.h"
#include "platform/win/text.h"

using platform::com::ComPtr;

namespace {

RecordingHelperState g_state;

enum : DISPID { kInit = 1, kTerm = 2, kEcho = 3, kFail = 4, kTypeOf = 5 };

class Helper final : public IDispatch {
 public:
  Helper() {
    ++g_state.created;
    ++g_state.alive;
  }
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IDispatch) {
      *ppv = static_cast<IDispatch*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    // The new count is kept in a local because refs_ is gone once the object has deleted itself.
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT GetTypeInfoCount(UINT* n) override {
    *n = 0;
    return S_OK;
  }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) override {
    static const struct {
      const char16_t* name;
      DISPID id;
    } known[] = {{u"PluginInit", kInit}, {u"PluginTerm", kTerm}, {u"Echo", kEcho}, {u"Fail", kFail}, {u"TypeOf", kTypeOf}};
    for (const auto& k : known) {
      // Only one name per request is understood, compared without regard to case; a request that
      // also names parameters ends in DISP_E_UNKNOWNNAME.
      if (count == 1 && lstrcmpiW(names[0], k.name) == 0) {
        ids[0] = k.id;
        return S_OK;
      }
    }
    ids[0] = DISPID_UNKNOWN;
    return DISP_E_UNKNOWNNAME;
  }
  HRESULT Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT* result, EXCEPINFO* excep,
                 UINT*) override {
    // Recorded before the switch, so unknown identifiers and calls refused for their arguments are
    // listed too.
    g_state.invoked.push_back(id);
    switch (id) {
      case kInit: {
        if (params->cArgs != 1 || params->rgvarg[0].vt != VT_I4) return DISP_E_TYPEMISMATCH;
        ++g_state.inits;
        g_state.lastHandle = params->rgvarg[0].lVal;
        ComPtr<IUnknown> unknown;
        unknown.attach(platform::com::ObjectHandles::resolve(g_state.lastHandle, true));
        host_ = unknown.query<IDispatch>();
        // No reference is added: the pointer is good only while host_ holds the object, which is
        // why PluginTerm and the destructor clear it.
        g_state.host = host_.get();
        if (host_) {
          DISPID getLocation = 0;
          LPOLESTR name = const_cast<LPOLESTR>(u"GetLocation");
          g_state.locationResult = host_->GetIDsOfNames(IID_NULL, &name, 1, LOCALE_USER_DEFAULT, &getLocation);
          if (SUCCEEDED(g_state.locationResult)) {
            platform::com::UniqueVariant location;
            DISPPARAMS none{nullptr, nullptr, 0, 0};
            g_state.locationResult = host_->Invoke(getLocation, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD,
                                                   &none, location.addressof(), nullptr, nullptr);
            if (location.vt == VT_BSTR) g_state.location = platform::com::bstrView(location.bstrVal);
          }
        }
        // Returned after the recording is done, so a test that makes PluginInit fail still finds
        // the handle and the host in the state.
        return g_state.initResult;
      }
      case kTerm:
        ++g_state.terms;
        host_ = nullptr;
        g_state.host = nullptr;
        return S_OK;
      case kEcho:
        if (params->cArgs != 1) return DISP_E_BADPARAMCOUNT;
        return result == nullptr ? S_OK : VariantCopy(result, &params->rgvarg[0]);
      case kTypeOf:
        if (params->cArgs != 1) return DISP_E_BADPARAMCOUNT;
        if (result != nullptr) {
          VariantClear(result);
          result->vt = VT_I4;
          // A string arrives as VT_BSTR, so the answer is 8; a page's null arrives as VT_NULL and
          // gives 1.
          result->lVal = params->rgvarg[0].vt;
        }
        return S_OK;
      case kFail:
        if (excep != nullptr) {
          *excep = EXCEPINFO{};
          excep->scode = E_ACCESSDENIED;
          excep->bstrSource = SysAllocString(u"Recorder");
          excep->bstrDescription = SysAllocString(u"refused");
        }
        return DISP_E_EXCEPTION;
      default:
        return DISP_E_MEMBERNOTFOUND;
    }
  }

 private:
  ~Helper() {
    --g_state.alive;
    // Another Helper may have stored its own host since, so the pointer is cleared only if it is
    // still this object's.
    if (g_state.host == host_.get()) g_state.host = nullptr;
  }
  ULONG refs_ = 0;
  ComPtr<IDispatch> host_;
};

class Factory final : public IClassFactory {
 public:
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IUnknown || riid == IID_IClassFactory) {
      *ppv = this;
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  // Fixed counts suit a static object that is never deleted.
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
  HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
    *ppv = nullptr;
    if (outer != nullptr) return CLASS_E_NOAGGREGATION;
    // The ComPtr keeps the new object alive during QueryInterface; if that refuses the interface,
    // the object is destroyed on return.
    ComPtr<Helper> h(new Helper);
    return h->QueryInterface(riid, ppv);
  }
  HRESULT LockServer(BOOL) override { return S_OK; }
};

Factory g_factory;

}  // namespace

extern "C" {

HRESULT DllGetClassObject(const CLSID* rclsid, const IID* riid, void** ppv) {
  if (*rclsid != CLSID_RecordingHelper) return CLASS_E_CLASSNOTAVAILABLE;
  return g_factory.QueryInterface(*riid, ppv);
}

HRESULT DllCanUnloadNow() {
  return S_FALSE;  // keeps its recorded state for the whole test
}

RecordingHelperState* recordingHelperState() {
  return &g_state;
}
}
