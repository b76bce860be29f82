// The setup wizard's pages on Windows: one window of a fixed size per wizard (pages of the same
// title), its banner across the top, the page's heading, text and options below, the buttons
// at the bottom right. A page waits in a message loop of its own until a button answers it.
#include <windows.h>
#include <commctrl.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/ui/windows/icon.h"
#include "platform/ui/windows/prompt.h"
#include "platform/ui/windows/wide.h"

namespace platform::ui::detail::windows {

namespace {

constexpr int kWizardWidth = 560;
constexpr int kWizardHeight = 420;
constexpr int kBannerHeight = 70;
constexpr int kSide = 16;
constexpr int kBackId = kIdWizardBack;
constexpr int kFirstChoiceId = 200;
constexpr const wchar_t* kWindowClass = L"BidhavenWizardWindow";

enum Response { kWaiting = 0, kAccept, kBack, kCancel };

struct FontDeleter {
  void operator()(HFONT f) const {
    if (f != nullptr) DeleteObject(f);
  }
};
using UniqueFont = std::unique_ptr<std::remove_pointer_t<HFONT>, FontDeleter>;

struct Wizard {
  HWND window = nullptr;
  std::string title;
  Response response = kWaiting;
  std::vector<HWND> page;  // the controls of the page shown, replaced for every page
  HBITMAP banner = nullptr;
  UniqueFont font, heading;
  ~Wizard() {
    if (window != nullptr) DestroyWindow(window);
    if (banner != nullptr) DeleteObject(banner);
  }
};
// The wizard of this thread (its pages are shown on the thread that runs the setup).
thread_local std::unique_ptr<Wizard> t_wizard;

LRESULT CALLBACK wizardProc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
  Wizard* wizard = t_wizard.get();
  switch (msg) {
    case WM_COMMAND:
      if (wizard != nullptr && HIWORD(wp) == BN_CLICKED) {
        if (LOWORD(wp) == IDOK) wizard->response = kAccept;
        if (LOWORD(wp) == kBackId) wizard->response = kBack;
        if (LOWORD(wp) == IDCANCEL) wizard->response = kCancel;
      }
      return 0;
    case WM_CLOSE:
      // The page decides what closing means; the window stays.
      if (wizard != nullptr) wizard->response = kCancel;
      return 0;
    default:
      return DefWindowProcW(w, msg, wp, lp);
  }
}

bool registerClass() {
  static const bool registered = [] {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = wizardProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    wc.lpszClassName = kWindowClass;
    return RegisterClassExW(&wc) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
  }();
  return registered;
}

HWND addControl(Wizard& w, const wchar_t* cls, const std::wstring& text, DWORD style, int id, int x, int y, int width,
                int height, HFONT font) {
  HWND c = CreateWindowExW(0, cls, text.c_str(), WS_CHILD | WS_VISIBLE | style, x, y, width, height, w.window,
                           reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), GetModuleHandleW(nullptr), nullptr);
  SendMessageW(c, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
  w.page.push_back(c);
  return c;
}

int textHeight(HWND window, HFONT font, const std::wstring& text, int width) {
  HDC dc = GetDC(window);
  SelectObject(dc, font);
  RECT r{0, 0, width, 0};
  DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &r, DT_CALCRECT | DT_WORDBREAK | DT_NOPREFIX);
  ReleaseDC(window, dc);
  return r.bottom - r.top;
}

int textWidth(HWND window, HFONT font, const std::wstring& text) {
  HDC dc = GetDC(window);
  SelectObject(dc, font);
  RECT r{0, 0, 0, 0};
  DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &r, DT_CALCRECT | DT_SINGLELINE);
  ReleaseDC(window, dc);
  return r.right - r.left;
}

