// The frame of the helper component: IDispatch by name, PluginInit with the origin check,
// PluginTerm, the origin gate, the message box and the page callback.
#include "WebPagePlugin/BidhavenHelper.h"

#include <array>
#include <chrono>
#include <functional>
#include <strings.h>

#include "WebPagePlugin/ReflectionPluginHost.h"
#include "WebPagePlugin/Settings.h"
#include "WebPagePlugin/json/JavaScriptSerializer.h"
#include "WebPagePlugin/origin/OriginRule.h"
#include "WebPagePlugin/upload/SendConfirmation.h"
#include "platform/com/com.h"
#include "platform/com/latebind.h"
#include "platform/com/typelib.h"
#include "platform/ui/ui.h"
#include "platform/win/text.h"
#include "platform/win/window.h"
#include "platform/win/widestring.h"

namespace Kel::Bidhaven::WebPagePlugin {

using platform::com::ComPtr;

namespace {

// Raised in the constructor and lowered as the destructor's last step, after the host is gone;
// LiveObjects reads it.
std::atomic<long> g_liveObjects{0};

struct MethodName {
  const WCHAR* name;
  DISPID id;
};
constexpr std::array<MethodName, 8> kMethods{{
    {OLESTR("PluginInit"), BidhavenHelper::DISPID_PluginInit},
    {OLESTR("PluginTerm"), BidhavenHelper::DISPID_PluginTerm},
    {OLESTR("SelectCertificate"), BidhavenHelper::DISPID_SelectCertificate},
    {OLESTR("LoadProposal"), BidhavenHelper::DISPID_LoadProposal},
    {OLESTR("SaveDraft"), BidhavenHelper::DISPID_SaveDraft},
    {OLESTR("UpdateAttachmentInfos"), BidhavenHelper::DISPID_UpdateAttachmentInfos},
    {OLESTR("OpenFileDialog"), BidhavenHelper::DISPID_OpenFileDialog},
    {OLESTR("UploadApproval"), BidhavenHelper::DISPID_UploadApproval},
}};

// Argument counts indexed by DISPID. Slot 0 is a filler because ids start at 1; for example, id 7,
// OpenFileDialog, takes 2 arguments.
constexpr std::array<std::size_t, 9> kArity{0, 1, 0, 0, 0, 1, 1, 2, 5};

// Gives the fixed spelling used in error reports. The strings are static, so Invoke can keep a
// string_view of them.
const char* methodNameOf(DISPID id) {
  static const char* const names[] = {"",           "PluginInit", "PluginTerm",
                                      "SelectCertificate", "LoadProposal", "SaveDraft",
                                      "UpdateAttachmentInfos", "OpenFileDialog", "UploadApproval"};
  return (id >= 1 && id <= 8) ? names[id] : "";
}


// A string argument: VT_BSTR as is, VT_EMPTY/VT_NULL as null, anything else converted to text.
HRESULT textArgument(const VARIANT& in, Entities::Text& out) {
  const VARIANT* v = &in;
  // Script engines may pass a variable by reference; one level is followed to reach the value.
  if (v->vt == (VT_BYREF | VT_VARIANT) && v->pvarVal != nullptr) v = v->pvarVal;
  if (v->vt == VT_EMPTY || v->vt == VT_NULL) {
    out.reset();
    return S_OK;
  }
  if (v->vt == VT_BSTR) {
    out = platform::com::toUtf8(platform::com::bstrView(v->bstrVal));
    return S_OK;
  }
  platform::com::UniqueVariant converted;
  // The conversion writes to a separate variant that frees itself, so the caller's argument stays
  // as it was; the const_cast just fits the signature.
  const HRESULT hr = VariantChangeType(converted.addressof(), const_cast<VARIANT*>(v), 0, VT_BSTR);
  if (FAILED(hr)) return DISP_E_TYPEMISMATCH;
  out = platform::com::toUtf8(platform::com::bstrView(converted.bstrVal));
  return S_OK;
}

// Unlike textArgument, this has no special case for VT_EMPTY or VT_NULL; they go through the
// conversion like other types.
HRESULT intArgument(const VARIANT& in, int32_t& out) {
  const VARIANT* v = &in;
  if (v->vt == (VT_BYREF | VT_VARIANT) && v->pvarVal != nullptr) v = v->pvarVal;
  if (v->vt == VT_I4) {
    out = v->lVal;
    return S_OK;
  }
  platform::com::UniqueVariant converted;
  if (FAILED(VariantChangeType(converted.addressof(), const_cast<VARIANT*>(v), 0, VT_I4))) return DISP_E_TYPEMISMATCH;
  out = converted.lVal;
  return S_OK;
}

HRESULT putResult(VARIANT* result, const Entities::Text& text) {
  if (result == nullptr) return S_OK;
  VariantInit(result);
  if (!text) return S_OK;  // VT_EMPTY stands for null
  const platform::WideString wide = platform::com::toUtf16(*text);
  BSTR b = SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
  if (b == nullptr) return E_OUTOFMEMORY;
  result->vt = VT_BSTR;
  result->bstrVal = b;
  return S_OK;
}

// Holds COM initialised on the calling thread for a callback from a worker: joins the
// multi-threaded apartment unless the thread already is in an apartment of the other kind.
class ApartmentScope {
 public:
  ApartmentScope() : hr_(CoInitializeEx(nullptr, COINIT_MULTITHREADED)) {}
  ~ApartmentScope() {
    // S_FALSE, meaning COM was already initialised in this mode, counts as success and needs its
    // matching CoUninitialize. A failed call, such as one on a single-threaded apartment, must not
    // be balanced.
    if (SUCCEEDED(hr_)) CoUninitialize();
  }
  ApartmentScope(const ApartmentScope&) = delete;
  ApartmentScope& operator=(const ApartmentScope&) = delete;

