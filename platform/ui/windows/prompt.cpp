// The PIN/passphrase prompt and the send confirmation as dialogs of ours: an empty in-memory
// dialog template (the system's dialog manager gives Tab, Enter, Escape and modality), whose
// controls are laid out in WM_INITDIALOG from the measured texts.
#include <windows.h>
#include <commctrl.h>

#include <algorithm>
#include <memory>

#include "platform/ui/internal.h"
#include "platform/ui/windows/icon.h"
#include "platform/ui/windows/prompt.h"
#include "platform/ui/windows/wide.h"

namespace platform::ui::detail::windows {

namespace {

constexpr int kMargin = 12;
constexpr int kWidth = 480;          // content width, in pixels
constexpr int kIconSize = 32;
constexpr int kButtonHeight = 26;
constexpr int kListMaxHeight = 220;  // then the list scrolls
constexpr COLORREF kWarningColor = RGB(0xC0, 0x1C, 0x28);

// An empty modal dialog with the shell font; DWORD-aligned as the dialog manager requires
// (the vector's storage is).
std::vector<WORD> emptyTemplate() {
  std::vector<WORD> t;
  auto dword = [&](DWORD d) {
    t.push_back(LOWORD(d));
    t.push_back(HIWORD(d));
  };
  // WS_VISIBLE is left out: DialogBoxIndirectParamW shows the dialog itself once WM_INITDIALOG has
  // returned, so the layout is not seen being built.
  dword(DS_MODALFRAME | DS_SETFONT | DS_CENTER | WS_POPUP | WS_CAPTION | WS_SYSMENU);
  dword(0);                               // extended style
  t.push_back(0);                         // no controls in the template
  for (int i = 0; i < 4; ++i) t.push_back(0);  // position and size: set when laid out
  t.push_back(0);                         // no menu
  t.push_back(0);                         // the dialog class
  t.push_back(0);                         // title: set when laid out
  // Point size and face name are read only because DS_SETFONT is in the style; the flag and these
  // words must stay or go together, and the face name needs its closing zero.
  t.push_back(9);                         // point size
  for (wchar_t c : std::wstring(L"MS Shell Dlg")) t.push_back(static_cast<WORD>(c));
  t.push_back(0);
  return t;
}

struct FontDeleter {
  void operator()(HFONT f) const {
    if (f != nullptr) DeleteObject(f);
  }
};
using UniqueFont = std::unique_ptr<std::remove_pointer_t<HFONT>, FontDeleter>;

// Copies the attributes of `font` and changes only the weight, so face and size match. The caller
// owns the new font; `font` itself is left as it was.
UniqueFont boldOf(HFONT font) {
  LOGFONTW lf{};
  GetObjectW(font, sizeof lf, &lf);
  lf.lfWeight = FW_BOLD;
  return UniqueFont(CreateFontIndirectW(&lf));
}

// A piece of a line of text in one font.
struct Run {
  std::wstring text;
  bool bold = false;
};

// Lays out the runs word by word within `width`, drawing them when `at` is given; returns the
// height used. Each line's part of a run is drawn in one piece, as the text measures.
int flowRuns(HDC dc, HFONT normal, HFONT bold, const std::vector<Run>& runs, int width, const RECT* at) {
  TEXTMETRICW tm{};
  // Lines are spaced by the normal font's height, bold runs included.
  SelectObject(dc, normal);
  GetTextMetricsW(dc, &tm);
  const int lineHeight = tm.tmHeight;
  auto extent = [&](const std::wstring& s) {
    SIZE size{};
    GetTextExtentPoint32W(dc, s.c_str(), static_cast<int>(s.size()), &size);
    return static_cast<int>(size.cx);
  };
  int x = 0, y = 0;
  for (const Run& run : runs) {
    SelectObject(dc, run.bold ? bold : normal);
    std::wstring piece;  // this run's words on the current line
    // Ends the run's part of the current line. The advance includes trailing spaces, so the next
    // run starts after them. Measuring and drawing both pass through here, which keeps the height
    // found first in step with what is painted later.
    auto flush = [&] {
      if (at != nullptr && !piece.empty())
        TextOutW(dc, at->left + x, at->top + y, piece.c_str(), static_cast<int>(piece.size()));
      x += extent(piece);
      piece.clear();
    };
    size_t i = 0;
    while (i < run.text.size()) {
      // A word with the spaces after it.
      size_t end = run.text.find(L' ', i);
      // In "goes to" the first word is "goes " (0 to 5); "to" has no space after it and ends with
      // the run.
      end = end == std::wstring::npos ? run.text.size() : run.text.find_first_not_of(L' ', end);
      if (end == std::wstring::npos) end = run.text.size();
      const std::wstring word = run.text.substr(i, end - i);
      std::wstring inked = piece + word;
      while (!inked.empty() && inked.back() == L' ') inked.pop_back();
      // Trailing spaces do not count towards the width, so a word that just fits is not pushed
      // down by the space after it. With width 100, 90 pixels used and a word of 15, the line
      // breaks. On an empty line the word is placed even when it is too wide, or an empty line
      // would come before it.
      if (x + extent(inked) > width && (x > 0 || !piece.empty())) {
        flush();
        x = 0;
        y += lineHeight;
      }
      piece += word;
      i = end;
    }
    flush();
  }
  // `y` is the top of the last line, so its height is added; no runs at all still give one line.
  return y + lineHeight;
}

// Only measures: DT_CALCRECT draws nothing and extends the rectangle downwards. The flags mirror
// the SS_NOPREFIX and SS_EDITCONTROL styles of the controls that show these texts; if the two
// differ, lines may wrap differently and be cut off.
int textHeight(HDC dc, HFONT font, const std::wstring& text, int width) {
  SelectObject(dc, font);
  RECT r{0, 0, width, 0};
  DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &r,
            DT_CALCRECT | DT_WORDBREAK | DT_NOPREFIX | DT_EDITCONTROL);
  return r.bottom - r.top;
}

// DT_NOPREFIX is left out on purpose of the labels measured here: "&Send" counts as "Send", the
// way a button draws it.
int textWidth(HDC dc, HFONT font, const std::wstring& text) {
  SelectObject(dc, font);
  RECT r{0, 0, 0, 0};
  DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &r, DT_CALCRECT | DT_SINGLELINE);
  return r.right - r.left;
}

