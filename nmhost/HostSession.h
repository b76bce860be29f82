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
// - end(): PluginTerm, then the helper and host references are released (the page is gone).
//
// Threads: the page thread only (a single-threaded apartment); the helper's worker threads
// reach the host object through its marshalled IDispatch.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "PluginHosting/PluginHosting.h"
#include "nmhost/Messages.h"
#include "platform/win/window.h"

namespace nmhost {

// What the host object shares with its session; outlives the session while the helper still
// holds the host object.
struct PageLink {
  std::function<void(const std::string& message)> send;
  std::string location;
  HWND window = nullptr;
  bool alive = true;
};

class HostSession {
 public:
  // `send` writes one reply message (the caller frames and splits it).
  HostSession(std::function<void(const std::string&)> send, HWND window);
  ~HostSession();
  HostSession(const HostSession&) = delete;
  HostSession& operator=(const HostSession&) = delete;

  // One frame from the browser: answered with exactly one result or error message.
  void handle(const FrameReader::Frame& frame);
  void end();

  bool hosted() const { return hosting_.Helper() != nullptr; }

 private:
  void call(const CallRequest& request);

  std::shared_ptr<PageLink> link_;
  Kel::Bidhaven::PluginHosting::HostingState hosting_;
};

// The host-callback object; exposed for tests of its rules.
platform::com::ComPtr<IDispatch> makeNativeHost(std::shared_ptr<PageLink> link, std::u16string jsCallbackTarget);

}  // namespace nmhost
