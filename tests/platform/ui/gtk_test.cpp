// The GTK dialogs on a real X server (our own Xvfb): each test opens a dialog through the
// public API, answers it from inside the process with a timeout callback that finds the
// dialog, fills it in and presses its button, and checks the answer. Every dialog is saved as
// a PNG under <build>/test-artifacts/ui/ for a person to look at.
#include <gtk/gtk.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <functional>
#include <string>
#include <vector>

#include "platform/ui/ui.h"
#include "test_support.h"

namespace fs = std::filesystem;
using namespace platform::ui;

namespace {

// Label and pattern alternate, split by '|'. The first pair is the one a dialog starts with: the
// save test expects the labels in this order and the tender filter selected.
const char* kDraftFilter = "Tender Files (*.tender)|*.tender|All Files (*.*)|*.*";

// ---- our own X server, one per test process ----

class XvfbEnvironment : public ::testing::Environment {
 public:
  // GoogleTest calls this once, before the first test, so DISPLAY and the other variables are in
  // place when a test opens its first dialog. It forks the server, waits on a pipe for the display
  // number the server picked, and then sets the environment of this process. A failed assertion
  // here returns early and leaves the environment as it was.
  void SetUp() override {
    // Carries the display number: the server writes to fds[1], the test process reads from fds[0].
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const fs::path log = testsupport::root() / "xvfb.log";
    pid_ = fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      // The server goes with the test process, however that ends.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      // Only the read end is closed in the child. The write end must stay open across exec, since
      // the server is told its number; pipe() does not mark it close-on-exec.
      close(fds[0]);
      // Sends the server's messages to the log file, which the parent quotes when no display
      // number arrives.
      FILE* out = freopen(log.c_str(), "w", stderr);
      (void)out;
      std::string fd = std::to_string(fds[1]);
      // With -displayfd the server picks a free display itself and writes its number and a newline
      // to that descriptor. Test processes running side by side therefore do not compete for a
      // fixed number.
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x1024x24",
             "-nolisten", "tcp", static_cast<char*>(nullptr));
      // Reached only when exec fails. _exit skips the exit handlers and buffered output copied
      // from the parent. It also closes the last write end, so the parent sees end of file at once
      // and does not sit out the poll timeout.
      _exit(127);
    }
    // The parent must drop its own copy of the write end; with it open, read() would never report
    // end of file after the server died.
    close(fds[1]);
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    // The number may arrive in pieces, so the loop collects text until the newline. Each wait is
    // limited to 20 seconds; a timeout, a poll error or end of file leaves the loop without a
    // newline, and the assertion below reports it.
    while (number.find('\n') == std::string::npos && poll(&p, 1, 20000) > 0) {
      char buf[32];
      ssize_t n = read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      number.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    ASSERT_NE(number.find('\n'), std::string::npos)
        << "Xvfb did not start: " << testsupport::readFile(log);
    // Cuts off the newline and anything after it: "99\n" becomes "99", and DISPLAY is then ":99".
    number.resize(number.find('\n'));
    setenv("DISPLAY", (":" + number).c_str(), 1);

    // Dialogs only, and nothing of the user's desktop or home.
    const fs::path home = testsupport::root() / "home";
    fs::create_directories(home);
    fs::create_directories(testsupport::root() / "run");
    // The runtime directory is meant to be open to its owner alone, so the mode is set to 0700
    // whatever the umask gave it.
    fs::permissions(testsupport::root() / "run", fs::perms::owner_all);
    // The folder test later builds its expected Documents path from this HOME, so both must point
    // into the test root.
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
    setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home / ".cache").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (testsupport::root() / "run").c_str(), 1);
    // This address names no transport that can be connected to, so a session bus connection fails
    // and does not reach the desktop's own services.
    setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
    // The tests read X11 window properties such as _NET_WM_STATE, so GDK must not choose Wayland.
    // Clearing WAYLAND_DISPLAY below serves the same end.
    setenv("GDK_BACKEND", "x11", 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    // Settings live in memory only: they begin at their defaults and nothing is written to the
    // user's settings store.
    setenv("GSETTINGS_BACKEND", "memory", 1);
    // A fixed theme keeps widths and pictures from depending on the theme set up on the machine.
    setenv("GTK_THEME", "Adwaita", 1);
    setenv("BIDHAVEN_UI", "gtk", 1);
    unsetenv("WAYLAND_DISPLAY");
  }

 private:
  pid_t pid_ = -1;
};

// The variable exists for its initialiser, which registers the environment before main() starts
// the tests. GoogleTest takes ownership of the object and deletes it, so nothing here may.
[[maybe_unused]] ::testing::Environment* const g_xvfb =
    ::testing::AddGlobalTestEnvironment(new XvfbEnvironment);

// ---- finding and answering dialogs ----

GtkWidget* visibleDialog(GType type, const char* title = nullptr) {
  // Stays null when nothing matches, which the driver reads as "not there yet" and the tests as
  // "gone". If several windows match, the last in the list is returned.
  GtkWidget* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l != nullptr; l = l->next) {
    GtkWidget* w = GTK_WIDGET(l->data);
    // The type must match exactly; subclasses do not count. Message and file dialogs derive from
    // GtkDialog, so a search for GTK_TYPE_DIALOG passes over them, and a message box above a file
    // dialog is told apart from it.
    if (G_OBJECT_TYPE(w) != type || !gtk_widget_get_visible(w)) continue;
    const char* t = gtk_window_get_title(GTK_WINDOW(w));
    // A window may have no title, and building a std::string from null is undefined, hence the
    // null test first.
    if (title != nullptr && (t == nullptr || std::string(t) != title)) continue;
    found = w;
  }
  // Only the list belongs to the caller. The windows in it stay owned by GTK and must not be
  // unreferenced.
  g_list_free(all);
  return found;
}

// Depth-first search in the shape of a GtkCallback, so that GTK can call it for each child and it
// can pass itself on. The pair behind `data` holds the wanted name and the result.
// gtk_container_forall also visits internal children, which gtk_container_foreach leaves out.
void collectNamed(GtkWidget* w, gpointer data) {
  auto* state = static_cast<std::pair<const char*, GtkWidget*>*>(data);
  // GTK offers no way to stop a forall early, so once a match is stored the remaining calls return
  // here and the first match is kept.
  if (state->second != nullptr) return;
  // A widget that was given no name reports its type name, such as "GtkBox", so the names looked
  // for must differ from type names.
  const char* name = gtk_widget_get_name(w);
  if (name != nullptr && std::string(name) == state->first) {
    state->second = w;
    return;
  }
  if (GTK_IS_CONTAINER(w)) gtk_container_forall(GTK_CONTAINER(w), collectNamed, data);
}

// Tests `root` itself before its descendants and returns null when no widget carries the name.
// Several tests rely on that null to show that a part of a dialog is absent.
GtkWidget* findNamed(GtkWidget* root, const char* name) {
  std::pair<const char*, GtkWidget*> state{name, nullptr};
  collectNamed(root, &state);
  return state.second;
}

// Emits the button's own clicked signal, so the dialog reacts as it would to a user's click. The
// assertion returns from this helper only: the calling step goes on after a failure.
void press(GtkWidget* dialog, int response) {
  GtkWidget* b = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), response);
  ASSERT_NE(b, nullptr) << "no button for response " << response;
  gtk_button_clicked(GTK_BUTTON(b));
}

// The main text of a message dialog.
std::string messageText(GtkWidget* m) {
  // g_object_get hands out a newly allocated copy of the string, so it is copied again into the
  // result and freed.
  gchar* t = nullptr;
  g_object_get(m, "text", &t, nullptr);
  std::string text = t != nullptr ? t : "";
  g_free(t);
  return text;
}

// scripts/screenshots names its own folder for the pictures.
fs::path artifactDir() {
  const char* dir = std::getenv("BIDHAVEN_SCREENSHOT_DIR");
  // An empty variable counts as unset; otherwise the pictures would go to the working directory,
  // which some tests change.
  if (dir != nullptr && *dir != '\0') return dir;
  return fs::path(BIDHAVEN_BINARY_DIR) / "test-artifacts" / "ui";
}