// What one dialog of ours shows.
struct PromptContent {
  std::string title;
  std::string text;
  bool questionIcon = false;
  // Borrowed, not owned: it must outlive the dialog. Null leaves out both the lead line and the
  // file list.
  const Outgoing* outgoing = nullptr;
  std::string notice;
  bool asksSecret = false;
  SecretKind kind = SecretKind::Passphrase;
  std::wstring acceptLabel = L"OK";
  bool cancelIsDefault = false;  // nothing happens by a stray Enter
};

// One modal dialog, used once. run() blocks while the dialog manager calls proc, which builds the
// controls through layOut and ends through finish; takeSecret then hands over what was typed. The
// window keeps a pointer to this object, and the object a reference to its content, so both must
// stay in place until run() returns.
class PromptDialog {
 public:
  explicit PromptDialog(const PromptContent& content) : c_(content) {}

  // IDOK or IDCANCEL; false with the failure when the dialog cannot be shown.
  bool run(HWND owner, int& answer, Failure& failure) {
    // The list view class must be registered before layOut creates the file list, or that window
    // cannot be created.
    INITCOMMONCONTROLSEX icc{sizeof icc, ICC_LISTVIEW_CLASSES};
    InitCommonControlsEx(&icc);
    const std::vector<WORD> tmpl = emptyTemplate();
    const INT_PTR r = DialogBoxIndirectParamW(GetModuleHandleW(nullptr),
                                              reinterpret_cast<const DLGTEMPLATE*>(tmpl.data()), owner,
                                              &PromptDialog::proc, reinterpret_cast<LPARAM>(this));
    // finish ends the dialog with IDOK (1) or IDCANCEL (2) only, so -1 and 0 are left to mean that
    // the dialog did not run: 0 for an invalid owner, -1 for other failures.
    if (r == -1 || r == 0) {
      const DWORD err = GetLastError();
      // Failure never carries the code for success: when the system left no error, a general one
      // stands in.
      failure = {err != ERROR_SUCCESS ? err : static_cast<DWORD>(ERROR_INVALID_FUNCTION),
                 "the dialog cannot be shown: " + systemMessage(err)};
      return false;
    }
    answer = static_cast<int>(r);
    return true;
  }

