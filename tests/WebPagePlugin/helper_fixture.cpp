#include "helper_fixture.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "WebPagePlugin/Settings.h"
#include "WebPagePlugin/server/Registration.h"
#include "platform/com/latebind.h"
#include "platform/win/locations.h"
#include "platform/win/messages.h"
#ifndef _WIN32
#include "platform/win/process.h"  // GetCurrentThreadId (kernel32's on Windows)
#endif
#include "platform/win/text.h"
#include "test_support.h"

namespace helpertest {

using platform::com::ComPtr;
using platform::com::UniqueVariant;

// ---- RecordingHost ----

ComPtr<RecordingHost> RecordingHost::Create(std::optional<std::string> location, std::string jsCallbackTarget) {
  ComPtr<RecordingHost> host;
  host.attach(new RecordingHost);
  host->location_ = std::move(location);
  host->target_ = std::move(jsCallbackTarget);
  return host;
}

// Zero means that no type information is offered, so callers have to find the methods by name
// through GetIDsOfNames.
HRESULT RecordingHost::GetTypeInfoCount(UINT* n) {
  if (n == nullptr) return E_POINTER;
  *n = 0;
  return S_OK;
}

HRESULT RecordingHost::GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) {
  if (count != 1 || names == nullptr || ids == nullptr) return E_INVALIDARG;
  static const std::pair<platform::WideStringView, DISPID> known[] = {
      {OLESTR("GetWindowHandle"), 1}, {OLESTR("ExecuteScript"), 2}, {OLESTR("RaiseEvent"), 3}, {OLESTR("GetLocation"), 4}};
  const platform::WideStringView name = platform::wideView(names[0]);
  for (const auto& [n, id] : known) {
    if (n == name) {
      ids[0] = id;
      return S_OK;
    }
  }
  ids[0] = DISPID_UNKNOWN;
  return DISP_E_UNKNOWNNAME;
}

HRESULT RecordingHost::Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO*,
                              UINT*) {
  if ((flags & DISPATCH_METHOD) == 0 || params == nullptr) return DISP_E_MEMBERNOTFOUND;
  const auto text = [&](UINT declared) -> std::string {
    // IDispatch passes arguments last first. With two arguments, declared 0 is `rgvarg[1]` and
    // declared 1 is `rgvarg[0]`. The index is not checked here, so each case tests `cArgs` before
    // using this; a value that is not a string reads as empty.
    const VARIANT& v = params->rgvarg[params->cArgs - 1 - declared];
    return v.vt == VT_BSTR ? platform::com::toUtf8(platform::com::bstrView(v.bstrVal)) : std::string();
  };
  // Calls arrive on the helper's side while a test may read or change the host from its own
  // thread, so everything below runs under the lock.
  std::unique_lock lock(mutex_);
  switch (id) {
    case 1:
      calls_.push_back("GetWindowHandle");
      if (result) {
        VariantInit(result);
        result->vt = VT_UI4;
        result->ulVal = windowHandle_;
      }
      return S_OK;
    case 2: {
      if (params->cArgs != 1) return DISP_E_BADPARAMCOUNT;
      calls_.push_back("ExecuteScript");
      // The thread is stored with the script so that a test can check where the call ran. The
      // entry is made even when a failure is set to be returned.
      scripts_.push_back({text(0), GetCurrentThreadId()});
      return scriptFailure_;
    }
    case 3: {
      if (params->cArgs != 2) return DISP_E_BADPARAMCOUNT;
      calls_.push_back("RaiseEvent");
      // Builds the script a page would run: target "cb", event "done" and argument "1" give
      // `cb.done(1);`. The argument is inserted without quotes, so it must already be script text.
      scripts_.push_back({target_ + "." + text(0) + "(" + text(1) + ");", GetCurrentThreadId()});
      return scriptFailure_;
    }
    case 4:
      calls_.push_back("GetLocation");
      // The call has been recorded by now, so a test sees the attempt even when it fails.
      if (FAILED(locationFailure_)) return locationFailure_;
      if (result) {
        VariantInit(result);
        // Without a location the call still succeeds and the result stays VT_EMPTY, which differs
        // from an empty string.
        if (location_) {
          *result = UniqueVariant::fromString(platform::com::toUtf16(*location_)).release();
        }
      }
      return S_OK;
    default:
      return DISP_E_MEMBERNOTFOUND;
  }
}

