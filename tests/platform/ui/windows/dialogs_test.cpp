// The system's dialogs and ours on a real Windows desktop: each test opens a dialog through the
// facade on the test's thread while a driver thread finds the window, checks what it shows,
// photographs it and answers it the way a person would (typing into its fields, pressing its
// buttons). The pictures go to <build>/test-artifacts/ui/ (or BIDHAVEN_SCREENSHOT_DIR) as
// windows-*.png, for a person to look at.
#include <windows.h>
#include <commctrl.h>
#include <dlgs.h>
#include <wincrypt.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/ui/internal.h"
#include "platform/ui/ui.h"
#include "platform/ui/windows/prompt.h"
#include "platform/ui/windows/wide.h"

namespace fs = std::filesystem;
using namespace platform::ui;
using platform::ui::detail::narrow;
using platform::ui::detail::wide;
namespace ids = platform::ui::detail::windows;

namespace {

// A dialog comes up within seconds; a fresh Wine prefix on a busy machine may take far longer.
constexpr auto kWindowTimeout = std::chrono::seconds(60);

// GetWindowTextW writes a terminator, so the buffer is one character longer than the reported
// length and is then cut to the count really copied. A null handle yields an empty string, so a
// control that was not found shows up as a failed comparison. For windows of this process the text
// is fetched by a message, so the thread that owns the window must be pumping messages.
std::wstring windowText(HWND w) {
  std::wstring s(static_cast<size_t>(GetWindowTextLengthW(w)) + 1, L'\0');
  s.resize(static_cast<size_t>(GetWindowTextW(w, s.data(), static_cast<int>(s.size()))));
  return s;
}

std::wstring className(HWND w) {
  wchar_t buf[128] = {};
  GetClassNameW(w, buf, 128);
  return buf;
}

// Carries the wanted title into the enumeration callback and the match back out. The title is
// borrowed and must outlive the EnumWindows call.
struct TitleSearch {
  const std::wstring* title;
  HWND found;
};

BOOL CALLBACK matchTitle(HWND w, LPARAM lp) {
  auto* s = reinterpret_cast<TitleSearch*>(lp);
  DWORD pid = 0;
  GetWindowThreadProcessId(w, &pid);
  // The process and visibility tests come first, so a title is only read from this process's own
  // visible windows. The title must match in full.
  if (pid == GetCurrentProcessId() && IsWindowVisible(w) && windowText(w) == *s->title) {
    s->found = w;
    // FALSE ends the enumeration at the first match. EnumWindows then returns FALSE too, which is
    // why the caller looks at `found` and not at the return value.
    return FALSE;
  }
  return TRUE;
}

BOOL CALLBACK collectShown(HWND w, LPARAM lp) {
  DWORD pid = 0;
  GetWindowThreadProcessId(w, &pid);
  if (pid == GetCurrentProcessId() && IsWindowVisible(w)) reinterpret_cast<std::vector<HWND>*>(lp)->push_back(w);
  return TRUE;
}

// No filter here: hidden controls are collected along with visible ones.
BOOL CALLBACK collectAll(HWND w, LPARAM lp) {
  reinterpret_cast<std::vector<HWND>*>(lp)->push_back(w);
  return TRUE;
}

// The visible top-level window of this process with the title, waiting for it to come up.
HWND waitForWindow(const std::wstring& title) {
  const auto until = std::chrono::steady_clock::now() + kWindowTimeout;
  while (std::chrono::steady_clock::now() < until) {
    // Each pass enumerates afresh, every 50 ms, because the dialog is being created on another
    // thread meanwhile. The result is null once the timeout has passed.
    TitleSearch search{&title, nullptr};
    EnumWindows(matchTitle, reinterpret_cast<LPARAM>(&search));
    if (search.found != nullptr) return search.found;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return nullptr;
}

// What this process shows, for a failure's message; each is closed, so that the test ends.
std::string closeEveryWindow() {
  // The windows are gathered first and closed afterwards, so closing does not disturb the
  // enumeration.
  std::vector<HWND> shown;
  EnumWindows(collectShown, reinterpret_cast<LPARAM>(&shown));
  std::string names;
  for (HWND w : shown) {
    names += " \"" + narrow(windowText(w)) + "\"";
    // Posted, not sent: the driver thread does not wait while the dialog's thread handles the
    // close.
    PostMessageW(w, WM_CLOSE, 0, 0);
  }
  // Each name brings its own leading space, so two windows A and B read ` "A" "B"` right after the
  // "shown:" of a failure message.
  return shown.empty() ? " none" : names;
}

// Every descendant window, with its class and text.
std::vector<HWND> descendants(HWND parent) {
  // EnumChildWindows descends into children of children, so controls nested in panes are found as
  // well.
  std::vector<HWND> out;
  EnumChildWindows(parent, collectAll, reinterpret_cast<LPARAM>(&out));
  return out;
}

// The first exact match in enumeration order wins. The text is compared raw, so an access-key
// ampersand has to be part of it, as in "< &Back".
HWND childWithText(HWND parent, const std::wstring& text) {
  for (HWND w : descendants(parent))
    if (windowText(w) == text) return w;
  return nullptr;
}

// Window class names are not case-sensitive, hence the comparison without case.
HWND childOfClass(HWND parent, const wchar_t* cls) {
  for (HWND w : descendants(parent))
    if (_wcsicmp(className(w).c_str(), cls) == 0) return w;
  return nullptr;
}

fs::path artifactDir() {
  std::string dir = detail::environment("BIDHAVEN_SCREENSHOT_DIR");
  if (dir.empty()) dir = std::string(BIDHAVEN_BINARY_DIR) + "/test-artifacts/ui";
  // The build tree is named by its Unix path when the tests run under Wine: Wine names the
  // same folder for Windows programs.
  if (!dir.empty() && dir[0] == '/') {
    using ToDos = WCHAR* (*)(const char*);
    // The function exists only in Wine's kernel32. On Windows the lookup gives null and the path
    // is used as it stands.
    auto toDos = reinterpret_cast<ToDos>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_dos_file_name")));
    if (toDos != nullptr) {
      WCHAR* dos = toDos(dir.c_str());
      if (dos != nullptr) {
        fs::path p(dos);
        // The returned string is allocated on the process heap and belongs to the caller. The path
        // has its own copy by now.
        HeapFree(GetProcessHeap(), 0, dos);
        return p;
      }
    }
  }
  return detail::pathFromUtf8(dir);
}

// PNG stores its integers with the highest byte first: a width of 800 (0x320) becomes the bytes 00
// 00 03 20.
void putBigEndian(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
}

// The length counts the data alone, while the checksum covers the type and the data but not the
// length. With empty data, as for IEND, the chunk is a length of 0, the four type letters and
// their checksum.
void pngChunk(std::string& out, const char* type, const std::string& data) {
  putBigEndian(out, static_cast<uint32_t>(data.size()));
  std::string body = std::string(type, 4) + data;
  out += body;
  putBigEndian(out, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()),
                                                static_cast<uInt>(body.size()))));
}

