/*
 * Keeps process-wide tables of windows and window classes and runs each message sent to a window
 * on the thread that created it. A window records its creator's queue as owner: SendMessageW calls
 * the procedure directly on that thread and otherwise hands the owner a work item and waits, while
 * PostMessageW only queues. One non-recursive mutex guards the tables and is released before a
 * window procedure runs, because procedures call back into these functions. Destruction takes two
 * passes over the window tree, sendDestroy and then finalize, which removes the handles. The
 * active window is kept per thread instead.
 */
#include "platform/win/window.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/win/queue_detail.h"

namespace {

using platform::win::detail::currentQueue;
using platform::win::detail::ThreadQueue;

// Shared by the class table and the windows made from it. Everything but the window count stays as
// registered, so it can be read without the lock.
struct WindowClass {
  std::u16string folded;  // the name in ASCII lower case
  HINSTANCE instance;
  UINT style;
  WNDPROC proc;
  int cbWndExtra;
  HBRUSH background;
  ATOM atom;
  // Raised by CreateWindowExW and lowered by unlinkLocked; UnregisterClassW refuses while it is
  // above 0.
  int windows = 0;  // guarded by Windows::mu
};

// Held by shared_ptr, so code that looked a window up can still read its owner and class after the
// handle has left the table.
struct Window {
  // Fixed at creation.
  HWND handle;
  std::shared_ptr<ThreadQueue> owner;
  std::shared_ptr<WindowClass> cls;
  // Guarded by Windows::mu.
  HWND parent = nullptr;
  // Parent and children refer to each other by handle, not by pointer, so the links form no
  // ownership cycle; a handle must be looked up before use.
  std::vector<HWND> children;
  WNDPROC proc = nullptr;
  HINSTANCE instance = nullptr;
  LONG_PTR id = 0;
  LONG_PTR userData = 0;
  DWORD style = 0;
  DWORD exStyle = 0;
  std::vector<unsigned char> extra;
  // Set by sendDestroy and not cleared again. It keeps WM_DESTROY to one per window and bars new
  // children.
  bool destroying = false;
};

// Process-wide window and class tables; allocated once, never freed (thread-exit code that runs
// late in the process still uses them).
struct Windows {
  std::mutex mu;
  std::unordered_map<uintptr_t, std::shared_ptr<Window>> byHandle;  // guarded by mu
  std::vector<std::shared_ptr<WindowClass>> classes;               // guarded by mu
  uint32_t nextHandle = kFirstHandle;                              // guarded by mu
  uint32_t nextAtom = kFirstAtom;                                  // guarded by mu

