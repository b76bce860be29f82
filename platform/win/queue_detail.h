// Internal to platform_win: the per-thread queue shared by messages.cpp and window.cpp.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/win/messages.h"

namespace platform::win::detail {

struct WorkItem {
  std::function<void()> run;
  std::function<void()> dropped;
};

class ThreadQueue {
 public:
  explicit ThreadQueue(DWORD tid) : threadId(tid) {}

  const DWORD threadId;

  // Queues a posted message; false once the queue has closed.
  bool post(const MSG& msg);
  // Queues incoming work; false (item untouched) once the queue has closed.
  bool postWork(WorkItem& item);
  // Wakes the owner thread's current wait.
  void wake();
  // Forgets posted messages addressed to a window that is gone.
  void purgeWindow(HWND hwnd);

  std::mutex mu;
  std::condition_variable cv;        // the owner thread waits on it; every change notifies
  std::deque<MSG> posted;            // guarded by mu
  std::deque<WorkItem> incoming;     // guarded by mu
  bool quitPending = false;          // guarded by mu
  int quitCode = 0;                  // guarded by mu
  bool closed = false;               // guarded by mu
  std::uint64_t wakeups = 0;         // guarded by mu; bumped by wake()

  std::vector<std::function<void()>> exitHooks;  // owner thread only
};

DWORD currentThreadId();
// The calling thread's queue, created on first use; null once it has closed (thread ending).
std::shared_ptr<ThreadQueue> currentQueue();
// The queue of a thread, or null when it has none.
std::shared_ptr<ThreadQueue> queueOfThread(DWORD tid);

// Provided by window.cpp.
// True when hwnd is a live window owned by the calling thread.
bool isWindowOfCurrentThread(HWND hwnd);
// Invalidates, without messages, the windows of a thread whose queue is closing.
void forgetWindowsOf(const ThreadQueue* owner);

}  // namespace platform::win::detail
