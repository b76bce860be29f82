// Windows without drawing: window classes, window handles, procedures (and subclassing through
// GWLP_WNDPROC), parent and child windows, destruction, and the per-thread active window.
//
// - A window belongs to the thread that created it; its procedure runs only on that thread
//   (messages sent or posted from elsewhere are routed there, see messages.h). A child window
//   is created on its parent's thread.
// - HWND values are 32-bit numbers that are not reused until about a billion windows later; a
//   destroyed window's handle is invalid at once (IsWindow FALSE, every call on it fails with
//   ERROR_INVALID_WINDOW_HANDLE).
// - Window classes are registered per module instance (hInstance) under a name compared
//   without regard to ASCII letter case; CS_GLOBALCLASS classes are found from any instance.
// - Creation sends WM_NCCREATE (FALSE fails creation) and WM_CREATE (-1 fails creation; the
//   window then gets WM_DESTROY and WM_NCDESTROY) with a CREATESTRUCTW in lParam. Nothing is
//   sized, shown or painted: WM_SIZE, WM_PAINT and the rest are sent only by whoever wants to.
// - When a thread ends, the windows it still owns become invalid without further messages.
#pragma once

#ifdef _WIN32
// On Windows these are user32's.
#include <windows.h>
#else
#include "platform/win/messages.h"
#include "platform/win/wintypes.h"

BIDHAVEN_DECLARE_HANDLE(HMENU);
BIDHAVEN_DECLARE_HANDLE(HICON);
BIDHAVEN_DECLARE_HANDLE(HBRUSH);
using HCURSOR = HICON;

using WNDPROC = LRESULT (*)(HWND, UINT, WPARAM, LPARAM);

// Window styles (Windows' values).
constexpr DWORD WS_OVERLAPPED = 0x00000000;
constexpr DWORD WS_POPUP = 0x80000000;
constexpr DWORD WS_CHILD = 0x40000000;
constexpr DWORD WS_VISIBLE = 0x10000000;
constexpr DWORD WS_DISABLED = 0x08000000;
constexpr DWORD WS_CLIPSIBLINGS = 0x04000000;
constexpr DWORD WS_CLIPCHILDREN = 0x02000000;
constexpr DWORD WS_OVERLAPPEDWINDOW = 0x00CF0000;
constexpr int CW_USEDEFAULT = static_cast<int>(0x80000000u);

// Class styles.
constexpr UINT CS_VREDRAW = 0x0001;
constexpr UINT CS_HREDRAW = 0x0002;
constexpr UINT CS_DBLCLKS = 0x0008;
constexpr UINT CS_GLOBALCLASS = 0x4000;

// Get/SetWindowLongPtrW indexes; 0 and up address the class's cbWndExtra bytes.
constexpr int GWLP_WNDPROC = -4;
constexpr int GWLP_HINSTANCE = -6;
constexpr int GWLP_HWNDPARENT = -8;
constexpr int GWLP_ID = -12;
constexpr int GWL_STYLE = -16;
constexpr int GWL_EXSTYLE = -20;
constexpr int GWLP_USERDATA = -21;

// WM_MOUSEACTIVATE results.
constexpr LRESULT MA_ACTIVATE = 1;
constexpr LRESULT MA_ACTIVATEANDEAT = 2;
constexpr LRESULT MA_NOACTIVATE = 3;
constexpr LRESULT MA_NOACTIVATEANDEAT = 4;

struct WNDCLASSEXW {
  UINT cbSize;  // sizeof(WNDCLASSEXW)
  UINT style;
  WNDPROC lpfnWndProc;
  int cbClsExtra;
  int cbWndExtra;
  HINSTANCE hInstance;
  HICON hIcon;
  HCURSOR hCursor;
  HBRUSH hbrBackground;
  const WCHAR* lpszMenuName;
  const WCHAR* lpszClassName;  // a name, or an ATOM from RegisterClassExW (MAKEINTATOM)
  HICON hIconSm;
};

// lParam of WM_NCCREATE and WM_CREATE.
struct CREATESTRUCTW {
  void* lpCreateParams;
  HINSTANCE hInstance;
  HMENU hMenu;
  HWND hwndParent;
  int cy;
  int cx;
  int y;
  int x;
  LONG style;
  const WCHAR* lpszName;
  const WCHAR* lpszClass;
  DWORD dwExStyle;
};

