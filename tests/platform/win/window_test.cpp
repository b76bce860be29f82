// Windows and messages: creation and destruction order, subclassing, routing of sent and
// posted messages to the owning thread, and the errors of a destroyed handle.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/win/messages.h"
#include "platform/win/window.h"

namespace {

using namespace std::chrono_literals;

// Exercises window creation, destruction, subclassing, activation and cross-thread messaging by
// letting test window procedures log what reaches them. RecordingProc writes to the global log
// g_seen, and a test drains it with takeSeen or seenOf before the step it checks, so that creation
// messages do not mix with the ones under test. The fixture registers the class before each test
// and unregisters it afterwards, which works only once its windows are gone. Cross-thread tests
// use WindowThread or a plain thread as the owner and compare kernel thread ids to see where a
// message was handled.
DWORD tid() { return static_cast<DWORD>(::gettid()); }
HINSTANCE testInstance() { return reinterpret_cast<HINSTANCE>(static_cast<uintptr_t>(0x7000)); }
// Turns a duration into the absolute deadline that pumpUntil takes; the steady clock does not jump
// when the system time is changed.
auto in(std::chrono::milliseconds d) { return std::chrono::steady_clock::now() + d; }

// What the test window procedures saw, from any thread.
struct Seen {
  HWND hwnd;
  UINT msg;
  DWORD thread;
  bool hwndValid;  // IsWindow(hwnd) while the message was handled
};
std::mutex g_seenMu;
std::vector<Seen> g_seen;  // guarded by g_seenMu
LRESULT g_createResult = 0;  // what RecordingProc answers to WM_CREATE (set before creating)

// Thread and validity are captured during handling because neither can be recovered later: by the
// time a test reads the log, the window may be destroyed.
void record(HWND h, UINT m) {
  std::lock_guard lk(g_seenMu);
  g_seen.push_back({h, m, tid(), IsWindow(h) != FALSE});
}
// Empties the log and hands it over in one step under the lock, so an entry is returned once.
// Tests also call it just to discard earlier messages.
std::vector<Seen> takeSeen() {
  std::lock_guard lk(g_seenMu);
  return std::exchange(g_seen, {});
}
// Drains the whole log, not just the matching entries, so messages outside msgs are lost to a
// later call. Matches keep the order in which they were handled.
std::vector<std::pair<HWND, UINT>> seenOf(std::initializer_list<UINT> msgs) {
  std::vector<std::pair<HWND, UINT>> out;
  for (auto& s : takeSeen()) {
    for (UINT m : msgs) {
      if (s.msg == m) out.emplace_back(s.hwnd, s.msg);
    }
  }
  return out;
}

// The fixed answers let a sender prove that this procedure ran: WM_USER returns wParam doubled (21
// gives 42), and WM_USER + 1 returns the id of the thread it ran on. Logging comes first, so
// messages answered here are recorded as well as those passed to the default procedure.
LRESULT RecordingProc(HWND h, UINT m, WPARAM wp, LPARAM lp) {
  record(h, m);
  if (m == WM_CREATE) return g_createResult;
  if (m == WM_USER) return static_cast<LRESULT>(wp) * 2;
  if (m == WM_USER + 1) return static_cast<LRESULT>(tid());
  return DefWindowProcW(h, m, wp, lp);
}

class WindowTest : public ::testing::Test {
 protected:
  static constexpr const WCHAR* kClass = u"BidhavenTestWindow";
  void SetUp() override {
    // The log and the WM_CREATE answer are globals, so whatever the previous test left in them
    // must be cleared before this one creates a window.
    takeSeen();
    g_createResult = 0;
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = RecordingProc;
    // Room for two pointer-sized slots per window, at byte offsets 0 and sizeof(LONG_PTR).
    // WindowValues relies on exactly two.
    wc.cbWndExtra = 2 * sizeof(LONG_PTR);
    wc.hInstance = testInstance();
    wc.lpszClassName = kClass;
    ASSERT_NE(RegisterClassExW(&wc), 0);
  }
  void TearDown() override {
    // The results are ignored on purpose: most tests never register CallingBack, and
    // CreationAndClassErrors has already unregistered kClass itself.
    UnregisterClassW(kClass, testInstance());
    UnregisterClassW(u"CallingBack", testInstance());
  }
  HWND create(HWND parent = nullptr, DWORD style = 0) {
    // A parent implies WS_CHILD, so callers need not pass it. Passing WS_CHILD with a null parent
    // is still possible, and the error table uses that to provoke ERROR_TLW_WITH_WSCHILD.
    if (parent != nullptr) style |= WS_CHILD;
    return CreateWindowExW(0, kClass, u"", style, 0, 0, 10, 10, parent, nullptr, testInstance(), nullptr);
  }
};

TEST_F(WindowTest, DestroyWindowSendsDestroyParentFirstThenNcDestroyChildrenFirst) {
  HWND top = create();
  HWND child1 = create(top);
  HWND grandchild = create(child1);
  HWND child2 = create(top);
  ASSERT_TRUE(top && child1 && grandchild && child2);
  EXPECT_EQ(GetParent(grandchild), child1);
  EXPECT_EQ(GetParent(top), nullptr);
  // Drops the creation messages of the four windows, because the comparison below covers the
  // complete log and not a filtered part.
  takeSeen();

  ASSERT_TRUE(DestroyWindow(top));
  auto seen = takeSeen();
  std::vector<std::pair<HWND, UINT>> order;
  for (auto& s : seen) {
    order.emplace_back(s.hwnd, s.msg);
    EXPECT_TRUE(s.hwndValid) << "a window must still be valid while it handles " << s.msg;
  }
  // WM_DESTROY goes down the tree depth first, finishing the branch of child1 before child2.
  // WM_NCDESTROY comes back up, so grandchild precedes child1 and top is last of all.
  const std::vector<std::pair<HWND, UINT>> expected{
      {top, WM_DESTROY},           {child1, WM_DESTROY},   {grandchild, WM_DESTROY}, {child2, WM_DESTROY},
      {grandchild, WM_NCDESTROY},  {child1, WM_NCDESTROY}, {child2, WM_NCDESTROY},   {top, WM_NCDESTROY}};
  EXPECT_EQ(order, expected);
  for (HWND h : {top, child1, grandchild, child2}) EXPECT_FALSE(IsWindow(h));
}

TEST_F(WindowTest, DestroyedHandleFailsEveryCall) {
  HWND h = create();
  ASSERT_NE(h, nullptr);
  ASSERT_TRUE(DestroyWindow(h));

  const std::vector<std::pair<const char*, std::function<bool()>>> calls{
      {"IsWindow", [&] { return IsWindow(h) == FALSE; }},
      {"DestroyWindow", [&] { return DestroyWindow(h) == FALSE; }},
      {"SendMessageW", [&] { return SendMessageW(h, WM_USER, 1, 0) == 0; }},
      {"PostMessageW", [&] { return PostMessageW(h, WM_USER, 1, 0) == FALSE; }},
      {"GetWindowLongPtrW", [&] { return GetWindowLongPtrW(h, GWLP_WNDPROC) == 0; }},
      {"SetWindowLongPtrW", [&] { return SetWindowLongPtrW(h, GWLP_USERDATA, 5) == 0; }},
      {"GetParent", [&] { return GetParent(h) == nullptr; }},
      {"GetWindowThreadProcessId", [&] { return GetWindowThreadProcessId(h, nullptr) == 0; }},
      {"CreateWindowExW child", [&] { return create(h) == nullptr; }},
      {"SetActiveWindow", [&] { return SetActiveWindow(h) == nullptr; }},
  };
  for (auto& [name, call] : calls) {
    // Cleared before each call, so an error code left by the previous entry cannot satisfy the
    // check.
    SetLastError(0);
    EXPECT_TRUE(call()) << name;
    // IsWindow reports a dead handle through its result alone, so no error code is expected from
    // it.
    if (std::string(name) != "IsWindow") {
      EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE) << name;
    }
  }
  MSG m{};
  // GetMessageW has three outcomes: positive for a message, 0 for WM_QUIT and -1 for an error. A
  // loop that tests only for non-zero would run on after this one.
  EXPECT_EQ(GetMessageW(&m, h, 0, 0), -1);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);

  // A new window never gets the handle of one just destroyed.
  HWND again = create();
  EXPECT_NE(again, h);
  DestroyWindow(again);
}

