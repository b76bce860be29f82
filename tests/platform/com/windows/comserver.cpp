// A small apartment-threaded object served through our server framework over real COM:
//   Greet(name)                -> "Hello, <name>"
//   ModulePath()               -> the server module's file
//   NotifyFromWorker(sink, how) hands sink to a worker thread ("stream": through
//                                CoMarshalInterThreadInterfaceInStream, "git": through the
//                                Global Interface Table), which calls sink.Notify(its thread id)
//   WorkerDone()               -> true once that worker has let go of everything
// Registered under the helper component's ProgID too, it answers what the shims' hosting
// calls: PluginInit(handle) takes the host object from its handle (as the helper does) and
// reads its GetLocation, HostLocation() gives what it read, RaiseOnHost(name, json) calls the
// host's RaiseEvent with them (as the helper calls the page back), PluginTerm() lets the host go.
#include <atomic>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "comserver.h"
#include "platform/com/com.h"
#include "platform/com/latebind.h"
#include "platform/com/server.h"
#include "platform/registry/registry.h"

using platform::com::ComPtr;
using platform::com::UniqueBstr;
using platform::com::UniqueVariant;

namespace {

platform::com::ComModule& module();

enum : DISPID { kGreet = 1, kModulePath, kNotifyFromWorker, kWorkerDone, kPluginInit, kPluginTerm, kHostLocation, kRaiseOnHost, kHostCall };

class CComTest : public platform::com::ComObjectRootST, public IDispatch {
 public:
  explicit CComTest(platform::com::ComModule& m) : ComObjectRootST(m) {}
  static std::span<const platform::com::InterfaceEntry> interfaceTable() {
    static constexpr platform::com::InterfaceEntry t[] = {platform::com::interfaceEntry<CComTest, IDispatch>()};
    return t;
  }
  void finalRelease() override {
    if (worker_.joinable()) worker_.join();
  }

  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* n) override {
    if (n == nullptr) return E_POINTER;
    *n = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) override {
    static constexpr std::pair<platform::WideStringView, DISPID> kNames[] = {
        {OLESTR("Greet"), kGreet},
        {OLESTR("ModulePath"), kModulePath},
        {OLESTR("NotifyFromWorker"), kNotifyFromWorker},
        {OLESTR("WorkerDone"), kWorkerDone},
        {OLESTR("PluginInit"), kPluginInit},
        {OLESTR("PluginTerm"), kPluginTerm},
        {OLESTR("HostLocation"), kHostLocation},
        {OLESTR("RaiseOnHost"), kRaiseOnHost},
        {OLESTR("HostCall"), kHostCall}};
    if (count != 1 || names == nullptr || ids == nullptr) return E_INVALIDARG;
    for (const auto& [name, id] : kNames) {
      if (platform::com::sameNameIgnoringCase(name, names[0])) {
        ids[0] = id;
        return S_OK;
      }
    }
    ids[0] = DISPID_UNKNOWN;
    return DISP_E_UNKNOWNNAME;
  }
  HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT* result, EXCEPINFO*,
                                   UINT*) override {
    return platform::com::callGuarded([&]() -> HRESULT {
      const UINT argc = params != nullptr ? params->cArgs : 0;
      auto arg = [&](UINT i) -> VARIANT& { return params->rgvarg[argc - 1 - i]; };  // in call order
      UniqueVariant out;
      switch (id) {
        case kGreet:
          if (argc != 1) return DISP_E_BADPARAMCOUNT;
          if (arg(0).vt != VT_BSTR) return DISP_E_TYPEMISMATCH;
          out = UniqueVariant::fromString(OLESTR("Hello, ") + platform::WideString(platform::com::bstrView(arg(0).bstrVal)));
          break;
        case kModulePath:
          out = UniqueVariant::fromString(module().fileName());
          break;
        case kNotifyFromWorker: {
          if (argc != 2) return DISP_E_BADPARAMCOUNT;
          if (arg(0).vt != VT_DISPATCH || arg(0).pdispVal == nullptr || arg(1).vt != VT_BSTR) return DISP_E_TYPEMISMATCH;
          if (worker_.joinable()) return E_UNEXPECTED;
          RETURN_IF_FAILED(startWorker(arg(0).pdispVal, platform::com::bstrView(arg(1).bstrVal)));
          break;
        }
        case kWorkerDone:
          out = UniqueVariant::fromBool(workerDone_.load());
          break;
        case kPluginInit: {
          if (argc != 1) return DISP_E_BADPARAMCOUNT;
          if (arg(0).vt != VT_I4) return DISP_E_TYPEMISMATCH;
          ComPtr<IUnknown> unknown;
          unknown.attach(platform::com::ObjectHandles::resolve(arg(0).lVal, true));
          auto host = unknown.query<IDispatch>();
          if (!host) return E_INVALIDARG;
          UniqueVariant location;
          RETURN_IF_FAILED(platform::com::invokeByName(host.get(), OLESTR("GetLocation"), {}, location.addressof()));
          if (location.vt != VT_BSTR) return DISP_E_TYPEMISMATCH;
          hostLocation_ = platform::com::bstrView(location.bstrVal);
          host_ = std::move(host);
          break;
        }
        case kPluginTerm:
          host_ = nullptr;
          break;
        case kHostLocation:
          out = UniqueVariant::fromString(hostLocation_);
          break;
        case kRaiseOnHost: {
          if (argc != 2) return DISP_E_BADPARAMCOUNT;
          if (arg(0).vt != VT_BSTR || arg(1).vt != VT_BSTR) return DISP_E_TYPEMISMATCH;
          if (!host_) return E_UNEXPECTED;
          // In DISPPARAMS order, as the caller gave them.
          RETURN_IF_FAILED(platform::com::invokeByName(host_.get(), OLESTR("RaiseEvent"),
                                                       std::span<VARIANT>(params->rgvarg, 2), nullptr));
          break;
        }
        case kHostCall: {
          // HostCall(name, args...): the host object's member called by name, as the helper does.
          if (argc < 1) return DISP_E_BADPARAMCOUNT;
          if (arg(0).vt != VT_BSTR) return DISP_E_TYPEMISMATCH;
          if (!host_) return E_UNEXPECTED;
          std::vector<VARIANT> rest(params->rgvarg, params->rgvarg + (argc - 1));  // still last first
          RETURN_IF_FAILED(platform::com::invokeByName(host_.get(), platform::com::bstrView(arg(0).bstrVal), rest,
                                                       out.addressof()));
          break;
        }
        default:
          return DISP_E_MEMBERNOTFOUND;
      }
      if (result != nullptr) *result = out.release();
      return S_OK;
    });
  }

 private:
  HRESULT startWorker(IDispatch* sink, platform::WideStringView how) {
    const bool viaTable = how == OLESTR("git");
    if (!viaTable && how != OLESTR("stream")) return E_INVALIDARG;
    IStream* stream = nullptr;
    ComPtr<IGlobalInterfaceTable> table;
    DWORD cookie = 0;
    if (viaTable) {
      RETURN_IF_FAILED(platform::com::getGlobalInterfaceTable(table.put()));
      RETURN_IF_FAILED(table->RegisterInterfaceInGlobal(sink, IID_IDispatch, &cookie));
    } else {
      RETURN_IF_FAILED(CoMarshalInterThreadInterfaceInStream(IID_IDispatch, sink, &stream));
    }
    worker_ = std::thread([this, stream, table, cookie] {
      CoInitializeEx(nullptr, COINIT_MULTITHREADED);
      {
        ComPtr<IDispatch> there;
        const HRESULT hr = table ? table->GetInterfaceFromGlobal(cookie, IID_IDispatch, there.put_void())
                                 : CoGetInterfaceAndReleaseStream(stream, IID_IDispatch, there.put_void());
        if (SUCCEEDED(hr)) {
          UniqueVariant tid = UniqueVariant::fromI4(static_cast<LONG>(GetCurrentThreadId()));
          platform::com::invokeByName(there.get(), OLESTR("Notify"), std::span<VARIANT>(tid.addressof(), 1), nullptr);
        }
        if (table) table->RevokeInterfaceFromGlobal(cookie);
      }
      CoUninitialize();
      workerDone_ = true;
    });
    return S_OK;
  }

  std::thread worker_;
  std::atomic<bool> workerDone_{false};
  ComPtr<IDispatch> host_;
  platform::WideString hostLocation_;
};