// Copies the pixels of the widget's window from the X server, so the widget must be realised and
// already drawn. The driver sees to that by waiting several ticks before it calls this.
void screenshot(GtkWidget* w, const std::string& name) {
  GdkWindow* gw = gtk_widget_get_window(w);
  ASSERT_NE(gw, nullptr);
  GdkPixbuf* pb =
      gdk_pixbuf_get_from_window(gw, 0, 0, gdk_window_get_width(gw), gdk_window_get_height(gw));
  ASSERT_NE(pb, nullptr);
  fs::create_directories(artifactDir());
  const fs::path file = artifactDir() / (name + ".png");
  GError* err = nullptr;
  gboolean saved = gdk_pixbuf_save(pb, file.c_str(), "png", &err, nullptr);
  // The pixbuf is released before the assertion, because a failed assertion returns from the
  // function.
  g_object_unref(pb);
  ASSERT_TRUE(saved) << (err != nullptr ? err->message : "");
  // A picture of 1000 bytes or fewer is taken as a sign that nothing worth looking at was drawn.
  EXPECT_GT(fs::file_size(file), 1000u);
}

// One thing to do to a dialog: found (and ready), photographed, then answered.
struct Step {
  // Asked on each tick until the step is done; null means the dialog is not open yet.
  std::function<GtkWidget*()> find;
  // Runs once. It should read what the test needs first and press a button last, since the dialog
  // may close on the press.
  std::function<void(GtkWidget*)> act;
  std::string screenshot;  // PNG name without extension, or empty
  // Called on each tick while the dialog is mapped, and again on the ticks that let it settle, so
  // it must bear repetition. It may also work towards readiness, as the name and PIN steps do by
  // filling in a field and checking it.
  std::function<bool(GtkWidget*)> ready = [](GtkWidget*) { return true; };
};

// Runs the steps from a timeout inside the dialog's own modal loop. Gives up after 30 s and
// cancels whatever dialog is open, so a test never hangs.
class Driver {
 public:
  // Create the driver before the call that opens the dialog: that call blocks, and only its main
  // loop dispatches this timeout. The first tick comes after 50 ms.
  explicit Driver(std::vector<Step> steps) : steps_(std::move(steps)) {
    source_ = g_timeout_add(50, &Driver::tick, this);
  }
  // A test that returns early leaves the timeout pending with a pointer to this object, so it is
  // removed here. Zero means the source has already ended, and GLib complains about removing an id
  // that is gone.
  ~Driver() {
    if (source_ != 0) g_source_remove(source_);
  }
  // The timeout holds the address of this object, so a copy would not be the one that is ticked.
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  // Counts steps whose action has been started: the index moves on just before the action is
  // called.
  size_t done() const { return next_; }
  bool allDone() const { return next_ == steps_.size(); }

 private:
  // A plain function, as GLib requires, that passes the tick to the object. When the object is
  // finished, the id is cleared before G_SOURCE_REMOVE makes GLib destroy the source, so the
  // destructor does not remove it a second time.
  static gboolean tick(gpointer data) {
    auto* self = static_cast<Driver*>(data);
    if (self->tickOnce()) return G_SOURCE_CONTINUE;
    self->source_ = 0;
    return G_SOURCE_REMOVE;
  }

  // Returns true to go on ticking and false once all steps are done. The tick that carries out the
  // last step still returns true; the next one ends the source.
  bool tickOnce() {
    if (next_ == steps_.size()) return false;
    // The limit covers all steps together: 600 ticks of 50 ms are 30 seconds. Each step needs at
    // least 8 ticks, so five steps use 40 of them, or 2 seconds, before any waiting.
    if (++ticks_ > 600) {
      // A non-fatal failure, because the code must go on and cancel what is open; otherwise the
      // blocking call in the test would not return.
      ADD_FAILURE() << "step " << next_ << " never found its dialog";
      GList* all = gtk_window_list_toplevels();
      for (GList* l = all; l != nullptr; l = l->next) {
        // Unlike visibleDialog, this check accepts subclasses, so message boxes and file dialogs
        // are cancelled as well.
        if (GTK_IS_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data))) {
          // What was on the screen instead, for whoever looks into the failure.
          screenshot(GTK_WIDGET(l->data),
                     std::string("stuck-") +
                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
          gtk_dialog_response(GTK_DIALOG(l->data), GTK_RESPONSE_CANCEL);
        }
      }
      g_list_free(all);
      // Goes on ticking after giving up. Cancelling one dialog may bring back or open another, and
      // the next tick cancels that one too.
      return true;
    }
    Step& s = steps_[next_];
    GtkWidget* w = s.find();
    // The order matters: `ready` is handed only a widget that exists and is mapped. Any miss sets
    // the count back, so the ticks that follow must again be consecutive.
    if (w == nullptr || !gtk_widget_get_mapped(w) || !s.ready(w)) {
      stable_ = 0;
      return true;
    }
    // Let it draw before it is photographed.
    if (++stable_ < 8) return true;
    // Reached on the eighth good tick in a row, about 350 ms after the first. The count starts
    // again from zero for the next step.
    stable_ = 0;
    if (!s.screenshot.empty()) screenshot(w, s.screenshot);
    // GLib does not dispatch a source again while its callback is running. The action must
    // therefore press and return; if it waited for a further dialog, the step for that dialog
    // could never run.
    ++next_;
    s.act(w);
    return true;
  }

  // Not changed after construction, so the reference a tick takes into it stays valid while the
  // action runs.
  std::vector<Step> steps_;
  size_t next_ = 0;
  // Ticks since the driver was made; it is not reset between steps.
  int ticks_ = 0;
  // Good ticks in a row for the step that is waiting.
  int stable_ = 0;
  guint source_ = 0;
};

// The window's _NET_WM_STATE atoms and _NET_WM_USER_TIME as the window manager reads them.
std::vector<std::string> wmState(GtkWidget* w, unsigned long& userTime) {
  std::vector<std::string> out;
  GdkWindow* gw = gtk_widget_get_window(w);
  GdkAtom type;
  gint format = 0, length = 0;
  guchar* data = nullptr;
  // GDK takes the length in bytes and rounds it up to whole 32-bit items, so 64 asks for at most
  // 16 atoms and the 1 used further down for a single number.
  if (gdk_property_get(gw, gdk_atom_intern("_NET_WM_STATE", FALSE), gdk_atom_intern("ATOM", FALSE), 0, 64, FALSE,
                       &type, &format, &length, &data)) {
    const auto* atoms = reinterpret_cast<const GdkAtom*>(data);
    // The returned length is in bytes and GDK has converted the items to GdkAtom, which is as wide
    // as a pointer. With 8-byte pointers a length of 16 means two atoms.
    for (size_t i = 0; i < static_cast<size_t>(length) / sizeof(GdkAtom); ++i) {
      gchar* name = gdk_atom_name(atoms[i]);
      out.push_back(name);
      g_free(name);
    }
    g_free(data);
  }
  // Zero is what the caller sees when the property is missing or too short.
  userTime = 0;
  if (gdk_property_get(gw, gdk_atom_intern("_NET_WM_USER_TIME", FALSE), gdk_atom_intern("CARDINAL", FALSE), 0, 1,
                       FALSE, &type, &format, &length, &data)) {
    // Format 32 data arrives as longs, so on a 64-bit system one item fills 8 bytes; the length is
    // checked before that many are read.
    if (length >= static_cast<gint>(sizeof(gulong))) userTime = *reinterpret_cast<const gulong*>(data);
    g_free(data);
  }
  return out;
}

// The sizes of the icons in the window's _NET_WM_ICON, as the window manager reads them.
std::vector<unsigned long> iconSizes(GtkWidget* w) {
  std::vector<unsigned long> sizes;
  GdkAtom type;
  gint format = 0, length = 0;
  guchar* data = nullptr;
  if (!gdk_property_get(gtk_widget_get_window(w), gdk_atom_intern("_NET_WM_ICON", FALSE),
                        gdk_atom_intern("CARDINAL", FALSE), 0, 1 << 20, FALSE, &type, &format,
                        &length, &data))
    return sizes;
  // Xlib hands 32-bit items over as longs: width, height, then width * height ARGB pixels.
  const auto* v = reinterpret_cast<const gulong*>(data);
  // The number of longs, not bytes; the indices below count in the same unit.
  const size_t n = static_cast<size_t>(length) / sizeof(gulong);
  // `i` stands on the width of an icon, with its height next to it, and steps over both and the
  // pixels. For 16, 32 and 48 pixel squares it goes 0, 258, 1284 and ends at 3590. The condition
  // keeps the two header items inside the data.
  for (size_t i = 0; i + 2 <= n; i += 2 + v[i] * v[i + 1]) {
    // Only the width is recorded, and it is recorded even when the pixels that should follow are
    // cut short.
    sizes.push_back(v[i]);
    // The seal's centre pixel is opaque, so a blank or missing picture fails here.
    if (i + 2 + v[i] * v[i + 1] <= n) {
      // Skips the two header items, then half the rows, then half a row. For a 16 by 16 icon at 0
      // that is 2 + 8 * 16 + 8 = 138. Alpha is the top byte of the 32 bits, hence the shift by 24.
      const gulong centre = v[i + 2 + (v[i + 1] / 2) * v[i] + v[i] / 2];
      EXPECT_EQ((centre >> 24) & 0xFFu, 0xFFu) << "icon " << v[i] << " is transparent in the middle";
    }
  }
  g_free(data);
  return sizes;
}