void RecordingHost::SetLocation(std::optional<std::string> location) {
  std::lock_guard lock(mutex_);
  location_ = std::move(location);
}
void RecordingHost::FailGetLocation(HRESULT hr) {
  std::lock_guard lock(mutex_);
  locationFailure_ = hr;
}
void RecordingHost::FailExecuteScript(HRESULT hr) {
  std::lock_guard lock(mutex_);
  scriptFailure_ = hr;
}
void RecordingHost::SetWindowHandle(uint32_t h) {
  std::lock_guard lock(mutex_);
  windowHandle_ = h;
}
// Returns a copy made under the lock, so the caller can go through it while further calls are
// being recorded.
std::vector<RecordingHost::Script> RecordingHost::Scripts() const {
  std::lock_guard lock(mutex_);
  return scripts_;
}
std::vector<std::string> RecordingHost::Calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

// ---- PageThread ----

PageThread::PageThread() {
  std::promise<DWORD> ready;
  auto id = ready.get_future();
  thread_ = std::thread([this, &ready] {
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
#ifdef _WIN32
    window_.open();
#else
    platform::win::ensureMessageQueue();
#endif
    ready.set_value(GetCurrentThreadId());
    while (!stop_.load()) {
      platform::com::pumpUntil([this] { return stop_.load(); },
                               std::chrono::steady_clock::now() + std::chrono::hours(1));
    }
#ifdef _WIN32
    window_.close();
#endif
    CoUninitialize();
  });
  threadId_ = id.get();
}

PageThread::~PageThread() {
  // The flag is set by posted work, so the message itself wakes the waiting pump. The join means
  // that this object must not be destroyed on its own page thread.
  Post([this] { stop_ = true; });
  thread_.join();
}

void PageThread::Post(std::function<void()> fn) {
#ifdef _WIN32
  if (!window_.post(std::move(fn))) throw std::runtime_error("the page thread is gone");
#else
  if (!platform::win::postWork(threadId_, std::move(fn))) throw std::runtime_error("the page thread is gone");
#endif
}

// ---- Arguments ----

UniqueVariant Arg(const std::optional<std::string>& text) {
  // No text gives an empty variant, while an empty text gives a string variant of length zero, so
  // tests can pass either.
  if (!text) return UniqueVariant();
  return UniqueVariant::fromString(platform::com::toUtf16(*text));
}

UniqueVariant IntArg(int32_t value) { return UniqueVariant::fromI4(value); }

// ---- HelperHarness ----

std::filesystem::path HelperHarness::LibraryPath() {
#ifdef _WIN32
  // The build's path names the file on Wine's drive of the build machine's root.
  return std::filesystem::absolute(BIDHAVEN_HELPER_LIBRARY);
#else
  return BIDHAVEN_HELPER_LIBRARY;
#endif
}

std::filesystem::path HelperHarness::SettingsPath() {
  // The file lies in the library's own folder. `weakly_canonical` resolves links and also accepts
  // a path that does not fully exist yet.
  return platform::rooted(std::filesystem::weakly_canonical(LibraryPath().parent_path())) /
         Kel::Bidhaven::WebPagePlugin::HelperSettings::FileName;
}

void HelperHarness::WriteSettings(const std::string& trustedDomain, const std::string& loopbackPorts) {
  std::filesystem::create_directories(SettingsPath().parent_path());
  testsupport::writeFile(SettingsPath(), "# test settings\nTrustedDomain = " + trustedDomain +
                                             "\nLoopbackPorts = " + loopbackPorts + "\n");
}

std::filesystem::path HelperHarness::LogFolder() { return platform::userDataHome() / "Kel.Bidhaven" / "log"; }

std::string HelperHarness::LogText() {
  const auto file = LogFolder() / "Bidhaven.log";
  return std::filesystem::exists(file) ? testsupport::readFile(file) : std::string();
}