  // Handles are even 32-bit numbers, counted up so that a value comes back only after about
  // a billion windows.
  static constexpr uint32_t kFirstHandle = 0x00010000;
  static constexpr uint32_t kLastHandle = 0x7FFFFFFE;
  static constexpr uint32_t kFirstAtom = 0xC000;
};
Windows& windows() {
  static Windows* w = new Windows;
  return *w;
}

// Names a window of this thread, or null. It can outlast its window when forgetWindowsOf drops the
// record, so read it through GetActiveWindow, which checks.
thread_local HWND t_active = nullptr;

uintptr_t key(HWND h) { return reinterpret_cast<uintptr_t>(h); }

// Caller holds Windows::mu.
std::shared_ptr<Window> findLocked(HWND h) {
  auto& w = windows();
  auto it = w.byHandle.find(key(h));
  return it == w.byHandle.end() ? nullptr : it->second;
}

// Takes the mutex itself, so code already holding it must call findLocked or it deadlocks. The
// result keeps the record alive, but the window may be destroyed as soon as this returns.
std::shared_ptr<Window> find(HWND h) {
  std::lock_guard lk(windows().mu);
  return findLocked(h);
}

// Null also passes this test, so callers check for null first.
bool isAtom(const WCHAR* name) { return reinterpret_cast<uintptr_t>(name) < 0x10000; }

// Needs a real string, neither null nor an atom. "Edit" and "EDIT" both become "edit"; letters
// outside A to Z stay as they are.
std::u16string foldName(const WCHAR* name) {
  std::u16string s;
  for (const WCHAR* p = name; *p != 0; ++p) s.push_back(*p >= u'A' && *p <= u'Z' ? static_cast<WCHAR>(*p + 32) : *p);
  return s;
}

// The class that CreateWindowExW means by name (or atom) and instance: the instance's own
// class first, then a global one. Caller holds Windows::mu.
std::shared_ptr<WindowClass> findClassLocked(const WCHAR* name, HINSTANCE instance, bool exactInstance) {
  auto& w = windows();
  if (name == nullptr) return nullptr;
  if (isAtom(name)) {
    const auto atom = static_cast<ATOM>(reinterpret_cast<uintptr_t>(name));
    for (auto& c : w.classes) {
      // Atoms are unique among registered classes, so one pass is enough here, unlike the search
      // by name.
      if (c->atom == atom && (c->instance == instance || (!exactInstance && (c->style & CS_GLOBALCLASS)))) return c;
    }
    return nullptr;
  }
  const std::u16string folded = foldName(name);
  // Two passes are needed because a global class of the same name may stand earlier in the table
  // than the instance's own class, which must win.
  for (auto& c : w.classes) {
    if (c->folded == folded && c->instance == instance) return c;
  }
  if (exactInstance) return nullptr;
  for (auto& c : w.classes) {
    if (c->folded == folded && (c->style & CS_GLOBALCLASS)) return c;
  }
  return nullptr;
}

// Calls the window's current procedure on this thread; 0 when the window is gone.
LRESULT callProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  WNDPROC proc = nullptr;
  {
    std::lock_guard lk(windows().mu);
    auto w = findLocked(h);
    if (!w) return 0;
    // Copied out so that the call below runs unlocked: the procedure may create, destroy or look
    // up windows, each of which takes the mutex. It is not null, since RegisterClassExW and
    // SetWindowLongPtrW both refuse a null procedure.
    proc = w->proc;
  }
  return proc(h, msg, wp, lp);
}

bool ownedByCurrentThread(const Window& w) { return w.owner->threadId == platform::win::detail::currentThreadId(); }

// Returns a copy because destroying a child erases it from the parent's own list while callers are
// still looping.
std::vector<HWND> childrenOf(HWND h) {
  std::lock_guard lk(windows().mu);
  auto w = findLocked(h);
  return w ? w->children : std::vector<HWND>{};
}

// Removes a window from the tables. Caller holds Windows::mu.
void unlinkLocked(const std::shared_ptr<Window>& w) {
  auto& all = windows();
  // The parent may already be gone: forgetWindowsOf unlinks in no particular order, so a parent
  // can leave before its child.
  if (auto p = w->parent ? findLocked(w->parent) : nullptr) std::erase(p->children, w->handle);
  --w->cls->windows;
  all.byHandle.erase(key(w->handle));
}

// WM_DESTROY to the window, then to its children, depth first.
void sendDestroy(HWND h) {
  {
    std::lock_guard lk(windows().mu);
    auto w = findLocked(h);
    // Lets finalize call sendDestroy again on every child: those already told return here, and so
    // do handles that the procedure destroyed in the meantime.
    if (!w || w->destroying) return;
    w->destroying = true;
  }
  callProc(h, WM_DESTROY, 0, 0);
  for (HWND c : childrenOf(h)) sendDestroy(c);
}

// WM_NCDESTROY to the children (each after its own children), then to the window; each handle
// becomes invalid right after its WM_NCDESTROY.
void finalize(HWND h) {
  for (HWND c : childrenOf(h)) {
    sendDestroy(c);  // a child created during WM_DESTROY still gets its WM_DESTROY
    finalize(c);
  }
  callProc(h, WM_NCDESTROY, 0, 0);
  std::shared_ptr<Window> w;
  {
    std::lock_guard lk(windows().mu);
    // Looked up again because the procedure ran without the lock and the window may have gone
    // meanwhile.
    w = findLocked(h);
    if (!w) return;
    unlinkLocked(w);
  }
  if (t_active == h) t_active = nullptr;
  // Runs with the mutex released and after the handle has left the table, so a new lookup can no
  // longer find the window.
  w->owner->purgeWindow(h);
}

