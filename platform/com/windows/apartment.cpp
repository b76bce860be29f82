// The single-threaded apartment's message loop over the real message queue.
#include "platform/com/apartment.h"

namespace platform::com {

bool pumpPending() {
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE)) {
    if (msg.message == WM_QUIT) return false;  // left for the outer GetMessageW
    PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE);
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  return true;
}

bool pumpUntil(const std::function<bool()>& pred, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    if (!pumpPending()) return false;
    if (pred()) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    // Calls into the apartment arrive as messages; wake at least every 10 ms for pred().
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    MsgWaitForMultipleObjectsEx(0, nullptr, static_cast<DWORD>(left < 10 ? left : 10), QS_ALLINPUT, MWMO_INPUTAVAILABLE);
  }
}

}  // namespace platform::com
