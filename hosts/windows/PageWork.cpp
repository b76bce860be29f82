#include "hosts/windows/PageWork.h"

#include <windows.h>

#include <memory>
#include <mutex>

namespace hosts::npapi {

namespace {

constexpr UINT kRunWork = WM_APP + 1;
std::mutex g_lock;
HWND g_window = nullptr;

LRESULT CALLBACK pageWorkProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == kRunWork) {
    std::unique_ptr<std::function<void()>> work(reinterpret_cast<std::function<void()>*>(lParam));
    (*work)();
    return 0;
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

}  // namespace

void openPageWork() {
  static const wchar_t kClass[] = L"BidhavenPageWork";
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = pageWorkProc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = kClass;
  RegisterClassExW(&wc);  // already registered on a later page: fine
  HWND window = CreateWindowExW(0, kClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, wc.hInstance, nullptr);
  std::lock_guard<std::mutex> hold(g_lock);
  g_window = window;
}

void closePageWork() {
  HWND window;
  {
    std::lock_guard<std::mutex> hold(g_lock);
    window = g_window;
    g_window = nullptr;
  }
  if (!window) return;
  // Work posted but not run is freed, not run: the page has gone.
  MSG msg;
  while (PeekMessageW(&msg, window, kRunWork, kRunWork, PM_REMOVE))
    delete reinterpret_cast<std::function<void()>*>(msg.lParam);
  DestroyWindow(window);
}

bool postPageWork(std::function<void()> work) {
  auto* item = new std::function<void()>(std::move(work));
  std::lock_guard<std::mutex> hold(g_lock);
  if (g_window && PostMessageW(g_window, kRunWork, 0, reinterpret_cast<LPARAM>(item))) return true;
  delete item;
  return false;
}

}  // namespace hosts::npapi