// Photographs the window as it is on the screen (frame included) into windows-<name>.png.
void photograph(HWND w, const std::string& name) {
  // In front and active, as a person sees it, the pointer out of the way (a control under
  // it is drawn as hovered); then let it finish painting.
  SetForegroundWindow(w);
  SetCursorPos(0, 0);
  RedrawWindow(w, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW | RDW_ALLCHILDREN | RDW_FRAME);
  // Gives themes, animations and the window's own thread time to settle before the pixels are
  // copied.
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  RECT r{};
  // A failed ASSERT returns from this function only, so the driver that called it still goes on to
  // answer the dialog.
  ASSERT_TRUE(GetWindowRect(w, &r));
  const int width = r.right - r.left, height = r.bottom - r.top;
  ASSERT_GT(width, 0);
  ASSERT_GT(height, 0);
  // The copy is made from the screen, not from the window, so the window's screen coordinates
  // serve as the source position and anything lying over it would be in the picture too.
  HDC screen = GetDC(nullptr);
  HDC mem = CreateCompatibleDC(screen);
  BITMAPINFO bi{};
  bi.bmiHeader.biSize = sizeof bi.bmiHeader;
  bi.bmiHeader.biWidth = width;
  bi.bmiHeader.biHeight = -height;  // top row first
  bi.bmiHeader.biPlanes = 1;
  // At 32 bits a pixel the rows need no padding, which the index arithmetic below relies on.
  bi.bmiHeader.biBitCount = 32;
  bi.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  HBITMAP bmp = CreateDIBSection(screen, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
  ASSERT_NE(bmp, nullptr);
  HGDIOBJ old = SelectObject(mem, bmp);
  BitBlt(mem, 0, 0, width, height, screen, r.left, r.top, SRCCOPY);
  // GDI may batch its drawing; the flush makes sure the copy has reached the bitmap's memory
  // before that memory is read directly.
  GdiFlush();
  // RGB rows, each after a filter byte of 0.
  std::string raw;
  // One filter byte and three colour bytes per pixel in each row: 400 by 300 pixels need 300 *
  // 1201 = 360300 bytes.
  raw.reserve(static_cast<size_t>(height) * (static_cast<size_t>(width) * 3 + 1));
  const auto* px = static_cast<const uint8_t*>(bits);
  for (int y = 0; y < height; ++y) {
    raw += '\0';
    for (int x = 0; x < width; ++x) {
      // Four bytes per pixel, stored blue, green, red and one unused. In a window 400 wide, x = 2
      // and y = 1 start at byte (400 + 2) * 4 = 1608. The three lines below turn the order into
      // red, green, blue.
      const uint8_t* p = px + (static_cast<size_t>(y) * width + x) * 4;
      raw += static_cast<char>(p[2]);
      raw += static_cast<char>(p[1]);
      raw += static_cast<char>(p[0]);
    }
  }
  // A bitmap must be out of the device context before it is deleted. Deleting it also frees the
  // memory behind `px`, so this has to follow the loop.
  SelectObject(mem, old);
  DeleteObject(bmp);
  DeleteDC(mem);
  ReleaseDC(nullptr, screen);

  // compressBound gives the worst case for the buffer; compress2 replaces it with the size really
  // used, to which the string is then cut.
  uLongf packedSize = compressBound(static_cast<uLong>(raw.size()));
  std::string packed(packedSize, '\0');
  ASSERT_EQ(compress2(reinterpret_cast<Bytef*>(packed.data()), &packedSize,
                      reinterpret_cast<const Bytef*>(raw.data()), static_cast<uLong>(raw.size()), 9),
            Z_OK);
  packed.resize(packedSize);
  std::string png("\x89PNG\r\n\x1a\n", 8);
  std::string header;
  putBigEndian(header, static_cast<uint32_t>(width));
  putBigEndian(header, static_cast<uint32_t>(height));
  // The explicit length matters: without it the string would end at the first zero byte, after two
  // of the five.
  header += std::string("\x08\x02\x00\x00\x00", 5);  // 8 bits, RGB, deflate, no filter, no interlace
  pngChunk(png, "IHDR", header);
  pngChunk(png, "IDAT", packed);
  pngChunk(png, "IEND", "");
  const fs::path dir = artifactDir();
  fs::create_directories(dir);
  // Binary mode keeps line feeds as they are; text mode would alter the signature and the packed
  // data. The temporary stream is flushed and closed at the end of the statement.
  std::ofstream(dir / ("windows-" + name + ".png"), std::ios::binary) << png;
}

// Runs `drive` on its own thread against the window titled `title` while the test thread
// shows the dialog; the driver's failures are reported on the test thread.
class Driver {
 public:
  // The thread starts at once, so a Driver has to be constructed before the call that shows the
  // dialog and blocks the test thread. The lambda keeps `this`, so the object must stay where it
  // is until the thread has ended.
  Driver(std::wstring title, std::function<void(HWND)> drive)
      : thread_([this, title = std::move(title), drive = std::move(drive)] {
          HWND w = waitForWindow(title);
          if (w == nullptr) {
            found_ = false;
            // Closing whatever is up lets a dialog with an unexpected title end, so that the
            // blocked test thread can go on and report it.
            shown_ = closeEveryWindow();
            return;
          }
          // Set before the driving starts: it says that the window came up, not that the driver
          // finished its steps.
          found_ = true;
          drive(w);
        }) {}
  // Joining here keeps the variables that `drive` captured by reference alive long enough,
  // provided they are declared before the Driver.
  ~Driver() { join(); }
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  // The join also makes the driver's writes visible, so tests call this before they read what
  // their lambda recorded. It must follow the dialog call: before it, the test thread would wait
  // for a window it has not yet shown.
  bool found() {
    join();
    return found_;
  }
  // The windows that were up when the one looked for did not come.
  const std::string& shown() {
    join();
    return shown_;
  }

 private:
  std::string shown_;
  std::atomic<bool> found_{false};
  // Declared last so that the members the thread writes are initialised before it starts.
  std::thread thread_;
};

// Both ways post the message, so the driver goes on even when the press opens another modal
// dialog, as Cancel does on a wizard page. Without a control of that id the dialog gets the
// command a button press would have sent it.
void click(HWND dialog, int id) {
  HWND button = GetDlgItem(dialog, id);
  if (button != nullptr) {
    PostMessageW(button, BM_CLICK, 0, 0);
  } else {
    PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), 0);
  }
}

