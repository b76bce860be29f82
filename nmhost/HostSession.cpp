#include "nmhost/HostSession.h"

#include <cmath>
#include <cstdio>
#include <iostream>
#include <limits>
#include <map>
#include <vector>

#include "nmhost/Pages.h"
#include "platform/com/com.h"
#include "platform/com/latebind.h"
#include "platform/com/text.h"
#include "platform/com/unknownimpl.h"
#include "platform/win/widestring.h"

namespace nmhost {

using platform::com::ComPtr;

namespace {

constexpr DISPID kGetWindowHandle = 1;
constexpr DISPID kExecuteScript = 2;
constexpr DISPID kRaiseEvent = 3;
constexpr DISPID kGetLocation = 4;

// Appends the code in hex to the system's text, so E_INVALIDARG ends in "(0x80070057)". The cast
// is there because %X takes an unsigned value and HRESULT is signed.
std::string failureText(HRESULT hr) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(hr));
  return platform::com::describeHResult(hr) + " (" + code + ")";
}

// A COM caller can leave out an optional argument in these ways; VT_ERROR counts only with
// DISP_E_PARAMNOTFOUND, as other error values are real arguments.
bool absent(const VARIANT& v) {
  return v.vt == VT_EMPTY || v.vt == VT_NULL || (v.vt == VT_ERROR && v.scode == DISP_E_PARAMNOTFOUND);
}

// The host callbacks, answered by exact name like the NPAPI plug-in's host object. Page thread
// only: other threads reach it through a proxy.
class NativeHost final : public platform::com::UnknownImpl<IDispatch> {
 public:
  NativeHost(std::shared_ptr<PageLink> link, platform::WideString target)
      : link_(std::move(link)), jsCallbackTarget_(std::move(target)) {}

  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }

  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID, DISPID* ids) override {
    if (riid != IID_NULL) return DISP_E_UNKNOWNINTERFACE;
    if (count != 1 || !names || !names[0] || !ids) return DISP_E_UNKNOWNNAME;
    static constexpr std::pair<platform::WideStringView, DISPID> kNames[] = {
        {OLESTR("GetWindowHandle"), kGetWindowHandle},
        {OLESTR("ExecuteScript"), kExecuteScript},
        {OLESTR("RaiseEvent"), kRaiseEvent},
        {OLESTR("GetLocation"), kGetLocation},
    };
    platform::WideStringView name(names[0]);
    for (const auto& [known, id] : kNames) {
      if (name == known) {
        *ids = id;
        return S_OK;
      }
    }
    return DISP_E_UNKNOWNNAME;
  }

  HRESULT STDMETHODCALLTYPE Invoke(DISPID member, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT* result, EXCEPINFO*,
                                   UINT*) override {
    static DISPPARAMS none{};
    if (!params) params = &none;
    const UINT count = params->cArgs;
    if (count > 0 && !params->rgvarg) return E_INVALIDARG;
    auto text = [](const VARIANT& v) -> const BSTR* { return v.vt == VT_BSTR ? &v.bstrVal : nullptr; };
    switch (member) {
      case kGetWindowHandle: {
        if (count != 0) return DISP_E_BADPARAMCOUNT;
        if (!link_->alive) return E_UNEXPECTED;
        if (result) {
          VariantClear(result);
          result->vt = VT_UI4;
          result->ulVal = static_cast<ULONG>(reinterpret_cast<uintptr_t>(link_->window));
        }
        return S_OK;
      }
      case kExecuteScript: {
        if (count != 1) return DISP_E_BADPARAMCOUNT;
        const BSTR* script = text(params->rgvarg[0]);
        if (!script) return DISP_E_TYPEMISMATCH;
        return executeScript(platform::com::toUtf8(platform::com::bstrView(*script)));
      }
      case kRaiseEvent: {
        if (count != 1 && count != 2) return DISP_E_BADPARAMCOUNT;
        const BSTR* name = text(params->rgvarg[count - 1]);
        if (!name) return DISP_E_TYPEMISMATCH;
        platform::WideString parameter;
        if (count == 2) {
          if (const BSTR* p = text(params->rgvarg[0]))
            parameter = platform::com::bstrView(*p);
          else if (!absent(params->rgvarg[0]))
            return DISP_E_TYPEMISMATCH;
        }
        platform::WideString script = jsCallbackTarget_ + OLESTR(".") + platform::WideString(platform::com::bstrView(*name)) + OLESTR("(") +
                                parameter + OLESTR(");");
        return executeScript(platform::com::toUtf8(script));
      }
      case kGetLocation: {
        if (count != 0) return DISP_E_BADPARAMCOUNT;
        if (!link_->alive) return E_UNEXPECTED;
        if (result) {
          VariantClear(result);
          result->vt = VT_BSTR;
          result->bstrVal = platform::com::UniqueBstr::from(platform::com::toUtf16(link_->location)).release();
          if (!result->bstrVal) return E_OUTOFMEMORY;
        }
        return S_OK;
      }
      default:
        return DISP_E_MEMBERNOTFOUND;
    }
  }

 private:
  ~NativeHost() = default;

  // Shared by ExecuteScript and RaiseEvent, so both obey the same form. S_OK means the message was
  // handed to send, not that the page ran the callback.
  HRESULT executeScript(const std::string& script) {
    if (!link_->alive) return E_UNEXPECTED;
    auto callback = parseCallbackScript(script);
    if (!callback) {
      // Pages run no script text from here (no eval, so a strict Content-Security-Policy
      // holds); only the callback form is carried.
      std::cerr << "nmhost: refused a script that is not a callback of the form name(json): "
                << script.substr(0, 200) << "\n";
      return E_INVALIDARG;
    }
    link_->send(callbackMessage(callback->name, callback->json));
    return S_OK;
  }

  std::shared_ptr<PageLink> link_;
  platform::WideString jsCallbackTarget_;
};