// The wizard's window for a page of this title, with the page's place emptied.
Wizard* wizardFor(const WizardPageOptions& options, Failure& failure) {
  if (t_wizard && t_wizard->title != options.title) t_wizard.reset();
  if (!t_wizard) {
    if (!registerClass()) {
      const DWORD err = GetLastError();
      failure = {err, "the wizard's window cannot be made: " + systemMessage(err)};
      return nullptr;
    }
    INITCOMMONCONTROLSEX icc{sizeof icc, ICC_PROGRESS_CLASS};
    InitCommonControlsEx(&icc);
    auto w = std::make_unique<Wizard>();
    w->title = options.title;
    NONCLIENTMETRICSW metrics{};
    metrics.cbSize = sizeof metrics;
    SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0);
    w->font.reset(CreateFontIndirectW(&metrics.lfMessageFont));
    LOGFONTW big = metrics.lfMessageFont;
    big.lfWeight = FW_BOLD;
    big.lfHeight = big.lfHeight * 4 / 3;
    w->heading.reset(CreateFontIndirectW(&big));
    const DWORD style = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;
    RECT frame{0, 0, kWizardWidth, kWizardHeight};
    AdjustWindowRectEx(&frame, style, FALSE, 0);
    RECT area{};
    SystemParametersInfoW(SPI_GETWORKAREA, 0, &area, 0);
    const int width = frame.right - frame.left, height = frame.bottom - frame.top;
    w->window = CreateWindowExW(0, kWindowClass, wide(options.title).c_str(), style,
                                area.left + (area.right - area.left - width) / 2,
                                area.top + (area.bottom - area.top - height) / 2, width, height, nullptr, nullptr,
                                GetModuleHandleW(nullptr), nullptr);
    if (w->window == nullptr) {
      const DWORD err = GetLastError();
      failure = {err, "the wizard's window cannot be made: " + systemMessage(err)};
      return nullptr;
    }
    // The same banner on every page; without a picture (or one Windows cannot read as a
    // bitmap) its place stays empty.
    if (!options.banner.empty()) {
      w->banner = static_cast<HBITMAP>(LoadImageW(nullptr, wide(options.banner).c_str(), IMAGE_BITMAP, kWizardWidth,
                                                  kBannerHeight, LR_LOADFROMFILE));
    }
    HWND banner = CreateWindowExW(0, L"STATIC", L"", WS_CHILD | WS_VISIBLE | SS_BITMAP, 0, 0, kWizardWidth,
                                  kBannerHeight, w->window, nullptr, GetModuleHandleW(nullptr), nullptr);
    if (w->banner != nullptr) SendMessageW(banner, STM_SETIMAGE, IMAGE_BITMAP, reinterpret_cast<LPARAM>(w->banner));
    CreateWindowExW(0, L"STATIC", L"", WS_CHILD | WS_VISIBLE | SS_ETCHEDHORZ, 0, kWizardHeight - 50, kWizardWidth, 2,
                    w->window, nullptr, GetModuleHandleW(nullptr), nullptr);
    setProductIcon(w->window);
    ShowWindow(w->window, SW_SHOWNORMAL);
    SetForegroundWindow(w->window);
    t_wizard = std::move(w);
  }
  Wizard& w = *t_wizard;
  for (HWND c : w.page) DestroyWindow(c);
  w.page.clear();
  EnableMenuItem(GetSystemMenu(w.window, FALSE), SC_CLOSE, MF_BYCOMMAND | (options.cancellable ? MF_ENABLED : MF_GRAYED));
  w.response = kWaiting;
  return &w;
}

// Heading and text; returns where the page's content goes on.
int layOutPage(Wizard& w, const WizardPageOptions& options) {
  const int width = kWizardWidth - 2 * kSide;
  int y = kBannerHeight + 12;
  const std::wstring heading = wide(options.heading);
  const int headingH = textHeight(w.window, w.heading.get(), heading, width);
  addControl(w, L"STATIC", heading, SS_LEFT | SS_NOPREFIX, -1, kSide, y, width, headingH, w.heading.get());
  y += headingH + 8;
  const std::wstring text = wide(options.text);
  const int textH = textHeight(w.window, w.font.get(), text, width);
  addControl(w, L"STATIC", text, SS_LEFT | SS_NOPREFIX, -1, kSide, y, width, textH, w.font.get());
  return y + textH + 10;
}

// Buttons at the bottom right: Back, the accepting one, Cancel.
HWND addButtons(Wizard& w, const WizardPageOptions& options) {
  struct Button {
    std::wstring label;
    int id;
  };
  std::vector<Button> buttons;
  if (options.backAllowed) buttons.push_back({L"< &Back", kBackId});
  buttons.push_back({wide(options.acceptLabel), IDOK});
  if (options.cancellable) buttons.push_back({L"Cancel", IDCANCEL});
  int x = kWizardWidth - 10;
  HWND accept = nullptr;
  for (auto it = buttons.rbegin(); it != buttons.rend(); ++it) {
    const int width = std::max(88, textWidth(w.window, w.font.get(), it->label) + 24);
    x -= width;
    HWND b = addControl(w, L"BUTTON", it->label, WS_TABSTOP | (it->id == IDOK ? BS_DEFPUSHBUTTON : BS_PUSHBUTTON),
                        it->id, x, kWizardHeight - 38, width, 26, w.font.get());
    if (it->id == IDOK) accept = b;
    x -= 8;
  }
  return accept;
}