  // Moves the secret out, so it is meant to be called once, after run() answered IDOK; after a
  // cancel it is empty.
  SecretBuffer takeSecret() { return std::move(secret_); }

 private:
  static INT_PTR CALLBACK proc(HWND dlg, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_INITDIALOG) {
      // The object pointer travels as the dialog's parameter and is kept in DWLP_USER, where later
      // messages find it.
      SetWindowLongPtrW(dlg, DWLP_USER, lp);
      auto* self = reinterpret_cast<PromptDialog*>(lp);
      self->dlg_ = dlg;
      return self->layOut();
    }
    auto* self = reinterpret_cast<PromptDialog*>(GetWindowLongPtrW(dlg, DWLP_USER));
    // Some messages, WM_SETFONT among them, arrive before WM_INITDIALOG, when no object is stored
    // yet; they get the default handling.
    if (self == nullptr) return FALSE;
    switch (msg) {
      case WM_COMMAND:
        // The dialog manager turns Escape and the close button into IDCANCEL, and Enter into the
        // default button's id, so button, key and window close all reach finish here.
        if (LOWORD(wp) == IDOK || LOWORD(wp) == IDCANCEL) {
          self->finish(LOWORD(wp));
          return TRUE;
        }
        return FALSE;
      case WM_CTLCOLORSTATIC:
        if (GetDlgCtrlID(reinterpret_cast<HWND>(lp)) == kIdNotice) {
          HDC dc = reinterpret_cast<HDC>(wp);
          SetTextColor(dc, kWarningColor);
          SetBkMode(dc, TRANSPARENT);
          // WM_CTLCOLORSTATIC is one of the messages whose result a dialog procedure returns
          // directly. The brush belongs to the system and is not deleted.
          return reinterpret_cast<INT_PTR>(GetSysColorBrush(COLOR_BTNFACE));
        }
        return FALSE;
      case WM_DRAWITEM: {
        auto* di = reinterpret_cast<DRAWITEMSTRUCT*>(lp);
        if (di->CtlID != kIdLead) return FALSE;
        SetBkMode(di->hDC, TRANSPARENT);
        SetTextColor(di->hDC, GetSysColor(COLOR_WINDOWTEXT));
        // The control is kWidth wide, the width layOut measured the same runs with, so the lines
        // break at the same words.
        flowRuns(di->hDC, self->font_, self->bold_.get(), self->leadRuns(), di->rcItem.right - di->rcItem.left,
                 &di->rcItem);
        return TRUE;
      }
      case WM_NOTIFY:
        return self->notify(reinterpret_cast<NMHDR*>(lp));
      // Also covers a dialog destroyed without passing through finish; its child windows still
      // exist at this point.
      case WM_DESTROY:
        self->clearSecretField();
        return FALSE;
      default:
        return FALSE;
    }
  }

  // The lead line with the host in bold: the host is what the user must check.
  std::vector<Run> leadRuns() const {
    // Needs c_.outgoing set, which holds wherever the lead control exists. For a host "depot" in
    // "The submission goes to depot with these files:", `at` is 23: characters 0 to 22 are plain,
    // "depot" is bold and the rest from 28 is plain. An empty host would match at 0, so it is
    // tested separately and the line stays in one plain run.
    const std::string lead = outgoingLead(*c_.outgoing);
    const size_t at = lead.find(c_.outgoing->host);
    if (at == std::string::npos || c_.outgoing->host.empty()) return {Run{wide(lead), false}};
    return {Run{wide(lead.substr(0, at)), false}, Run{wide(c_.outgoing->host), true},
            Run{wide(lead.substr(at + c_.outgoing->host.size())), false}};
  }

  // Creates a visible child of the dialog at client coordinates in pixels. Tab moves through the
  // controls in the order they are created. The control does not take ownership of `font`, which
  // must live as long as the control does.
  HWND add(const wchar_t* cls, const std::wstring& text, DWORD style, int id, int x, int y, int w, int h,
           HFONT font, DWORD exStyle = 0) {
    HWND hwnd = CreateWindowExW(exStyle, cls, text.c_str(), WS_CHILD | WS_VISIBLE | style, x, y, w, h, dlg_,
                                reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), GetModuleHandleW(nullptr),
                                nullptr);
    SendMessageW(hwnd, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
    return hwnd;
  }

  // Runs inside WM_INITDIALOG. `y` moves down the client area: a block is measured, placed at `y`,
  // and `y` advances by its height and a gap. What `y` holds after the buttons is the client
  // height, so a new block only has to advance it. The result tells the dialog manager whether to
  // set the focus itself.
  INT_PTR layOut() {
    font_ = reinterpret_cast<HFONT>(SendMessageW(dlg_, WM_GETFONT, 0, 0));
    if (font_ == nullptr) font_ = static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT));
    // Kept in a member because the notice control and the painting of the lead and the list use it
    // after this method returns.
    bold_ = boldOf(font_);
    SetWindowTextW(dlg_, wide(c_.title).c_str());
    setProductIcon(dlg_);
    HDC dc = GetDC(dlg_);
    TEXTMETRICW tm{};
    SelectObject(dc, font_);
    GetTextMetricsW(dc, &tm);
    const int line = tm.tmHeight;

    int y = kMargin;
    int x = kMargin;
    if (c_.questionIcon) {
      HWND icon = add(L"STATIC", L"", SS_ICON, kIdIcon, kMargin, kMargin, kIconSize, kIconSize, font_);
      SendMessageW(icon, STM_SETICON, reinterpret_cast<WPARAM>(LoadIconW(nullptr, IDI_QUESTION)), 0);
      x += kIconSize + kMargin;
    }
    // Plain text, never read for mnemonics: names from certificates show as written.
    const std::wstring text = wide(c_.text);
    // With the icon, x is 12 + 32 + 12 = 56 and the text gets 480 - 44 = 436 pixels; without it,
    // all 480.
    const int textW = kWidth - (x - kMargin);
    const int textH = textHeight(dc, font_, text, textW);
    add(L"STATIC", text, SS_LEFT | SS_NOPREFIX | SS_EDITCONTROL, kIdText, x, y, textW, textH, font_);
    // A text shorter than the icon still leaves room for the icon's full height.
    y += std::max(textH, c_.questionIcon ? kIconSize : 0) + 10;

    if (c_.outgoing != nullptr) {
      // Without a rectangle flowRuns only measures; painting follows in WM_DRAWITEM, since the
      // control is owner-drawn.
      const int leadH = flowRuns(dc, font_, bold_.get(), leadRuns(), kWidth, nullptr);
      add(L"STATIC", wide(outgoingLead(*c_.outgoing)), SS_OWNERDRAW, kIdLead, kMargin, y, kWidth, leadH, font_);
      y += leadH + 6;
      if (!c_.outgoing->files.empty()) y += addFileList(dc, y) + 10;
    }

    if (!c_.notice.empty()) {
      const std::wstring notice = wide(c_.notice);
      constexpr int kSmallIcon = 16;
      HWND icon = add(L"STATIC", L"", SS_ICON | SS_REALSIZEIMAGE, kIdNoticeIcon, kMargin, y, kSmallIcon,
                      kSmallIcon, font_);
      // LR_SHARED leaves the icon with the system, so it is not destroyed here.
      HANDLE warning = LoadImageW(nullptr, reinterpret_cast<LPCWSTR>(IDI_WARNING), IMAGE_ICON, kSmallIcon,
                                  kSmallIcon, LR_SHARED);
      SendMessageW(icon, STM_SETICON, reinterpret_cast<WPARAM>(warning), 0);
      const int noticeW = kWidth - kSmallIcon - 6;
      // Measured in bold because the control shows it in bold; the normal font could give too few
      // lines.
      const int noticeH = textHeight(dc, bold_.get(), notice, noticeW);
      add(L"STATIC", notice, SS_LEFT | SS_NOPREFIX | SS_EDITCONTROL, kIdNotice, kMargin + kSmallIcon + 6, y,
          noticeW, noticeH, bold_.get());
      y += std::max(noticeH, kSmallIcon) + 10;
    }

    HWND secretField = nullptr;
    if (c_.asksSecret) {
      // The caption must come directly before the field: a static control cannot take the focus,
      // so its Alt+P mnemonic goes to the next control, the edit field.
      add(L"STATIC", c_.kind == SecretKind::Pin ? L"&PIN:" : L"&Passphrase:", SS_LEFT, kIdSecretCaption, kMargin,
          y, kWidth, line, font_);
      y += line + 4;
      const int fieldH = line + 8;
      secretField = add(L"EDIT", L"", ES_PASSWORD | ES_AUTOHSCROLL | WS_TABSTOP, kIdSecret, kMargin, y, 320, fieldH,
                        font_, WS_EX_CLIENTEDGE);
      // The limit counts UTF-16 units as typed, not the UTF-8 bytes that finish makes of them.
      SendMessageW(secretField, EM_LIMITTEXT, 1024, 0);
      y += fieldH + 14;
    }

    // Buttons at the bottom right, the accepting one first.
    const std::wstring cancelLabel = L"Cancel";
    // Buttons grow with their label but never fall below 88 pixels. With two of that width, Cancel
    // starts at 12 + 480 - 88 = 404 and the accepting button at 404 - 8 - 88 = 308.
    const int acceptW = std::max(88, textWidth(dc, font_, c_.acceptLabel) + 24);
    const int cancelW = std::max(88, textWidth(dc, font_, cancelLabel) + 24);
    const int cancelX = kMargin + kWidth - cancelW;
    const int acceptX = cancelX - 8 - acceptW;
    HWND accept = add(L"BUTTON", c_.acceptLabel, WS_TABSTOP | (c_.cancelIsDefault ? BS_PUSHBUTTON : BS_DEFPUSHBUTTON),
                      IDOK, acceptX, y, acceptW, kButtonHeight, font_);
    HWND cancel = add(L"BUTTON", cancelLabel, WS_TABSTOP | (c_.cancelIsDefault ? BS_DEFPUSHBUTTON : BS_PUSHBUTTON),
                      IDCANCEL, cancelX, y, cancelW, kButtonHeight, font_);
    y += kButtonHeight + kMargin;
    // The last text has been measured; the device context must not be used below.
    ReleaseDC(dlg_, dc);
    (void)accept;

    // The window around the laid-out client area, centred on the owner or the screen.
    RECT frame{0, 0, kWidth + 2 * kMargin, y};
    // Grows the client rectangle by the borders and caption of the live window's style. Left and
    // top become negative, so the window's size is taken as differences.
    AdjustWindowRectEx(&frame, static_cast<DWORD>(GetWindowLongPtrW(dlg_, GWL_STYLE)), FALSE,
                       static_cast<DWORD>(GetWindowLongPtrW(dlg_, GWL_EXSTYLE)));
    const int w = frame.right - frame.left;
    const int h = frame.bottom - frame.top;
    RECT around{};
    HWND owner = GetWindow(dlg_, GW_OWNER);
    // Without an owner, or when its rectangle cannot be read, the dialog is centred in the work
    // area, which leaves out the taskbar.
    if (owner == nullptr || !GetWindowRect(owner, &around))
      SystemParametersInfoW(SPI_GETWORKAREA, 0, &around, 0);
    SetWindowPos(dlg_, HWND_TOP, around.left + (around.right - around.left - w) / 2,
                 around.top + (around.bottom - around.top - h) / 2, w, h, SWP_NOZORDER);
    SetForegroundWindow(dlg_);

    if (c_.cancelIsDefault) {
      // The template held no default button, and the dialog manager would then take Enter as IDOK.
      // The button style alone only changes the look, so the default id is set as well, and the
      // focus goes to Cancel.
      SendMessageW(dlg_, DM_SETDEFID, IDCANCEL, 0);
      SetFocus(cancel);
      return FALSE;  // the focus is set
    }
    if (secretField != nullptr) {
      SetFocus(secretField);
      // TRUE would let the dialog manager move the focus to the first control with a tab stop,
      // which is the file list when there is one.
      return FALSE;
    }
    return TRUE;
  }

  // The files: name, size and, for a file the user did not choose in this page, the mark, in
  // red. Returns the list's height.
  int addFileList(HDC dc, int y) {
    const std::vector<OutgoingFile>& files = c_.outgoing->files;
    const bool anyNotChosen = std::any_of(files.begin(), files.end(), [](const OutgoingFile& f) { return !f.chosenHere; });
    // When all files were chosen here the column has no width, and the names get the space.
    const int markW = anyNotChosen ? textWidth(dc, bold_.get(), wide(kNotChosenMark)) + 16 : 0;
    const int sizeW = 80;
    // The scroll bar and the borders are taken off in advance, so the three columns fit without
    // scrolling sideways. With a 17-pixel scroll bar and no mark, 480 - 80 - 0 - 17 - 6 = 377.
    const int fileW = kWidth - sizeW - markW - GetSystemMetrics(SM_CXVSCROLL) - 6;
    // Created at the largest height; the final one is known only when a row and the header can be
    // measured.
    HWND list = add(WC_LISTVIEWW, L"", LVS_REPORT | LVS_NOSORTHEADER | LVS_SINGLESEL |
                                          WS_TABSTOP,
                    kIdFiles, kMargin, y, kWidth, kListMaxHeight, font_, WS_EX_CLIENTEDGE);
    SendMessageW(list, LVM_SETEXTENDEDLISTVIEWSTYLE, LVS_EX_INFOTIP | LVS_EX_FULLROWSELECT,
                 LVS_EX_INFOTIP | LVS_EX_FULLROWSELECT);
    struct Column {
      const wchar_t* heading;
      int width;
      int format;
    };
    const Column columns[] = {{L"File", fileW, LVCFMT_LEFT}, {L"Size", sizeW, LVCFMT_RIGHT}, {L"", markW, LVCFMT_LEFT}};
    for (int i = 0; i < 3; ++i) {
      LVCOLUMNW col{};
      col.mask = LVCF_TEXT | LVCF_WIDTH | LVCF_FMT | LVCF_SUBITEM;
      col.fmt = columns[i].format;
      col.cx = columns[i].width;
      col.pszText = const_cast<wchar_t*>(columns[i].heading);
      col.iSubItem = i;
      SendMessageW(list, LVM_INSERTCOLUMNW, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(&col));
    }
    for (size_t i = 0; i < files.size(); ++i) {
      std::wstring name = wide(files[i].name);
      std::wstring size = wide(formatSize(files[i].size));
      std::wstring mark = files[i].chosenHere ? L"" : wide(kNotChosenMark);
      LVITEMW item{};
      item.mask = LVIF_TEXT | LVIF_PARAM;
      item.iItem = static_cast<int>(i);
      item.pszText = name.data();
      // The file's index goes with the row, and notify reads it back when the row is painted. The
      // list copies the texts, so the local strings may end with this pass.
      item.lParam = static_cast<LPARAM>(i);
      const int row = static_cast<int>(SendMessageW(list, LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&item)));
      LVITEMW sub{};
      sub.iSubItem = 1;
      sub.pszText = size.data();
      SendMessageW(list, LVM_SETITEMTEXTW, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(&sub));
      sub.iSubItem = 2;
      sub.pszText = mark.data();
      SendMessageW(list, LVM_SETITEMTEXTW, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(&sub));
    }
    // As tall as the rows need, up to the most a dialog should give them.
    RECT rowRect{};
    // LVM_GETITEMRECT takes the part to measure in `left` and overwrites it with the answer. If it
    // fails, the preset row height is used.
    rowRect.left = LVIR_BOUNDS;
    int rowH = 18;
    if (SendMessageW(list, LVM_GETITEMRECT, 0, reinterpret_cast<LPARAM>(&rowRect)))
      rowH = rowRect.bottom - rowRect.top;
    RECT headerRect{};
    HWND header = reinterpret_cast<HWND>(SendMessageW(list, LVM_GETHEADER, 0, 0));
    int headerH = 22;
    if (header != nullptr && GetWindowRect(header, &headerRect)) headerH = headerRect.bottom - headerRect.top;
    // With a header of 24 and rows of 18, three files take 24 + 54 + 6 = 84 pixels; twenty would
    // take 390 and are held to 220.
    const int height = std::min(kListMaxHeight, headerH + rowH * static_cast<int>(files.size()) + 6);
    MoveWindow(list, kMargin, y, kWidth, height, FALSE);
    return height;
  }

  // Answers the file list's notifications: painting and tooltips. Those from other controls get
  // the default handling.
  INT_PTR notify(NMHDR* hdr) {
    if (hdr->idFrom != static_cast<UINT_PTR>(kIdFiles) || c_.outgoing == nullptr) return FALSE;
    const std::vector<OutgoingFile>& files = c_.outgoing->files;
    if (hdr->code == NM_CUSTOMDRAW) {
      auto* cd = reinterpret_cast<NMLVCUSTOMDRAW*>(hdr);
      LRESULT answer = CDRF_DODEFAULT;
      // Painting is opt-in stage by stage: the answer for the whole list asks for the rows, the
      // answer for a row asks for its cells. Without both, the branch that colours the cells is
      // never reached.
      if (cd->nmcd.dwDrawStage == CDDS_PREPAINT) {
        answer = CDRF_NOTIFYITEMDRAW;
      } else if (cd->nmcd.dwDrawStage == CDDS_ITEMPREPAINT) {
        answer = CDRF_NOTIFYSUBITEMDRAW;
      } else if (cd->nmcd.dwDrawStage == (CDDS_ITEMPREPAINT | CDDS_SUBITEM)) {
        const size_t i = static_cast<size_t>(cd->nmcd.lItemlParam);
        const bool marked = i < files.size() && !files[i].chosenHere;
        // Colour and font are set for ordinary cells too, so nothing carries over from a marked
        // one. A marked row is red throughout, but only its mark, column 2, is bold. CDRF_NEWFONT
        // tells the list that a font was selected.
        cd->clrText = marked ? kWarningColor : GetSysColor(COLOR_WINDOWTEXT);
        SelectObject(cd->nmcd.hdc, marked && cd->iSubItem == 2 ? bold_.get() : font_);
        answer = CDRF_NEWFONT;
      }
      // A dialog procedure's own return value only says that the message was handled; the list
      // reads its answer from DWLP_MSGRESULT.
      SetWindowLongPtrW(dlg_, DWLP_MSGRESULT, answer);
      return TRUE;
    }
    if (hdr->code == LVN_GETINFOTIPW) {
      // The full path of a row when the pointer rests on it.
      auto* tip = reinterpret_cast<NMLVGETINFOTIPW*>(hdr);
      // Rows are inserted in file order and never sorted, so the row number is also the file's
      // index. lstrcpynW cuts a long path to the tooltip's buffer and ends it with a NUL.
      if (tip->iItem >= 0 && static_cast<size_t>(tip->iItem) < files.size() && tip->cchTextMax > 0) {
        const std::wstring path = wide(files[static_cast<size_t>(tip->iItem)].path);
        lstrcpynW(tip->pszText, path.c_str(), tip->cchTextMax);
      }
      return TRUE;
    }
    return FALSE;
  }

  // The secret is read before the field is cleared, and the field is cleared before the dialog
  // ends. EndDialog only marks the dialog for closing; run() continues after this message has been
  // handled. An empty field is accepted and gives an empty secret.
  void finish(int id) {
    if (id == IDOK && c_.asksSecret) {
      HWND field = GetDlgItem(dlg_, kIdSecret);
      const int n = GetWindowTextLengthW(field);
      std::wstring typed(static_cast<size_t>(n) + 1, L'\0');
      // `got` is used from here on, not `n`: the length reported beforehand may be larger than the
      // text copied.
      const int got = GetWindowTextW(field, typed.data(), n + 1);
      // The first call only counts, the second converts. The explicit length keeps the terminator
      // out of the secret; "é" is one unit here and two bytes in UTF-8.
      const int bytes = WideCharToMultiByte(CP_UTF8, 0, typed.data(), got, nullptr, 0, nullptr, nullptr);
      std::vector<char> utf8(static_cast<size_t>(std::max(bytes, 0)));
      if (bytes > 0) WideCharToMultiByte(CP_UTF8, 0, typed.data(), got, utf8.data(), bytes, nullptr, nullptr);
      secret_ = SecretBuffer(std::string_view(utf8.data(), utf8.size()));
      // Both working copies are overwritten while they are still allocated, since freeing memory
      // does not erase it. Only secret_ keeps the bytes.
      wipe(utf8.data(), utf8.size());
      wipe(typed.data(), typed.size() * sizeof(wchar_t));
    }
    clearSecretField();
    EndDialog(dlg_, id);
  }

  // The field's own buffer is overwritten in place before it is emptied.
  void clearSecretField() {
    HWND field = GetDlgItem(dlg_, kIdSecret);
    // The send confirmation has no such field. After finish, the call from WM_DESTROY finds the
    // field already empty.
    if (field == nullptr) return;
    const int n = GetWindowTextLengthW(field);
    if (n > 0) SetWindowTextW(field, std::wstring(static_cast<size_t>(n), L' ').c_str());
    SetWindowTextW(field, L"");
  }

  const PromptContent& c_;
  HWND dlg_ = nullptr;
  HFONT font_ = nullptr;  // the dialog's own
  UniqueFont bold_;
  SecretBuffer secret_;
};

}  // namespace

