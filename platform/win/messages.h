// Per-thread message queues: posted and sent window messages, thread messages, WM_QUIT, and
// work items that another thread hands to a thread (the COM layer's cross-thread calls).
//
// A thread gets its queue on its first call of anything here or in window.h (as Windows gives
// a thread its queue on its first window-manager call). Each queue holds:
// - posted messages (PostMessageW, PostThreadMessageW), handed out in order by GetMessageW
//   and PeekMessageW, then WM_QUIT once PostQuitMessage was called and nothing else is posted;
// - incoming synchronous work: messages sent from other threads (SendMessageW) and work items
//   (platform::win::postWork). These run on the queue's thread inside GetMessageW,
//   PeekMessageW, WaitMessage, the pump and wait helpers below, and while the thread itself
//   waits in SendMessageW for another thread. So a thread that waits for another thread keeps
//   answering call-backs addressed to it, and no pair of threads deadlocks on each other.
//
// Thread ids are kernel thread ids (what GetCurrentThreadId returns). When a thread ends, its
// queue closes: posting to it fails, and work that waited in it is dropped (each item's
// `dropped` callback runs), so no sender waits forever for a thread that is gone.
#pragma once

#ifdef _WIN32
// On Windows these are user32's (the queue helpers below are the stand-ins' own).
#include <windows.h>
#else
#include <chrono>
#include <functional>
#include <memory>

#include "platform/win/wintypes.h"

struct POINT {
  LONG x;
  LONG y;
};

struct MSG {
  HWND hwnd;  // null for a thread message
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  DWORD time;  // milliseconds of the monotonic clock when posted
  POINT pt;    // always 0,0: there is no pointer here
};
using LPMSG = MSG*;

// Window messages used by the product modules (Windows' values).
constexpr UINT WM_NULL = 0x0000;
constexpr UINT WM_CREATE = 0x0001;
constexpr UINT WM_DESTROY = 0x0002;
constexpr UINT WM_MOVE = 0x0003;
constexpr UINT WM_SIZE = 0x0005;
constexpr UINT WM_ACTIVATE = 0x0006;
constexpr UINT WM_SETFOCUS = 0x0007;
constexpr UINT WM_KILLFOCUS = 0x0008;
constexpr UINT WM_PAINT = 0x000F;
constexpr UINT WM_CLOSE = 0x0010;
constexpr UINT WM_QUIT = 0x0012;
constexpr UINT WM_ERASEBKGND = 0x0014;
constexpr UINT WM_MOUSEACTIVATE = 0x0021;
constexpr UINT WM_NCCREATE = 0x0081;
constexpr UINT WM_NCDESTROY = 0x0082;
constexpr UINT WM_USER = 0x0400;
constexpr UINT WM_APP = 0x8000;
// Base of the notifications a control framework reflects back to the child that sent them.
constexpr UINT OCM__BASE = WM_USER + 0x1C00;

// PeekMessageW flags.
constexpr UINT PM_NOREMOVE = 0x0000;
constexpr UINT PM_REMOVE = 0x0001;
constexpr UINT PM_NOYIELD = 0x0002;

// GetMessageW/PeekMessageW window filter that selects thread messages only.
inline HWND const HWND_THREAD_MESSAGES = reinterpret_cast<HWND>(static_cast<intptr_t>(-1));

// Waits for the next posted message of the calling thread (serving incoming sent messages and
// work meanwhile). Returns nonzero for a message, 0 for WM_QUIT (with its exit code in wParam),
// -1 when hWnd is neither null, HWND_THREAD_MESSAGES nor a window of this thread
// (ERROR_INVALID_WINDOW_HANDLE). wMsgFilterMin/Max select a range of messages (0, 0: all).
BOOL GetMessageW(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax);
// As GetMessageW without waiting: TRUE and the message when one is there (removed with
// PM_REMOVE), FALSE when none is.
BOOL PeekMessageW(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax, UINT wRemoveMsg);
// Calls the procedure of msg->hwnd and returns its result. A thread message (null hwnd) is
// not dispatched (0). A window that is gone: 0, ERROR_INVALID_WINDOW_HANDLE. A window of
// another thread is served on that thread, as SendMessageW does.
LRESULT DispatchMessageW(const MSG* lpMsg);
// Keyboard translation does not exist here: always FALSE.
BOOL TranslateMessage(const MSG* lpMsg);
// Queues a message for the thread that owns hWnd. A null hWnd posts a thread message to the
// calling thread. FALSE with ERROR_INVALID_WINDOW_HANDLE for a window that does not exist.
BOOL PostMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);
// Queues a thread message. FALSE with ERROR_INVALID_THREAD_ID when the thread has no queue.
BOOL PostThreadMessageW(DWORD idThread, UINT Msg, WPARAM wParam, LPARAM lParam);
// Calls the window's procedure on the thread that owns it and returns its result. From another
// thread the caller waits, serving its own incoming sent messages and work meanwhile. 0 with
// ERROR_INVALID_WINDOW_HANDLE for a window that does not exist; 0 when the window or its
// thread goes away before the message was handled.
LRESULT SendMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);
// Makes the calling thread's GetMessageW return 0 (WM_QUIT) once its posted messages are done.
void PostQuitMessage(int nExitCode);
// Waits until the calling thread has a posted message or WM_QUIT, serving incoming work.
BOOL WaitMessage();

namespace platform::win {

using Clock = std::chrono::steady_clock;

namespace detail {
class ThreadQueue;
}

// Creates the calling thread's queue if it has none yet.
void ensureMessageQueue();

// Hands `run` to the thread's queue; it runs on that thread the next time the thread pumps or
// waits (see the top of this file), in the order posted. If the thread ends first, `dropped`
// runs instead (on the ending thread). Exactly one of the two runs when this returns true;
// neither when it returns false (the thread has no queue, or it has ended).
bool postWork(DWORD threadId, std::function<void()> run, std::function<void()> dropped = {});

// Runs fn on the calling thread when it ends, before its queue closes and before its windows
// are invalidated; hooks run in reverse order of registration.
void atThreadExit(std::function<void()> fn);

// Wakes one thread's waits so that they test their condition again. Copyable; a default one
// does nothing.
class Waker {
 public:
  Waker() = default;
  void wake() const;

 private:
  friend Waker currentThreadWaker();
  explicit Waker(std::shared_ptr<detail::ThreadQueue> q) : q_(std::move(q)) {}
  std::shared_ptr<detail::ThreadQueue> q_;
};
Waker currentThreadWaker();

// Blocks the calling thread until done() is true (returns true) or the deadline passes
// (returns false). With serveIncoming, sent messages and work items addressed to this thread
// run meanwhile; posted messages stay queued. done() is tested again whenever this thread's
// Waker is woken, after each piece of work served, and at least every 50 ms; it must not wait.
bool waitUntil(const std::function<bool()>& done, Clock::time_point deadline, bool serveIncoming);

// The message loop that browser stand-ins drive on a page thread.
// Runs everything the calling thread has pending right now: incoming sent messages and work,
// and posted messages (dispatched to their windows), without waiting. Returns false, and
// leaves WM_QUIT pending for an outer GetMessageW, when the thread was asked to quit.
bool pumpPending();
// Pumps (as pumpPending, waiting for more in between) until pred() is true (returns true), the
// deadline passes or WM_QUIT is pending (both return false). pred() is tested after each piece
// of work and at least every 10 ms.
bool pumpUntil(const std::function<bool()>& pred, Clock::time_point deadline);

}  // namespace platform::win
#endif  // !_WIN32
