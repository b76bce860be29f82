/*
 * Turns the RGBA pictures of kIconImages into icon handles and gives them to windows. The first
 * productIcon call converts the whole table through makeIcon, once even with several threads
 * calling; later calls only pick a cached handle. setProductIcon asks for the system's small and
 * large sizes and sends the handles that exist. The handles stay in a static array for the life of
 * the process, so windows share them.
 */
#include "platform/ui/windows/icon.h"

#include <mutex>
#include <vector>

#include "product_icon.h"

namespace platform::ui::detail::windows {

namespace {

HICON makeIcon(const IconImage& image) {
  BITMAPV5HEADER h{};
  h.bV5Size = sizeof h;
  h.bV5Width = image.size;
  h.bV5Height = -image.size;  // top row first, as drawn
  h.bV5Planes = 1;
  h.bV5BitCount = 32;
  h.bV5Compression = BI_BITFIELDS;
  h.bV5RedMask = 0x00FF0000;
  h.bV5GreenMask = 0x0000FF00;
  h.bV5BlueMask = 0x000000FF;
  h.bV5AlphaMask = 0xFF000000;
  HDC dc = GetDC(nullptr);
  void* bits = nullptr;
  HBITMAP color = CreateDIBSection(dc, reinterpret_cast<BITMAPINFO*>(&h), DIB_RGB_COLORS, &bits, nullptr, 0);
  ReleaseDC(nullptr, dc);
  if (color == nullptr) return nullptr;
  auto* out = static_cast<uint8_t*>(bits);
  const size_t pixels = static_cast<size_t>(image.size) * static_cast<size_t>(image.size);
  for (size_t i = 0; i < pixels; ++i) {  // RGBA to BGRA
    out[i * 4 + 0] = image.rgba[i * 4 + 2];
    out[i * 4 + 1] = image.rgba[i * 4 + 1];
    out[i * 4 + 2] = image.rgba[i * 4 + 0];
    out[i * 4 + 3] = image.rgba[i * 4 + 3];
  }
  // The alpha channel decides; the mask is only required to exist.
  std::vector<uint8_t> maskBits(static_cast<size_t>((image.size + 15) / 16 * 2) * static_cast<size_t>(image.size), 0);
  // CreateBitmap reads rows padded to 16 bits: a 20-pixel icon takes (20 + 15) / 16 * 2 = 4 bytes
  // a row.
  HBITMAP mask = CreateBitmap(image.size, image.size, 1, 1, maskBits.data());
  ICONINFO info{TRUE, 0, 0, mask, color};
  HICON icon = CreateIconIndirect(&info);
  // CreateIconIndirect copies both bitmaps, so they are released here whether or not it succeeded.
  DeleteObject(mask);
  DeleteObject(color);
  return icon;
}

}  // namespace

HICON productIcon(int size) {
  static std::once_flag once;
  static HICON icons[std::size(kIconImages)] = {};
  std::call_once(once, [] {
    for (size_t i = 0; i < std::size(kIconImages); ++i) icons[i] = makeIcon(kIconImages[i]);
  });
  // The last entry not above `size` wins, which counts on ascending sizes; when all are larger,
  // the first is used.
  size_t best = 0;
  for (size_t i = 0; i < std::size(kIconImages); ++i)
    if (kIconImages[i].size <= size) best = i;
  return icons[best];
}

void setProductIcon(HWND window) {
  if (HICON small = productIcon(GetSystemMetrics(SM_CXSMICON)))
    SendMessageW(window, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(small));
  if (HICON big = productIcon(GetSystemMetrics(SM_CXICON)))
    SendMessageW(window, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(big));
}

}  // namespace platform::ui::detail::windows