// True means the user answered, by either button; false means the dialog could not be shown, and
// then `result` is untouched. The secret is filled in only for Chosen. The content points into
// `options`, which outlives the modal call.
bool runSecretPrompt(const SecretPromptOptions& options, SecretPromptResult& result, Failure& failure) {
  PromptContent c;
  c.title = options.title;
  c.text = options.text;
  c.outgoing = options.outgoing ? &*options.outgoing : nullptr;
  c.notice = options.notice;
  c.asksSecret = true;
  c.kind = options.kind;
  // With a summary, giving the secret sends what it lists: the button says so.
  c.acceptLabel = options.outgoing ? L"Sign and send" : L"OK";
  PromptDialog dialog(c);
  int answer = 0;
  if (!dialog.run(options.owner, answer, failure)) return false;
  if (answer == IDOK) {
    result.status = Status::Chosen;
    result.secret = dialog.takeSecret();
  } else {
    result.status = Status::Cancelled;
  }
  return true;
}

// Shares the dialog with the secret prompt but asks for no secret and always shows the summary.
// Enter, Escape and closing the window all cancel unless the user moves to Send first, so sending
// takes a deliberate step.
bool runSendConfirmation(const SendConfirmationOptions& options, SendConfirmationResult& result, Failure& failure) {
  PromptContent c;
  c.title = options.title;
  c.text = options.text;
  c.questionIcon = true;
  c.outgoing = &options.outgoing;
  c.acceptLabel = L"&Send";
  c.cancelIsDefault = true;
  PromptDialog dialog(c);
  int answer = 0;
  if (!dialog.run(options.owner, answer, failure)) return false;
  result.status = answer == IDOK ? Status::Chosen : Status::Cancelled;
  return true;
}

}  // namespace platform::ui::detail::windows