// The whole LONG_PTR must fit in the extra bytes. With 16 extra bytes and an 8-byte LONG_PTR,
// index 8 passes (8 + 8 = 16) and 9 fails (17). Negative indexes fail before the cast could turn
// them into huge offsets.
bool validIndex(const Window& w, int index) {
  return index >= 0 && static_cast<std::size_t>(index) + sizeof(LONG_PTR) <= w.extra.size();
}

}  // namespace

namespace platform::win::detail {

bool isWindowOfCurrentThread(HWND hwnd) {
  auto w = find(hwnd);
  return w && ownedByCurrentThread(*w);
}

// Drops the records of a queue's windows without sending WM_DESTROY or WM_NCDESTROY.
void forgetWindowsOf(const ThreadQueue* owner) {
  // Matches are collected first because unlinkLocked erases from the map being looped over.
  // Declared before the lock, the vector is destroyed after it is released, so records whose last
  // reference it holds are freed outside the mutex.
  std::vector<std::shared_ptr<Window>> gone;
  std::lock_guard lk(windows().mu);
  for (auto& [k, w] : windows().byHandle) {
    if (w->owner.get() == owner) gone.push_back(w);
  }
  for (auto& w : gone) unlinkLocked(w);
}

}  // namespace platform::win::detail

ATOM RegisterClassExW(const WNDCLASSEXW* wc) {
  // The order matters: the name is known to be neither null nor an atom before its first character
  // is read.
  if (wc == nullptr || wc->cbSize != sizeof(WNDCLASSEXW) || wc->lpfnWndProc == nullptr ||
      wc->lpszClassName == nullptr || isAtom(wc->lpszClassName) || wc->lpszClassName[0] == 0 ||
      wc->cbWndExtra < 0 || wc->cbClsExtra < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  auto& all = windows();
  std::lock_guard lk(all.mu);
  // Only the same instance conflicts; two instances may each register a class of the same name.
  if (findClassLocked(wc->lpszClassName, wc->hInstance, true)) {
    SetLastError(ERROR_CLASS_ALREADY_EXISTS);
    return 0;
  }
  // Atoms are 0xC000..0xFFFF; look for a free one from where the last one was handed out.
  ATOM atom = 0;
  // 0x4000 tries visit each of the 16384 atoms once, wrapping from 0xFFFF to 0xC000, so a result
  // of 0 means that all are taken.
  for (uint32_t tries = 0; tries < 0x4000 && atom == 0; ++tries) {
    const auto candidate = static_cast<ATOM>(all.nextAtom);
    all.nextAtom = all.nextAtom == 0xFFFF ? Windows::kFirstAtom : all.nextAtom + 1;
    if (std::none_of(all.classes.begin(), all.classes.end(), [&](auto& c) { return c->atom == candidate; })) {
      atom = candidate;
    }
  }
  if (atom == 0) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  all.classes.push_back(std::make_shared<WindowClass>(WindowClass{foldName(wc->lpszClassName), wc->hInstance,
                                                                  wc->style, wc->lpfnWndProc, wc->cbWndExtra,
                                                                  wc->hbrBackground, atom}));
  return atom;
}

BOOL UnregisterClassW(const WCHAR* lpClassName, HINSTANCE hInstance) {
  auto& all = windows();
  std::lock_guard lk(all.mu);
  // Exact match only: a global class can be removed only with the instance that registered it.
  auto c = findClassLocked(lpClassName, hInstance, true);
  if (!c) {
    SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
    return FALSE;
  }
  if (c->windows > 0) {
    SetLastError(ERROR_CLASS_HAS_WINDOWS);
    return FALSE;
  }
  std::erase(all.classes, c);
  return TRUE;
}

// Enters the window in the tables under one hold of the mutex, then sends WM_NCCREATE and
// WM_CREATE without it. The handle is already valid during both messages, so the procedure can
// pass it to the other functions here.
HWND CreateWindowExW(DWORD dwExStyle, const WCHAR* lpClassName, const WCHAR* lpWindowName, DWORD dwStyle, int X,
                     int Y, int nWidth, int nHeight, HWND hWndParent, HMENU hMenu, HINSTANCE hInstance,
                     void* lpParam) {
  auto queue = currentQueue();
  if (!queue) {
    SetLastError(ERROR_INVALID_THREAD_ID);
    return nullptr;
  }
  auto& all = windows();
  HWND handle = nullptr;
  {
    std::lock_guard lk(all.mu);
    auto cls = findClassLocked(lpClassName, hInstance, false);
    if (!cls) {
      SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
      return nullptr;
    }
    std::shared_ptr<Window> parent;
    if (hWndParent != nullptr) {
      parent = findLocked(hWndParent);
      if (!parent || parent->destroying) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
      }
      // A child's procedure must run on the thread that destroys it with its parent.
      if (parent->owner != queue) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
      }
    } else if (dwStyle & WS_CHILD) {
      SetLastError(ERROR_TLW_WITH_WSCHILD);
      return nullptr;
    }
    // After the counter wraps, low handles may still belong to long-lived windows; the loop steps
    // past them.
    do {
      handle = reinterpret_cast<HWND>(static_cast<uintptr_t>(all.nextHandle));
      all.nextHandle = all.nextHandle >= Windows::kLastHandle ? Windows::kFirstHandle : all.nextHandle + 2;
    } while (all.byHandle.count(key(handle)) != 0);
    auto w = std::make_shared<Window>();
    w->handle = handle;
    w->owner = queue;
    w->cls = cls;
    w->parent = hWndParent;
    w->proc = cls->proc;
    w->instance = hInstance;
    // For a child window the menu argument carries its numeric id; other windows start with id 0.
    w->id = (dwStyle & WS_CHILD) ? static_cast<LONG_PTR>(reinterpret_cast<uintptr_t>(hMenu)) : 0;
    w->style = dwStyle;
    w->exStyle = dwExStyle;
    w->extra.assign(static_cast<std::size_t>(cls->cbWndExtra), 0);
    // Counted under the same lock as the class lookup, so UnregisterClassW cannot remove the class
    // in between.
    ++cls->windows;
    if (parent) parent->children.push_back(handle);
    all.byHandle.emplace(key(handle), std::move(w));
  }

  CREATESTRUCTW cs{lpParam, hInstance, hMenu, hWndParent, nHeight, nWidth, Y, X,
                   static_cast<LONG>(dwStyle), lpWindowName, lpClassName, dwExStyle};
  // A refusal here goes straight to finalize, so the window itself gets WM_NCDESTROY without
  // WM_DESTROY. A refusal of WM_CREATE below goes through DestroyWindow and gets both.
  if (callProc(handle, WM_NCCREATE, 0, reinterpret_cast<LPARAM>(&cs)) == 0) {
    finalize(handle);
    return nullptr;
  }
  if (callProc(handle, WM_CREATE, 0, reinterpret_cast<LPARAM>(&cs)) == -1) {
    DestroyWindow(handle);
    return nullptr;
  }
  if (!IsWindow(handle)) return nullptr;  // the procedure destroyed it while being created
  if (hWndParent == nullptr && (dwStyle & WS_VISIBLE)) t_active = handle;
  return handle;
}

