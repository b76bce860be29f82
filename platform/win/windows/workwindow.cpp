/*
 * Carries work to the thread that owns a message-only window. post() moves the callable to the
 * heap and sends its pointer in lParam; workProc runs and frees it when that thread dispatches
 * messages. open() and close() belong on the window's thread, while window_, read and changed
 * under lock_, decides whether post() may still queue.
 */
#include "platform/win/windows/workwindow.h"

#include <memory>

namespace platform::win {

namespace {

constexpr UINT kRunWork = WM_APP + 1;
constexpr wchar_t kClass[] = L"BidhavenWorkWindow";

LRESULT CALLBACK workProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == kRunWork) {
    // Owned from here on, so the callable is freed even if it throws.
    std::unique_ptr<std::function<void()>> work(reinterpret_cast<std::function<void()>*>(lParam));
    (*work)();
    return 0;
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

// The class belongs to the module this code is linked into: every module has its own copy.
HINSTANCE thisModule() {
  HMODULE module = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     reinterpret_cast<LPCWSTR>(&workProc), &module);
  return module;
}

}  // namespace

bool WorkWindow::open() {
  static const HINSTANCE instance = [] {
    const HINSTANCE module = thisModule();
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = workProc;
    wc.hInstance = module;
    wc.lpszClassName = kClass;
    RegisterClassExW(&wc);
    return module;
  }();
  HWND window = CreateWindowExW(0, kClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, instance, nullptr);
  std::lock_guard<std::mutex> hold(lock_);
  window_ = window;
  return window != nullptr;
}

void WorkWindow::close() {
  HWND window;
  {
    // Clearing the handle first keeps a later post() from queueing behind the drain below.
    std::lock_guard<std::mutex> hold(lock_);
    window = window_;
    window_ = nullptr;
  }
  if (!window) return;
  MSG msg;
  while (PeekMessageW(&msg, window, kRunWork, kRunWork, PM_REMOVE))
    delete reinterpret_cast<std::function<void()>*>(msg.lParam);
  DestroyWindow(window);
}

bool WorkWindow::post(std::function<void()> work) {
  auto item = std::make_unique<std::function<void()>>(std::move(work));
  std::lock_guard<std::mutex> hold(lock_);
  // The lock spans the test and the post, so close() cannot take the handle in between.
  if (!window_ || !PostMessageW(window_, kRunWork, 0, reinterpret_cast<LPARAM>(item.get()))) return false;
  item.release();  // the window's procedure owns it now
  return true;
}

}  // namespace platform::win
