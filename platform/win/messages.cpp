#include "platform/win/messages.h"

#include <unistd.h>

#include <algorithm>
#include <thread>
#include <unordered_map>

#include "platform/win/queue_detail.h"
#include "platform/win/window.h"

namespace platform::win::detail {

namespace {

// Process-wide table of queues. Allocated once and never freed, so that thread-exit code
// running late in the process still finds it.
struct Queues {
  std::mutex mu;
  std::unordered_map<DWORD, std::shared_ptr<ThreadQueue>> byThread;  // guarded by mu
};
Queues& queues() {
  static Queues* q = new Queues;
  return *q;
}

void closeCurrentQueue();

// Closes the thread's queue when the thread ends. The queue pointer itself is a plain
// thread_local so that it stays readable while other thread_local objects are destroyed.
struct QueueCloser {
  bool armed = false;
  ~QueueCloser() {
    if (armed) closeCurrentQueue();
  }
};
thread_local std::shared_ptr<ThreadQueue>* t_queue = nullptr;
thread_local bool t_queueClosed = false;
thread_local QueueCloser t_closer;

void closeCurrentQueue() {
  if (t_queue == nullptr) return;
  std::shared_ptr<ThreadQueue> q = *t_queue;
  // Hooks may still use the queue (post, wait, destroy windows); run them first.
  while (!q->exitHooks.empty()) {
    auto hook = std::move(q->exitHooks.back());
    q->exitHooks.pop_back();
    if (hook) hook();
  }
  std::deque<WorkItem> left;
  {
    std::lock_guard lk(q->mu);
    q->closed = true;
    left.swap(q->incoming);
    q->posted.clear();
  }
  {
    auto& all = queues();
    std::lock_guard lk(all.mu);
    auto it = all.byThread.find(q->threadId);
    if (it != all.byThread.end() && it->second == q) all.byThread.erase(it);
  }
  forgetWindowsOf(q.get());
  for (auto& item : left) {
    if (item.dropped) item.dropped();
  }
  delete t_queue;
  t_queue = nullptr;
  t_queueClosed = true;
}

DWORD nowMillis() {
  return static_cast<DWORD>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count());
}

bool matches(const MSG& m, HWND filter, UINT lo, UINT hi) {
  if (filter == HWND_THREAD_MESSAGES) {
    if (m.hwnd != nullptr) return false;
  } else if (filter != nullptr && m.hwnd != filter) {
    return false;
  }
  if (lo == 0 && hi == 0) return true;
  return m.message >= lo && m.message <= hi;
}

// Finds the next message that GetMessageW/PeekMessageW would hand out. Caller holds q.mu.
bool takeMessage(ThreadQueue& q, MSG* out, HWND filter, UINT lo, UINT hi, bool remove) {
  for (auto it = q.posted.begin(); it != q.posted.end(); ++it) {
    if (matches(*it, filter, lo, hi)) {
      *out = *it;
      if (remove) q.posted.erase(it);
      return true;
    }
  }
  if (q.quitPending) {
    *out = MSG{nullptr, WM_QUIT, static_cast<WPARAM>(q.quitCode), 0, nowMillis(), {0, 0}};
    if (remove) q.quitPending = false;
    return true;
  }
  return false;
}

// Runs one incoming item with the lock released. Caller holds lk on q.mu.
bool serveOne(ThreadQueue& q, std::unique_lock<std::mutex>& lk) {
  if (q.incoming.empty()) return false;
  WorkItem item = std::move(q.incoming.front());
  q.incoming.pop_front();
  lk.unlock();
  if (item.run) item.run();
  item = WorkItem{};  // whatever the item captured goes before the lock is taken again
  lk.lock();
  return true;
}

// Checks a GetMessageW/PeekMessageW window filter.
bool validFilter(HWND filter) {
  if (filter == nullptr || filter == HWND_THREAD_MESSAGES) return true;
  if (isWindowOfCurrentThread(filter)) return true;
  SetLastError(ERROR_INVALID_WINDOW_HANDLE);
  return false;
}

}  // namespace

bool ThreadQueue::post(const MSG& msg) {
  {
    std::lock_guard lk(mu);
    if (closed) return false;
    posted.push_back(msg);
  }
  cv.notify_all();
  return true;
}

bool ThreadQueue::postWork(WorkItem& item) {
  {
    std::lock_guard lk(mu);
    if (closed) return false;
    incoming.push_back(std::move(item));
  }
  cv.notify_all();
  return true;
}

void ThreadQueue::wake() {
  {
    std::lock_guard lk(mu);
    ++wakeups;
  }
  cv.notify_all();
}

void ThreadQueue::purgeWindow(HWND hwnd) {
  std::lock_guard lk(mu);
  std::erase_if(posted, [hwnd](const MSG& m) { return m.hwnd == hwnd; });
}

DWORD currentThreadId() { return static_cast<DWORD>(::gettid()); }

std::shared_ptr<ThreadQueue> currentQueue() {
  if (t_queue != nullptr) return *t_queue;
  if (t_queueClosed) return nullptr;
  auto q = std::make_shared<ThreadQueue>(currentThreadId());
  {
    auto& all = queues();
    std::lock_guard lk(all.mu);
    all.byThread[q->threadId] = q;
  }
  t_queue = new std::shared_ptr<ThreadQueue>(q);
  t_closer.armed = true;
  return q;
}

std::shared_ptr<ThreadQueue> queueOfThread(DWORD tid) {
  auto& all = queues();
  std::lock_guard lk(all.mu);
  auto it = all.byThread.find(tid);
  return it == all.byThread.end() ? nullptr : it->second;
}

}  // namespace platform::win::detail

