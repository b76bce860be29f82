// The product's icon for the windows of ours (prompt, confirmation, wizard), made once from
// the picture the build draws.
#pragma once

#include <windows.h>

namespace platform::ui::detail::windows {

// The icon nearest `size` pixels; shared, never destroyed by callers. Null when it cannot be made.
HICON productIcon(int size);

// Gives the window the product's small and large icons.
void setProductIcon(HWND window);

}  // namespace platform::ui::detail::windows