BOOL DestroyWindow(HWND hWnd) {
  auto w = find(hWnd);
  if (!w) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  if (!ownedByCurrentThread(*w)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  {
    std::lock_guard lk(windows().mu);
    // The procedure called DestroyWindow again while handling its own destruction; the outer call
    // finishes the work.
    if (w->destroying) return TRUE;
  }
  // The whole tree hears WM_DESTROY before any handle in it is finalized. For parent P with child
  // C the order is WM_DESTROY to P, then C, and WM_NCDESTROY to C, then P.
  sendDestroy(hWnd);
  finalize(hWnd);
  return TRUE;
}

BOOL IsWindow(HWND hWnd) { return find(hWnd) ? TRUE : FALSE; }

HWND GetParent(HWND hWnd) {
  std::lock_guard lk(windows().mu);
  auto w = findLocked(hWnd);
  if (!w) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return nullptr;
  }
  // Null for a top-level window too; only an invalid handle sets the last error.
  return w->parent;
}

DWORD GetWindowThreadProcessId(HWND hWnd, DWORD* lpdwProcessId) {
  auto w = find(hWnd);
  if (!w) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  if (lpdwProcessId != nullptr) *lpdwProcessId = static_cast<DWORD>(::getpid());
  return w->owner->threadId;
}

