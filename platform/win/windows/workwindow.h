// Work for one thread from any thread, on Windows: a message-only window of that thread, whose
// posted messages run inside every message loop the thread runs (a modal dialog's too, where
// thread messages would be lost).
#pragma once

#include <windows.h>

#include <functional>
#include <mutex>

namespace platform::win {

class WorkWindow {
 public:
  WorkWindow() = default;
  WorkWindow(const WorkWindow&) = delete;
  WorkWindow& operator=(const WorkWindow&) = delete;

  // On the thread that is to run the work. False when the window could not be made.
  bool open();
  // On that thread again: work still queued is freed, not run.
  void close();
  // From any thread: false when the window is not open (the work is dropped).
  bool post(std::function<void()> work);

 private:
  std::mutex lock_;
  HWND window_ = nullptr;  // guarded by lock_
};

}  // namespace platform::win