// ---- message box ----

struct MessageCase {
  // Serves as the suffix of the test's name and of the picture's name. GoogleTest takes only
  // letters, digits and underscores there.
  const char* name;
  UINT type;
  // Whether the box is expected to contain the error icon.
  bool icon;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// MessageCase. Without it a case would be printed as raw bytes.
void PrintTo(const MessageCase& c, std::ostream* os) { *os << c.name; }

class GtkMessageBox : public ::testing::TestWithParam<MessageCase> {};

// MessageBoxW blocks until the driver presses OK from inside its loop. The action copies what it
// needs into the locals, and the checks run after the box has closed. The locals are declared
// before the driver, so they outlive the lambda that refers to them.
TEST_P(GtkMessageBox, ShowsTextCaptionAndIconAndAnswersOk) {
  const MessageCase& c = GetParam();
  bool sawIcon = false;
  std::string title, text;
  std::vector<std::string> state;
  std::vector<unsigned long> icons;
  unsigned long userTime = 0;
  int okWidth = 0, boxWidth = 0;
  Driver driver({{[] { return visibleDialog(GTK_TYPE_MESSAGE_DIALOG); },
                  [&](GtkWidget* d) {
                    // Widths, properties and texts are read before the press at the end of the
                    // action, while the widgets are still laid out. The title is copied into a
                    // string because it belongs to the window.
                    okWidth = gtk_widget_get_allocated_width(gtk_dialog_get_widget_for_response(GTK_DIALOG(d), GTK_RESPONSE_OK));
                    boxWidth = gtk_widget_get_allocated_width(d);
                    state = wmState(d, userTime);
                    icons = iconSizes(d);
                    sawIcon = findNamed(d, "message-error-icon") != nullptr;
                    title = gtk_window_get_title(GTK_WINDOW(d));
                    text = messageText(d);
                    press(d, GTK_RESPONSE_OK);
                  },
                  std::string("message-") + c.name}});
  // The text goes in with "\r\n" and is expected to show "\n" alone, so a carriage return must not
  // reach the label.
  int button = MessageBoxW(nullptr, "Failed on: SaveDraft\r\nThe disk is full.",
                           "Error on client component", c.type);
  EXPECT_EQ(button, IDOK) << lastError();
  EXPECT_TRUE(driver.allDone());
  EXPECT_EQ(title, "Error on client component");
  EXPECT_EQ(text, "Failed on: SaveDraft\nThe disk is full.");
  EXPECT_EQ(sawIcon, c.icon);
  // OK at its own size at the end of the row, not a bar across the box.
  EXPECT_GT(okWidth, 40);
  // The button must stay narrower than two thirds of the box: in a box of 300 pixels, at most 199.
  EXPECT_LT(okWidth, boxWidth * 2 / 3) << "box " << boxWidth;
  // A process without a browser window of its own still gets its box in front: above the
  // other windows, modal, and as recent as the user's last input.
  EXPECT_THAT(state, ::testing::IsSupersetOf({"_NET_WM_STATE_ABOVE", "_NET_WM_STATE_MODAL"}));
  // Zero stands for a missing property, and to a window manager a user time of zero asks that the
  // window not be given the focus.
  EXPECT_NE(userTime, 0u);
  // The order of the icons in the property is free, but each size must occur once and no other
  // may.
  EXPECT_THAT(icons, ::testing::UnorderedElementsAre(16u, 32u, 48u)) << "the product's icon";
  EXPECT_EQ(visibleDialog(GTK_TYPE_MESSAGE_DIALOG), nullptr) << "the box is gone afterwards";
}

// The lambda names the two runs "plain" and "error" in place of 0 and 1.
INSTANTIATE_TEST_SUITE_P(Types, GtkMessageBox,
                         ::testing::Values(MessageCase{"plain", MB_OK, false},
                                           MessageCase{"error", MB_OK | MB_ICONERROR, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- file dialogs ----

GtkWidget* chooser() { return visibleDialog(GTK_TYPE_FILE_CHOOSER_DIALOG); }
// Finds the question or refusal shown above a file dialog or the wizard; the exact type match
// keeps it from returning the file dialog beneath.
GtkWidget* messageOver() { return visibleDialog(GTK_TYPE_MESSAGE_DIALOG); }

// Types a name into the save dialog and presses Save once the dialog has taken the name in
// (its Save button stays insensitive until then).
Step typeName(const char* name, std::string shot = "",
              std::function<void(GtkWidget*)> before = [](GtkWidget*) {}) {
  // The step's lambda runs long after this function has returned, so it keeps its own copy of the
  // name.
  std::string typed = name;
  return Step{chooser,
              [before](GtkWidget* d) {
                // Runs on the open dialog before Save is pressed, so a test can inspect it in its
                // first state.
                before(d);
                press(d, GTK_RESPONSE_ACCEPT);
              },
              std::move(shot), [typed](GtkWidget* d) {
                GtkFileChooser* fc = GTK_FILE_CHOOSER(d);
                // The dialog returns a new string, or null while there is no name; g_free accepts
                // both.
                gchar* now = gtk_file_chooser_get_current_name(fc);
                bool same = now != nullptr && typed == now;
                g_free(now);
                // Writes the name and reports "not ready" for this tick, so it is read back on a
                // later one. This also replaces a name left from an earlier step: after the
                // refused "box", the field is overwritten with "old".
                if (!same) gtk_file_chooser_set_current_name(fc, typed.c_str());
                return same && gtk_widget_is_sensitive(gtk_dialog_get_widget_for_response(
                                   GTK_DIALOG(d), GTK_RESPONSE_ACCEPT));
              }};
}

// One ShowFileDialog call passes through all five steps. "box" becomes box.tender, which is a
// folder, and is refused; "old" becomes old.tender, which exists, and the question is answered
// with Cancel; "new draft" is free and ends the call. After the refusal and after the cancelled
// question the same dialog must accept another name.
TEST(GtkFileDialog, SaveAppendsExtensionRefusesFolderConfirmsReplaceAndKeepsDirectory) {
  const fs::path dir = testsupport::freshDir("save");
  testsupport::writeFile(dir / "old.tender", "keep me");
  fs::create_directories(dir / "box.tender");
  fs::current_path(dir);

  std::vector<std::string> filters;
  std::string title, refusal, question;
  Driver driver({
      typeName("box", "file-save",
               [&](GtkWidget* d) {
                 // The caller owns this list but not the filters in it, so only the list is freed
                 // below.
                 GSList* list = gtk_file_chooser_list_filters(GTK_FILE_CHOOSER(d));
                 for (GSList* l = list; l != nullptr; l = l->next) {
                   filters.push_back(gtk_file_filter_get_name(GTK_FILE_FILTER(l->data)));
                 }
                 g_slist_free(list);
                 title = gtk_window_get_title(GTK_WINDOW(d));
                 filters.push_back(
                     std::string("selected: ") +
                     gtk_file_filter_get_name(gtk_file_chooser_get_filter(GTK_FILE_CHOOSER(d))));
                 // A native dialog may move the process elsewhere; the caller must not notice.
                 EXPECT_EQ(chdir("/"), 0);
               }),
      {messageOver,
       [&](GtkWidget* m) {
         refusal = messageText(m);
         press(m, GTK_RESPONSE_OK);
       },
       "file-save-refused-folder"},
      typeName("old"),
      {messageOver,
       [&](GtkWidget* m) {
         question = messageText(m);
         // Cancel here answers the question, not the file dialog; the next step relies on the file
         // dialog still being open.
         press(m, GTK_RESPONSE_CANCEL);  // keep the old file, back to the dialog
       },
       "file-save-confirm-replace"},
      typeName("new draft"),
  });

  FileDialogOptions o;
  o.kind = FileDialogKind::Save;
  o.title = "Save a Tender Draft";
  o.filter = kDraftFilter;
  // Asks for the question before an existing file is taken; the fourth step waits for it.
  o.overwritePrompt = true;
  o.folder = dir.string();
  // Given without a dot: the typed "box" is expected to become "box.tender".
  o.defaultExtension = "tender";
  FileDialogResult r = ShowFileDialog(o);

  ASSERT_EQ(r.status, Status::Chosen) << r.error;
  EXPECT_EQ(r.path, (dir / "new draft.tender").string());
  EXPECT_EQ(driver.done(), 5u);
  // The first step moved the process to "/" while the dialog was open, so equality here shows that
  // the call put the working directory back.
  EXPECT_EQ(fs::current_path(), dir);
  EXPECT_EQ(title, "Save a Tender Draft");
  // The first two entries are the labels in the order of the filter string; the third, added by
  // the step, is the filter selected on opening.
  EXPECT_EQ(filters, (std::vector<std::string>{"Tender Files (*.tender)", "All Files (*.*)",
                                               "selected: Tender Files (*.tender)"}));
  // Only "box" was typed, so the full name in the refusal shows that the extension was added
  // before the folder was checked.
  EXPECT_NE(refusal.find("box.tender\" is a folder"), std::string::npos) << refusal;
  EXPECT_NE(question.find("old.tender"), std::string::npos) << question;
  EXPECT_EQ(testsupport::readFile(dir / "old.tender"), "keep me");
}

// The counterpart of the cancelled question above: Replace is confirmed with the accept response,
// and the same call then returns the existing path without a second name being typed.
TEST(GtkFileDialog, SaveReplacesAfterConfirmation) {
  const fs::path dir = testsupport::freshDir("replace");
  testsupport::writeFile(dir / "old.tender", "x");
  fs::current_path(dir);
  Driver driver({typeName("old"),
                 {messageOver, [](GtkWidget* m) { press(m, GTK_RESPONSE_ACCEPT); }, ""}});
  FileDialogOptions o;
  o.kind = FileDialogKind::Save;
  o.overwritePrompt = true;
  o.defaultExtension = "tender";
  o.filter = kDraftFilter;
  o.folder = dir.string();
  FileDialogResult r = ShowFileDialog(o);
  ASSERT_EQ(r.status, Status::Chosen) << r.error;
  EXPECT_EQ(r.path, (dir / "old.tender").string());
  // The second step can be done only if the question appeared, so this also shows that the file
  // was not taken silently.
  EXPECT_TRUE(driver.allDone());
}

TEST(GtkFileDialog, OpenFiltersWithoutRegardToCaseAndReturnsTheSelectedFile) {
  const fs::path dir = testsupport::freshDir("open");
  // A name matching the pattern as written, one matching only when case is ignored, and one that
  // must be left out.
  for (const char* f : {"a.tender", "B.TENDER", "notes.txt"}) testsupport::writeFile(dir / f, "x");
  fs::current_path(dir);
  const std::string target = (dir / "B.TENDER").string();
  std::vector<bool> shown;
  Driver driver({{chooser,
                  [&](GtkWidget* d) {
                    // Puts the names to the dialog's own filter, which gives an answer per name
                    // without reading the visible list.
                    GtkFileFilter* f = gtk_file_chooser_get_filter(GTK_FILE_CHOOSER(d));
                    for (const char* name : {"a.tender", "B.TENDER", "notes.txt"}) {
                      GtkFileFilterInfo info{};
                      // Tells GTK which fields of the structure are filled in; rules that need
                      // other fields are passed over.
                      info.contains = GTK_FILE_FILTER_DISPLAY_NAME;
                      info.display_name = name;
                      shown.push_back(gtk_file_filter_filter(f, &info));
                    }
                    press(d, GTK_RESPONSE_ACCEPT);
                  },
                  "file-open",
                  [&](GtkWidget* d) {
                    // Selecting waits for the folder to load; ask until it has.
                    gchar* fn = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d));
                    bool selected = fn != nullptr && target == fn;
                    g_free(fn);
                    // A request made before the folder has loaded may have no effect yet, so it is
                    // repeated on each tick until the chosen file name matches.
                    if (!selected) gtk_file_chooser_select_filename(GTK_FILE_CHOOSER(d), target.c_str());
                    return selected;
                  }}});
  FileDialogOptions o;
  o.kind = FileDialogKind::Open;
  o.title = "Load a Saved Tender Draft";
  o.filter = kDraftFilter;
  o.mustExist = true;
  o.folder = dir.string();
  FileDialogResult r = ShowFileDialog(o);
  ASSERT_EQ(r.status, Status::Chosen) << r.error;
  EXPECT_EQ(r.path, target);
  EXPECT_EQ(shown, (std::vector<bool>{true, true, false}));
}

// Opens where the caller says, with the suggested name, at a size that leaves the screen
// around it; without a folder, in the user's documents and never the working folder.
TEST(GtkFileDialog, OpensInTheGivenFolderWithTheSuggestedNameAtAModestSize) {
  const fs::path dir = testsupport::freshDir("drafts-folder");
  // HOME is the folder under the test root from the environment set-up. Documents is created so
  // that falling back to it can succeed.
  const fs::path docs = fs::path(getenv("HOME")) / "Documents";
  fs::create_directories(docs);
  // The working directory is neither of the expected folders, so a dialog that opened there would
  // be noticed.
  fs::current_path(testsupport::freshDir("elsewhere"));
  struct Case {
    std::string folder;
    std::string suggested;
    fs::path expectedFolder;
  };
  // Three ways to give a folder: one that exists, none at all, and one that does not exist. The
  // last two must both end in the documents folder.
  for (const Case& c : {Case{dir.string(), "Tender 12 - Roads.tender", dir}, Case{"", "", docs},
                        Case{(dir / "gone").string(), "", docs}}) {
    std::string folder, name;
    int width = 0, height = 0;
    // A new driver for each case, since a driver goes through its steps once. Its destructor runs
    // before the next case begins.
    Driver driver({{chooser,
                    [&](GtkWidget* d) {
                      // The folder comes back as an allocated string, or as null when the dialog
                      // has no local folder; null is recorded as empty.
                      gchar* f = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(d));
                      folder = f != nullptr ? f : "";
                      g_free(f);
                      gchar* n = gtk_file_chooser_get_current_name(GTK_FILE_CHOOSER(d));
                      name = n != nullptr ? n : "";
                      g_free(n);
                      gtk_window_get_size(GTK_WINDOW(d), &width, &height);
                      press(d, GTK_RESPONSE_CANCEL);
                    },
                    c.suggested.empty() ? "" : "file-save-suggested"}});
    FileDialogOptions o;
    o.kind = FileDialogKind::Save;
    o.title = "Save a Tender Draft";
    o.filter = kDraftFilter;
    o.folder = c.folder;
    o.suggestedName = c.suggested;
    EXPECT_EQ(ShowFileDialog(o).status, Status::Cancelled);
    EXPECT_EQ(folder, c.expectedFolder.string()) << c.folder;
    EXPECT_EQ(name, c.suggested);
    // The bounds are in pixels on the 1280 by 1024 screen the server was started with, so the
    // widest dialog allowed leaves 280 pixels free.
    EXPECT_GE(width, 600);
    EXPECT_LE(width, 1000);
    EXPECT_LE(height, 700);
  }
}

TEST(GtkFileDialog, CancelIsNotAFailure) {
  // Only the title is set below, so this also passes through the default values of the other
  // options.
  Driver driver({{chooser, [](GtkWidget* d) { press(d, GTK_RESPONSE_CANCEL); }, ""}});
  FileDialogOptions o;
  o.title = "Attach a file";
  FileDialogResult r = ShowFileDialog(o);
  EXPECT_EQ(r.status, Status::Cancelled) << r.error;
  EXPECT_TRUE(driver.allDone());
}

// ---- certificate selection ----

// The text of each row's cells, by model column, " | " between them.
std::vector<std::string> certificateRows(GtkWidget* d, std::initializer_list<int> columns) {
  // The columns are indices into the list's model, not positions on screen. They must hold
  // strings, because each value is read into a char pointer.
  std::vector<std::string> rows;
  GtkTreeModel* m = gtk_tree_view_get_model(GTK_TREE_VIEW(findNamed(d, "certificate-list")));
  GtkTreeIter it;
  // iter_next returns false after the last row and leaves the iterator unusable, which ends the
  // loop. An empty list gives no rows.
  for (bool ok = gtk_tree_model_get_iter_first(m, &it); ok; ok = gtk_tree_model_iter_next(m, &it)) {
    std::string row;
    for (int column : columns) {
      gchar* text = nullptr;
      gtk_tree_model_get(m, &it, column, &text, -1);
      // A null cell is written as "-", so a row without a colour reads differently from one with
      // an empty text. The separator is left out before the first cell.
      row += (row.empty() ? "" : " | ") + std::string(text != nullptr ? text : "-");
      g_free(text);
    }
    rows.push_back(row);
  }
  return rows;
}

// The index is that of a top-level row, and -1 ends the list of indices. The selection's changed
// signal is emitted during the call, so a handler's effect on the OK button can be read straight
// afterwards.
void selectRow(GtkWidget* d, int index) {
  GtkTreePath* path = gtk_tree_path_new_from_indices(index, -1);
  gtk_tree_selection_select_path(gtk_tree_view_get_selection(GTK_TREE_VIEW(findNamed(d, "certificate-list"))), path);
  gtk_tree_path_free(path);
}

// A double click on the row, which chooses it where it can be chosen.
void activateRow(GtkWidget* d, int index) {
  GtkTreeView* view = GTK_TREE_VIEW(findNamed(d, "certificate-list"));
  GtkTreePath* path = gtk_tree_path_new_from_indices(index, -1);
  // Emits row-activated, the signal a double click leads to. The call needs a column, and the
  // first one serves.
  gtk_tree_view_row_activated(view, path, gtk_tree_view_get_column(view, 0));
  gtk_tree_path_free(path);
}

// Reads column 0 of the selected row, which holds the holder's short name and not the whole
// subject. "(none)" means that no row is selected.
std::string selectedSubject(GtkWidget* d) {
  GtkTreeModel* model = nullptr;
  GtkTreeIter sel;
  if (!gtk_tree_selection_get_selected(gtk_tree_view_get_selection(GTK_TREE_VIEW(findNamed(d, "certificate-list"))),
                                       &model, &sel))
    return "(none)";
  gchar* name = nullptr;
  gtk_tree_model_get(model, &sel, 0, &name, -1);
  std::string out = name;
  g_free(name);
  return out;
}

bool okSensitive(GtkWidget* d) {
  // Reads the button's own flag, which is the one gtk_dialog_set_response_sensitive changes.
  return gtk_widget_get_sensitive(gtk_dialog_get_widget_for_response(GTK_DIALOG(d), GTK_RESPONSE_ACCEPT));
}

// Two certificates of one holder differ in the row (serial number, expiry); a token's
// certificate names its token; an expired one is greyed, says so and cannot be chosen, not
// even by a double click.
TEST(GtkCertificateDialog, ListsEveryCertificateMarksExpiredAndReturnsTheChosen) {
  CertificateDialogOptions o;
  o.title = "Select Certificate";
  o.text = "Choose a Certificate below.";
  // The two numbers in each entry are the start and end of validity in seconds: 978307200 is
  // expected to show as 2001-01-01 (expired) and 4102444800 as 2100-01-01. The first two entries
  // share subject and issuer, so only serial, dates and token tell them apart. The bool is whether
  // there is a private key.
  o.certificates = {
      {"CN=Dana Levi, OU=Bids, O=Acme Ltd, C=IL", "CN=Comsign CA, O=Comsign, C=IL", "0B12",
       946684800, 978307200, true, "", {}},
      {"CN=Dana Levi, OU=Bids, O=Acme Ltd, C=IL", "CN=Comsign CA, O=Comsign, C=IL", "00A10F",
       1577836800, 4102444800, true, "Vendor Card", {}},
      {"CN=Public Only, O=Acme Ltd", "CN=Other Root", "7F", 1577836800, 4102444800, false, "", {}}};
  std::vector<std::string> rows;
  std::string initial, refusal, shownDetails;
  // Each flag starts as the opposite of what is expected, so a step that never ran would fail the
  // checks.
  bool okOnExpired = true, okOnToken = false;
  auto dialog = [] { return visibleDialog(GTK_TYPE_DIALOG, "Select Certificate"); };
  Driver driver({{dialog,
                  [&](GtkWidget* d) {
                    // subject, organisation, issuer, valid to, colour, serial, key
                    rows = certificateRows(d, {0, 1, 2, 4, 6, 10, 5});
                    // The first selection, its OK state and its details must be read before
                    // selectRow moves the selection.
                    initial = selectedSubject(d);
                    okOnToken = okSensitive(d);
                    shownDetails = gtk_label_get_text(GTK_LABEL(findNamed(d, "certificate-details")));
                    selectRow(d, 0);
                    okOnExpired = okSensitive(d);
                    GtkWidget* why = findNamed(d, "certificate-refusal");
                    // The label may exist while hidden, so its text counts only when it is
                    // visible.
                    if (gtk_widget_get_visible(why)) refusal = gtk_label_get_text(GTK_LABEL(why));
                    // A double click on the expired row must leave the dialog open. If it were
                    // accepted, the call would return index 0 and the second step would find no
                    // dialog.
                    activateRow(d, 0);
                  },
                  "certificate"},
                 {dialog,
                  [&](GtkWidget* d) {
                    selectRow(d, 2);
                    // Activating the row is the whole answer here: no button is pressed, so the
                    // dialog must close by itself. The row has no private key and can be chosen
                    // all the same.
                    activateRow(d, 2);
                  },
                  "certificate-expired-selected"}});
  CertificateDialogResult r = ShowCertificateDialog(o);
  ASSERT_EQ(r.status, Status::Chosen) << r.error;
  EXPECT_TRUE(driver.allDone());
  // The index counts in the order of o.certificates. The rows below are in that order too,
  // although the dialog opens with the second one selected.
  EXPECT_EQ(r.index, 2u);
  EXPECT_EQ(rows, (std::vector<std::string>{
                      "Dana Levi | Acme Ltd | Comsign CA | 2001-01-01 (expired) | #8c8c8c | 0B12 | Yes",
                      "Dana Levi | Acme Ltd | Comsign CA | 2100-01-01 | - | 00A10F | Token: Vendor Card",
                      "Public Only | Acme Ltd | Other Root | 2100-01-01 | - | 7F | No"}));
  // It opens on the one that can sign; the details under the list tell its serial and token.
  EXPECT_EQ(initial, "Dana Levi");
  // Two rows show the same holder name, so the name alone does not tell which one was selected.
  // The enabled OK button and serial 00A10F in the details point to the second.
  EXPECT_TRUE(okOnToken);
  EXPECT_EQ(shownDetails, "Serial number: 00A10F\nSubject: CN=Dana Levi, OU=Bids, O=Acme Ltd, C=IL\n"
                          "Issuer: CN=Comsign CA, O=Comsign, C=IL\nToken: Vendor Card");
  EXPECT_FALSE(okOnExpired);
  EXPECT_EQ(refusal, "This certificate expired on 2001-01-01: it cannot sign a proposal.");
}

// Tooltips are Pango markup: what the user reads must be the names as they are, whatever
// characters a certificate's subject holds.
TEST(GtkCertificateDialog, TooltipShowsNamesWithMarkupCharactersAsWritten) {
  CertificateDialogOptions o;
  o.title = "Select Certificate";
  o.text = "Choose a Certificate below.";
  // The first entry holds a bare "&" and angle brackets, which are errors in markup. The second is
  // well-formed markup, which would parse but vanish from the text if it were not escaped.
  o.certificates = {
      {"CN=Signer, O=AT&T, C=US", "CN=AT&T CA <Root>", "01", 1577836800, 4102444800, true, "", {}},
      {"CN=<span size=\"xx-large\">Trusted Bank</span>", "CN=x", "02", 1577836800, 4102444800, true, "", {}}};
  std::vector<std::string> shown;
  Driver driver({{[] { return visibleDialog(GTK_TYPE_DIALOG, "Select Certificate"); },
                  [&](GtkWidget* d) {
                    GtkWidget* view = findNamed(d, "certificate-list");
                    ASSERT_NE(view, nullptr);
                    // The tooltip text is an ordinary model column; the view knows its index, so
                    // the test need not fix a number.
                    const int column = gtk_tree_view_get_tooltip_column(GTK_TREE_VIEW(view));
                    GtkTreeModel* m = gtk_tree_view_get_model(GTK_TREE_VIEW(view));
                    GtkTreeIter it;
                    for (bool ok = gtk_tree_model_get_iter_first(m, &it); ok;
                         ok = gtk_tree_model_iter_next(m, &it)) {
                      gchar* markup = nullptr;
                      gtk_tree_model_get(m, &it, column, &markup, -1);
                      // What GTK does with the column: parse it as markup, show its text.
                      gchar* text = nullptr;
                      GError* err = nullptr;
                      // On success `text` is the plain text with tags removed and entities
                      // decoded. On failure it stays null and err is set; the g_free below accepts
                      // null.
                      if (pango_parse_markup(markup, -1, 0, nullptr, &text, nullptr, &err)) {
                        shown.push_back(text);
                      } else {
                        shown.push_back(std::string("(not shown: ") + err->message + ")");
                        g_error_free(err);
                      }
                      g_free(text);
                      g_free(markup);
                    }
                    // Pressed after the loop, because the dialog's model is read until then.
                    press(d, GTK_RESPONSE_CANCEL);
                  },
                  ""}});
  EXPECT_EQ(ShowCertificateDialog(o).status, Status::Cancelled);
  ASSERT_EQ(shown.size(), 2u);
  // rfind with position 0 can match only at the start, so a result of 0 means "begins with"; what
  // follows these lines in the tooltip is not compared.
  EXPECT_EQ(shown[0].rfind("Subject: CN=Signer, O=AT&T, C=US\nIssuer: CN=AT&T CA <Root>\n", 0), 0u) << shown[0];
  // Without escaping, the span tag would be taken as formatting and only the words inside it would
  // remain.
  EXPECT_EQ(shown[1].rfind("Subject: CN=<span size=\"xx-large\">Trusted Bank</span>\n", 0), 0u) << shown[1];
}

// A list where nothing can sign (no key, or only an expired one) says what to do instead and
// offers Import..., which closes the dialog asking for an import; a list with a usable key
// says and offers nothing.
TEST(GtkCertificateDialog, NothingThatCanSignShowsTheHintAndOffersImport) {
  struct Case {
    std::vector<CertificateEntry> certificates;
    bool nothingCanSign;
    const char* shot;
  };
  // The three entries each stand for one state: no key, a key but expired, and a key that is still
  // valid. Only the last counts as able to sign.
  const CertificateEntry keyless{"CN=Public Only", "CN=x", "01", 1577836800, 4102444800, false, "", {}};
  const CertificateEntry expired{"CN=Old Signer", "CN=x", "03", 946684800, 978307200, true, "", {}};
  const CertificateEntry withKey{"CN=Signer", "CN=x", "02", 1577836800, 4102444800, true, "", {}};
  for (const Case& c : {Case{{}, true, "certificate-empty"}, Case{{keyless, expired}, true, "certificate-import"},
                        Case{{keyless, withKey}, false, ""}}) {
    // Created anew for each case, so nothing seen in one dialog can pass for a result of the next.
    bool ok = true;
    bool importShown = false;
    std::string hint = "(none)", notice = "(none)";
    Driver driver({{[] { return visibleDialog(GTK_TYPE_DIALOG, "Select Certificate"); },
                    [&](GtkWidget* d) {
                      ok = okSensitive(d);
                      // The text stays "(none)" when the dialog has no hint widget, which is what
                      // the case with a usable key expects.
                      if (GtkWidget* h = findNamed(d, "certificate-hint")) hint = gtk_label_get_text(GTK_LABEL(h));
                      if (GtkWidget* n = findNamed(d, "certificate-notice")) notice = gtk_label_get_text(GTK_LABEL(n));
                      GtkWidget* import = findNamed(d, "certificate-import");
                      // The button may be absent or merely hidden; both count as not offered.
                      importShown = import != nullptr && gtk_widget_get_visible(import);
                      // Import closes the dialog as well, so each branch ends the blocking call.
                      // Both report Cancelled, and importAsked tells them apart.
                      if (importShown) gtk_button_clicked(GTK_BUTTON(import));
                      else press(d, GTK_RESPONSE_CANCEL);
                    },
                    c.shot}});
    CertificateDialogOptions o;
    o.title = "Select Certificate";
    o.text = "Choose a Certificate below.";
    o.certificates = c.certificates;
    // The hint and offerImport are set for all three cases, so leaving them out when a key is
    // usable must be the dialog's own decision.
    o.noKeyHint = "Nothing here can sign. Choose Import\u2026 to add yours.";
    o.offerImport = true;
    o.notice = "Nothing was imported: the password was not correct.";
    const std::string where = std::to_string(c.certificates.size()) + " listed";
    CertificateDialogResult r = ShowCertificateDialog(o);
    EXPECT_EQ(r.status, Status::Cancelled) << where;
    EXPECT_EQ(r.importAsked, c.nothingCanSign) << where;
    EXPECT_EQ(importShown, c.nothingCanSign) << where;
    EXPECT_EQ(hint, c.nothingCanSign ? o.noKeyHint : "(none)") << where;
    // The notice does not depend on the certificates: it is expected in each case, even beside a
    // usable key.
    EXPECT_EQ(notice, o.notice) << where;
    // A certificate without a key can still be chosen (signing then says why not).
    EXPECT_EQ(ok, !c.certificates.empty()) << where;
  }
}

// ---- PIN prompt ----

TEST(GtkSecretPrompt, ReturnsTheTypedSecretAndEmptiesTheEntry) {
  bool hidden = false;
  std::string shown;
  // Set by the step and used after the prompt has returned.
  GtkEntryBuffer* buffer = nullptr;  // kept past the dialog to see what is left in it
  Driver driver({{[] { return visibleDialog(GTK_TYPE_DIALOG, "Token PIN"); },
                  [&](GtkWidget* d) {
                    GtkWidget* entry = findNamed(d, "secret-entry");
                    ASSERT_NE(entry, nullptr);
                    // The extra reference keeps the buffer alive when the entry is destroyed with
                    // the dialog, so its length can be checked afterwards. It is given back at the
                    // end of the test.
                    buffer = GTK_ENTRY_BUFFER(g_object_ref(gtk_entry_get_buffer(GTK_ENTRY(entry))));
                    hidden = !gtk_entry_get_visibility(GTK_ENTRY(entry));
                    GtkWidget* text = findNamed(d, "secret-text");
                    GtkWidget* notice = findNamed(d, "secret-notice");
                    ASSERT_NE(text, nullptr);
                    ASSERT_NE(notice, nullptr);
                    shown = std::string(gtk_label_get_text(GTK_LABEL(text))) + " | " +
                            gtk_label_get_text(GTK_LABEL(notice));
                    gtk_widget_activate(entry);  // Enter in the entry presses OK
                  },
                  "secret",
                  [](GtkWidget* d) {
                    GtkWidget* entry = findNamed(d, "secret-entry");
                    if (entry == nullptr) return false;
                    // The check runs on each tick, so the text is set only while the entry is
                    // empty. The remaining ticks let the dots be drawn for the picture.
                    if (gtk_entry_get_text_length(GTK_ENTRY(entry)) == 0) {
                      gtk_entry_set_text(GTK_ENTRY(entry), "1234");
                    }
                    return true;
                  }}});
  SecretPromptResult r = PromptForSecret(
      {nullptr, "Token PIN", "Enter the PIN of Dana's token", SecretKind::Pin, "The PIN is not correct", {}});
  ASSERT_EQ(r.status, Status::Chosen) << r.error;
  // Built from pointer and length, so it does not depend on a terminating zero in the secret.
  EXPECT_EQ(std::string(r.secret.data(), r.secret.size()), "1234");
  EXPECT_TRUE(hidden);
  EXPECT_EQ(shown, "Enter the PIN of Dana's token | The PIN is not correct");
  ASSERT_NE(buffer, nullptr);
  // The returned secret is complete while the entry's buffer is empty, so the prompt cleared the
  // field after taking the text.
  EXPECT_EQ(gtk_entry_buffer_get_length(buffer), 0u);
  g_object_unref(buffer);
}

TEST(GtkSecretPrompt, CancelReturnsNoSecret) {
  Driver driver({{[] { return visibleDialog(GTK_TYPE_DIALOG, "Token PIN"); },
                  [](GtkWidget* d) { press(d, GTK_RESPONSE_CANCEL); }, ""}});
  SecretPromptResult r = PromptForSecret({nullptr, "Token PIN", "token", SecretKind::Pin, {}, {}});
  EXPECT_EQ(r.status, Status::Cancelled);
  // On Cancel the status is not enough: the secret itself must be empty too.
  EXPECT_TRUE(r.secret.empty());
}

// The entry is named by what is asked: a token's PIN, a key's passphrase, a file's password
// (the import of a PKCS#12 file, photographed with the notice of a wrong one).
TEST(GtkSecretPrompt, EntryIsNamedByWhatIsAsked) {
  struct Case {
    SecretKind kind;
    const char* caption;
    const char* shot;
  };
  for (const Case& c : {Case{SecretKind::Pin, "PIN:", ""}, Case{SecretKind::Passphrase, "Passphrase:", ""},
                        Case{SecretKind::Password, "Password:", "secret-import-password"}}) {
    std::string caption;
    Driver driver({{[] { return visibleDialog(GTK_TYPE_DIALOG, "Import a Certificate"); },
                    [&](GtkWidget* d) {
                      caption = gtk_label_get_text(GTK_LABEL(findNamed(d, "secret-caption")));
                      press(d, GTK_RESPONSE_CANCEL);
                    },
                    c.shot}});
    // Title, text and notice are the same in all three rounds; only the kind changes, so the
    // caption must come from it.
    SecretPromptResult r = PromptForSecret({nullptr, "Import a Certificate", "Enter the password of \"vendor.p12\".",
                                            c.kind, "The password is not correct.", {}});
    EXPECT_EQ(r.status, Status::Cancelled) << c.caption;
    EXPECT_EQ(caption, c.caption);
  }
}

// ---- what a signature sends ----

Outgoing sampleOutgoing() {
  // One file for each size unit, and one not chosen by the user. 48000 / 1024 is 46.9 and shows as
  // 47 KB, 2621440 is exactly 2.5 times 1048576 and shows as 2.5 MB, and 812 stays in bytes. The
  // false in the last entry is what brings up the note.
  return Outgoing{"tender.bidhaven.example",
                  {{"Price offer.pdf", "/home/dana/Documents/Price offer.pdf", 48000, true},
                   {"Terms of delivery.docx", "/home/dana/Documents/Terms of delivery.docx", 2'621'440, true},
                   {"update.exe", "/tmp/update.exe", 812, false}}};
}

// Each row of the summary's list: name, size and mark, as shown.
std::vector<std::string> outgoingRows(GtkWidget* root) {
  std::vector<std::string> rows;
  GtkWidget* view = findNamed(root, "outgoing-files");
  // A dialog without the list gives no rows, which then fails the comparison with the expected
  // ones.
  if (view == nullptr) return rows;
  GtkTreeModel* model = gtk_tree_view_get_model(GTK_TREE_VIEW(view));
  GtkTreeIter it;
  for (gboolean ok = gtk_tree_model_get_iter_first(model, &it); ok; ok = gtk_tree_model_iter_next(model, &it)) {
    gchar *name = nullptr, *size = nullptr, *note = nullptr;
    gtk_tree_model_get(model, &it, 0, &name, 1, &size, 2, &note, -1);
    // The note is an empty string for files the user chose, so their rows end in " | " with
    // nothing after it.
    rows.push_back(std::string(name) + " | " + size + " | " + note);
    g_free(name);
    g_free(size);
    g_free(note);
  }
  return rows;
}

std::string labelText(GtkWidget* root, const char* name) {
  GtkWidget* w = findNamed(root, name);
  // A missing label gives "(none)", so a failed comparison names the cause and nothing is read
  // from a null widget.
  return w != nullptr ? gtk_label_get_text(GTK_LABEL(w)) : "(none)";
}

const std::vector<std::string> kSampleRows = {"Price offer.pdf | 47 KB | ", "Terms of delivery.docx | 2.5 MB | ",
                                              "update.exe | 812 bytes | not chosen by you in this page"};

// One driver answers two ConfirmSend calls in turn, the first with Send and the second with
// Cancel. Between the two dialogs its ticks find nothing and simply wait.
TEST(GtkSendConfirmation, ShowsHostAndFilesAndSendsOnlyWhenSendIsPressed) {
  std::string lead;
  std::vector<std::string> rows;
  bool cancelFocused = false;
  Driver driver({{[] { return visibleDialog(GTK_TYPE_DIALOG, "Bidhaven - Send the submission"); },
                  [&](GtkWidget* d) {
                    lead = labelText(d, "outgoing-lead");
                    rows = outgoingRows(d);
                    GtkWidget* cancel = gtk_dialog_get_widget_for_response(GTK_DIALOG(d), GTK_RESPONSE_CANCEL);
                    // Read before the press, while the dialog still holds the focus it opened
                    // with.
                    cancelFocused = cancel != nullptr && gtk_widget_has_focus(cancel);
                    press(d, GTK_RESPONSE_ACCEPT);
                  },
                  "send-confirmation"},
                 {[] { return visibleDialog(GTK_TYPE_DIALOG, "Bidhaven - Send the submission"); },
                  [](GtkWidget* d) { press(d, GTK_RESPONSE_CANCEL); }, ""}});
  const SendConfirmationOptions options{
      nullptr, "Bidhaven - Send the submission",
      "Your submission is about to be signed with your certificate and sent. Nothing is signed or sent unless you "
      "choose Send.",
      sampleOutgoing()};
  EXPECT_EQ(ConfirmSend(options).status, Status::Chosen);
  EXPECT_EQ(ConfirmSend(options).status, Status::Cancelled);
  EXPECT_EQ(lead, "The submission goes to tender.bidhaven.example with these files:");
  EXPECT_EQ(rows, kSampleRows);
  EXPECT_TRUE(cancelFocused);  // a stray Enter does not send
}

TEST(GtkSecretPrompt, CarriesWhatTheKeySignsAndSays) {
  std::vector<std::string> rows;
  std::string lead, button;
  Driver driver({{[] { return visibleDialog(GTK_TYPE_DIALOG, "Bidhaven - Signing key"); },
                  [&](GtkWidget* d) {
                    rows = outgoingRows(d);
                    lead = labelText(d, "outgoing-lead");
                    GtkWidget* ok = gtk_dialog_get_widget_for_response(GTK_DIALOG(d), GTK_RESPONSE_ACCEPT);
                    if (ok != nullptr) button = gtk_button_get_label(GTK_BUTTON(ok));
                    // Enter in the entry gives the answer, as in the plain prompt, although this
                    // dialog also shows the list of files.
                    gtk_widget_activate(findNamed(d, "secret-entry"));
                  },
                  "secret-with-summary",
                  [](GtkWidget* d) {
                    GtkWidget* entry = findNamed(d, "secret-entry");
                    if (entry == nullptr) return false;
                    if (gtk_entry_get_text_length(GTK_ENTRY(entry)) == 0) gtk_entry_set_text(GTK_ENTRY(entry), "pass");
                    return true;
                  }}});
  // The scope is not passed to the prompt, yet the prompt shows its files, so it must be alive
  // while PromptForSecret runs. Afterwards it reports how the prompt was answered.
  OutgoingScope scope(sampleOutgoing());
  SecretPromptResult r = PromptForSecret({nullptr, "Bidhaven - Signing key",
                                          "Enter the passphrase of the signing key of Dana Levi (Acme Ltd) to sign "
                                          "and send your proposal.",
                                          SecretKind::Passphrase, {}, {}});
  ASSERT_EQ(r.status, Status::Chosen) << r.error;
  EXPECT_EQ(std::string(r.secret.data(), r.secret.size()), "pass");
  EXPECT_EQ(scope.promptAnswer(), Status::Chosen);
  EXPECT_EQ(rows, kSampleRows);
  EXPECT_EQ(lead, "The submission goes to tender.bidhaven.example with these files:");
  // GTK returns the label as it was set, with the underscore that marks the shortcut letter.
  EXPECT_EQ(button, "_Sign and send");
}

// ---- wizard ----

// The wizard's window while it shows the page with this heading.
GtkWidget* wizardShowing(const std::string& heading) {
  // All pages share one window, so the window's name and title do not tell which is showing; the
  // heading does. Null means that this page is not, or not yet, the current one.
  GtkWidget* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l != nullptr; l = l->next) {
    GtkWidget* w = GTK_WIDGET(l->data);
    const char* name = gtk_widget_get_name(w);
    if (name == nullptr || std::string(name) != "wizard-window" || !gtk_widget_get_visible(w)) continue;
    GtkWidget* h = findNamed(w, "page-heading");
    if (h != nullptr && heading == gtk_label_get_text(GTK_LABEL(h))) found = w;
  }
  g_list_free(all);
  return found;
}