// Pumps the thread's messages until the page is answered; false when the thread is told to
// quit.
bool waitForAnswer(Wizard& w) {
  w.response = kWaiting;
  while (w.response == kWaiting) {
    MSG m;
    const BOOL got = GetMessageW(&m, nullptr, 0, 0);
    if (got <= 0) {
      if (got == 0) PostQuitMessage(static_cast<int>(m.wParam));  // for the loop that owns the thread
      return false;
    }
    if (!IsDialogMessageW(w.window, &m)) {
      TranslateMessage(&m);
      DispatchMessageW(&m);
    }
  }
  return true;
}

}  // namespace

bool runWizardPage(const WizardPageOptions& options, WizardPageResult& result, Failure& failure) {
  Wizard* w = wizardFor(options, failure);
  if (w == nullptr) return false;
  int y = layOutPage(*w, options);
  std::vector<HWND> radios;
  for (size_t i = 0; i < options.choices.size(); ++i) {
    HWND r = addControl(*w, L"BUTTON", wide(options.choices[i]),
                        BS_AUTORADIOBUTTON | (i == 0 ? WS_GROUP | WS_TABSTOP : 0), kFirstChoiceId + static_cast<int>(i),
                        28, y, kWizardWidth - 28 - kSide, 22, w->font.get());
    radios.push_back(r);
    y += 24;
  }
  if (!radios.empty()) SendMessageW(radios[options.preselected], BM_SETCHECK, BST_CHECKED, 0);
  HWND accept = addButtons(*w, options);
  SetFocus(accept);
  while (true) {
    if (!waitForAnswer(*w)) {
      failure = {ERROR_CANCELLED, "the wizard's page was closed because the program is ending"};
      return false;
    }
    if (w->response == kCancel) {
      // Closing a page that cannot be cancelled does not go anywhere.
      if (!options.cancellable) continue;
      // Going on is the safe answer to a stray Enter.
      if (!options.cancelQuestion.empty() &&
          MessageBoxW(w->window, wide(options.cancelQuestion).c_str(), wide(options.title).c_str(),
                      MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2) != IDYES)
        continue;
      result = WizardPageResult{Status::Cancelled, 0, {}};
      return true;
    }
    break;
  }
  size_t choice = options.preselected;
  for (size_t i = 0; i < radios.size(); ++i)
    if (SendMessageW(radios[i], BM_GETCHECK, 0, 0) == BST_CHECKED) choice = i;
  result = WizardPageResult{Status::Chosen, choice, {}};
  result.back = w->response == kBack;
  return true;
}

bool runProgressPage(const WizardPageOptions& options, const std::function<void(ProgressReport&)>& work,
                     Failure& failure) {
  WizardPageOptions page = options;
  page.cancellable = false;
  Wizard* w = wizardFor(page, failure);
  if (w == nullptr) return false;
  const int y = layOutPage(*w, options);
  HWND bar = addControl(*w, PROGRESS_CLASSW, L"", 0, -1, kSide, y, kWizardWidth - 2 * kSide, 20, w->font.get());
  SendMessageW(bar, PBM_SETRANGE32, 0, 1000);
  HWND step = addControl(*w, L"STATIC", L"", SS_LEFT | SS_NOPREFIX | SS_ENDELLIPSIS, -1, kSide, y + 26,
                         kWizardWidth - 2 * kSide, 20, w->font.get());
  // The window keeps being drawn while the work runs beside it.
  BarReport report;
  std::atomic<bool> done{false};
  std::thread worker([&] {
    work(report);
    done = true;
  });
  std::string shownStep;
  int pulse = 0;
  while (!done) {
    double fraction = -1;
    std::string now;
    report.take(fraction, now);
    if (now != shownStep) {
      shownStep = now;
      SetWindowTextW(step, wide(now).c_str());
    }
    // Without a fraction the bar moves on by itself, so that the page does not look stuck.
    const int position = fraction < 0 ? (pulse = (pulse + 25) % 1000) : static_cast<int>(std::min(fraction, 1.0) * 1000);
    SendMessageW(bar, PBM_SETPOS, static_cast<WPARAM>(position), 0);
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 100, QS_ALLINPUT);
    MSG m;
    while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
      if (m.message == WM_QUIT) {
        PostQuitMessage(static_cast<int>(m.wParam));
        break;
      }
      TranslateMessage(&m);
      DispatchMessageW(&m);
    }
  }
  worker.join();
  return true;
}

void closeWizard() { t_wizard.reset(); }

}  // namespace platform::ui::detail::windows
