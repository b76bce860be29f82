#include "recording_helper.h"

#include <cstdio>

#include "platform/com/dllexports.h"
#include "platform/com/objecthandles.h"
#include "platform/com/unknownimpl.h"
#include "platform/win/text.h"

using platform::com::ComPtr;

namespace {

// Test process, one thread: a plain global.
RecordingHelperState g_state;

enum : DISPID {
  kInit = 1, kTerm = 2, kEcho = 3, kFail = 4, kTypeOf = 5,
  kRecord = 10, kReturnString, kReturnEmpty, kReturnI4, kReturnNull, kReturnR4, kReturnBool, kReturnInt,
  kFailWithString, kReturnStringWithNul
};

std::string describe(const VARIANT& v) {
  switch (v.vt) {
    case VT_EMPTY: return "VT_EMPTY";
    case VT_BOOL: return "VT_BOOL:" + std::to_string(v.boolVal);
    case VT_I4: return "VT_I4:" + std::to_string(v.lVal);
    case VT_R8: {
      char buf[32];
      snprintf(buf, sizeof buf, "%g", v.dblVal);
      return std::string("VT_R8:") + buf;
    }
    case VT_BSTR:
      if (!v.bstrVal) return "VT_BSTR(null)";
      return "VT_BSTR[" + std::to_string(SysStringLen(v.bstrVal)) + "]:" +
             platform::utf16ToUtf8(platform::WideStringView(v.bstrVal, SysStringLen(v.bstrVal)));
    default: return "VT_" + std::to_string(v.vt);
  }
}

void setString(VARIANT* r, const OLECHAR* s, UINT len) {
  r->vt = VT_BSTR;
  r->bstrVal = SysAllocStringLen(s, len);
}

class Helper final : public platform::com::UnknownImpl<IDispatch> {
 public:
  Helper() {
    ++g_state.created;
    ++g_state.alive;
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* n) override {
    *n = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) override {
    static const struct {
      const OLECHAR* name;
      DISPID id;
    } known[] = {{OLESTR("PluginInit"), kInit},
                 {OLESTR("PluginTerm"), kTerm},
                 {OLESTR("Echo"), kEcho},
                 {OLESTR("Fail"), kFail},
                 {OLESTR("TypeOf"), kTypeOf},
                 {OLESTR("Record"), kRecord},
                 {OLESTR("ReturnString"), kReturnString},
                 {OLESTR("ReturnEmpty"), kReturnEmpty},
                 {OLESTR("ReturnI4"), kReturnI4},
                 {OLESTR("ReturnNull"), kReturnNull},
                 {OLESTR("ReturnR4"), kReturnR4},
                 {OLESTR("ReturnBool"), kReturnBool},
                 {OLESTR("ReturnInt"), kReturnInt},
                 {OLESTR("FailWithString"), kFailWithString},
                 {OLESTR("ReturnStringWithNul"), kReturnStringWithNul}};
    if (count == 1) ++g_state.lookups[platform::utf16ToUtf8(names[0])];
    for (const auto& k : known) {
      if (count == 1 && lstrcmpiW(names[0], k.name) == 0) {
        ids[0] = k.id;
        return S_OK;
      }
    }
    ids[0] = DISPID_UNKNOWN;
    return DISP_E_UNKNOWNNAME;
  }
  HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                                   EXCEPINFO* excep, UINT*) override {
    g_state.invoked.push_back(id);
    ++g_state.calls;
    g_state.lastCall = "id=" + std::to_string(id) + " flags=" + std::to_string(flags) +
                       " args=" + std::to_string(params->cArgs);
    for (UINT i = 0; i < params->cArgs; ++i)
      g_state.lastCall += " slot" + std::to_string(i) + "=" + describe(params->rgvarg[i]);
    switch (id) {
      case kInit: {
        if (params->cArgs != 1 || params->rgvarg[0].vt != VT_I4) return DISP_E_TYPEMISMATCH;
        ++g_state.inits;
        g_state.lastHandle = params->rgvarg[0].lVal;
        ComPtr<IUnknown> unknown;
        unknown.attach(platform::com::ObjectHandles::resolve(g_state.lastHandle, true));
        host_ = unknown.query<IDispatch>();
        g_state.host = host_.get();
        if (host_) {
          DISPID getLocation = 0;
          LPOLESTR name = const_cast<LPOLESTR>(OLESTR("GetLocation"));
          g_state.locationResult = host_->GetIDsOfNames(IID_NULL, &name, 1, LOCALE_USER_DEFAULT, &getLocation);
          if (SUCCEEDED(g_state.locationResult)) {
            platform::com::UniqueVariant location;
            DISPPARAMS none{nullptr, nullptr, 0, 0};
            g_state.locationResult = host_->Invoke(getLocation, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD,
                                                   &none, location.addressof(), nullptr, nullptr);
            if (location.vt == VT_BSTR) g_state.location = platform::com::bstrView(location.bstrVal);
          }
        }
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
          result->lVal = params->rgvarg[0].vt;
        }
        return S_OK;
      case kFail:
        if (excep != nullptr) {
          *excep = EXCEPINFO{};
          excep->scode = E_ACCESSDENIED;
          excep->bstrSource = SysAllocString(OLESTR("Recorder"));
          excep->bstrDescription = SysAllocString(OLESTR("refused"));
        }
        return DISP_E_EXCEPTION;
      case kRecord: return S_OK;
      case kReturnString: if (result) setString(result, OLESTR("h\u00e9llo \u05e9"), 7); return S_OK;
      case kReturnEmpty: return S_OK;
      case kReturnI4: if (result) { result->vt = VT_I4; result->lVal = 5; } return S_OK;
      case kReturnNull: if (result) result->vt = VT_NULL; return S_OK;
      case kReturnR4: if (result) { result->vt = VT_R4; result->fltVal = 1.5f; } return S_OK;
      case kReturnBool: if (result) { result->vt = VT_BOOL; result->boolVal = 1; } return S_OK;
      case kReturnInt: if (result) { result->vt = VT_INT; result->intVal = -9; } return S_OK;
      case kFailWithString: if (result) setString(result, OLESTR("partial"), 7); return E_FAIL;
      case kReturnStringWithNul: if (result) setString(result, OLESTR("ab\0cd"), 5); return S_OK;
      default:
        return DISP_E_MEMBERNOTFOUND;
    }
  }