std::vector<std::string> HelperHarness::LogLines() {
  std::vector<std::string> lines;
  const std::string text = LogText();
  size_t start = 0;
  // Splits at CR LF only, so a lone line feed stays inside its line. A closing line break adds no
  // empty entry: "a\r\nb\r\n" gives "a" and "b", and an unfinished last line is kept.
  while (start < text.size()) {
    const size_t end = text.find("\r\n", start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 2;
  }
  return lines;
}

std::filesystem::path HelperHarness::TranscriptPath() { return testsupport::root() / "dialogs-transcript.jsonl"; }

HelperHarness::HelperHarness(HarnessOptions options) : options_(std::move(options)) {
  WriteSettings(options_.trustedDomain, options_.loopbackPorts);
  const auto script = testsupport::root() / "dialogs-script.jsonl";
  std::string lines;
  for (int i = 0; i < options_.messageBoxAnswers; ++i) lines += "{\"dialog\":\"message\",\"answer\":\"ok\"}\n";
  lines += options_.extraDialogScript;
  testsupport::writeFile(script, lines);
  setenv("BIDHAVEN_UI", "scripted", 1);
  setenv("BIDHAVEN_UI_SCRIPT", script.string().c_str(), 1);
  setenv("BIDHAVEN_UI_TRANSCRIPT", TranscriptPath().string().c_str(), 1);
#ifdef _WIN32
  // The prefix's registry outlives each case (on Linux every case has a fresh machine root):
  // a case that wants the helper unregistered starts without any registration of it.
  if (!options_.registerHelper) {
    Kel::Bidhaven::WebPagePlugin::UnregisterHelper(Kel::Bidhaven::WebPagePlugin::RegistrationScope::Machine);
    Kel::Bidhaven::WebPagePlugin::UnregisterHelper(Kel::Bidhaven::WebPagePlugin::RegistrationScope::CurrentUser);
  }
#endif
  if (options_.registerHelper) {
    std::string what;
    const HRESULT hr = Kel::Bidhaven::WebPagePlugin::RegisterHelper(
        LibraryPath(), Kel::Bidhaven::WebPagePlugin::RegistrationScope::Machine, {}, &what);
    if (FAILED(hr)) throw std::runtime_error("registering the helper failed: " + what);
  }
  page_.Run([&] { host_ = RecordingHost::Create(options_.location); });
  if (options_.create) createResult_ = CreatePluginDisp(options_.progId);
}

HRESULT HelperHarness::CreatePluginDisp(const std::string& progId) {
  return page_.Run([&] {
    return hosting_.CreatePluginDisp(platform::com::toUtf16(progId), [&] {
      // Each attempt makes a new host object, as the plug-ins do (the first one is made
      // beforehand, so that a test can prepare it).
      if (!host_ || static_cast<IDispatch*>(host_.get()) == hosting_.Host()) {
        host_ = RecordingHost::Create(options_.location);
      }
      ComPtr<IDispatch> d;
      host_->QueryInterface(IID_IDispatch, d.put_void());
      return d;
    });
  });
}

HelperHarness::~HelperHarness() {
  // The objects are released on the thread that created them, as their apartment requires, and
  // before the page thread ends.
  page_.Run([&] {
    hosting_.ReleaseHost();
    hosting_.ReleaseHelper();
    host_.reset();
  });
}

// The casts are not checked at run time, so they hold only while Helper() is the object itself and
// not a proxy for it.
Kel::Bidhaven::WebPagePlugin::BidhavenHelper* HelperHarness::HelperObject() const {
  // The object's IDispatch is its _BidhavenHelper base.
  return static_cast<Kel::Bidhaven::WebPagePlugin::BidhavenHelper*>(
      static_cast<Kel::Bidhaven::WebPagePlugin::_BidhavenHelper*>(Helper()));
}

CallResult HelperHarness::Call(const std::string& method, std::vector<UniqueVariant> args) {
  return page_.Run([&] {
    std::vector<VARIANT> reversed;
    // Puts the arguments last first, as IDispatch expects: {a, b} becomes [b, a]. These are plain
    // copies of the VARIANT structures; `args` still owns the strings and must outlive the call.
    for (auto it = args.rbegin(); it != args.rend(); ++it) reversed.push_back(*it->addressof());
    UniqueVariant result;
    CallResult r;
    r.hr = platform::com::invokeByName(Helper(), platform::com::toUtf16(method), reversed, result.addressof());
    r.vt = result.vt;
    // Only a string result fills `text`. For other results a test has `vt` and `hr` to go by.
    if (result.vt == VT_BSTR) r.text = platform::com::toUtf8(platform::com::bstrView(result.bstrVal));
    return r;
  });
}

std::vector<MessageBoxRecord> HelperHarness::MessageBoxes() const {
  std::vector<MessageBoxRecord> boxes;
  // No transcript means that no dialog was recorded, so the result is empty and not an error.
  if (!std::filesystem::exists(TranscriptPath())) return boxes;
  std::istringstream in(testsupport::readFile(TranscriptPath()));
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    const auto j = nlohmann::json::parse(line);
    // The transcript holds one JSON object per line; entries for other kinds of dialog are
    // skipped, and the order of the boxes is kept.
    if (j.value("dialog", "") != "message") continue;
    boxes.push_back({j.value("text", ""), j.value("caption", ""), j.value("owned", false)});
  }
  return boxes;
}

}  // namespace helpertest