// Upload progress to the page. The helper reports every piece and block from its worker
// threads; a page needs a few updates a second, and always the one that says it is all sent.
class ProgressSink final : public platform::com::UnknownImpl<Kel::Bidhaven::WebPagePlugin::IUploadProgressSink> {
 public:
  ProgressSink(std::function<void(const std::string&)> send, std::shared_ptr<std::atomic<bool>> open,
               std::chrono::milliseconds gap)
      : send_(std::move(send)), open_(std::move(open)), gap_(gap) {}

  HRESULT STDMETHODCALLTYPE Progress(LPCOLESTR callback, ULONGLONG built, ULONGLONG sent, ULONGLONG total) override {
    if (!callback) return E_POINTER;
    if (!open_->load()) return S_OK;
    const std::string name = platform::com::toUtf8(platform::WideStringView(callback));
    const bool last = total > 0 && sent == total;
    const auto now = std::chrono::steady_clock::now();
    {
      std::lock_guard lock(mutex_);
      auto [at, first] = lastSent_.try_emplace(name, now);
      if (!first && !last && now - at->second < gap_) return S_OK;
      at->second = now;
      if (last) lastSent_.erase(at);
      // Sent under the lock, so that the page sees the counts in the order they grew.
      send_(progressMessage(name, built, sent, total));
    }
    return S_OK;
  }

 private:
  ~ProgressSink() = default;

  std::function<void(const std::string&)> send_;
  std::shared_ptr<std::atomic<bool>> open_;
  std::chrono::milliseconds gap_;
  std::mutex mutex_;
  std::map<std::string, std::chrono::steady_clock::time_point> lastSent_;  // guarded by mutex_
};