constexpr platform::com::ClassEntry kClasses[] = {
    {&CLSID_ComTestObject, &platform::com::createInstance<CComTest>}};

platform::com::ComModule& module() {
  static platform::com::ComModule m(reinterpret_cast<const void*>(&module));
  return m;
}

const platform::WideString kClassKey = OLESTR("CLSID\\") + platform::com::guidToString16(CLSID_ComTestObject);

}  // namespace

STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
  return module().getClassObject(kClasses, rclsid, riid, ppv);
}

STDAPI DllCanUnloadNow() { return module().canUnloadNow(); }

STDAPI DllRegisterServer() {
  namespace reg = platform::registry;
  const HKEY root = HKEY_CLASSES_ROOT;
  const platform::WideString clsid = platform::com::guidToString16(CLSID_ComTestObject);
  const platform::WideString server = kClassKey + OLESTR("\\InprocServer32");
  for (LSTATUS rc : {reg::writeString(root, kClassKey, {}, OLESTR("Bidhaven COM test object")),
                     reg::writeString(root, server, {}, module().fileName()),
                     reg::writeString(root, server, OLESTR("ThreadingModel"), OLESTR("Apartment")),
                     reg::writeString(root, kClassKey + OLESTR("\\ProgID"), {}, kComTestProgId),
                     reg::writeString(root, platform::WideString(kComTestProgId) + OLESTR("\\CLSID"), {}, clsid),
                     reg::writeString(root, platform::WideString(kHelperProgId) + OLESTR("\\CLSID"), {}, clsid)}) {
    if (rc != ERROR_SUCCESS) return HRESULT_FROM_WIN32(rc);
  }
  return S_OK;
}

STDAPI DllUnregisterServer() {
  namespace reg = platform::registry;
  for (const platform::WideString& key :
       {kClassKey, platform::WideString(kComTestProgId), platform::WideString(kHelperProgId)}) {
    const LSTATUS rc = reg::deleteTree(HKEY_CLASSES_ROOT, key);
    if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) return HRESULT_FROM_WIN32(rc);
  }
  return S_OK;
}