 private:
  HRESULT hr_;
};

}  // namespace

ComPtr<BidhavenHelper> BidhavenHelper::Create() {
  // Logging is started before Log() builds the logger on its first use.
  Logging::Start();
  Log();
  ComPtr<BidhavenHelper> p;
  p.attach(new BidhavenHelper);
  return p;
}

BidhavenHelper::BidhavenHelper() { ++g_liveObjects; }

BidhavenHelper::~BidhavenHelper() {
  // May wait for running callbacks, since they use this object's mutex and counter.
  DisposeHost();
  --g_liveObjects;
}

long BidhavenHelper::LiveObjects() noexcept { return g_liveObjects.load(); }

Logger& BidhavenHelper::Log() {
  // Never destroyed: workers may still log while the process exits.
  static Logger* const log = new Logger(std::string(HelperClassName));
  return *log;
}

HRESULT BidhavenHelper::SetProgressSink(IUploadProgressSink* sink) {
  // The same mutex must guard other uses of progressSink_, since the sink can be replaced while
  // the object is in use.
  std::lock_guard lock(sinkMutex_);
  progressSink_ = ComPtr<IUploadProgressSink>(sink);
  return S_OK;
}

HRESULT BidhavenHelper::PageGone() {
  // A stop request cannot be withdrawn, so this state lasts for the rest of the object's life.
  pageGone_.request_stop();
  return S_OK;
}

HRESULT BidhavenHelper::GetTypeInfoCount(UINT* pctinfo) {
  if (pctinfo == nullptr) return E_POINTER;
  *pctinfo = 1;
  return S_OK;
}

HRESULT BidhavenHelper::GetTypeInfo(UINT iTInfo, LCID, ITypeInfo** ppTInfo) {
  if (ppTInfo == nullptr) return E_POINTER;
  *ppTInfo = nullptr;
  // Index 0 is the one valid value, in line with the count of 1 from GetTypeInfoCount.
  if (iTInfo != 0) return DISP_E_BADINDEX;
  ComPtr<ITypeLib> lib;
  // Needs the type library to be registered. GetIDsOfNames and Invoke work from the tables above
  // and do not depend on it.
  RETURN_IF_FAILED(LoadRegTypeLib(LIBID_Kel_Bidhaven_WebPagePlugin, TypeLibMajor, TypeLibMinor, 0, lib.put()));
  return lib->GetTypeInfoOfGuid(IID__BidhavenHelper, ppTInfo);
}

HRESULT BidhavenHelper::GetIDsOfNames(REFIID riid, LPOLESTR* rgszNames, UINT cNames, LCID, DISPID* rgDispId) {
  if (riid != IID_NULL) return DISP_E_UNKNOWNINTERFACE;
  if (cNames == 0) return S_OK;
  if (rgszNames == nullptr || rgDispId == nullptr) return E_POINTER;
  for (UINT i = 0; i < cNames; ++i) rgDispId[i] = DISPID_UNKNOWN;
  const platform::WideStringView name = platform::wideView(rgszNames[0]);
  for (const auto& m : kMethods) {
    if (platform::com::sameNameIgnoringCase(name, m.name)) {
      rgDispId[0] = m.id;
      // The methods take no named arguments.
      return cNames == 1 ? S_OK : DISP_E_UNKNOWNNAME;
    }
  }
  return DISP_E_UNKNOWNNAME;
}

HRESULT BidhavenHelper::Invoke(DISPID id, REFIID riid, LCID, WORD wFlags, DISPPARAMS* params, VARIANT* result,
                               EXCEPINFO*, UINT* puArgErr) {
  return platform::com::callGuarded([&]() -> HRESULT {
    if (riid != IID_NULL) return DISP_E_UNKNOWNINTERFACE;
    if (id < DISPID_PluginInit || id > DISPID_UploadApproval) return DISP_E_MEMBERNOTFOUND;
    if ((wFlags & DISPATCH_METHOD) == 0) return DISP_E_MEMBERNOTFOUND;
    if (params == nullptr) return E_INVALIDARG;
    if (params->cNamedArgs != 0) return DISP_E_NONAMEDARGS;
    if (params->cArgs != kArity[static_cast<size_t>(id)]) return DISP_E_BADPARAMCOUNT;
    if (params->cArgs > 0 && params->rgvarg == nullptr) return E_INVALIDARG;

    // Arguments in declared order (DISPPARAMS holds them last first).
    const UINT n = params->cArgs;
    const auto arg = [&](UINT declared) -> const VARIANT& { return params->rgvarg[n - 1 - declared]; };
    std::array<Entities::Text, 5> texts;
    if (id == DISPID_PluginInit) {
      int32_t handle = 0;
      if (FAILED(intArgument(arg(0), handle))) {
        if (puArgErr) *puArgErr = 0;
        return DISP_E_TYPEMISMATCH;
      }
      if (result) VariantInit(result);
      PluginInit(handle);
      return S_OK;
    }
    for (UINT i = 0; i < n; ++i) {
      if (FAILED(textArgument(arg(i), texts[i]))) {
        if (puArgErr) *puArgErr = n - 1 - i;
        return DISP_E_TYPEMISMATCH;
      }
    }
    if (result) VariantInit(result);
    const std::string_view method = methodNameOf(id);
    switch (id) {
      case DISPID_PluginTerm:
        PluginTerm();
        return S_OK;
      case DISPID_SelectCertificate:
        return putResult(result, RunOperation(method, [&] { return SelectCertificate(); }));
      case DISPID_LoadProposal:
        return putResult(result, RunOperation(method, [&] { return LoadProposal(); }));
      case DISPID_SaveDraft:
        return putResult(result, RunOperation(method, [&] { return SaveDraft(texts[0]); }));
      case DISPID_UpdateAttachmentInfos:
        return putResult(result, RunOperation(method, [&] { return UpdateAttachmentInfos(texts[0]); }));
      case DISPID_OpenFileDialog:
        return putResult(result, RunOperation(method, [&] { return OpenFileDialog(texts[0], texts[1]); }));
      case DISPID_UploadApproval:
        try {
          if (!OriginAccepted()) throw HelperError(std::string(OriginRefusedMessage));
          UploadApproval(texts[0], texts[1], texts[2], texts[3], texts[4]);
        } catch (const SubmissionCancelled&) {
          // The vendor's own choice, not a fault.
          Log().Info("UploadApproval - cancelled by the vendor");
          RaiseJsCallback(texts[4], Failure::FromCurrentException(method));
        } catch (...) {
          const Failure failure = Failure::FromCurrentException(method);
          NLogExtensions::Error(Log(), failure, "UploadApproval");
          RaiseJsCallback(texts[4], failure);
        }
        return S_OK;
      default:
        return DISP_E_MEMBERNOTFOUND;
    }
  });
}

Entities::Text BidhavenHelper::RunOperation(std::string_view method,
                                            const std::function<Entities::Text()>& body) noexcept {
  try {
    // The check sits inside the try block so that a refusal is shown like any other failure and
    // the body does not run.
    if (!OriginAccepted()) throw HelperError(std::string(OriginRefusedMessage));
    return body();
  } catch (...) {
    ShowPluginError(method, Failure::FromCurrentException(method));
    return std::nullopt;
  }
}

void BidhavenHelper::PluginInit(int32_t hostIUnknownPtr) {
  try {
    Log().Info(FormatPattern("Initialized with {0}", {std::to_string(hostIUnknownPtr)}));
    originAccepted_ = false;
    DisposeHost();  // a second PluginInit replaces the first host
    {
      auto host = std::make_unique<ReflectionPluginHost>(hostIUnknownPtr);
      std::lock_guard lock(hostMutex_);
      host_ = std::move(host);
    }
    try {
      const HelperSettings settings = HelperSettings::ReadFrom(HelperSettings::Location());
      policy_ = OriginPolicy{settings.TrustedDomain, settings.LoopbackPorts};
    } catch (const std::exception& e) {
      // Without settings only pages opened from local files are trusted.
      policy_ = {};
      Log().Info(std::string("No TrustedDomain setting: ") + e.what());
    }
    const Entities::Text location = GetLocation();
    if (!location) throw HelperError("The page has no location");
    const OriginDecision decision = CheckOrigin(*location, policy_);
    switch (decision.verdict) {
      case OriginVerdict::Accepted:
        originAccepted_ = true;
        break;
      case OriginVerdict::NotAbsolute:
        throw HelperError(decision.error);
      case OriginVerdict::Refused:
        // The administrator's clue: a local page is refused until its port is listed.
        if (decision.unlistedLoopbackPort != 0)
          Log().Info("A page of this machine on port " + std::to_string(decision.unlistedLoopbackPort) +
                     " is refused: that port is not listed in LoopbackPorts");
        Log().Warn(OriginRefusedMessage);
        throw HelperError(std::string(OriginRefusedMessage));
    }
  } catch (...) {
    ShowPluginError("PluginInit", Failure::FromCurrentException("PluginInit"));
  }
}

void BidhavenHelper::PluginTerm() {
  try {
    // Done first, so operations that arrive while DisposeHost is pumping messages are refused.
    originAccepted_ = false;
    bool hadHost = false;
    {
      // Held just for the look at host_, because DisposeHost takes the same mutex itself.
      std::lock_guard lock(hostMutex_);
      hadHost = host_ != nullptr;
    }
    if (!hadHost) {
      Log().Warn("Failed to terminate plugin");  // nothing failed: there was nothing to release
      return;
    }
    DisposeHost();
  } catch (...) {
    NLogExtensions::Warn(Log(), Failure::FromCurrentException("PluginTerm"), "Failed to terminate plugin");
  }
}

void BidhavenHelper::DisposeHost() noexcept {
  // Moving the host into a local lets exactly one caller dispose of it; a second call finds null
  // and returns.
  std::unique_ptr<ReflectionPluginHost> host;
  {
    std::lock_guard lock(hostMutex_);
    host = std::move(host_);  // from here on new callbacks are dropped
  }
  if (!host) return;
  // Callbacks already under way finish first: their ExecuteScript runs on this (page) thread,
  // so wait pumping. A worker that is stuck for long does not keep the page waiting forever:
  // its proxy holds its own reference to the host.
  const auto idle = [this] {
    std::lock_guard lock(hostMutex_);
    return callbacksInFlight_ == 0;
  };
  // The mutex is taken only inside idle, not across the wait, because each finishing callback
  // needs it to lower the count. After 30 seconds the host is disposed of anyway.
  if (!idle()) platform::com::pumpUntil(idle, std::chrono::steady_clock::now() + std::chrono::seconds(30));
  host->Dispose();
}

Entities::Text BidhavenHelper::GetLocation() {
  ComPtr<IDispatch> target;
  {
    std::lock_guard lock(hostMutex_);
    if (!host_) throw HelperError("The plugin has no host");
    // The reference is taken under the lock but used after it is released, so the mutex is not
    // held while the page is being called.
    target = host_->Acquire();
  }
  return ReflectionPluginHost::GetLocation(target.get());
}

// The calling thread's active window, or null if it has none, in which case the message box has no
// owner.
HWND BidhavenHelper::OwnerWindow() { return GetActiveWindow(); }

void BidhavenHelper::ShowPluginError(std::string_view method, const Failure& failure) noexcept {
  try {
    // Logged before the box is shown, because MessageBoxW blocks until the user closes it.
    NLogExtensions::Error(Log(), failure, "{0}", method);
    const std::string text = "Failed on: " + std::string(method) + "\r\n" + failure.Message;
    MessageBoxW(OwnerWindow(), text, "Error on client component", MB_OK);
  } catch (...) {
    // Reporting must never fail the method.
  }
}

void BidhavenHelper::RaiseJsCallback(const Entities::Text& completedJsCallback, const Failure& failure) noexcept {
  // Wraps the failure in the same result type a success uses, so the page's callback has one shape
  // to handle and tells them apart by the success flag.
  CallbackResult result;
  result.success = false;
  result.data = ErrorDetails{failure.Message, failure.StackTrace, failure.Source};
  RaiseJsCallback(completedJsCallback, result);
}

void BidhavenHelper::RaiseJsCallback(const Entities::Text& completedJsCallback, const CallbackResult& data) noexcept {
  try {
    // For a callback named onDone the script is onDone(...) with the serialized result as its
    // argument. A null name leaves just the parenthesised data, which calls nothing.
    const std::string script =
        FormatPattern("{0}({1})", {completedJsCallback.value_or(""), JavaScriptSerializer().Serialize(data)});
    // Declared before target so that it is destroyed after it: the reference must be released
    // while COM is still initialised on this thread.
    ApartmentScope apartment;
    ComPtr<IDispatch> target;
    {
      std::lock_guard lock(hostMutex_);
      if (!host_) throw HelperError("The page's host object has been released");
      target = host_->Acquire();
      // Raised under the same lock as the check of host_, so DisposeHost either sees this callback
      // in the count or has already taken the host and the callback is dropped.
      ++callbacksInFlight_;
    }
    // Lowers the count on every way out, including a throwing ExecuteScript; otherwise DisposeHost
    // would wait its full 30 seconds.
    struct Done {
      BidhavenHelper* self;
      ~Done() {
        std::lock_guard lock(self->hostMutex_);
        --self->callbacksInFlight_;
      }
    } done{this};
    // Runs without the lock, since it may have to wait for the page thread, which could itself be
    // waiting for the mutex.
    ReflectionPluginHost::ExecuteScript(target.get(), script);
  } catch (...) {
    NLogExtensions::Error(Log(), Failure::FromCurrentException("RaiseJsCallback"), "RaiseJsCallback failure");
  }
}

}  // namespace Kel::Bidhaven::WebPagePlugin