// A page's value as the helper takes it (strings as BSTR, null as nothing), as the NPAPI
// plug-in converts browser values.
void toVariant(const Value& v, VARIANT& out) {
  // Null stays VT_EMPTY. A string's BSTR belongs to the VARIANT, so the caller must clear it.
  VariantInit(&out);
  if (const auto* s = std::get_if<std::string>(&v)) {
    out.vt = VT_BSTR;
    out.bstrVal = platform::com::UniqueBstr::from(platform::com::toUtf16(*s)).release();
  } else if (const auto* b = std::get_if<bool>(&v)) {
    out.vt = VT_BOOL;
    out.boolVal = *b ? VARIANT_TRUE : VARIANT_FALSE;
  } else if (const auto* d = std::get_if<double>(&v)) {
    // 3.0 goes as VT_I4, while 2.5 and 3000000000 go as VT_R8. NaN fails the first test and
    // infinity the second, so neither reaches the integer cast.
    if (std::nearbyint(*d) == *d && std::fabs(*d) <= std::numeric_limits<int32_t>::max()) {
      out.vt = VT_I4;
      out.lVal = static_cast<int32_t>(*d);
    } else {
      out.vt = VT_R8;
      out.dblVal = *d;
    }
  }
}

// Numbers widen to double, the one numeric type a reply value has. VT_EMPTY and other types
// without a case become null.
Value fromVariant(const VARIANT& v) {
  switch (v.vt) {
    case VT_BSTR:
      return platform::com::toUtf8(platform::com::bstrView(v.bstrVal));
    case VT_BOOL:
      return v.boolVal != 0;
    case VT_I4:
      return static_cast<double>(v.lVal);
    case VT_INT:
      return static_cast<double>(v.intVal);
    case VT_R8:
      return v.dblVal;
    case VT_R4:
      return static_cast<double>(v.fltVal);
    default:
      return std::monostate{};
  }
}

}  // namespace

ComPtr<Kel::Bidhaven::WebPagePlugin::IUploadProgressSink> makeProgressSink(
    std::function<void(const std::string&)> send, std::shared_ptr<std::atomic<bool>> open,
    std::chrono::milliseconds gap) {
  ComPtr<Kel::Bidhaven::WebPagePlugin::IUploadProgressSink> sink;
  sink.attach(new ProgressSink(std::move(send), std::move(open), gap));
  return sink;
}

ComPtr<IDispatch> makeNativeHost(std::shared_ptr<PageLink> link, platform::WideString jsCallbackTarget) {
  ComPtr<IDispatch> host;
  host.attach(new NativeHost(std::move(link), std::move(jsCallbackTarget)));
  return host;
}

HostSession::HostSession(std::function<void(const std::string&)> send, HWND window, std::vector<std::string> pages)
    : link_(std::make_shared<PageLink>()), pages_(std::move(pages)) {
  link_->send = std::move(send);
  link_->window = window;
}

HostSession::~HostSession() { end(); }

std::optional<CallRequest> HostSession::admit(FrameReader::Frame frame) {
  if (gone_) return std::nullopt;
  if (!frame.error.empty()) {
    link_->send(errorMessage(std::nullopt, frame.error));
    return std::nullopt;
  }
  Request request = parseRequest(frame.payload);
  frame.payload = std::string();  // the call holds what it needs; a large frame is not kept twice
  if (const auto* bad = std::get_if<MalformedRequest>(&request)) {
    link_->send(errorMessage(bad->id, bad->error));
    return std::nullopt;
  }
  auto& call = std::get<CallRequest>(request);
  if (!pageServed(call.url, pages_)) {
    std::cerr << "nmhost: refused a call for a page the extension does not serve: " << call.url.substr(0, 200) << "\n";
    link_->send(errorMessage(call.id, "The helper does not serve this page's address"));
    return std::nullopt;
  }
  if (waiting_.fetch_add(1) >= kMaxWaitingCalls) {
    waiting_.fetch_sub(1);
    link_->send(errorMessage(call.id, "Too many calls are waiting for the helper (at most " +
                                          std::to_string(kMaxWaitingCalls) + "); this one was not started"));
    return std::nullopt;
  }
  return std::move(call);
}

void HostSession::start(const CallRequest& request) {
  waiting_.fetch_sub(1);
  // The page has gone: its calls that have not started never will (no dialog for nobody).
  if (gone_ || !link_->alive) return;
  call(request);
}