TEST_F(WindowTest, CreationAndClassErrors) {
  // WM_CREATE answering -1 fails creation; the window still gets its destruction messages.
  g_createResult = -1;
  EXPECT_EQ(create(), nullptr);
  auto seen = seenOf({WM_NCCREATE, WM_CREATE, WM_DESTROY, WM_NCDESTROY});
  // Four entries in order: WM_NCCREATE, WM_CREATE, WM_DESTROY, WM_NCDESTROY. Index 2 is therefore
  // the first message after the refusal.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[2].second, static_cast<UINT>(WM_DESTROY));
  // create() returned null, so the log is the one place where the handle of the failed window can
  // be found.
  EXPECT_FALSE(IsWindow(seen[0].first));
  g_createResult = 0;

  WNDCLASSEXW dup{};
  dup.cbSize = sizeof dup;
  dup.lpfnWndProc = RecordingProc;
  dup.hInstance = testInstance();
  dup.lpszClassName = u"bidhaventestwindow";  // names ignore letter case
  // Copied from dup so that the two differ just in procedure and name; the missing procedure is
  // then the reason for the failure and not some other field.
  WNDCLASSEXW noProc = dup;
  noProc.lpfnWndProc = nullptr;
  noProc.lpszClassName = u"Other";

  struct Case {
    const char* what;
    std::function<bool()> fails;
    DWORD error;
  };
  const std::vector<Case> cases{
      {"duplicate class", [&] { return RegisterClassExW(&dup) == 0; }, ERROR_CLASS_ALREADY_EXISTS},
      {"class without procedure", [&] { return RegisterClassExW(&noProc) == 0; }, ERROR_INVALID_PARAMETER},
      {"unknown class",
       [&] {
         return CreateWindowExW(0, u"NoSuchClass", u"", 0, 0, 0, 1, 1, nullptr, nullptr, testInstance(), nullptr) ==
                nullptr;
       },
       ERROR_CANNOT_FIND_WND_CLASS},
      {"child without parent", [&] { return create(nullptr, WS_CHILD) == nullptr; }, ERROR_TLW_WITH_WSCHILD},
      {"unregister unknown class", [&] { return UnregisterClassW(u"NoSuchClass", testInstance()) == FALSE; },
       ERROR_CLASS_DOES_NOT_EXIST},
  };
  for (auto& c : cases) {
    SetLastError(0);
    EXPECT_TRUE(c.fails()) << c.what;
    EXPECT_EQ(GetLastError(), c.error) << c.what;
  }

  // Creation finds the class in another letter case too. While this window lives the class cannot
  // be unregistered; once it is destroyed the same call succeeds.
  HWND h = CreateWindowExW(0, u"BIDHAVENTESTWINDOW", u"", 0, 0, 0, 1, 1, nullptr, nullptr, testInstance(), nullptr);
  ASSERT_NE(h, nullptr);
  EXPECT_FALSE(UnregisterClassW(kClass, testInstance()));
  EXPECT_EQ(GetLastError(), ERROR_CLASS_HAS_WINDOWS);
  DestroyWindow(h);
  EXPECT_TRUE(UnregisterClassW(kClass, testInstance()));
}