// Types a name into a file dialog's name field (an edit, or the edit of a combo box).
void typeFileName(HWND dialog, const std::wstring& name) {
  HWND field = GetDlgItem(dialog, cmb13);
  if (field != nullptr) {
    // FindWindowExW looks at direct children only. If the combo box has no edit directly below it,
    // the text goes to the combo box itself.
    HWND edit = FindWindowExW(field, nullptr, L"Edit", nullptr);
    if (edit != nullptr) field = edit;
  } else {
    field = GetDlgItem(dialog, edt1);
  }
  // Sent, not posted: the call returns once the text is set, so the name is in place before a
  // click posted afterwards, and the string need not live longer.
  SendMessageW(field, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(name.c_str()));
}

// Emptied on every call, because the path is the same in each run and files left by an earlier one
// could change what a dialog shows or asks.
fs::path freshFolder(const std::string& name) {
  wchar_t temp[MAX_PATH] = {};
  GetTempPathW(MAX_PATH, temp);
  fs::path dir = fs::path(temp) / L"bidhaven-ui-test" / detail::pathFromUtf8(name);
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

class WindowsDialogs : public ::testing::Test {
 protected:
  void SetUp() override {
    // The system's dialogs, even when the run names a script for other tests.
    SetEnvironmentVariableW(L"BIDHAVEN_UI", L"windows");
  }
  void TearDown() override { SetEnvironmentVariableW(L"BIDHAVEN_UI", nullptr); }
};

TEST_F(WindowsDialogs, MessageBoxShowsTextAndCaptionAndAnswersOk) {
  const std::string caption = "Error on client component";
  const std::string text = "Failed on: SaveDraft\nAccess is denied. \xC3\xA9t\xC3\xA9";
  std::wstring seenText;
  // The box's text sits in a child control. It is found by its first line and recorded whole, so
  // the test can compare the line break and the accented letters too.
  Driver driver(wide(caption), [&](HWND w) {
    for (HWND c : descendants(w))
      if (windowText(c).find(L"Failed on: SaveDraft") != std::wstring::npos) seenText = windowText(c);
    photograph(w, "message-box");
    click(w, IDOK);
  });
  // The std::string arguments select the facade's function, since the Win32 one takes wide
  // pointers. The call blocks until the driver presses OK.
  EXPECT_EQ(MessageBoxW(nullptr, text, caption, MB_OK | MB_ICONERROR), IDOK);
  ASSERT_TRUE(driver.found()) << "no message box came up";
  EXPECT_EQ(seenText, wide(text));
}

TEST_F(WindowsDialogs, OpenDialogHasTitleAndFilterAndReturnsTheTypedFile) {
  const fs::path dir = freshFolder("open");
  // The Hebrew letter takes the path beyond ASCII, so the result is right only if the name
  // survives the conversions to UTF-8 and back.
  const fs::path draft = dir / L"offer \u05D0.tender";
  std::ofstream(draft) << "x";
  FileDialogOptions o;
  o.kind = FileDialogKind::Open;
  o.title = "Load a Saved Tender Draft";
  o.filter = "Tender Files (*.tender)|*.tender|All Files (*.*)|*.*";
  o.mustExist = true;
  o.folder = detail::utf8FromPath(dir);
  std::wstring firstFilter;
  int filters = 0;
  Driver driver(wide(o.title), [&](HWND w) {
    HWND types = GetDlgItem(w, cmb1);
    // The filter string alternates descriptions and patterns, so its four parts make two entries
    // in the list of types.
    filters = static_cast<int>(SendMessageW(types, CB_GETCOUNT, 0, 0));
    wchar_t buf[256] = {};
    SendMessageW(types, CB_GETLBTEXT, 0, reinterpret_cast<LPARAM>(buf));
    firstFilter = buf;
    photograph(w, "file-open");
    typeFileName(w, draft.native());
    click(w, IDOK);
  });
  FileDialogResult r = ShowFileDialog(o);
  ASSERT_TRUE(driver.found()) << "no open dialog came up; shown:" << driver.shown();
  EXPECT_EQ(filters, 2);
  EXPECT_EQ(firstFilter, L"Tender Files (*.tender)");
  ASSERT_EQ(r.status, Status::Chosen) << r.error;
  EXPECT_EQ(detail::pathFromUtf8(r.path), draft);
}

TEST_F(WindowsDialogs, SaveDialogAppendsTheDefaultExtensionAndCancelIsNoFailure) {
  const fs::path dir = freshFolder("save");
  FileDialogOptions o;
  o.kind = FileDialogKind::Save;
  o.title = "Save a Tender Draft";
  o.filter = "Tender Files (*.tender)|*.tender|All Files (*.*)|*.*";
  o.overwritePrompt = true;
  o.defaultExtension = "tender";
  o.folder = detail::utf8FromPath(dir);
  {
    // The block ends with this driver joined, so the next one, which looks for the same title,
    // cannot meet a dialog that the first is still driving.
    Driver driver(wide(o.title), [&](HWND w) {
      photograph(w, "file-save");
      // Typed without an extension; the expected answer, draft.tender, shows that the default one
      // was added.
      typeFileName(w, (dir / L"draft").native());
      click(w, IDOK);
    });
    FileDialogResult r = ShowFileDialog(o);
    ASSERT_TRUE(driver.found()) << "no save dialog came up";
    ASSERT_EQ(r.status, Status::Chosen) << r.error;
    EXPECT_EQ(detail::pathFromUtf8(r.path), dir / L"draft.tender");
  }
  {
    Driver driver(wide(o.title), [&](HWND w) { click(w, IDCANCEL); });
    FileDialogResult r = ShowFileDialog(o);
    ASSERT_TRUE(driver.found());
    EXPECT_EQ(r.status, Status::Cancelled) << r.error;
  }
}

// A self-signed certificate (its key is made in this prefix's default container).
std::vector<uint8_t> makeCertificate(const wchar_t* subject, int fromYear, int toYear) {
  // Every failure yields an empty vector, which the caller checks. `nameSize` goes in as the
  // buffer's capacity and comes back as the encoded length; the blob only points at `name`, so
  // both must live until the certificate is made.
  BYTE name[512];
  DWORD nameSize = sizeof name;
  if (!CertStrToNameW(X509_ASN_ENCODING, subject, CERT_X500_NAME_STR, nullptr, name, &nameSize, nullptr)) return {};
  CERT_NAME_BLOB blob{nameSize, name};
  SYSTEMTIME from{}, to{};
  from.wYear = static_cast<WORD>(fromYear);
  from.wMonth = from.wDay = 1;
  to.wYear = static_cast<WORD>(toYear);
  to.wMonth = to.wDay = 1;
  PCCERT_CONTEXT c = CertCreateSelfSignCertificate(0, &blob, 0, nullptr, nullptr, &from, &to, nullptr);
  if (c == nullptr) return {};
  // The encoded bytes belong to the context, so they are copied before it is freed.
  std::vector<uint8_t> der(c->pbCertEncoded, c->pbCertEncoded + c->cbCertEncoded);
  CertFreeCertificateContext(c);
  return der;
}

TEST_F(WindowsDialogs, CertificatePickerListsEveryCertificateAndReturnsTheChosenOne) {
  CertificateDialogOptions o;
  o.title = "Select Certificate";
  o.text = "Choose a Certificate below.";
  o.certificates = {
      {"CN=Dana Levi, O=Acme", "CN=Dana Levi, O=Acme", "01", 1577836800, 4102444800, true,
       "", makeCertificate(L"CN=Dana Levi, O=Acme", 2020, 2099)},
      {"CN=Old Signer, O=Acme", "CN=Old Signer, O=Acme", "02", 946684800, 978307200, true,
       "", makeCertificate(L"CN=Old Signer, O=Acme", 2000, 2001)}};
  ASSERT_FALSE(o.certificates[0].der.empty()) << "no certificate could be made: " << GetLastError();
  ASSERT_FALSE(o.certificates[1].der.empty());
  // Starts at -1 so that a list never reached differs from an empty one, which counts 0.
  int listed = -1;
  bool textShown = false;
  Driver driver(wide(o.title), [&](HWND w) {
    HWND list = childOfClass(w, WC_LISTVIEWW);
    if (list == nullptr) return;
    listed = static_cast<int>(SendMessageW(list, LVM_GETITEMCOUNT, 0, 0));
    textShown = childWithText(w, L"Choose a Certificate below.") != nullptr;
    // The expired one, found by the name the list shows.
    LVFINDINFOW find{};
    find.flags = LVFI_STRING;
    find.psz = L"Old Signer";
    // A start of -1 searches from the first row, and LVFI_STRING asks for the whole text. Pointers
    // to this thread's stack are usable because the list is in the same process and SendMessageW
    // waits for the answer.
    const int row = static_cast<int>(SendMessageW(list, LVM_FINDITEMW, static_cast<WPARAM>(-1),
                                                  reinterpret_cast<LPARAM>(&find)));
    if (row < 0) return;
    LVITEMW state{};
    // The mask names the bits to change and the state gives their new values; with both equal the
    // row becomes selected and focused and its other states stay.
    state.stateMask = state.state = LVIS_SELECTED | LVIS_FOCUSED;
    SendMessageW(list, LVM_SETITEMSTATE, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(&state));
    photograph(w, "certificate-picker");
    click(w, IDOK);
  });
  CertificateDialogResult r = ShowCertificateDialog(o);
  const bool found = driver.found();
  if (found && r.status == Status::Failed) FAIL() << r.error;
  ASSERT_TRUE(found) << "no certificate picker came up; shown:" << driver.shown() << "; the dialog answered "
                     << static_cast<int>(r.status) << " " << r.error;
  EXPECT_EQ(listed, 2);
  EXPECT_TRUE(textShown);
  ASSERT_EQ(r.status, Status::Chosen) << "the driver found no row named Old Signer";
  // The index counts in `o.certificates`, where Old Signer is second. Choosing that one also shows
  // that an expired certificate can be returned.
  EXPECT_EQ(r.index, 1u);
}

// The sizes cover three units of the list: 9420 / 1024 is 9.2 KB, 812 stays in bytes, and 3670016
// / 1048576 is 3.5 MB. The false on the last file is what brings up the not-chosen mark in its
// row.
Outgoing sampleOutgoing() {
  Outgoing out;
  out.host = "tenders.bidhaven.example";
  out.files = {{"proposal.pdf", "C:\\Users\\dana\\proposal.pdf", 9420, true},
               {"\xD7\x9E\xD7\x97\xD7\x99\xD7\xA8\xD7\x95\xD7\x9F.xlsx", "C:\\Users\\dana\\prices.xlsx", 812, true},
               {"notes.txt", "C:\\Users\\Public\\notes.txt", 3670016, false}};
  return out;
}

// The rows of the dialog's list of files: name, size, mark.
std::vector<std::vector<std::wstring>> fileRows(HWND w) {
  std::vector<std::vector<std::wstring>> rows;
  HWND list = GetDlgItem(w, ids::kIdFiles);
  // Sending to a null handle returns 0, so a missing list gives no rows and the caller's
  // comparison fails.
  const int n = static_cast<int>(SendMessageW(list, LVM_GETITEMCOUNT, 0, 0));
  for (int i = 0; i < n; ++i) {
    std::vector<std::wstring> row;
    for (int col = 0; col < 3; ++col) {
      // Cleared for each cell, so a column without text reads as empty and not as the cell before
      // it.
      wchar_t buf[256] = {};
      LVITEMW item{};
      item.iSubItem = col;
      item.pszText = buf;
      item.cchTextMax = 256;
      SendMessageW(list, LVM_GETITEMTEXTW, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(&item));
      row.push_back(buf);
    }
    rows.push_back(row);
  }
  return rows;
}

TEST_F(WindowsDialogs, PromptWithSummaryTakesTheTypedSecretAndSaysSignAndSend) {
  SecretPromptOptions o;
  o.title = "Unlock the signing key";
  o.text = "Enter the passphrase of the key of \"Dana Levi\" to sign the proposal.";
  o.notice = "The passphrase is not correct";
  o.outgoing = sampleOutgoing();
  const std::string secret = "p\xC3\xA4ss w\xC3\xB6rd";
  std::wstring accept, lead, caption;
  std::vector<std::vector<std::wstring>> rows;
  Driver driver(wide(o.title), [&](HWND w) {
    accept = windowText(GetDlgItem(w, IDOK));
    lead = windowText(GetDlgItem(w, ids::kIdLead));
    caption = windowText(GetDlgItem(w, ids::kIdSecretCaption));
    rows = fileRows(w);
    // The temporary wide string lives until the end of the statement, and SendMessageW returns
    // only after the field has taken the text.
    SendMessageW(GetDlgItem(w, ids::kIdSecret), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(wide(secret).c_str()));
    photograph(w, "passphrase-prompt");
    click(w, IDOK);
  });
  SecretPromptResult r = PromptForSecret(o);
  ASSERT_TRUE(driver.found()) << "no prompt came up";
  ASSERT_EQ(r.status, Status::Chosen) << r.error;
  // Built from pointer and size, so the comparison covers exactly the UTF-8 bytes returned and
  // needs no terminator.
  EXPECT_EQ(std::string(r.secret.data(), r.secret.size()), secret);
  EXPECT_EQ(accept, L"Sign and send");
  EXPECT_EQ(caption, L"&Passphrase:");
  EXPECT_EQ(lead, L"The submission goes to tenders.bidhaven.example with these files:");
  const std::vector<std::vector<std::wstring>> expected = {{L"proposal.pdf", L"9.2 KB", L""},
                                                           {L"\u05DE\u05D7\u05D9\u05E8\u05D5\u05DF.xlsx", L"812 bytes", L""},
                                                           {L"notes.txt", L"3.5 MB", wide(kNotChosenMark)}};
  EXPECT_EQ(rows, expected);
}

TEST_F(WindowsDialogs, PinPromptWithoutSummaryCancels) {
  SecretPromptOptions o;
  o.title = "Token PIN";
  o.text = "Enter the PIN of the token \"Acme Card\".";
  o.kind = SecretKind::Pin;
  std::wstring accept, caption;
  Driver driver(wide(o.title), [&](HWND w) {
    accept = windowText(GetDlgItem(w, IDOK));
    caption = windowText(GetDlgItem(w, ids::kIdSecretCaption));
    photograph(w, "pin-prompt");
    // Closes the window as its close button would, without pressing a button: the answer must be
    // Cancelled with an empty secret.
    PostMessageW(w, WM_CLOSE, 0, 0);
  });
  SecretPromptResult r = PromptForSecret(o);
  ASSERT_TRUE(driver.found()) << "no prompt came up";
  EXPECT_EQ(r.status, Status::Cancelled) << r.error;
  EXPECT_TRUE(r.secret.empty());
  EXPECT_EQ(accept, L"OK");
  EXPECT_EQ(caption, L"&PIN:");
}

TEST_F(WindowsDialogs, SendConfirmationDefaultsToCancelAndSendsWhenSendIsPressed) {
  SendConfirmationOptions o;
  o.title = "Send the proposal";
  o.text = "The proposal will be signed with the certificate of Dana Levi and sent.";
  o.outgoing = sampleOutgoing();
  LRESULT defaultButton = 0;
  std::wstring send;
  std::vector<std::vector<std::wstring>> rows;
  {
    Driver driver(wide(o.title), [&](HWND w) {
      // The reply holds DC_HASDEFID in its high word and the button's id in its low word. Both are
      // checked, since the id means nothing without the flag.
      defaultButton = SendMessageW(w, DM_GETDEFID, 0, 0);
      send = windowText(GetDlgItem(w, IDOK));
      rows = fileRows(w);
      photograph(w, "send-confirmation");
      click(w, IDOK);
    });
    SendConfirmationResult r = ConfirmSend(o);
    ASSERT_TRUE(driver.found()) << "no confirmation came up";
    EXPECT_EQ(r.status, Status::Chosen) << r.error;
  }
  EXPECT_EQ(HIWORD(defaultButton), DC_HASDEFID);
  EXPECT_EQ(LOWORD(defaultButton), IDCANCEL) << "a stray Enter must not send";
  EXPECT_EQ(send, L"&Send");
  // Stops the test here if rows are missing, because the next line indexes the third one.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[2][2], wide(kNotChosenMark));
  {
    // Enter, pressed where the focus is when the dialog opens, goes to the default button.
    Driver driver(wide(o.title), [&](HWND w) {
      GUITHREADINFO info{};
      info.cbSize = sizeof info;
      // Focus is kept per thread, so GetFocus on the driver's thread would not see the dialog's.
      // This asks for the state of the thread that owns the window.
      GetGUIThreadInfo(GetWindowThreadProcessId(w, nullptr), &info);
      HWND target = info.hwndFocus != nullptr ? info.hwndFocus : w;
      // The key is posted so that it passes through the dialog's message loop, where Enter is
      // turned into a press of the default button. A sent message would go straight to the control
      // and skip that step.
      PostMessageW(target, WM_KEYDOWN, VK_RETURN, 1);
      // The low bits are a repeat count of 1; bits 30 and 31 say the key was down and is being
      // released, giving 0xC0000001.
      PostMessageW(target, WM_KEYUP, VK_RETURN, 1 | (3u << 30));
    });
    SendConfirmationResult r = ConfirmSend(o);
    ASSERT_TRUE(driver.found());
    EXPECT_EQ(r.status, Status::Cancelled) << r.error;
  }
}

}  // namespace