LONG_PTR GetWindowLongPtrW(HWND hWnd, int nIndex) {
  std::lock_guard lk(windows().mu);
  auto w = findLocked(hWnd);
  if (!w) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  switch (nIndex) {
    case GWLP_WNDPROC:
      return reinterpret_cast<LONG_PTR>(w->proc);
    case GWLP_HINSTANCE:
      return reinterpret_cast<LONG_PTR>(w->instance);
    case GWLP_HWNDPARENT:
      return reinterpret_cast<LONG_PTR>(w->parent);
    case GWLP_ID:
      return w->id;
    case GWL_STYLE:
      return static_cast<LONG_PTR>(w->style);
    case GWL_EXSTYLE:
      return static_cast<LONG_PTR>(w->exStyle);
    case GWLP_USERDATA:
      return w->userData;
    default:
      break;
  }
  if (!validIndex(*w, nIndex)) {
    SetLastError(ERROR_INVALID_INDEX);
    return 0;
  }
  LONG_PTR v;
  // Copied bytewise because the index is a byte offset that need not be aligned.
  std::memcpy(&v, w->extra.data() + nIndex, sizeof v);
  return v;
}

// Returns the previous value, which may itself be 0, so a 0 alone does not prove failure.
LONG_PTR SetWindowLongPtrW(HWND hWnd, int nIndex, LONG_PTR dwNewLong) {
  std::lock_guard lk(windows().mu);
  auto w = findLocked(hWnd);
  if (!w) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  switch (nIndex) {
    case GWLP_WNDPROC: {
      if (dwNewLong == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
      }
      auto prev = reinterpret_cast<LONG_PTR>(w->proc);
      // Takes effect with the next message, since callProc reads the procedure for each call. A
      // subclassing procedure passes messages on to the returned one through CallWindowProcW.
      w->proc = reinterpret_cast<WNDPROC>(dwNewLong);
      return prev;
    }
    case GWLP_HINSTANCE:
      return reinterpret_cast<LONG_PTR>(std::exchange(w->instance, reinterpret_cast<HINSTANCE>(dwNewLong)));
    case GWLP_ID:
      return std::exchange(w->id, dwNewLong);
    case GWL_STYLE:
      return static_cast<LONG_PTR>(std::exchange(w->style, static_cast<DWORD>(dwNewLong)));
    case GWL_EXSTYLE:
      return static_cast<LONG_PTR>(std::exchange(w->exStyle, static_cast<DWORD>(dwNewLong)));
    case GWLP_USERDATA:
      return std::exchange(w->userData, dwNewLong);
    default:
      break;
  }
  if (!validIndex(*w, nIndex)) {
    SetLastError(ERROR_INVALID_INDEX);
    return 0;
  }
  LONG_PTR prev;
  std::memcpy(&prev, w->extra.data() + nIndex, sizeof prev);
  std::memcpy(w->extra.data() + nIndex, &dwNewLong, sizeof dwNewLong);
  return prev;
}

LRESULT CallWindowProcW(WNDPROC lpPrevWndFunc, HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
  return lpPrevWndFunc ? lpPrevWndFunc(hWnd, Msg, wParam, lParam) : 0;
}

LRESULT DefWindowProcW(HWND hWnd, UINT Msg, WPARAM, LPARAM) {
  switch (Msg) {
    case WM_NCCREATE:
      // Nonzero lets creation go on; 0 would make CreateWindowExW give the window up. WM_CREATE
      // can take the default 0 below, because only -1 refuses there.
      return TRUE;
    case WM_CLOSE:
      DestroyWindow(hWnd);
      return 0;
    case WM_MOUSEACTIVATE:
      return MA_ACTIVATE;
    case WM_ERASEBKGND: {
      auto w = find(hWnd);
      return w && w->cls->background != nullptr ? 1 : 0;
    }
    default:
      return 0;
  }
}