void HostSession::call(const CallRequest& request) {
  // The browser's address for the sender, never one the page wrote: the helper's own origin
  // rule judges it.
  link_->location = request.url;
  auto argText = [&](size_t i) -> platform::WideString {
    if (i >= request.args.size()) return {};
    const auto* s = std::get_if<std::string>(&request.args[i]);
    return s ? platform::com::toUtf16(*s) : platform::WideString();
  };
  if (request.method == "CreatePluginDisp") {
    platform::WideString target = argText(1);
    HRESULT hr = hosting_.CreatePluginDisp(argText(0), [&] { return makeNativeHost(link_, target); });
    if (SUCCEEDED(hr)) watchUploads();
    link_->send(FAILED(hr) ? errorMessage(request.id, failureText(hr)) : resultMessage(request.id, std::monostate{}));
    return;
  }
  IDispatch* helper = hosting_.Helper();
  if (!helper) {
    link_->send(errorMessage(request.id, request.method + " is not available before CreatePluginDisp"));
    return;
  }
  platform::WideString name = platform::com::toUtf16(request.method);
  LPOLESTR names[] = {name.data()};
  DISPID id = DISPID_UNKNOWN;
  HRESULT hr = helper->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id);
  if (FAILED(hr)) {
    link_->send(errorMessage(request.id, request.method + ": " + failureText(hr)));
    return;
  }
  // DISPPARAMS hold the last argument first.
  std::vector<VARIANT> args(request.args.size());
  for (size_t i = 0; i < request.args.size(); ++i) toVariant(request.args[i], args[args.size() - 1 - i]);
  DISPPARAMS params{args.data(), nullptr, static_cast<UINT>(args.size()), 0};
  platform::com::UniqueVariant result;
  // A nested pump (a dialog, a marshalled call) may run the next request meanwhile; the
  // reply order follows completion, and replies carry their request's id.
  hr = helper->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, result.addressof(), nullptr,
                      nullptr);
  for (auto& v : args) VariantClear(&v);
  if (FAILED(hr)) {
    link_->send(errorMessage(request.id, request.method + ": " + failureText(hr)));
    return;
  }
  // A long result (a draft) is held once at a time where it can be: the helper's text is let
  // go once converted, the converted text once the reply is written.
  std::string reply;
  {
    const Value value = fromVariant(*result.addressof());
    VariantClear(result.addressof());
    reply = resultMessage(request.id, value);
  }
  link_->send(reply);
}

void HostSession::watchUploads() {
  using Kel::Bidhaven::WebPagePlugin::IUploadMonitor;
  ComPtr<IUploadMonitor> monitor;
  // A helper without it (another component under the ProgID) just shows no progress.
  if (IDispatch* helper = hosting_.Helper(); !helper || FAILED(helper->QueryInterface(IID_PPV_ARGS(monitor.put()))))
    monitor.reset();
  if (monitor) {
    // One sink serves each later CreatePluginDisp too. It holds its own copy of send and shares
    // the open flag, so it does not depend on the session's lifetime.
    if (!progress_) progress_ = makeProgressSink(link_->send, progressOpen_);
    monitor->SetProgressSink(progress_.get());
  }
  std::lock_guard lock(monitorMutex_);
  monitor_ = monitor;
}

void HostSession::pageGone() {
  gone_ = true;
  ComPtr<Kel::Bidhaven::WebPagePlugin::IUploadMonitor> monitor;
  {
    std::lock_guard lock(monitorMutex_);
    monitor = monitor_;
  }
  if (monitor) monitor->PageGone();
}

void HostSession::end() {
  progressOpen_->store(false);
  {
    std::lock_guard lock(monitorMutex_);
    monitor_.reset();
  }
  // A second run, such as the destructor's after an explicit end(), stops here, so the helper is
  // terminated once.
  if (!link_->alive) return;
  // The link is still alive during PluginTerm, so the helper's last callbacks are answered. It is
  // marked dead before the releases, after which a host object the helper kept fails with
  // E_UNEXPECTED.
  hosting_.PluginTerm();
  link_->alive = false;
  hosting_.ReleaseHelper();
  hosting_.ReleaseHost();
}

}  // namespace nmhost