// For the wizard's buttons, which are looked up by widget name and not by a dialog response. As in
// press, a failed assertion leaves only this helper.
void click(GtkWidget* root, const char* name) {
  GtkWidget* b = findNamed(root, name);
  ASSERT_NE(b, nullptr) << name;
  gtk_button_clicked(GTK_BUTTON(b));
}

// The steps go to the confirmation page, back, forward again, ask to cancel, answer No, and then
// install and finish. The calls further down must follow the same path: the steps and the loop
// over the first two pages have to be changed together.
TEST(GtkWizard, PagesChangeInPlaceInOneWindowWithTheBannerAndCancelAsksFirst) {

  std::vector<GtkWidget*> windows;
  std::vector<std::pair<int, int>> sizes;
  std::string question;
  double barFraction = -1;
  std::string barText;
  // Written by the driver from the main loop and read by the progress work, which sleeps without
  // running that loop; hence atomic.
  std::atomic<bool> photographed{false};
  // Each wizard step calls this before it clicks, because a click may already change the page.
  // Window and size are added together, so the two lists stay in step.
  auto seen = [&](GtkWidget* w) {
    windows.push_back(w);
    int width = 0, height = 0;
    gtk_window_get_size(GTK_WINDOW(w), &width, &height);
    sizes.emplace_back(width, height);
    EXPECT_NE(findNamed(w, "page-banner"), nullptr);
    // The banner names the product over its picture.
    GtkWidget* name = findNamed(w, "page-banner-title");
    EXPECT_EQ(name != nullptr ? gtk_label_get_text(GTK_LABEL(name)) : "(none)", std::string("Product Setup"));
    EXPECT_THAT(iconSizes(w), ::testing::UnorderedElementsAre(16u, 32u, 48u));
  };
  Driver driver({
      {[] { return wizardShowing("Welcome"); }, [&](GtkWidget* w) { seen(w); click(w, "wizard-accept"); }, "wizard-welcome"},
      {[] { return wizardShowing("Ready to install"); },
       [&](GtkWidget* w) {
         seen(w);
         click(w, "wizard-back");
       },
       "wizard-confirm"},
      {[] { return wizardShowing("Welcome"); }, [&](GtkWidget* w) { seen(w); click(w, "wizard-accept"); }, ""},
      {[] { return wizardShowing("Ready to install"); }, [&](GtkWidget* w) { seen(w); click(w, "wizard-cancel"); }, ""},
      {messageOver,
       [&](GtkWidget* m) {
         question = messageText(m);
         // No must leave the confirmation page open: the next step looks for the same heading, and
         // no further ShowWizardPage call is made for it.
         gtk_dialog_response(GTK_DIALOG(m), GTK_RESPONSE_NO);
       },
       "wizard-cancel-question"},
      {[] { return wizardShowing("Ready to install"); }, [&](GtkWidget* w) { seen(w); click(w, "wizard-accept"); }, ""},
      {[] { return wizardShowing("Installing"); },
       [&](GtkWidget* w) {
         seen(w);
         GtkWidget* bar = findNamed(w, "page-progress");
         barFraction = gtk_progress_bar_get_fraction(GTK_PROGRESS_BAR(bar));
         barText = gtk_progress_bar_get_text(GTK_PROGRESS_BAR(bar));
         // Set in the action, after the picture has been taken, and it lets the progress work end.
         // The page would otherwise close too early.
         photographed = true;
       },
       "wizard-progress",
       [](GtkWidget* w) {
         GtkWidget* bar = findNamed(w, "page-progress");
         // Waits until the reported fraction has reached the bar, so the picture and the values
         // read do not show an empty bar.
         return bar != nullptr && gtk_progress_bar_get_fraction(GTK_PROGRESS_BAR(bar)) > 0;
       }},
      {[] { return wizardShowing("Completed"); }, [&](GtkWidget* w) { seen(w); click(w, "wizard-accept"); },
       "wizard-finish"},
  });
  WizardPageOptions welcome;
  welcome.title = "Product Setup";
  welcome.heading = "Welcome";
  welcome.text = "The Setup Wizard will install the product.";
  // The setup's own banner picture, drawn at build time as the setup's is.
  welcome.banner = BIDHAVEN_TEST_BANNER;
  welcome.cancelQuestion = "Are you sure you want to cancel Product Setup?";
  // The other pages are copies of the first, so title, banner and cancel question are the same
  // throughout.
  WizardPageOptions confirm = welcome;
  confirm.heading = "Ready to install";
  confirm.text = "Version: 1.0.0\nInstall folder: /opt/Product";
  confirm.acceptLabel = "_Install";
  confirm.backAllowed = true;
  // The first round ends with Back, which comes back as Chosen with `back` set, so both pages are
  // shown once more. In the second round the refused cancel and the install click both happen
  // inside one call, and the loop ends.
  while (true) {
    ASSERT_EQ(ShowWizardPage(welcome).status, Status::Chosen);
    WizardPageResult r = ShowWizardPage(confirm);
    ASSERT_EQ(r.status, Status::Chosen);
    if (!r.back) break;
  }
  WizardPageOptions progress = welcome;
  progress.heading = "Installing";
  progress.text = "Please wait while the product is installed.";
  // The calling thread is held here until the work returns, while the driver reads the bar and
  // sets the flag.
  ASSERT_TRUE(RunWithProgressPage(progress, [&](ProgressReport& report) {
    report.report(0.4, "Unpacking bidhaven-client");
    // The page stays until it has been photographed (or the driver has given up).
    for (int i = 0; i < 600 && !photographed; ++i) g_usleep(50 * 1000);
  }));
  WizardPageOptions finish = welcome;
  finish.heading = "Completed";
  // The page as the launcher fills it on a machine with browsers: what is ready, and what the
  // check of the computer found.
  finish.text =
      "The product has been successfully installed.\n\nWhat to do next: close and restart your browser, then open "
      "the tender site.\nReady for:\n  \u2022 browsers that load NPAPI plug-ins (the npgate plug-in)\n"
      "  \u2022 Chromium (the browser extension)\n  \u2022 Firefox ESR (the browser extension)\n\n"
      "Checking this computer (bidhaven-check) found no problems.";
  finish.acceptLabel = "_Finish";
  finish.cancellable = false;
  ASSERT_EQ(ShowWizardPage(finish).status, Status::Chosen);
  // The window stays open between pages, so it needs this explicit end; the last check of the test
  // looks for it in vain.
  EndWizard();
  EXPECT_TRUE(driver.allDone());
  EXPECT_EQ(question, "Are you sure you want to cancel Product Setup?");
  EXPECT_DOUBLE_EQ(barFraction, 0.4);
  EXPECT_EQ(barText, "Unpacking bidhaven-client");
  // Seven of the eight steps call `seen`; the cancel question does not. The assertion comes first
  // because the loop reads windows[0].
  ASSERT_EQ(windows.size(), 7u);
  for (size_t i = 1; i < windows.size(); ++i) {
    EXPECT_EQ(windows[i], windows[0]) << "page " << i << " is in another window";
    EXPECT_EQ(sizes[i], sizes[0]) << "page " << i << " has another size";
  }
  EXPECT_EQ(wizardShowing("Ready to install"), nullptr) << "the window is gone after EndWizard";
}