using platform::win::Clock;
using platform::win::detail::currentQueue;
using platform::win::detail::ThreadQueue;

BOOL GetMessageW(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax) {
  if (lpMsg == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return -1;
  }
  if (!platform::win::detail::validFilter(hWnd)) return -1;
  auto q = currentQueue();
  if (!q) {
    SetLastError(ERROR_INVALID_THREAD_ID);
    return -1;
  }
  std::unique_lock lk(q->mu);
  for (;;) {
    if (platform::win::detail::serveOne(*q, lk)) continue;
    if (platform::win::detail::takeMessage(*q, lpMsg, hWnd, wMsgFilterMin, wMsgFilterMax, true)) {
      return lpMsg->message == WM_QUIT ? 0 : 1;
    }
    q->cv.wait(lk);
  }
}

BOOL PeekMessageW(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax, UINT wRemoveMsg) {
  if (lpMsg == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!platform::win::detail::validFilter(hWnd)) return FALSE;
  auto q = currentQueue();
  if (!q) return FALSE;
  std::unique_lock lk(q->mu);
  // Only what is already there: work that arrives meanwhile waits for the next call.
  for (std::size_t n = q->incoming.size(); n > 0 && platform::win::detail::serveOne(*q, lk); --n) {
  }
  return platform::win::detail::takeMessage(*q, lpMsg, hWnd, wMsgFilterMin, wMsgFilterMax,
                                            (wRemoveMsg & PM_REMOVE) != 0)
             ? TRUE
             : FALSE;
}

BOOL TranslateMessage(const MSG*) { return FALSE; }

BOOL PostThreadMessageW(DWORD idThread, UINT Msg, WPARAM wParam, LPARAM lParam) {
  auto q = platform::win::detail::queueOfThread(idThread);
  if (!q || !q->post(MSG{nullptr, Msg, wParam, lParam, platform::win::detail::nowMillis(), {0, 0}})) {
    SetLastError(ERROR_INVALID_THREAD_ID);
    return FALSE;
  }
  return TRUE;
}

void PostQuitMessage(int nExitCode) {
  auto q = currentQueue();
  if (!q) return;
  {
    std::lock_guard lk(q->mu);
    q->quitPending = true;
    q->quitCode = nExitCode;
  }
  q->cv.notify_all();
}

BOOL WaitMessage() {
  auto q = currentQueue();
  if (!q) return FALSE;
  std::unique_lock lk(q->mu);
  for (;;) {
    if (platform::win::detail::serveOne(*q, lk)) continue;
    if (!q->posted.empty() || q->quitPending) return TRUE;
    q->cv.wait(lk);
  }
}

namespace platform::win {

void ensureMessageQueue() { (void)currentQueue(); }

bool postWork(DWORD threadId, std::function<void()> run, std::function<void()> dropped) {
  auto q = detail::queueOfThread(threadId);
  if (!q) return false;
  detail::WorkItem item{std::move(run), std::move(dropped)};
  return q->postWork(item);
}

void atThreadExit(std::function<void()> fn) {
  auto q = currentQueue();
  if (q) q->exitHooks.push_back(std::move(fn));
}

void Waker::wake() const {
  if (q_) q_->wake();
}

Waker currentThreadWaker() { return Waker(currentQueue()); }

bool waitUntil(const std::function<bool()>& done, Clock::time_point deadline, bool serveIncoming) {
  constexpr auto kSlice = std::chrono::milliseconds(50);
  auto q = currentQueue();
  if (!q) {
    // The thread is ending and has no queue left to wait on: poll.
    while (!done()) {
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
  std::unique_lock lk(q->mu);
  for (;;) {
    // Note the wake count before testing, so a wake that comes after the test is not lost.
    const auto seen = q->wakeups;
    lk.unlock();
    if (done()) return true;
    lk.lock();
    if (serveIncoming && detail::serveOne(*q, lk)) continue;
    const auto now = Clock::now();
    if (now >= deadline) return false;
    const auto until = deadline - now > kSlice ? now + kSlice : deadline;
    q->cv.wait_until(lk, until,
                     [&] { return q->wakeups != seen || (serveIncoming && !q->incoming.empty()); });
  }
}

bool pumpPending() {
  auto q = currentQueue();
  if (!q) return false;
  std::unique_lock lk(q->mu);
  // One round over what is there now, so a handler that posts again does not keep us here.
  for (std::size_t n = q->incoming.size(); n > 0 && detail::serveOne(*q, lk); --n) {
  }
  for (std::size_t n = q->posted.size(); n > 0 && !q->posted.empty(); --n) {
    MSG m = q->posted.front();
    q->posted.pop_front();
    if (m.message == WM_QUIT) {
      q->quitPending = true;
      q->quitCode = static_cast<int>(m.wParam);
      return false;
    }
    lk.unlock();
    DispatchMessageW(&m);
    lk.lock();
  }
  return !q->quitPending;
}

bool pumpUntil(const std::function<bool()>& pred, Clock::time_point deadline) {
  constexpr auto kSlice = std::chrono::milliseconds(10);
  auto q = currentQueue();
  if (!q) return false;
  for (;;) {
    std::unique_lock lk(q->mu);
    const auto seen = q->wakeups;  // before the test, so that a wake after it is not lost
    lk.unlock();
    if (pred()) return true;
    if (!pumpPending()) return false;
    if (pred()) return true;
    const auto now = Clock::now();
    if (now >= deadline) return false;
    lk.lock();
    const auto until = deadline - now > kSlice ? now + kSlice : deadline;
    q->cv.wait_until(lk, until, [&] {
      return q->wakeups != seen || !q->incoming.empty() || !q->posted.empty() || q->quitPending;
    });
  }
}

}  // namespace platform::win