// A class name given as an atom.
inline const WCHAR* MAKEINTATOM(ATOM atom) {
  return reinterpret_cast<const WCHAR*>(static_cast<uintptr_t>(atom));
}

// The class's atom, or 0: ERROR_INVALID_PARAMETER (wrong cbSize, no procedure, no name, a
// negative cbWndExtra), ERROR_CLASS_ALREADY_EXISTS (same name and instance).
ATOM RegisterClassExW(const WNDCLASSEXW* wc);
// FALSE with ERROR_CLASS_DOES_NOT_EXIST, or ERROR_CLASS_HAS_WINDOWS while windows of it exist.
BOOL UnregisterClassW(const WCHAR* lpClassName, HINSTANCE hInstance);

// A new window, or null: ERROR_CANNOT_FIND_WND_CLASS, ERROR_INVALID_WINDOW_HANDLE (parent
// gone), ERROR_ACCESS_DENIED (parent owned by another thread), ERROR_TLW_WITH_WSCHILD
// (WS_CHILD without parent), or the procedure refused WM_NCCREATE / WM_CREATE (no code set, as
// on Windows). A window with hWndParent is destroyed with it and GetParent returns the parent;
// for a child (WS_CHILD), hMenu is its id (GWLP_ID). A top-level window created WS_VISIBLE
// becomes its thread's active window.
HWND CreateWindowExW(DWORD dwExStyle, const WCHAR* lpClassName, const WCHAR* lpWindowName, DWORD dwStyle, int X,
                     int Y, int nWidth, int nHeight, HWND hWndParent, HMENU hMenu, HINSTANCE hInstance,
                     void* lpParam);
// Sends WM_DESTROY to the window and then to its descendants (parent before children, depth
// first), then WM_NCDESTROY to the descendants and the window (children first); each handle
// becomes invalid right after its WM_NCDESTROY. Only the owning thread may destroy a window:
// FALSE with ERROR_ACCESS_DENIED from any other, ERROR_INVALID_WINDOW_HANDLE for a window that
// does not exist. Destroying a window that is already being destroyed does nothing (TRUE).
BOOL DestroyWindow(HWND hWnd);
BOOL IsWindow(HWND hWnd);
// The parent (or owner) given at creation; null for a top-level window, and null with
// ERROR_INVALID_WINDOW_HANDLE for a window that does not exist.
HWND GetParent(HWND hWnd);
// The owning thread's id (and the process id in *lpdwProcessId); 0 for a window that does not
// exist.
DWORD GetWindowThreadProcessId(HWND hWnd, DWORD* lpdwProcessId);

// Reads or replaces a window value; Set returns the previous value. 0 with
// ERROR_INVALID_WINDOW_HANDLE, ERROR_INVALID_INDEX (unknown index, extra bytes beyond the
// class's cbWndExtra, GWLP_HWNDPARENT for Set) or ERROR_INVALID_PARAMETER (a null
// GWLP_WNDPROC). A successful Set leaves the last error alone. Replacing GWLP_WNDPROC
// subclasses the window: keep the previous procedure, hand it what you do not handle through
// CallWindowProcW, and put it back before the window goes.
LONG_PTR GetWindowLongPtrW(HWND hWnd, int nIndex);
LONG_PTR SetWindowLongPtrW(HWND hWnd, int nIndex, LONG_PTR dwNewLong);
// Calls lpPrevWndFunc directly (0 when it is null).
LRESULT CallWindowProcW(WNDPROC lpPrevWndFunc, HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);
// Default handling: WM_NCCREATE TRUE, WM_CLOSE destroys the window, WM_MOUSEACTIVATE
// MA_ACTIVATE, WM_ERASEBKGND nonzero only when the class has a background brush; 0 otherwise.
LRESULT DefWindowProcW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);

// The calling thread's active window (null when none, or when it was destroyed).
HWND GetActiveWindow();
// Makes the top-level window that holds hWnd the calling thread's active window (null
// deactivates) and returns the previous one. Null with ERROR_INVALID_WINDOW_HANDLE for a window
// that does not exist, ERROR_ACCESS_DENIED for another thread's window. No activation
// messages are sent.
HWND SetActiveWindow(HWND hWnd);
#endif  // !_WIN32
