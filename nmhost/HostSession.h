// One page's session in the native-messaging host: the requests of the page the browser
// connected, the helper component hosted for it, and the host-callback object the helper calls.
//
// - `CreatePluginDisp(progId, jsCallbackTarget)` runs the shared hosting steps
//   (PluginHosting::HostingState); every other method name is resolved on the helper
//   (GetIDsOfNames) and invoked with the request's arguments. A failing HRESULT becomes an
//   error reply with the system's text for it; a result is the method's string (or null).
// - The host object (NativeHost) answers the four host callbacks:
//     GetLocation     the sender address of the latest request (what the browser reported);
//     ExecuteScript   "name(json)" is sent to the page as a callback message; any other script
//                     is refused (E_INVALIDARG, with an error description) and nothing is sent;
//     RaiseEvent      builds "%s.%s(%s);" from jsCallbackTarget, the event and its parameter
//                     and runs it through its own ExecuteScript, as both plug-ins do;
//     GetWindowHandle the host process's own window, the owner of the helper's dialogs.
//   Once the session has ended, they fail with E_UNEXPECTED.
// - Uploads report their progress to the page as "progress" messages, at most ten a second per
//   upload and always the last (the helper's IUploadMonitor).
// - Calls are admitted on the reader thread (admit) and started on the page thread (start).
//   What is not to run is answered at once: a malformed frame, a page the extension does not
//   serve, a call past kMaxWaitingCalls admitted but not yet started. Once the page has gone,
//   calls not yet started are dropped: no dialog is shown for a page that is gone.
// - pageGone(): the end of input was read; a package the helper is building stops (nothing is
//   sent). end(): PluginTerm, then the helper and host references are released.
//
// Threads: the page thread only (a single-threaded apartment), except admit() and pageGone(),
// which the reader thread calls (`send` must take messages from both); the helper's worker
// threads reach the host object through its marshalled IDispatch, and report progress from
// where they are.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "PluginHosting/PluginHosting.h"
#include "WebPagePlugin/UploadMonitor.h"
#include "nmhost/Messages.h"
#include "platform/win/wintypes.h"
#include "platform/win/widestring.h"

namespace nmhost {

// What the host object shares with its session; outlives the session while the helper still
// holds the host object.
struct PageLink {
  std::function<void(const std::string& message)> send;
  std::string location;
  HWND window = nullptr;
  bool alive = true;
};

// Calls a page may have admitted and not yet started; more are refused at once (a page that
// queues dialog after dialog gets errors, not a hundred dialogs).
inline constexpr size_t kMaxWaitingCalls = 16;

class HostSession {
 public:
  // `send` writes one reply message (the caller frames and splits it); `pages`: the match
  // patterns of the pages served (Pages.h).
  HostSession(std::function<void(const std::string&)> send, HWND window, std::vector<std::string> pages);
  ~HostSession();
  HostSession(const HostSession&) = delete;
  HostSession& operator=(const HostSession&) = delete;

  // Reader thread: one frame from the browser. Anything not to be started is answered here;
  // a call returned must be passed to start() (every call gets exactly one reply, unless the
  // page goes before it starts).
  std::optional<CallRequest> admit(FrameReader::Frame frame);
  // Page thread.
  void start(const CallRequest& request);
  // Any thread.
  void pageGone();
  void end();

  bool hosted() const { return hosting_.Helper() != nullptr; }

 private:
  void call(const CallRequest& request);
  void watchUploads();

  std::shared_ptr<PageLink> link_;
  const std::vector<std::string> pages_;
  std::atomic<size_t> waiting_{0};
  std::atomic<bool> gone_{false};
  Kel::Bidhaven::PluginHosting::HostingState hosting_;
  std::shared_ptr<std::atomic<bool>> progressOpen_ = std::make_shared<std::atomic<bool>>(true);
  platform::com::ComPtr<Kel::Bidhaven::WebPagePlugin::IUploadProgressSink> progress_;
  std::mutex monitorMutex_;
  platform::com::ComPtr<Kel::Bidhaven::WebPagePlugin::IUploadMonitor> monitor_;  // guarded by monitorMutex_
};

// Progress messages for the page, thinned to one per `gap` per upload (the first and the last
// always go); nothing once `open` is false. Free-threaded.
platform::com::ComPtr<Kel::Bidhaven::WebPagePlugin::IUploadProgressSink> makeProgressSink(
    std::function<void(const std::string&)> send, std::shared_ptr<std::atomic<bool>> open,
    std::chrono::milliseconds gap = std::chrono::milliseconds(100));

// The host-callback object; exposed for tests of its rules.
platform::com::ComPtr<IDispatch> makeNativeHost(std::shared_ptr<PageLink> link, platform::WideString jsCallbackTarget);

}  // namespace nmhost