// The plug-in's way with the browser's window: replace the procedure, pass on what it does not
// handle, put the old one back at the end.
WNDPROC g_saved = nullptr;
// Needs no lock, because the subclassed window is created and messaged on the test's own thread.
std::vector<UINT> g_subclassSaw;
// WM_USER + 7 is answered here and never reaches g_saved, so RecordingProc does not log it.
// g_saved must hold the earlier procedure before any other message arrives.
LRESULT SubclassProc(HWND h, UINT m, WPARAM wp, LPARAM lp) {
  g_subclassSaw.push_back(m);
  if (m == WM_USER + 7) return 77;
  return CallWindowProcW(g_saved, h, m, wp, lp);
}

TEST_F(WindowTest, SubclassingAndRestore) {
  HWND h = create();
  ASSERT_NE(h, nullptr);
  takeSeen();
  g_subclassSaw.clear();

  // The call returns the procedure it replaces, which is the one SubclassProc must forward to and
  // the one to put back later.
  g_saved = reinterpret_cast<WNDPROC>(SetWindowLongPtrW(h, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(SubclassProc)));
  EXPECT_EQ(g_saved, &RecordingProc);
  EXPECT_EQ(GetWindowLongPtrW(h, GWLP_WNDPROC), reinterpret_cast<LONG_PTR>(SubclassProc));
  EXPECT_EQ(SendMessageW(h, WM_USER + 7, 0, 0), 77);  // handled by the subclass alone
  EXPECT_EQ(SendMessageW(h, WM_USER, 21, 0), 42);     // passed on to the original
  EXPECT_EQ(g_subclassSaw, (std::vector<UINT>{WM_USER + 7, WM_USER}));
  // Two messages were sent but one is logged: WM_USER + 7 stopped at the subclass.
  EXPECT_EQ(seenOf({WM_USER, WM_USER + 7}).size(), 1u);

  const auto previous = SetWindowLongPtrW(h, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(g_saved));
  EXPECT_EQ(previous, reinterpret_cast<LONG_PTR>(SubclassProc));
  g_subclassSaw.clear();
  // With the original back in place, WM_USER + 7 falls through RecordingProc to the default
  // procedure, which answers 0 instead of 77.
  EXPECT_EQ(SendMessageW(h, WM_USER + 7, 0, 0), 0);
  EXPECT_TRUE(g_subclassSaw.empty());
  DestroyWindow(h);
  EXPECT_TRUE(g_subclassSaw.empty());
}

