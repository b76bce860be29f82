// Test support for the helper component: a recording host object, a pumping page thread and a
// harness that registers the real built library in the test's private machine root and creates
// the helper the way the plug-ins do (PluginHosting's CreatePluginDisp on a single-threaded
// page thread).
//
//   HelperHarness h({.location = "https://www.tenders.example/bid", .trustedDomain = "tenders.example"});
//   ASSERT_EQ(h.createResult(), S_OK);
//   auto r = h.Call("SaveDraft", {Arg("{...}")});   // on the page thread, through IDispatch
//   h.MessageBoxes();   // what the scripted dialog backend showed
//   h.LogText();        // Bidhaven.log of this test's user
//
// Link target: bidhaven_helper_testsupport.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "PluginHosting/PluginHosting.h"
#include "WebPagePlugin/BidhavenHelper.h"
#include "platform/com/com.h"
#include "platform/com/unknownimpl.h"
#ifdef _WIN32
#include "platform/win/windows/workwindow.h"
#endif

namespace helpertest {

// IPluginHost by name, as both plug-ins offer it: GetWindowHandle (1), ExecuteScript (2),
// RaiseEvent (3), GetLocation (4); names compared exactly. Records every script and the thread
// it ran on. Thread-safe counting and recording; meant to live on the page thread.
class RecordingHost final : public platform::com::UnknownImpl<IDispatch> {
 public:
  struct Script {
    std::string text;
    DWORD threadId;
  };

  static platform::com::ComPtr<RecordingHost> Create(std::optional<std::string> location,
                                                     std::string jsCallbackTarget = {});

  HRESULT GetTypeInfoCount(UINT* n) override;
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) override;
  HRESULT Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO*,
                 UINT*) override;

  // Injections.
  void SetLocation(std::optional<std::string> location);  // nullopt: GetLocation gives VT_EMPTY
  void FailGetLocation(HRESULT hr);                        // GetLocation fails with hr
  void FailExecuteScript(HRESULT hr);                      // ExecuteScript fails with hr
  void SetWindowHandle(uint32_t h);

  std::vector<Script> Scripts() const;
  std::vector<std::string> Calls() const;  // names of the methods called, in order
  ULONG Refs() const { return refCount(); }

 private:
  RecordingHost() = default;
  ~RecordingHost() override = default;

  mutable std::mutex mutex_;
  std::optional<std::string> location_;  // guarded by mutex_
  HRESULT locationFailure_ = S_OK;       // guarded by mutex_
  HRESULT scriptFailure_ = S_OK;         // guarded by mutex_
  uint32_t windowHandle_ = 0;            // guarded by mutex_
  std::string target_;                   // guarded by mutex_
  std::vector<Script> scripts_;          // guarded by mutex_
  std::vector<std::string> calls_;       // guarded by mutex_
};

// A thread in a single-threaded apartment that pumps its queue, like a browser's page thread.
class PageThread {
 public:
  PageThread();
  ~PageThread();
  PageThread(const PageThread&) = delete;
  PageThread& operator=(const PageThread&) = delete;

  DWORD ThreadId() const { return threadId_; }

  // Runs fn on the page thread and waits for it; its exception is rethrown here.
  template <class F>
  auto Run(F&& fn) -> decltype(fn()) {
    using R = decltype(fn());
    auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(fn));
    auto result = task->get_future();
    Post([task] { (*task)(); });
    return result.get();
  }

 private:
  void Post(std::function<void()> fn);

  std::thread thread_;
  DWORD threadId_ = 0;
#ifdef _WIN32
  platform::win::WorkWindow window_;  // the page thread's, which runs the work posted
#endif
  std::atomic<bool> stop_{false};
};

// One VARIANT argument for Call (UTF-8 text, null, or an integer).
platform::com::UniqueVariant Arg(const std::optional<std::string>& text);
platform::com::UniqueVariant IntArg(int32_t value);

struct CallResult {
  HRESULT hr = E_FAIL;
  VARTYPE vt = VT_EMPTY;
  std::optional<std::string> text;  // the BSTR result; nullopt for VT_EMPTY
};

struct MessageBoxRecord {
  std::string text;
  std::string caption;
  bool owned = false;
};

struct HarnessOptions {
  std::optional<std::string> location = "http://localhost:8080/tender";
  std::string trustedDomain = "tenders.example";
  std::string loopbackPorts = "8080";  // LoopbackPorts: the default location's port
  bool registerHelper = true;  // write the helper's registration in the private machine root
  bool create = true;          // run CreatePluginDisp in the constructor
  std::string progId = "Kel.BidhavenHelper";
  int messageBoxAnswers = 40;  // "ok" answers in the dialog script
  std::string extraDialogScript;  // more script lines, after the message box answers
};

class HelperHarness {
 public:
  explicit HelperHarness(HarnessOptions options = {});
  ~HelperHarness();

  // The built library and its folder.
  static std::filesystem::path LibraryPath();
  // Where this machine root keeps the helper's settings file.
  static std::filesystem::path SettingsPath();
  static void WriteSettings(const std::string& trustedDomain, const std::string& loopbackPorts);
  // Bidhaven.log of this test's user and its folder.
  static std::filesystem::path LogFolder();
  static std::string LogText();
  static std::vector<std::string> LogLines();  // split at CRLF

  PageThread& Page() { return page_; }
  RecordingHost& Host() { return *host_; }
  Kel::Bidhaven::PluginHosting::HostingState& Hosting() { return hosting_; }
  HRESULT createResult() const { return createResult_; }
  // Runs CreatePluginDisp again on the page thread (with this harness's host factory).
  HRESULT CreatePluginDisp(const std::string& progId);

  // The helper's IDispatch and its C++ object (same library instance as the test's).
  IDispatch* Helper() const { return hosting_.Helper(); }
  Kel::Bidhaven::WebPagePlugin::BidhavenHelper* HelperObject() const;

  // Calls a helper method by name through IDispatch on the page thread; args in declared order.
  CallResult Call(const std::string& method, std::vector<platform::com::UniqueVariant> args = {});

  std::vector<MessageBoxRecord> MessageBoxes() const;
  static std::filesystem::path TranscriptPath();

 private:
  HarnessOptions options_;
  PageThread page_;
  platform::com::ComPtr<RecordingHost> host_;
  Kel::Bidhaven::PluginHosting::HostingState hosting_;  // page thread only
  HRESULT createResult_ = E_FAIL;
};

}  // namespace helpertest