 private:
  ~Helper() {
    --g_state.alive;
    if (g_state.host == host_.get()) g_state.host = nullptr;
  }
  ComPtr<IDispatch> host_;
};

class Factory final : public IClassFactory {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IUnknown || riid == IID_IClassFactory) {
      *ppv = this;
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
    *ppv = nullptr;
    if (outer != nullptr) return CLASS_E_NOAGGREGATION;
    ComPtr<Helper> h;
    h.attach(new Helper);
    return h->QueryInterface(riid, ppv);
  }
  HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }
};

Factory g_factory;

}  // namespace

#ifdef _WIN32
// The system's entry points (class and interface by reference), exported by the .def file.
STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
  if (rclsid != CLSID_RecordingHelper) return CLASS_E_CLASSNOTAVAILABLE;
  return g_factory.QueryInterface(riid, ppv);
}

STDAPI DllCanUnloadNow() {
  return S_FALSE;  // keeps its recorded state for the whole test
}

extern "C" {
#else
extern "C" {

HRESULT DllGetClassObject(const CLSID* rclsid, const IID* riid, void** ppv) {
  if (*rclsid != CLSID_RecordingHelper) return CLASS_E_CLASSNOTAVAILABLE;
  return g_factory.QueryInterface(*riid, ppv);
}

HRESULT DllCanUnloadNow() {
  return S_FALSE;  // keeps its recorded state for the whole test
}
#endif

RecordingHelperState* recordingHelperState() {
  return &g_state;
}
}