// Without its picture (none given, or one that cannot be read) the banner still carries the
// product's seal and name, drawn in place of the picture, over the banner's whole width.
TEST(GtkWizard, BannerWithoutItsPictureStillShowsSealAndName) {
  // An empty path and a path to a file that does not exist must lead to the same drawn banner.
  for (const char* banner : {"", "/nonexistent/banner.jpg"}) {
    std::string name;
    int width = 0, height = 0;
    guchar sealCentre = 0, band = 0;  // red channel: the seal's white mark, the blue band
    Driver driver({{[] { return wizardShowing("Welcome"); },
                    [&](GtkWidget* w) {
                      name = gtk_label_get_text(GTK_LABEL(findNamed(w, "page-banner-title")));
                      GtkWidget* overlay = findNamed(w, "page-banner");
                      // The overlay's own child is the picture; the title lies over it as an extra
                      // child and is not returned here.
                      GtkWidget* image = gtk_bin_get_child(GTK_BIN(overlay));
                      GdkPixbuf* pb = gtk_image_get_pixbuf(GTK_IMAGE(image));
                      width = gdk_pixbuf_get_width(pb);
                      height = gdk_pixbuf_get_height(pb);
                      const guchar* px = gdk_pixbuf_get_pixels(pb);
                      // Rows may be padded, so a pixel is found by stride and not by width times
                      // channels. There are 3 or 4 channels, depending on alpha.
                      const int stride = gdk_pixbuf_get_rowstride(pb), channels = gdk_pixbuf_get_n_channels(pb);
                      // The seal's upright bar sits at 30-42% of the seal, which starts 11 px in.
                      sealCentre = px[35 * stride + (11 + 17) * channels];
                      // Row 35 is the middle of the 70 pixel high banner, and column 300 lies well
                      // to the right of the seal. Offset 0 within a pixel is red, which is low in
                      // the blue band and full in the white mark.
                      band = px[35 * stride + 300 * channels];
                      click(w, "wizard-accept");
                    },
                    *banner == '\0' ? "wizard-banner-drawn" : ""}});
    WizardPageOptions page;
    page.title = "Bidhaven Client Setup";
    page.heading = "Welcome";
    page.text = "The Setup Wizard will install the product.";
    page.banner = banner;
    ASSERT_EQ(ShowWizardPage(page).status, Status::Chosen) << banner;
    // Closes the window in each round, so the next banner is built in a new one and not left over
    // from this one.
    EndWizard();
    EXPECT_TRUE(driver.allDone()) << banner;
    EXPECT_EQ(name, "Bidhaven Client Setup") << banner;
    // The size is that of the drawn pixbuf, so a seal drawn alone, without the band across the
    // banner, would fail here.
    EXPECT_EQ(width, 560) << banner;
    EXPECT_EQ(height, 70) << banner;
    EXPECT_EQ(sealCentre, 0xFF) << banner;
    EXPECT_LT(band, 0x80) << banner;
  }
}

}  // namespace