namespace {

TEST_F(WindowsDialogs, WizardPagesShareOneWindowTakeTheClickedOptionAndShowProgress) {
  WizardPageOptions page;
  page.title = "Bidhaven Client Setup";
  page.heading = "Bidhaven Client is installed";
  page.text = "Choose what to do with the installed Bidhaven Client.";
  page.choices = {"Repair", "Remove"};
  page.backAllowed = true;
  page.cancelQuestion = "Do you want to leave the setup?";
  HWND first = nullptr;
  HWND firstCancel = nullptr;
  std::wstring heading;
  bool backShown = false;
  {
    Driver driver(wide(page.title), [&](HWND w) {
      first = w;
      firstCancel = GetDlgItem(w, IDCANCEL);
      heading = windowText(childWithText(w, L"Bidhaven Client is installed"));
      backShown = childWithText(w, L"< &Back") != nullptr;
      HWND remove = childWithText(w, L"Remove");
      if (remove == nullptr) return;
      // Sent, so the option is selected before the picture is taken and the page is accepted.
      // Remove is the second choice, hence the expected index of 1.
      SendMessageW(remove, BM_CLICK, 0, 0);
      photograph(w, "wizard-page");
      click(w, IDOK);
    });
    WizardPageResult r = ShowWizardPage(page);
    ASSERT_TRUE(driver.found()) << "no wizard page came up; shown:" << driver.shown();
    ASSERT_EQ(r.status, Status::Chosen) << r.error;
    EXPECT_EQ(r.choice, 1u);
    EXPECT_FALSE(r.back);
  }
  EXPECT_EQ(heading, L"Bidhaven Client is installed");
  EXPECT_TRUE(backShown);

  // Cancel asks first; No stays on the page, whose Back then answers it.
  {
    HWND second = nullptr;
    Driver driver(wide(page.title), [&](HWND w) {
      second = w;
      // The window is there already: wait for this page's own buttons.
      const auto laidOut = std::chrono::steady_clock::now() + kWindowTimeout;
      // The window is shared between pages, so finding it does not mean this page is ready. A
      // Cancel button with a handle other than the first page's shows that the controls have been
      // replaced.
      while ((GetDlgItem(w, IDCANCEL) == nullptr || GetDlgItem(w, IDCANCEL) == firstCancel) &&
             std::chrono::steady_clock::now() < laidOut)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      click(w, IDCANCEL);
      HWND question = nullptr;
      const auto until = std::chrono::steady_clock::now() + kWindowTimeout;
      while (question == nullptr && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // #32770 is the class of Windows dialog boxes. The question bears the page's title, so it
        // is told apart by its handle and its text.
        HWND q = FindWindowW(L"#32770", wide(page.title).c_str());
        if (q != nullptr && q != w && childWithText(q, L"Do you want to leave the setup?") != nullptr) question = q;
      }
      if (question == nullptr) return;
      click(question, IDNO);
      // Leaves the question time to close and the page time to take input again before Back is
      // pressed.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      click(w, ids::kIdWizardBack);
    });
    WizardPageResult r = ShowWizardPage(page);
    ASSERT_TRUE(driver.found());
    ASSERT_EQ(r.status, Status::Chosen) << r.error;
    EXPECT_TRUE(r.back);
    EXPECT_EQ(second, first) << "the pages of one wizard share its window";
  }

  // Half of a handshake: the driver waits for the reported step to show, and the work below waits
  // for this flag, so the page is still up while it is photographed. Both waits end after the
  // timeout, so neither side can hang the other.
  std::atomic<bool> photographed{false};
  WizardPageOptions progress = page;
  progress.heading = "Installing Bidhaven Client";
  progress.text = "Please wait while the files are copied and registered.";
  Driver driver(wide(page.title), [&](HWND w) {
    // The step the work reported shows before the picture is taken.
    const auto until = std::chrono::steady_clock::now() + kWindowTimeout;
    while (childWithText(w, L"Registering the helper component") == nullptr && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    photograph(w, "wizard-progress");
    photographed = true;
  });
  const bool shown = RunWithProgressPage(progress, [&](ProgressReport& report) {
    report.report(0.6, "Registering the helper component");
    const auto until = std::chrono::steady_clock::now() + kWindowTimeout;
    while (!photographed && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  });
  EXPECT_TRUE(shown) << lastError();
  ASSERT_TRUE(driver.found());
  EXPECT_TRUE(photographed);
  // The window outlives each page's answer and goes only with this call, so the handle kept from
  // the first page can be tested afterwards.
  EndWizard();
  EXPECT_FALSE(IsWindow(first)) << "EndWizard closes the window";
}

}  // namespace
