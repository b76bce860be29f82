// nmhost: the native-messaging host that Chromium and Firefox start for the extension, one
// process per connected page. Frames from standard input go to the page thread (the main
// thread, a single-threaded apartment pumping its queue) where the helper is hosted; replies
// go to standard output, which carries nothing else. The end of input (the page closed, the
// browser gone) ends the helper with PluginTerm and then the process.
// The browser ends the process it started soon after the page goes; the page's work runs in a
// process of its own (Relay.h), which ends after anything it has started.
// Exit status: 0 after the end of input, 3 for a caller that is not our extension.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "nmhost/Caller.h"
#include "nmhost/HostPlatform.h"
#include "nmhost/HostSession.h"
#include "nmhost/Messages.h"
#include "nmhost/Pages.h"
#include "nmhost/Relay.h"
#include "platform/com/com.h"
#include "platform/win/locations.h"

namespace {

// Frames to the browser; one writer at a time so frames never interleave.
class FrameWriter {
 public:
  explicit FrameWriter(int fd) : fd_(fd) {}
  void write(const std::string& message) {
    std::lock_guard lock(mutex_);
    // Each frame goes out as it is made: a long reply's first parts are on their way while the
    // next are packed.
    bool gone = false;
    nmhost::replyFrames(message, nmhost::kMaxReplyBytes, [&](std::string f) {
      if (!gone && !nmhost::writeAll(fd_, f.data(), f.size())) gone = true;  // the browser is gone; the end of input follows
    });
  }

 private:
  std::mutex mutex_;
  int fd_;  // guarded by mutex_
};

LRESULT CALLBACK ownerProc(HWND h, UINT m, WPARAM w, LPARAM l) { return DefWindowProcW(h, m, w, l); }

// The process's own window: it owns the helper's dialogs.
HWND createOwnerWindow() {
  static const WCHAR kClass[] = OLESTR("BidhavenNativeHost");
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = ownerProc;
  wc.hInstance = reinterpret_cast<HINSTANCE>(GetModuleHandleW(nullptr));
  wc.lpszClassName = kClass;
  RegisterClassExW(&wc);
  return CreateWindowExW(0, kClass, OLESTR("Bidhaven"), WS_VISIBLE, 0, 0, 0, 0, nullptr, nullptr, wc.hInstance, nullptr);
}

// The pages served: the extension's own list, and those a deployment adds (its site elsewhere)
// in the machine's settings folder, "nmhost.config", one match pattern a line, as it adds them
// to the extension's copy it installs. Only an administrator writes there; a page never does.
std::vector<std::string> servedPages() {
  std::vector<std::string> pages = nmhost::builtInPagePatterns();
  std::ifstream in(platform::machineConfigDir() / "nmhost.config", std::ios::binary);
  if (in) {
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (auto& p : nmhost::parsePagePatterns(text)) pages.push_back(std::move(p));
  }
  return pages;
}

}  // namespace

int main(int argc, char** argv) {
  // Standard output is the browser's channel: anything else that writes to it (a library, a
  // log sink) is sent to standard error instead.
  const int out = nmhost::takeBrowserChannel();
  if (out < 0) return 1;

  std::vector<std::string> args(argv + 1, argv + argc);
  if (!nmhost::callerAllowed(args)) {
    std::cerr << "nmhost: refused: the caller is not the Bidhaven extension ("
              << nmhost::callerId(args).value_or("no caller id") << ")\n";
    return 3;
  }
  if (!nmhost::isPageProcess()) nmhost::relayToPageProcess(argv, out);
  nmhost::tuneHeap();

  if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) return 1;
  const size_t threadsBefore = nmhost::threadCount();
  HWND window = createOwnerWindow();
  FrameWriter writer(out);
  {
    nmhost::HostSession session([&](const std::string& m) { writer.write(m); }, window, servedPages());
    nmhost::openPageWork();
    std::thread reader([&] {
      nmhost::FrameReader frames(nmhost::readInput);
      while (auto f = frames.next()) {
        if (auto call = session.admit(std::move(*f)))
          nmhost::postPageWork([&session, call = std::move(*call)] { session.start(call); });
      }
      // The page thread may be inside a call that builds a package for a page that is gone.
      session.pageGone();
      nmhost::postPageWork([] { PostQuitMessage(0); });
    });
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
    reader.join();
    nmhost::closePageWork();
    session.end();
  }
  DestroyWindow(window);
  CoUninitialize();
  // An upload still running finishes on its worker thread and reports that its callback can
  // no longer be delivered; the process ends after it, never under it: once the helper module
  // has no objects left, or every thread started since the apartment began has returned
  // (whichever this build can tell first: a sanitizer keeps a thread of its own).
  const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  while (nmhost::helperBusy() && nmhost::threadCount() > threadsBefore &&
         std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  for (int settle = 0; nmhost::threadCount() > threadsBefore && settle < 50; ++settle)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  nmhost::closeBrowserChannel(out);
  return 0;
}