TEST_F(WindowTest, WindowValues) {
  HWND top = create();
  // For a child window the menu argument carries the child's id, which is read back below as
  // GWLP_ID.
  HWND child = CreateWindowExW(0, kClass, u"", WS_CHILD | WS_VISIBLE, 0, 0, 1, 1, top,
                               reinterpret_cast<HMENU>(static_cast<uintptr_t>(42)), testInstance(), nullptr);
  ASSERT_TRUE(top && child);
  // Setting a value returns the previous one, so 0 here means the slot was still untouched, not
  // that the call failed.
  EXPECT_EQ(SetWindowLongPtrW(child, GWLP_USERDATA, 1234), 0);
  EXPECT_EQ(GetWindowLongPtrW(child, GWLP_USERDATA), 1234);
  EXPECT_EQ(GetWindowLongPtrW(child, GWLP_ID), 42);
  EXPECT_EQ(GetWindowLongPtrW(child, GWL_STYLE), static_cast<LONG_PTR>(WS_CHILD | WS_VISIBLE));
  EXPECT_EQ(GetWindowLongPtrW(child, GWLP_HWNDPARENT), reinterpret_cast<LONG_PTR>(top));
  // The class's extra bytes: two slots, nothing beyond.
  EXPECT_EQ(SetWindowLongPtrW(child, static_cast<int>(sizeof(LONG_PTR)), -9), 0);
  EXPECT_EQ(GetWindowLongPtrW(child, static_cast<int>(sizeof(LONG_PTR))), -9);
  SetLastError(0);
  // This offset is the first byte past the two slots. As 0 is also a legal stored value, the last
  // error is what tells a failure apart.
  EXPECT_EQ(GetWindowLongPtrW(child, static_cast<int>(2 * sizeof(LONG_PTR))), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_INDEX);
  EXPECT_EQ(SetWindowLongPtrW(child, GWLP_HWNDPARENT, 0), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_INDEX);
  EXPECT_EQ(SetWindowLongPtrW(child, GWLP_WNDPROC, 0), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  DWORD pid = 0;
  EXPECT_EQ(GetWindowThreadProcessId(child, &pid), tid());
  EXPECT_EQ(pid, static_cast<DWORD>(getpid()));
  DestroyWindow(top);
}

TEST_F(WindowTest, ActiveWindowIsPerThreadAndTopLevel) {
  EXPECT_EQ(GetActiveWindow(), nullptr);
  HWND top = create(nullptr, WS_VISIBLE);
  HWND child = create(top, WS_VISIBLE);
  EXPECT_EQ(GetActiveWindow(), top);  // shown top-level windows become active
  // Active state belongs to a thread, so a new thread starts with none. get() waits for the check
  // to finish before the test goes on.
  std::async(std::launch::async, [] { EXPECT_EQ(GetActiveWindow(), nullptr); }).get();
  EXPECT_EQ(SetActiveWindow(nullptr), top);
  // Returns null because the line before cleared the active window; the result is the previous
  // one, not the one just set.
  EXPECT_EQ(SetActiveWindow(child), nullptr);
  EXPECT_EQ(GetActiveWindow(), top);  // a child activates its top-level window
  // Another thread cannot make this thread's window its own active one.
  std::async(std::launch::async, [top] {
    EXPECT_EQ(SetActiveWindow(top), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  }).get();
  SendMessageW(top, WM_CLOSE, 0, 0);  // the default procedure destroys the window
  EXPECT_FALSE(IsWindow(top));
  EXPECT_EQ(GetActiveWindow(), nullptr);
}

TEST_F(WindowTest, PostedMessagesComeInOrderThenQuit) {
  HWND h = create();
  ASSERT_TRUE(PostMessageW(h, WM_USER, 1, 0));
  // Thread messages carry no window but share the queue with window messages, so this one must
  // come out between the two WM_USER posts.
  ASSERT_TRUE(PostThreadMessageW(tid(), WM_APP, 2, 0));
  ASSERT_TRUE(PostMessageW(h, WM_USER, 3, 0));
  PostQuitMessage(7);
  takeSeen();

  MSG m{};
  std::vector<std::pair<UINT, WPARAM>> got;
  BOOL r;
  // Comparing with > 0 ends the loop on WM_QUIT and on an error alike; the check of r afterwards
  // tells which it was.
  while ((r = GetMessageW(&m, nullptr, 0, 0)) > 0) {
    got.emplace_back(m.message, m.wParam);
    TranslateMessage(&m);
    DispatchMessageW(&m);
  }
  EXPECT_EQ(r, 0);
  EXPECT_EQ(m.message, static_cast<UINT>(WM_QUIT));
  EXPECT_EQ(m.wParam, 7u);
  EXPECT_EQ(got, (std::vector<std::pair<UINT, WPARAM>>{{WM_USER, 1}, {WM_APP, 2}, {WM_USER, 3}}));
  EXPECT_EQ(seenOf({WM_USER}).size(), 2u);  // the thread message went to no window
  // GetMessageW consumed the quit, so nothing is left in the queue.
  EXPECT_FALSE(PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE));

  // Messages posted to a window that is destroyed before they are fetched are dropped.
  PostMessageW(h, WM_USER, 9, 0);
  DestroyWindow(h);
  EXPECT_FALSE(PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE));

  SetLastError(0);
  EXPECT_FALSE(PostThreadMessageW(0x7FFFFFF0, WM_USER, 0, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_THREAD_ID);
}

TEST_F(WindowTest, PumpUntilDispatchesAndStopsAtQuit) {
  HWND h = create();
  PostMessageW(h, WM_USER, 1, 0);
  PostMessageW(h, WM_USER, 2, 0);
  // Removes the creation messages, so that a log of two entries means both posted messages were
  // handled.
  takeSeen();
  int handled = 0;
  EXPECT_TRUE(platform::win::pumpUntil(
      [&] {
        // The lock is released when the predicate returns, which lets record take it again as
        // further messages are dispatched.
        std::lock_guard lk(g_seenMu);
        handled = static_cast<int>(g_seen.size());
        return handled == 2;
      },
      in(5s)));
  PostQuitMessage(3);
  // A false result reports the pending quit. The quit must stay available after this call and the
  // next, as the GetMessageW below shows.
  EXPECT_FALSE(platform::win::pumpPending());
  EXPECT_FALSE(platform::win::pumpUntil([] { return false; }, in(5s)));  // returns at once: quit
  MSG m{};
  EXPECT_EQ(GetMessageW(&m, nullptr, 0, 0), 0);  // the quit was left for the outer loop
  EXPECT_EQ(m.wParam, 3u);
  DestroyWindow(h);
}

// A thread that owns a window and runs its message loop until told to quit.
class WindowThread {
 public:
  // Blocks until the new thread has tried to create its window, so hwnd and threadId are filled in
  // when the constructor returns. hwnd is null if creation failed.
  explicit WindowThread(const WCHAR* cls) {
    std::promise<std::pair<HWND, DWORD>> ready;
    auto f = ready.get_future();
    thread_ = std::thread([&, cls] {
      HWND h = CreateWindowExW(0, cls, u"", 0, 0, 0, 1, 1, nullptr, nullptr, testInstance(), nullptr);
      ready.set_value({h, tid()});
      MSG m;
      while (GetMessageW(&m, nullptr, 0, 0) > 0) DispatchMessageW(&m);
      // Done on this thread after the loop ends, because a window can be destroyed only by the
      // thread that owns it.
      DestroyWindow(h);
    });
    std::tie(hwnd, threadId) = f.get();
  }
  ~WindowThread() { stop(); }
  // May be called more than once: after the join the thread is no longer joinable, so the
  // destructor's call does nothing.
  void stop() {
    if (thread_.joinable()) {
      PostThreadMessageW(threadId, WM_QUIT, 0, 0);
      thread_.join();
    }
  }
  HWND hwnd = nullptr;
  DWORD threadId = 0;

 private:
  std::thread thread_;
};

TEST_F(WindowTest, SendMessageRunsOnOwnerThread) {
  WindowThread other(kClass);
  ASSERT_NE(other.hwnd, nullptr);
  EXPECT_EQ(GetWindowThreadProcessId(other.hwnd, nullptr), other.threadId);
  EXPECT_EQ(static_cast<DWORD>(SendMessageW(other.hwnd, WM_USER + 1, 0, 0)), other.threadId);
  EXPECT_EQ(SendMessageW(other.hwnd, WM_USER, 5, 0), 10);

  // A posted message is dispatched by the owner's loop, on the owner's thread.
  takeSeen();
  ASSERT_TRUE(PostMessageW(other.hwnd, WM_USER, 0, 0));
  bool dispatched = false;
  // Polls because the post returns before the other thread handles it; 500 rounds of 10 ms allow
  // about five seconds.
  for (int i = 0; i < 500 && !dispatched; ++i) {
    for (auto& s : takeSeen()) dispatched |= s.msg == WM_USER && s.thread == other.threadId;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(dispatched);

  // Only the owner may destroy the window, or give it children.
  EXPECT_FALSE(DestroyWindow(other.hwnd));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(create(other.hwnd), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

// While a thread waits in SendMessageW it answers messages sent to its own windows, so a
// call-back from the other side does not deadlock.
HWND g_backTo = nullptr;
LRESULT CallingBackProc(HWND h, UINT m, WPARAM wp, LPARAM lp) {
  if (m == WM_USER + 2) return SendMessageW(g_backTo, WM_USER + 1, 0, 0);  // the sender's thread id
  return RecordingProc(h, m, wp, lp);
}

TEST_F(WindowTest, SendMessageServesCallBacksWhileWaiting) {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = CallingBackProc;
  wc.hInstance = testInstance();
  wc.lpszClassName = u"CallingBack";
  ASSERT_NE(RegisterClassExW(&wc), 0);
  WindowThread other(u"CallingBack");
  HWND mine = create();
  // Must be set before the send below, since CallingBackProc reads it on the other thread while
  // handling that message.
  g_backTo = mine;

  // The other thread handles WM_USER + 2 by sending WM_USER + 1 to mine. This thread, still
  // waiting here, runs RecordingProc for it, and the thread id it returns travels back as the
  // outer result.
  auto result = SendMessageW(other.hwnd, WM_USER + 2, 0, 0);
  EXPECT_EQ(static_cast<DWORD>(result), tid());  // the call-back ran here, on the waiting thread
  DestroyWindow(mine);
}

TEST_F(WindowTest, WindowsOfAnEndedThreadAreGoneAndSendersDoNotHang) {
  HWND leftBehind = nullptr;
  // The thread ends without destroying its window, so its end alone must invalidate the handle.
  std::thread([&] { leftBehind = create(); }).join();
  ASSERT_NE(leftBehind, nullptr);
  EXPECT_FALSE(IsWindow(leftBehind));

  // A thread that never pumps again and then ends: the waiting sender gets 0.
  std::promise<HWND> made;
  std::promise<void> quit;
  auto quitSignal = quit.get_future();
  std::thread owner([&] {
    made.set_value(create());
    // Blocks without fetching messages, so the message sent to this thread's window stays
    // unanswered until the thread ends.
    quitSignal.wait();
  });
  HWND h = made.get_future().get();
  auto sent = std::async(std::launch::async, [h] { return SendMessageW(h, WM_USER, 4, 0); });
  std::this_thread::sleep_for(50ms);
  // The sender must still be waiting. A finished future here would mean that the call returned
  // without an answer from the owner.
  EXPECT_EQ(sent.wait_for(0ms), std::future_status::timeout);
  quit.set_value();
  owner.join();
  // The wait is bounded so that a sender which is never released shows up as a failed check.
  ASSERT_EQ(sent.wait_for(10s), std::future_status::ready);
  // RecordingProc would have answered 8 for a wParam of 4, so 0 shows that the message was
  // abandoned and not handled.
  EXPECT_EQ(sent.get(), 0);
}

}  // namespace