HWND GetActiveWindow() {
  if (t_active != nullptr && !IsWindow(t_active)) t_active = nullptr;
  return t_active;
}

HWND SetActiveWindow(HWND hWnd) {
  // Must come before the lock is taken, since GetActiveWindow may lock the same mutex through
  // IsWindow.
  HWND previous = GetActiveWindow();
  if (hWnd == nullptr) {
    t_active = nullptr;
    return previous;
  }
  std::lock_guard lk(windows().mu);
  auto w = findLocked(hWnd);
  if (!w) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return nullptr;
  }
  if (!ownedByCurrentThread(*w)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  // Activating a child activates the top-level window above it.
  while (w->parent != nullptr) {
    auto p = findLocked(w->parent);
    if (!p) break;
    w = p;
  }
  t_active = w->handle;
  return previous;
}

// ---- routing of messages to the owning thread ----

LRESULT SendMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
  auto w = find(hWnd);
  if (!w) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  if (ownedByCurrentThread(*w)) return callProc(hWnd, Msg, wParam, lParam);

  // Shared by the sender and both callbacks, so it lives until the last of them lets go.
  struct Reply {
    std::atomic<int> state{0};  // 0 waiting, 1 answered, 2 dropped
    LRESULT result = 0;         // written before state becomes 1
  };
  auto reply = std::make_shared<Reply>();
  auto waker = platform::win::currentThreadWaker();
  platform::win::detail::WorkItem item{
      [reply, waker, hWnd, Msg, wParam, lParam] {
        LRESULT r = 0;
        // The window may have gone, or its procedure may throw: neither reaches the sender.
        try {
          // Checked again on the owner's thread, since the window may have been destroyed while
          // the item was queued.
          if (platform::win::detail::isWindowOfCurrentThread(hWnd)) r = callProc(hWnd, Msg, wParam, lParam);
        } catch (...) {
          r = 0;
        }
        reply->result = r;
        // The release store pairs with the sender's acquire load, so a sender that sees 1 also
        // sees the result written before it.
        reply->state.store(1, std::memory_order_release);
        waker.wake();
      },
      [reply, waker] {
        // Ends the sender's wait when the item is dropped without running; SendMessageW then
        // returns 0.
        reply->state.store(2, std::memory_order_release);
        waker.wake();
      }};
  if (!w->owner->postWork(item)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  platform::win::waitUntil([&] { return reply->state.load(std::memory_order_acquire) != 0; },
                           platform::win::Clock::time_point::max(), true);
  return reply->state.load(std::memory_order_acquire) == 1 ? reply->result : 0;
}

BOOL PostMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
  std::shared_ptr<ThreadQueue> target;
  // Without a window, the message goes to the calling thread's own queue.
  if (hWnd == nullptr) {
    target = currentQueue();
  } else if (auto w = find(hWnd)) {
    target = w->owner;
  }
  // Milliseconds cut to 32 bits, so the time wraps to 0 after about 49.7 days; compare two times
  // by unsigned subtraction.
  const auto now = static_cast<DWORD>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          platform::win::Clock::now().time_since_epoch())
                                          .count());
  if (!target || !target->post(MSG{hWnd, Msg, wParam, lParam, now, {0, 0}})) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  return TRUE;
}

LRESULT DispatchMessageW(const MSG* lpMsg) {
  if (lpMsg == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // A message posted without a window has no procedure to run.
  if (lpMsg->hwnd == nullptr) return 0;
  auto w = find(lpMsg->hwnd);
  if (!w) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  // Going through SendMessageW keeps the procedure on the owning thread even when another thread
  // dispatches the message.
  return SendMessageW(lpMsg->hwnd, lpMsg->message, lpMsg->wParam, lpMsg->lParam);
}
