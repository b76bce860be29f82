// GTK 3 backend: real modal dialogs, run on the calling thread with gtk_dialog_run.
//
// Owner windows are not used yet: our HWNDs do not map to native windows, so every dialog is
// a centred, unowned modal window.
#include <gtk/gtk.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>

#include "platform/ui/internal.h"
#include "platform/ui/language.h"
#include "product_icon.h"

#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
// Xlib's macros would replace our own names.
#undef Status
#undef None
#endif

namespace platform::ui::detail::desktop {

namespace {

std::mutex g_initMutex;
// Guarded by g_initMutex: set up once per process; GTK may then be used only on the thread
// that set it up.
bool g_initTried = false;
bool g_initOk = false;
std::thread::id g_gtkThread;

// The product's seal on every window of the process, so the task bar and the window manager's
// switcher show whose dialog it is.
void setProductIcon() {
  GList* icons = nullptr;
  for (const IconImage& image : kIconImages) {
    GdkPixbuf* pb = gdk_pixbuf_new_from_data(image.rgba, GDK_COLORSPACE_RGB, TRUE, 8, image.size,
                                             image.size, image.size * 4, nullptr, nullptr);
    icons = g_list_append(icons, pb);
  }
  gtk_window_set_default_icon_list(icons);
  g_list_free_full(icons, g_object_unref);
}

bool ensureGtk(Failure& f) {
  std::lock_guard<std::mutex> lock(g_initMutex);
  if (!g_initTried) {
    g_initTried = true;
    g_gtkThread = std::this_thread::get_id();
    // Otherwise GTK switches the whole process to the user's locale, and with it the decimal
    // separator of every number the other modules format.
    gtk_disable_setlocale();
    g_initOk = gtk_init_check(nullptr, nullptr) != FALSE;
    if (g_initOk) setProductIcon();
  }
  if (!g_initOk) {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') display = std::getenv("WAYLAND_DISPLAY");
    f = {ERROR_NOT_SUPPORTED, std::string(kNoUserInterface) + ": the display \"" +
                                  (display != nullptr ? display : "") + "\" cannot be opened"};
    return false;
  }
  if (std::this_thread::get_id() != g_gtkThread) {
    f = {ERROR_INVALID_STATE,
         "dialogs can be shown only on the thread that showed the first dialog of the process"};
    return false;
  }
  // Hebrew and the like lay out every window mirrored, as their readers expect. GTK would take
  // this from its own catalog only if it had set the process's locale.
  gtk_widget_set_default_direction(rightToLeft() ? GTK_TEXT_DIR_RTL : GTK_TEXT_DIR_LTR);
  return true;
}

// GTK takes only UTF-8; anything else is shown with replacement characters.
std::string utf8(const std::string& s) {
  gchar* v = g_utf8_make_valid(s.c_str(), static_cast<gssize>(s.size()));
  std::string out = v;
  g_free(v);
  return out;
}

// Message texts come with Windows line breaks.
std::string displayText(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
    out += s[i];
  }
  return utf8(out);
}

// Holds a dialog: its own reference keeps the pointer valid even if something else destroys
// the window, and the window is gone from the screen when this goes.
class DialogHolder {
 public:
  explicit DialogHolder(GtkWidget* w) : w_(w) { g_object_ref(w_); }
  ~DialogHolder() {
    gtk_widget_destroy(w_);
    g_object_unref(w_);
    if (GdkDisplay* d = gdk_display_get_default()) gdk_display_flush(d);
  }
  DialogHolder(const DialogHolder&) = delete;
  DialogHolder& operator=(const DialogHolder&) = delete;
  GtkWidget* widget() const { return w_; }
  GtkWindow* window() const { return GTK_WINDOW(w_); }
  GtkDialog* dialog() const { return GTK_DIALOG(w_); }

 private:
  GtkWidget* w_;
};

// A dialog may come from a process that has no window of its own (a background host): it
// stands for the user's latest input, so that the window manager brings it to the front with
// the focus instead of hiding it behind the browser.
void presentAsLatestInput(GtkWidget* w, gpointer) {
  guint32 time = GDK_CURRENT_TIME;
#ifdef GDK_WINDOWING_X11
  GdkWindow* gw = gtk_widget_get_window(w);
  if (gw != nullptr && GDK_IS_X11_WINDOW(gw)) {
    time = gdk_x11_get_server_time(gw);
    gdk_x11_window_set_user_time(gw, time);
  }
#endif
  gtk_window_present_with_time(GTK_WINDOW(w), time);
}

void prepare(GtkWindow* w, const std::string& title) {
  gtk_window_set_title(w, utf8(title).c_str());
  gtk_window_set_modal(w, TRUE);
  gtk_window_set_position(w, GTK_WIN_POS_CENTER);
  // Modal for the page means it must not disappear behind the browser until answered; it is
  // destroyed when answered, so "above" ends with it.
  gtk_window_set_keep_above(w, TRUE);
  gtk_window_set_urgency_hint(w, TRUE);
  g_signal_connect(w, "map", G_CALLBACK(presentAsLatestInput), nullptr);
}

// Lays out a modal Cancel/OK dialog (OK the default) and returns its content area.
GtkWidget* layOutOkCancel(const DialogHolder& d, const std::string& title, guint border) {
  prepare(d.window(), title);
  gtk_dialog_set_default_response(d.dialog(), GTK_RESPONSE_ACCEPT);
  GtkWidget* content = gtk_dialog_get_content_area(d.dialog());
  gtk_container_set_border_width(GTK_CONTAINER(content), border);
  gtk_box_set_spacing(GTK_BOX(content), 8);
  return content;
}

GtkWidget* newOkCancelDialog(const std::string& title, const std::string& accept = tr("_OK")) {
  return gtk_dialog_new_with_buttons(utf8(title).c_str(), nullptr, GTK_DIALOG_MODAL, tr("_Cancel").c_str(),
                                     GTK_RESPONSE_CANCEL, accept.c_str(), GTK_RESPONSE_ACCEPT, nullptr);
}

// Where a submission goes and the files it carries: a line naming the host, then a list of
// name, size and, for a file the user did not choose in this page, the mark. Names are plain
// text (a list store is never read as markup).
GtkWidget* outgoingSummary(const Outgoing& outgoing) {
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
  gtk_widget_set_name(box, "outgoing");
  // The host in bold: it is what the user must check. Every part is escaped, so the text shows
  // as written.
  GtkWidget* lead = gtk_label_new(nullptr);
  {
    const std::string text = utf8(outgoingLead(outgoing));
    const std::string host = utf8(outgoing.host);
    const size_t at = text.find(host);
    gchar* before = g_markup_escape_text(text.substr(0, at).c_str(), -1);
    gchar* bold = g_markup_escape_text(host.c_str(), -1);
    gchar* after = g_markup_escape_text(at == std::string::npos ? "" : text.substr(at + host.size()).c_str(), -1);
    const std::string markup = at == std::string::npos ? std::string(before)
                                                       : std::string(before) + "<b>" + bold + "</b>" + after;
    gtk_label_set_markup(GTK_LABEL(lead), markup.c_str());
    g_free(before);
    g_free(bold);
    g_free(after);
  }
  gtk_widget_set_name(lead, "outgoing-lead");
  gtk_label_set_xalign(GTK_LABEL(lead), 0.0f);
  gtk_label_set_line_wrap(GTK_LABEL(lead), TRUE);
  gtk_label_set_selectable(GTK_LABEL(lead), TRUE);
  gtk_box_pack_start(GTK_BOX(box), lead, FALSE, FALSE, 0);
  if (outgoing.files.empty()) return box;

  enum { kName, kSize, kNote, kPath, kColor, kColumns };
  GtkListStore* store = gtk_list_store_new(kColumns, G_TYPE_STRING, G_TYPE_STRING, G_TYPE_STRING, G_TYPE_STRING,
                                           G_TYPE_STRING);
  const std::string notChosen = tr(kNotChosenMark);
  for (const OutgoingFile& f : outgoing.files) {
    GtkTreeIter it;
    gtk_list_store_append(store, &it);
    gtk_list_store_set(store, &it, kName, utf8(f.name).c_str(), kSize, formatSize(f.size).c_str(), kNote,
                       f.chosenHere ? "" : notChosen.c_str(), kPath, utf8(f.path).c_str(), kColor,
                       f.chosenHere ? nullptr : "#c01c28", -1);
  }
  GtkWidget* view = gtk_tree_view_new_with_model(GTK_TREE_MODEL(store));
  g_object_unref(store);  // the view holds it
  gtk_widget_set_name(view, "outgoing-files");
  GtkTreeView* tv = GTK_TREE_VIEW(view);
  auto column = [&](const std::string& heading, int index, float align, bool bold) {
    GtkCellRenderer* r = gtk_cell_renderer_text_new();
    g_object_set(r, "xalign", align, nullptr);
    if (bold) g_object_set(r, "weight", PANGO_WEIGHT_BOLD, nullptr);
    GtkTreeViewColumn* c =
        gtk_tree_view_column_new_with_attributes(heading.c_str(), r, "text", index, "foreground", kColor, nullptr);
    gtk_tree_view_column_set_resizable(c, TRUE);
    gtk_tree_view_column_set_alignment(c, align);
    gtk_tree_view_append_column(tv, c);
  };
  column(tr("File"), kName, 0.0f, false);
  column(tr("Size"), kSize, 1.0f, false);
  column("", kNote, 0.0f, true);
  gtk_tree_view_set_tooltip_column(tv, -1);
  gtk_tree_selection_set_mode(gtk_tree_view_get_selection(tv), GTK_SELECTION_NONE);
  // The full path of a row when the pointer rests on it.
  g_signal_connect(view, "query-tooltip",
                   G_CALLBACK(+[](GtkWidget* w, gint x, gint y, gboolean keyboard, GtkTooltip* tip, gpointer) -> gboolean {
                     GtkTreeModel* model = nullptr;
                     GtkTreePath* path = nullptr;
                     GtkTreeIter it;
                     if (!gtk_tree_view_get_tooltip_context(GTK_TREE_VIEW(w), &x, &y, keyboard, &model, &path, &it))
                       return FALSE;
                     gchar* full = nullptr;
                     gtk_tree_model_get(model, &it, 3, &full, -1);
                     gtk_tooltip_set_text(tip, full);
                     gtk_tree_view_set_tooltip_row(GTK_TREE_VIEW(w), tip, path);
                     gtk_tree_path_free(path);
                     g_free(full);
                     return TRUE;
                   }),
                   nullptr);
  gtk_widget_set_has_tooltip(view, TRUE);

  GtkWidget* scroll = gtk_scrolled_window_new(nullptr, nullptr);
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroll), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
  gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(scroll), GTK_SHADOW_IN);
  gtk_scrolled_window_set_propagate_natural_height(GTK_SCROLLED_WINDOW(scroll), TRUE);
  gtk_scrolled_window_set_max_content_height(GTK_SCROLLED_WINDOW(scroll), 220);
  gtk_widget_set_size_request(scroll, 460, -1);
  gtk_container_add(GTK_CONTAINER(scroll), view);
  gtk_box_pack_start(GTK_BOX(box), scroll, TRUE, TRUE, 0);
  return box;
}

// Message dialogs lay their buttons out across the whole width; ours keep their natural size
// at the end of the row, as every other dialog of ours does.
void naturalButtons(GtkWidget* dialog) {
  GtkWidget* any = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  if (any == nullptr) any = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
  if (any == nullptr) any = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_YES);
  GtkWidget* box = any != nullptr ? gtk_widget_get_parent(any) : nullptr;
  if (box == nullptr || !GTK_IS_BUTTON_BOX(box)) return;
  gtk_button_box_set_layout(GTK_BUTTON_BOX(box), GTK_BUTTONBOX_END);
  gtk_box_set_homogeneous(GTK_BOX(box), FALSE);
  gtk_box_set_spacing(GTK_BOX(box), 8);
  gtk_widget_set_halign(box, GTK_ALIGN_END);
  gtk_widget_set_hexpand(box, FALSE);
  gtk_container_set_border_width(GTK_CONTAINER(box), 6);
  GList* buttons = gtk_container_get_children(GTK_CONTAINER(box));
  for (GList* l = buttons; l != nullptr; l = l->next) {
    gtk_widget_set_hexpand(GTK_WIDGET(l->data), FALSE);
    gtk_widget_set_size_request(GTK_WIDGET(l->data), 88, -1);
  }
  g_list_free(buttons);
}

// A message dialog over `parent` with one OK button, for names the file dialog refuses.
void showRefusal(GtkWindow* parent, const std::string& text) {
  DialogHolder d(gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK,
                                        "%s", utf8(text).c_str()));
  gtk_window_set_title(d.window(), gtk_window_get_title(parent));
  naturalButtons(d.widget());
  gtk_dialog_run(d.dialog());
}

bool confirmReplace(GtkWindow* parent, const std::string& path) {
  gchar* base = g_path_get_basename(path.c_str());
  gchar* folder = g_path_get_dirname(path.c_str());
  DialogHolder d(gtk_message_dialog_new(
      parent, GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s",
      trf("A file named \xE2\x80\x9C{1}\xE2\x80\x9D already exists. Do you want to replace it?", {utf8(base)})
          .c_str()));
  gtk_message_dialog_format_secondary_text(
      GTK_MESSAGE_DIALOG(d.widget()), "%s",
      trf("The file already exists in \xE2\x80\x9C{1}\xE2\x80\x9D. Replacing it will overwrite its contents.",
          {utf8(folder)})
          .c_str());
  g_free(base);
  g_free(folder);
  gtk_window_set_title(d.window(), gtk_window_get_title(parent));
  gtk_dialog_add_buttons(d.dialog(), tr("_Cancel").c_str(), GTK_RESPONSE_CANCEL, tr("_Replace").c_str(),
                         GTK_RESPONSE_ACCEPT, nullptr);
  naturalButtons(d.widget());
  // Keeping the file is the safe answer to a stray Enter.
  gtk_dialog_set_default_response(d.dialog(), GTK_RESPONSE_CANCEL);
  return gtk_dialog_run(d.dialog()) == GTK_RESPONSE_ACCEPT;
}

struct FilterPatterns {
  std::vector<std::string> patterns;
};

gboolean filterAccepts(const GtkFileFilterInfo* info, gpointer data) {
  const auto* fp = static_cast<const FilterPatterns*>(data);
  return info->display_name != nullptr && patternsMatch(fp->patterns, info->display_name);
}

void freeFilterPatterns(gpointer data) { delete static_cast<FilterPatterns*>(data); }

// ---- certificate list ----

enum CertColumn {
  kColSubject,
  kColOrganisation,
  kColIssuer,
  kColFrom,
  kColTo,
  kColKey,
  kColColor,
  kColTooltip,
  kColDetails,
  kColIndex,
  kColSerial,
  kColChoosable,  // false for a row that cannot be chosen (expired)
  kColRefusal,    // why it cannot be chosen
  kCertColumns
};

// The answer of the picker's Import... button.
constexpr int kResponseImport = 1;

struct CertDialogWidgets {
  GtkWidget* dialog;
  GtkWidget* details;  // the selected certificate's details under the list
  GtkWidget* refusal;  // why the selected certificate cannot be chosen
};

void selectionChanged(GtkTreeSelection* selection, gpointer data) {
  const auto* w = static_cast<const CertDialogWidgets*>(data);
  GtkTreeModel* model = nullptr;
  GtkTreeIter it;
  const bool selected = gtk_tree_selection_get_selected(selection, &model, &it);
  gboolean choosable = FALSE;
  gchar* details = nullptr;
  gchar* refusal = nullptr;
  if (selected) gtk_tree_model_get(model, &it, kColDetails, &details, kColChoosable, &choosable, kColRefusal, &refusal, -1);
  gtk_dialog_set_response_sensitive(GTK_DIALOG(w->dialog), GTK_RESPONSE_ACCEPT, selected && choosable);
  gtk_label_set_text(GTK_LABEL(w->details), details != nullptr ? details : "");
  gtk_label_set_text(GTK_LABEL(w->refusal), refusal != nullptr ? refusal : "");
  gtk_widget_set_visible(w->refusal, refusal != nullptr && *refusal != '\0');
  g_free(details);
  g_free(refusal);
}

void rowActivated(GtkTreeView*, GtkTreePath*, GtkTreeViewColumn*, gpointer dialog) {
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
}

GtkCellRenderer* addTextColumn(GtkTreeView* view, const std::string& heading, int column) {
  GtkCellRenderer* r = gtk_cell_renderer_text_new();
  GtkTreeViewColumn* c = gtk_tree_view_column_new_with_attributes(
      heading.c_str(), r, "text", column, "foreground", kColColor, nullptr);
  gtk_tree_view_column_set_resizable(c, TRUE);
  gtk_tree_view_append_column(view, c);
  return r;
}

// A warning line: the icon and the text in bold red.
GtkWidget* warningRow(const std::string& text, const char* name) {
  GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
  gtk_box_pack_start(GTK_BOX(row), gtk_image_new_from_icon_name("dialog-warning", GTK_ICON_SIZE_BUTTON), FALSE,
                     FALSE, 0);
  GtkWidget* label = gtk_label_new(nullptr);
  gtk_widget_set_name(label, name);
  gchar* markup = g_markup_printf_escaped("<span foreground=\"#c01c28\"><b>%s</b></span>", utf8(text).c_str());
  gtk_label_set_markup(GTK_LABEL(label), markup);
  g_free(markup);
  gtk_label_set_xalign(GTK_LABEL(label), 0.0f);
  gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
  gtk_box_pack_start(GTK_BOX(row), label, TRUE, TRUE, 0);
  return row;
}


}  // namespace

bool messageBox(HWND, const std::string& text, const std::string& caption, UINT type,
                int& button, Failure& failure) {
  // The toolkit's own texts (the file chooser's, a message box's button) in the vendor's language too.
  VendorLanguageScope language;
  if (!ensureGtk(failure)) return false;
  const bool errorIcon = (type & MB_ICONERROR) != 0;
  DialogHolder d(gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL,
                                        errorIcon ? GTK_MESSAGE_ERROR : GTK_MESSAGE_OTHER,
                                        GTK_BUTTONS_OK, "%s", displayText(text).c_str()));
  prepare(d.window(), caption);
  naturalButtons(d.widget());
  if (errorIcon) {
    // GTK 3 message dialogs no longer draw the type's icon themselves.
    GtkWidget* area = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(d.widget()));
    GtkWidget* row = gtk_widget_get_parent(area);
    if (row != nullptr && GTK_IS_BOX(row)) {
      GtkWidget* icon = gtk_image_new_from_icon_name("dialog-error", GTK_ICON_SIZE_DIALOG);
      gtk_widget_set_name(icon, "message-error-icon");
      gtk_widget_set_valign(icon, GTK_ALIGN_START);
      gtk_box_pack_start(GTK_BOX(row), icon, FALSE, FALSE, 0);
      gtk_box_reorder_child(GTK_BOX(row), icon, 0);
      gtk_widget_show(icon);
    }
  }
  gtk_dialog_run(d.dialog());
  // The only button is OK, so closing the box answers OK too.
  button = IDOK;
  return true;
}

bool fileDialog(const FileDialogOptions& options, FileDialogResult& result, Failure& failure) {
  VendorLanguageScope language;
  if (!ensureGtk(failure)) return false;
  std::vector<FilterEntry> entries;
  std::string filterError;
  if (!parseFilter(options.filter, entries, filterError)) {
    failure = {ERROR_INVALID_PARAMETER, filterError};
    return false;
  }
  const bool save = options.kind == FileDialogKind::Save;
  DialogHolder d(gtk_file_chooser_dialog_new(
      utf8(options.title).c_str(), nullptr,
      save ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_OPEN, tr("_Cancel").c_str(),
      GTK_RESPONSE_CANCEL, save ? tr("_Save").c_str() : tr("_Open").c_str(), GTK_RESPONSE_ACCEPT, nullptr));
  prepare(d.window(), options.title);
  gtk_dialog_set_default_response(d.dialog(), GTK_RESPONSE_ACCEPT);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(d.widget());
  gtk_file_chooser_set_local_only(chooser, TRUE);
  gtk_file_chooser_set_select_multiple(chooser, FALSE);
  // Replacing is confirmed below, on the name with the default extension appended.
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, FALSE);
  // The chooser sizes itself from the screen (nearly all of it) when it is shown; ours wins
  // once it is on the screen.
  gtk_window_set_default_size(d.window(), kFileDialogWidth, kFileDialogHeight);
  g_signal_connect_after(d.widget(), "map", G_CALLBACK(+[](GtkWidget* w, gpointer) {
                           gtk_window_resize(GTK_WINDOW(w), kFileDialogWidth, kFileDialogHeight);
                         }),
                         nullptr);
  gtk_file_chooser_set_current_folder(chooser, options.folder.c_str());
  if (save && !options.suggestedName.empty())
    gtk_file_chooser_set_current_name(chooser, utf8(options.suggestedName).c_str());
  bool first = true;
  for (const FilterEntry& e : entries) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, utf8(e.description).c_str());
    gtk_file_filter_add_custom(filter, GTK_FILE_FILTER_DISPLAY_NAME, filterAccepts,
                               new FilterPatterns{e.patterns}, freeFilterPatterns);
    gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
    if (first) gtk_file_chooser_set_filter(chooser, filter);
    first = false;
  }

  while (true) {
    if (gtk_dialog_run(d.dialog()) != GTK_RESPONSE_ACCEPT) {
      result = FileDialogResult{Status::Cancelled, {}, {}};
      return true;
    }
    gchar* name = gtk_file_chooser_get_filename(chooser);
    if (name == nullptr) {
      showRefusal(d.window(), tr("Choose a file on this computer."));
      continue;
    }
    std::string typed = name;
    g_free(name);
    FileAnswerCheck check = checkFileAnswer(options, typed);
    if (!check.ok) {
      // The dialog refuses the name and stays open, as the user expects.
      showRefusal(d.window(), check.refusal.text);
      continue;
    }
    if (check.confirmOverwrite && !confirmReplace(d.window(), check.path)) continue;
    result = FileDialogResult{Status::Chosen, check.path, {}};
    return true;
  }
}

bool certificateDialog(const CertificateDialogOptions& options, CertificateDialogResult& result,
                       Failure& failure) {
  VendorLanguageScope language;
  if (!ensureGtk(failure)) return false;
  DialogHolder d(newOkCancelDialog(options.title));
  GtkWidget* content = layOutOkCancel(d, options.title, 10);
  const bool importOffered = offersImport(options);
  if (importOffered) {
    // Apart from Cancel and OK, at the other end of the row: it does not answer the dialog.
    GtkWidget* import = gtk_dialog_add_button(d.dialog(), tr("_Import\u2026").c_str(), kResponseImport);
    gtk_widget_set_name(import, "certificate-import");
    GtkWidget* row = gtk_widget_get_parent(import);
    if (row != nullptr && GTK_IS_BUTTON_BOX(row)) gtk_button_box_set_child_secondary(GTK_BUTTON_BOX(row), import, TRUE);
  }

  GtkWidget* label = gtk_label_new(utf8(options.text).c_str());
  gtk_widget_set_name(label, "certificate-text");
  gtk_label_set_xalign(GTK_LABEL(label), 0.0f);
  gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
  gtk_box_pack_start(GTK_BOX(content), label, FALSE, FALSE, 0);
  if (!options.notice.empty()) gtk_box_pack_start(GTK_BOX(content), warningRow(options.notice, "certificate-notice"), FALSE, FALSE, 0);

  GtkListStore* store = gtk_list_store_new(kCertColumns, G_TYPE_STRING, G_TYPE_STRING, G_TYPE_STRING,
                                           G_TYPE_STRING, G_TYPE_STRING, G_TYPE_STRING,
                                           G_TYPE_STRING, G_TYPE_STRING, G_TYPE_STRING, G_TYPE_UINT64,
                                           G_TYPE_STRING, G_TYPE_BOOLEAN, G_TYPE_STRING);
  const int64_t now = static_cast<int64_t>(time(nullptr));
  const std::string yes = tr("Yes");
  const std::string no = tr("No");
  for (size_t i = 0; i < options.certificates.size(); ++i) {
    const CertificateEntry& c = options.certificates[i];
    std::string subject = dnAttribute(c.subject, "CN");
    if (subject.empty()) subject = c.subject;
    // Two certificates of one person differ by the organisation they were issued for, their
    // issuer, serial number and expiry, all in the row.
    const std::string organisation = dnAttribute(c.subject, "O");
    std::string issuer = dnAttribute(c.issuer, "CN");
    if (issuer.empty()) issuer = c.issuer;
    const bool expired = isExpired(c, now);
    std::string to = expired ? trf("{1} (expired)", {formatDate(c.notAfter)}) : formatDate(c.notAfter);
    // Where the key is: a token by the label printed on it, so the vendor knows which card.
    const std::string key = !c.hasPrivateKey ? no : c.tokenLabel.empty() ? yes : trf("Token: {1}", {c.tokenLabel});
    const std::string refusal =
        expired ? trf("This certificate expired on {1}: it cannot sign a proposal.", {formatDate(c.notAfter)}) : "";
    const std::string subjectLine = trf("Subject: {1}", {c.subject});
    const std::string issuerLine = trf("Issuer: {1}", {c.issuer});
    const std::string serialLine = trf("Serial number: {1}", {c.serial});
    const std::string tokenLine = c.tokenLabel.empty() ? "" : "\n" + trf("Token: {1}", {c.tokenLabel});
    std::string tip = subjectLine + "\n" + issuerLine + "\n" + serialLine + "\n" +
                      (c.hasPrivateKey ? tr("Has a private key") : tr("No private key")) + tokenLine +
                      (expired ? "\n" + tr("This certificate has expired.") : "");
    // The tooltip column is read as Pango markup: names are escaped, so that a subject such
    // as "O=AT&T", or one crafted with tags, shows as it is written.
    gchar* tipMarkup = g_markup_escape_text(utf8(tip).c_str(), -1);
    const std::string details = serialLine + "\n" + subjectLine + "\n" + issuerLine + tokenLine;
    GtkTreeIter it;
    gtk_list_store_append(store, &it);
    gtk_list_store_set(store, &it, kColSubject, utf8(subject).c_str(), kColOrganisation,
                       utf8(organisation).c_str(), kColDetails, utf8(details).c_str(), kColIssuer,
                       utf8(issuer).c_str(), kColFrom, formatDate(c.notBefore).c_str(), kColTo,
                       to.c_str(), kColKey, utf8(key).c_str(), kColColor,
                       expired ? "#8c8c8c" : nullptr, kColTooltip, tipMarkup, kColIndex,
                       static_cast<guint64>(i), kColSerial, utf8(c.serial).c_str(), kColChoosable,
                       expired ? FALSE : TRUE, kColRefusal, refusal.c_str(), -1);
    g_free(tipMarkup);
  }
  GtkWidget* view = gtk_tree_view_new_with_model(GTK_TREE_MODEL(store));
  g_object_unref(store);  // the view holds it
  gtk_widget_set_name(view, "certificate-list");
  GtkTreeView* tv = GTK_TREE_VIEW(view);
  addTextColumn(tv, tr("Issued to"), kColSubject);
  addTextColumn(tv, tr("Organisation"), kColOrganisation);
  addTextColumn(tv, tr("Issued by"), kColIssuer);
  // Long serial numbers keep their first and last digits in sight.
  GtkCellRenderer* serial = addTextColumn(tv, tr("Serial number"), kColSerial);
  g_object_set(serial, "ellipsize", PANGO_ELLIPSIZE_MIDDLE, "width-chars", 14, nullptr);
  addTextColumn(tv, tr("Valid from"), kColFrom);
  addTextColumn(tv, tr("Valid to"), kColTo);
  addTextColumn(tv, tr("Private key"), kColKey);
  gtk_tree_view_set_tooltip_column(tv, kColTooltip);
  GtkTreeSelection* selection = gtk_tree_view_get_selection(tv);
  gtk_tree_selection_set_mode(selection, GTK_SELECTION_SINGLE);
  GtkWidget* details = gtk_label_new(nullptr);
  gtk_widget_set_name(details, "certificate-details");
  gtk_label_set_xalign(GTK_LABEL(details), 0.0f);
  gtk_label_set_selectable(GTK_LABEL(details), TRUE);
  gtk_label_set_line_wrap(GTK_LABEL(details), TRUE);
  GtkWidget* refusal = gtk_label_new(nullptr);
  gtk_widget_set_name(refusal, "certificate-refusal");
  gtk_label_set_xalign(GTK_LABEL(refusal), 0.0f);
  gtk_label_set_line_wrap(GTK_LABEL(refusal), TRUE);
  {
    PangoAttrList* attrs = pango_attr_list_new();
    pango_attr_list_insert(attrs, pango_attr_foreground_new(0xc0c0, 0x1c1c, 0x2828));
    pango_attr_list_insert(attrs, pango_attr_weight_new(PANGO_WEIGHT_BOLD));
    gtk_label_set_attributes(GTK_LABEL(refusal), attrs);
    pango_attr_list_unref(attrs);
  }
  CertDialogWidgets widgets{d.widget(), details, refusal};
  g_signal_connect(selection, "changed", G_CALLBACK(selectionChanged), &widgets);
  g_signal_connect(view, "row-activated", G_CALLBACK(rowActivated), d.widget());

  GtkWidget* scroll = gtk_scrolled_window_new(nullptr, nullptr);
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroll), GTK_POLICY_AUTOMATIC,
                                 GTK_POLICY_AUTOMATIC);
  gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(scroll), GTK_SHADOW_IN);
  // As wide as the columns need (a token's label, a long serial number), within reason.
  gtk_widget_set_size_request(scroll, 640, 200);
  gtk_scrolled_window_set_propagate_natural_width(GTK_SCROLLED_WINDOW(scroll), TRUE);
  gtk_scrolled_window_set_max_content_width(GTK_SCROLLED_WINDOW(scroll), 1000);
  gtk_container_add(GTK_CONTAINER(scroll), view);
  gtk_box_pack_start(GTK_BOX(content), scroll, TRUE, TRUE, 0);
  if (showsNoKeyHint(options)) {
    // Nothing here can sign: say so and how to get a certificate in, instead of a list that
    // only looks empty or useless.
    GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
    gtk_box_pack_start(GTK_BOX(row), gtk_image_new_from_icon_name("dialog-information", GTK_ICON_SIZE_DIALOG),
                       FALSE, FALSE, 0);
    GtkWidget* hint = gtk_label_new(utf8(options.noKeyHint).c_str());
    gtk_widget_set_name(hint, "certificate-hint");
    gtk_label_set_xalign(GTK_LABEL(hint), 0.0f);
    gtk_label_set_line_wrap(GTK_LABEL(hint), TRUE);
    gtk_label_set_selectable(GTK_LABEL(hint), TRUE);
    gtk_box_pack_start(GTK_BOX(row), hint, TRUE, TRUE, 0);
    gtk_box_pack_start(GTK_BOX(content), row, FALSE, FALSE, 0);
  }
  gtk_box_pack_start(GTK_BOX(content), details, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(content), refusal, FALSE, FALSE, 0);
  gtk_widget_show_all(content);

  // Start on the first certificate that can sign today; an expired one is never the default.
  size_t preferred = 0;
  for (size_t i = 0; i < options.certificates.size(); ++i) {
    const CertificateEntry& c = options.certificates[i];
    if (canSign(c, now) && c.notBefore <= now) {
      preferred = i;
      break;
    }
  }
  GtkTreeIter row;
  if (gtk_tree_model_iter_nth_child(GTK_TREE_MODEL(store), &row, nullptr,
                                    static_cast<gint>(preferred))) {
    gtk_tree_selection_select_iter(selection, &row);
  }
  selectionChanged(selection, &widgets);
  gtk_widget_grab_focus(view);

  while (true) {
    const int response = gtk_dialog_run(d.dialog());
    if (response == kResponseImport) {
      result = CertificateDialogResult{Status::Cancelled, 0, {}};
      result.importAsked = true;
      return true;
    }
    if (response != GTK_RESPONSE_ACCEPT) {
      result = CertificateDialogResult{Status::Cancelled, 0, {}};
      return true;
    }
    GtkTreeModel* model = nullptr;
    GtkTreeIter it;
    if (!gtk_tree_selection_get_selected(selection, &model, &it)) continue;
    guint64 index = 0;
    gboolean choosable = FALSE;
    gtk_tree_model_get(model, &it, kColIndex, &index, kColChoosable, &choosable, -1);
    // A double click on an expired row: the line under the list already says why not.
    if (!choosable) continue;
    result = CertificateDialogResult{Status::Chosen, static_cast<size_t>(index), {}};
    return true;
  }
}

bool secretPrompt(const SecretPromptOptions& options, SecretPromptResult& result,
                  Failure& failure) {
  VendorLanguageScope language;
  if (!ensureGtk(failure)) return false;
  // With a summary, giving the secret sends what it lists: the button says so.
  DialogHolder d(newOkCancelDialog(options.title, options.outgoing ? tr("_Sign and send") : tr("_OK")));
  GtkWidget* content = layOutOkCancel(d, options.title, 12);

  // Plain text, not markup: names from certificates are shown exactly as written.
  GtkWidget* label = gtk_label_new(utf8(options.text).c_str());
  gtk_widget_set_name(label, "secret-text");
  gtk_label_set_xalign(GTK_LABEL(label), 0.0f);
  gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
  gtk_label_set_max_width_chars(GTK_LABEL(label), 50);
  gtk_box_pack_start(GTK_BOX(content), label, FALSE, FALSE, 0);
  if (options.outgoing) gtk_box_pack_start(GTK_BOX(content), outgoingSummary(*options.outgoing), TRUE, TRUE, 0);

  if (!options.notice.empty()) {
    GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
    gtk_box_pack_start(GTK_BOX(row), gtk_image_new_from_icon_name("dialog-warning", GTK_ICON_SIZE_BUTTON), FALSE,
                       FALSE, 0);
    GtkWidget* notice = gtk_label_new(nullptr);
    gtk_widget_set_name(notice, "secret-notice");
    gchar* markup = g_markup_printf_escaped("<span foreground=\"#c01c28\"><b>%s</b></span>",
                                            utf8(options.notice).c_str());
    gtk_label_set_markup(GTK_LABEL(notice), markup);
    g_free(markup);
    gtk_label_set_xalign(GTK_LABEL(notice), 0.0f);
    gtk_label_set_line_wrap(GTK_LABEL(notice), TRUE);
    gtk_box_pack_start(GTK_BOX(row), notice, TRUE, TRUE, 0);
    gtk_box_pack_start(GTK_BOX(content), row, FALSE, FALSE, 0);
  }

  GtkWidget* caption = gtk_label_new_with_mnemonic(tr(options.kind == SecretKind::Pin        ? "_PIN:"
                                                       : options.kind == SecretKind::Password ? "Pass_word:"
                                                                                              : "_Passphrase:")
                                                        .c_str());
  gtk_widget_set_name(caption, "secret-caption");
  gtk_label_set_xalign(GTK_LABEL(caption), 0.0f);
  gtk_box_pack_start(GTK_BOX(content), caption, FALSE, FALSE, 0);

  GtkWidget* entry = gtk_entry_new();
  gtk_widget_set_name(entry, "secret-entry");
  gtk_entry_set_visibility(GTK_ENTRY(entry), FALSE);
  gtk_entry_set_input_purpose(GTK_ENTRY(entry), GTK_INPUT_PURPOSE_PASSWORD);
  gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
  gtk_widget_set_size_request(entry, 320, -1);
  gtk_label_set_mnemonic_widget(GTK_LABEL(caption), entry);
  gtk_box_pack_start(GTK_BOX(content), entry, FALSE, FALSE, 0);
  gtk_widget_show_all(content);
  gtk_widget_grab_focus(entry);

  const bool ok = gtk_dialog_run(d.dialog()) == GTK_RESPONSE_ACCEPT;
  if (ok) {
    result.status = Status::Chosen;
    result.secret = SecretBuffer(gtk_entry_get_text(GTK_ENTRY(entry)));
  } else {
    result.status = Status::Cancelled;
  }
  // The entry's buffer wipes what it releases; empty it before the dialog goes.
  gtk_editable_delete_text(GTK_EDITABLE(entry), 0, -1);
  return true;
}

bool sendConfirmation(const SendConfirmationOptions& options, SendConfirmationResult& result,
                      Failure& failure) {
  VendorLanguageScope language;
  if (!ensureGtk(failure)) return false;
  DialogHolder d(newOkCancelDialog(options.title, tr("_Send")));
  gtk_widget_set_name(d.widget(), "send-confirmation");
  GtkWidget* content = layOutOkCancel(d, options.title, 12);
  gtk_dialog_set_default_response(d.dialog(), GTK_RESPONSE_CANCEL);
  GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
  gtk_box_pack_start(GTK_BOX(row), gtk_image_new_from_icon_name("dialog-question", GTK_ICON_SIZE_DIALOG), FALSE,
                     FALSE, 0);
  GtkWidget* label = gtk_label_new(utf8(options.text).c_str());
  gtk_widget_set_name(label, "send-text");
  gtk_label_set_xalign(GTK_LABEL(label), 0.0f);
  gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
  gtk_label_set_max_width_chars(GTK_LABEL(label), 56);
  gtk_box_pack_start(GTK_BOX(row), label, TRUE, TRUE, 0);
  gtk_box_pack_start(GTK_BOX(content), row, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(content), outgoingSummary(options.outgoing), TRUE, TRUE, 0);
  gtk_widget_show_all(content);
  // Nothing is sent by a stray Enter: the user moves to Send or clicks it.
  GtkWidget* cancel = gtk_dialog_get_widget_for_response(d.dialog(), GTK_RESPONSE_CANCEL);
  if (cancel != nullptr) gtk_widget_grab_focus(cancel);
  result.status = gtk_dialog_run(d.dialog()) == GTK_RESPONSE_ACCEPT ? Status::Chosen : Status::Cancelled;
  return true;
}

namespace {

// The wizard's one window: banner on top (the same on every page), the page's own content
// below it, the buttons at the bottom. GTK thread only.
constexpr int kWizardWidth = 560;
constexpr int kWizardHeight = 420;
constexpr int kBannerHeight = 70;

struct WizardWindow {
  GtkWidget* window = nullptr;
  GtkWidget* page = nullptr;     // replaced for every page
  GtkWidget* buttons = nullptr;  // emptied for every page
  std::string title;
  int response = 0;              // what the page's buttons answered; 0 while waiting
};
WizardWindow* g_wizard = nullptr;

enum WizardResponse { kWaiting = 0, kAccept, kBack, kCancel };

void respond(GtkWidget* button, gpointer) {
  if (g_wizard != nullptr)
    g_wizard->response = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(button), "wizard-response"));
}

gboolean closeAsCancel(GtkWidget*, GdkEvent*, gpointer) {
  if (g_wizard != nullptr) g_wizard->response = kCancel;
  return TRUE;  // the window stays; the page decides
}

// The banner's picture at the banner's size: a picture file fills it (scaled to cover, the
// overflow cut off evenly, so that nothing in it is squeezed); without one, or when it cannot
// be read, the product's seal on a blue band.
GdkPixbuf* bannerPicture(const std::string& file) {
  GdkPixbuf* loaded = file.empty() ? nullptr : gdk_pixbuf_new_from_file(file.c_str(), nullptr);
  if (loaded != nullptr) {
    const int w = gdk_pixbuf_get_width(loaded), h = gdk_pixbuf_get_height(loaded);
    const double scale = std::max(static_cast<double>(kWizardWidth) / w, static_cast<double>(kBannerHeight) / h);
    GdkPixbuf* out = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, kWizardWidth, kBannerHeight);
    const double dx = (kWizardWidth - w * scale) / 2, dy = (kBannerHeight - h * scale) / 2;
    gdk_pixbuf_scale(loaded, out, 0, 0, kWizardWidth, kBannerHeight, dx, dy, scale, scale, GDK_INTERP_BILINEAR);
    g_object_unref(loaded);
    return out;
  }
  GdkPixbuf* out = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, kWizardWidth, kBannerHeight);
  const int stride = gdk_pixbuf_get_rowstride(out);
  guchar* px = gdk_pixbuf_get_pixels(out);
  for (int x = 0; x < kWizardWidth; ++x) {
    // From the seal's dark blue to its light blue.
    const double t = static_cast<double>(x) / (kWizardWidth - 1);
    const guchar rgb[3] = {static_cast<guchar>(0x1D + (0x3F - 0x1D) * t), static_cast<guchar>(0x3F + (0x7F - 0x3F) * t),
                           static_cast<guchar>(0x6E + (0xBF - 0x6E) * t)};
    for (int y = 0; y < kBannerHeight; ++y) std::copy(rgb, rgb + 3, px + y * stride + x * 3);
  }
  const IconImage& seal = kIconImages[std::size(kIconImages) - 1];
  GdkPixbuf* icon = gdk_pixbuf_new_from_data(seal.rgba, GDK_COLORSPACE_RGB, TRUE, 8, seal.size, seal.size,
                                             seal.size * 4, nullptr, nullptr);
  const int at = (kBannerHeight - seal.size) / 2;
  gdk_pixbuf_composite(icon, out, at, at, seal.size, seal.size, at, at, 1, 1, GDK_INTERP_BILINEAR, 255);
  g_object_unref(icon);
  return out;
}

// The banner: the picture with the wizard's title (the product's name) written over it, right
// of the seal that the picture carries at its start.
GtkWidget* bannerImage(const WizardPageOptions& options) {
  GtkWidget* overlay = gtk_overlay_new();
  gtk_widget_set_name(overlay, "page-banner");
  GdkPixbuf* pb = bannerPicture(options.banner);
  GtkWidget* picture = gtk_image_new_from_pixbuf(pb);
  g_object_unref(pb);
  gtk_widget_set_size_request(picture, kWizardWidth, kBannerHeight);
  gtk_container_add(GTK_CONTAINER(overlay), picture);
  GtkWidget* name = gtk_label_new(nullptr);
  gtk_widget_set_name(name, "page-banner-title");
  gchar* markup = g_markup_printf_escaped("<span foreground=\"#ffffff\" size=\"x-large\" weight=\"bold\">%s</span>",
                                          utf8(options.title).c_str());
  gtk_label_set_markup(GTK_LABEL(name), markup);
  g_free(markup);
  gtk_label_set_ellipsize(GTK_LABEL(name), PANGO_ELLIPSIZE_END);
  gtk_widget_set_halign(name, GTK_ALIGN_START);
  gtk_widget_set_valign(name, GTK_ALIGN_CENTER);
  gtk_widget_set_margin_start(name, kBannerHeight + 8);
  gtk_widget_set_margin_end(name, 16);
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay), name);
  return overlay;
}

WizardWindow& wizardWindow(const WizardPageOptions& options) {
  if (g_wizard != nullptr && g_wizard->title != options.title) endWizard();
  if (g_wizard == nullptr) {
    g_wizard = new WizardWindow;
    g_wizard->title = options.title;
    GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    g_object_ref_sink(w);
    g_wizard->window = w;
    prepare(GTK_WINDOW(w), options.title);
    gtk_widget_set_name(w, "wizard-window");
    gtk_window_set_default_size(GTK_WINDOW(w), kWizardWidth, kWizardHeight);
    gtk_window_set_resizable(GTK_WINDOW(w), FALSE);
    g_signal_connect(w, "delete-event", G_CALLBACK(closeAsCancel), nullptr);
    GtkWidget* outer = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_container_add(GTK_CONTAINER(w), outer);
    gtk_box_pack_start(GTK_BOX(outer), bannerImage(options), FALSE, FALSE, 0);
    g_wizard->page = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
    gtk_widget_set_size_request(g_wizard->page, kWizardWidth, kWizardHeight - kBannerHeight - 60);
    gtk_widget_set_margin_top(g_wizard->page, 12);
    gtk_box_pack_start(GTK_BOX(outer), g_wizard->page, TRUE, TRUE, 0);
    gtk_box_pack_start(GTK_BOX(outer), gtk_separator_new(GTK_ORIENTATION_HORIZONTAL), FALSE, FALSE, 0);
    g_wizard->buttons = gtk_button_box_new(GTK_ORIENTATION_HORIZONTAL);
    gtk_button_box_set_layout(GTK_BUTTON_BOX(g_wizard->buttons), GTK_BUTTONBOX_END);
    gtk_box_set_spacing(GTK_BOX(g_wizard->buttons), 8);
    gtk_container_set_border_width(GTK_CONTAINER(g_wizard->buttons), 10);
    gtk_box_pack_start(GTK_BOX(outer), g_wizard->buttons, FALSE, FALSE, 0);
    gtk_widget_show_all(w);
  }
  // A fresh page in the same place.
  GList* children = gtk_container_get_children(GTK_CONTAINER(g_wizard->page));
  for (GList* l = children; l != nullptr; l = l->next) gtk_widget_destroy(GTK_WIDGET(l->data));
  g_list_free(children);
  children = gtk_container_get_children(GTK_CONTAINER(g_wizard->buttons));
  for (GList* l = children; l != nullptr; l = l->next) gtk_widget_destroy(GTK_WIDGET(l->data));
  g_list_free(children);
  gtk_window_set_deletable(GTK_WINDOW(g_wizard->window), options.cancellable);
  g_wizard->response = kWaiting;
  return *g_wizard;
}

GtkWidget* addButton(WizardWindow& w, const std::string& label, WizardResponse response, const char* name) {
  GtkWidget* b = gtk_button_new_with_mnemonic(utf8(label).c_str());
  gtk_widget_set_name(b, name);
  g_object_set_data(G_OBJECT(b), "wizard-response", GINT_TO_POINTER(response));
  g_signal_connect(b, "clicked", G_CALLBACK(respond), nullptr);
  gtk_container_add(GTK_CONTAINER(w.buttons), b);
  return b;
}

// Heading and text of a wizard page, packed into `box`.
void layOutPage(GtkWidget* box, const WizardPageOptions& options) {
  GtkWidget* heading = gtk_label_new(nullptr);
  gtk_widget_set_name(heading, "page-heading");
  gchar* markup = g_markup_printf_escaped("<big><b>%s</b></big>", utf8(options.heading).c_str());
  gtk_label_set_markup(GTK_LABEL(heading), markup);
  g_free(markup);
  gtk_label_set_xalign(GTK_LABEL(heading), 0.0f);
  gtk_label_set_line_wrap(GTK_LABEL(heading), TRUE);
  gtk_widget_set_margin_start(heading, 16);
  gtk_widget_set_margin_end(heading, 16);
  gtk_box_pack_start(GTK_BOX(box), heading, FALSE, FALSE, 0);
  GtkWidget* text = gtk_label_new(displayText(options.text).c_str());
  gtk_widget_set_name(text, "page-text");
  gtk_label_set_xalign(GTK_LABEL(text), 0.0f);
  gtk_label_set_line_wrap(GTK_LABEL(text), TRUE);
  gtk_label_set_max_width_chars(GTK_LABEL(text), 60);
  gtk_widget_set_margin_start(text, 16);
  gtk_widget_set_margin_end(text, 16);
  gtk_box_pack_start(GTK_BOX(box), text, FALSE, FALSE, 0);
}

bool askCancel(GtkWindow* parent, const std::string& question) {
  DialogHolder d(gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION, GTK_BUTTONS_YES_NO, "%s",
                                        utf8(question).c_str()));
  gtk_window_set_title(d.window(), gtk_window_get_title(parent));
  naturalButtons(d.widget());
  // Going on is the safe answer to a stray Enter.
  gtk_dialog_set_default_response(d.dialog(), GTK_RESPONSE_NO);
  return gtk_dialog_run(d.dialog()) == GTK_RESPONSE_YES;
}

}  // namespace

void endWizard() {
  if (g_wizard == nullptr) return;
  gtk_widget_destroy(g_wizard->window);
  g_object_unref(g_wizard->window);
  delete g_wizard;
  g_wizard = nullptr;
  if (GdkDisplay* d = gdk_display_get_default()) gdk_display_flush(d);
}

bool wizardPage(const WizardPageOptions& options, WizardPageResult& result, Failure& failure) {
  VendorLanguageScope language;
  if (!ensureGtk(failure)) return false;
  WizardWindow& w = wizardWindow(options);
  layOutPage(w.page, options);
  std::vector<GtkWidget*> radios;
  GtkWidget* group = nullptr;
  for (const std::string& choice : options.choices) {
    GtkWidget* r = gtk_radio_button_new_with_label_from_widget(
        group != nullptr ? GTK_RADIO_BUTTON(group) : nullptr, utf8(choice).c_str());
    if (group == nullptr) group = r;
    gtk_widget_set_margin_start(r, 28);
    gtk_box_pack_start(GTK_BOX(w.page), r, FALSE, FALSE, 0);
    radios.push_back(r);
  }
  if (!radios.empty()) gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(radios[options.preselected]), TRUE);
  if (options.backAllowed) addButton(w, tr("_Back"), kBack, "wizard-back");
  GtkWidget* accept = addButton(w, options.acceptLabel, kAccept, "wizard-accept");
  if (options.cancellable) addButton(w, tr("_Cancel"), kCancel, "wizard-cancel");
  gtk_widget_show_all(w.window);
  gtk_widget_set_can_default(accept, TRUE);
  gtk_widget_grab_default(accept);
  gtk_widget_grab_focus(accept);
  while (true) {
    w.response = kWaiting;
    while (w.response == kWaiting) gtk_main_iteration();
    if (w.response == kCancel) {
      // Closing a page that cannot be cancelled does not go anywhere.
      if (!options.cancellable) continue;
      if (!options.cancelQuestion.empty() && !askCancel(GTK_WINDOW(w.window), options.cancelQuestion)) continue;
      result = WizardPageResult{Status::Cancelled, 0, {}};
      return true;
    }
    break;
  }
  size_t choice = options.preselected;
  for (size_t i = 0; i < radios.size(); ++i) {
    if (gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(radios[i]))) choice = i;
  }
  result = WizardPageResult{Status::Chosen, choice, {}};
  result.back = w.response == kBack;
  return true;
}

bool progressPage(const WizardPageOptions& options, const std::function<void(ProgressReport&)>& work,
                  Failure& failure) {
  VendorLanguageScope language;
  if (!ensureGtk(failure)) return false;
  WizardPageOptions page = options;
  page.cancellable = false;
  WizardWindow& w = wizardWindow(page);
  layOutPage(w.page, options);
  GtkWidget* bar = gtk_progress_bar_new();
  gtk_widget_set_name(bar, "page-progress");
  gtk_progress_bar_set_show_text(GTK_PROGRESS_BAR(bar), TRUE);
  gtk_widget_set_margin_start(bar, 16);
  gtk_widget_set_margin_end(bar, 16);
  gtk_box_pack_start(GTK_BOX(w.page), bar, FALSE, FALSE, 0);
  gtk_widget_show_all(w.window);
  // The window keeps being drawn while the work runs beside it.
  BarReport report;
  std::atomic<bool> done{false};
  std::thread worker([&] {
    work(report);
    done = true;
  });
  while (!done) {
    double fraction = -1;
    std::string step;
    report.take(fraction, step);
    gtk_progress_bar_set_text(GTK_PROGRESS_BAR(bar), utf8(step).c_str());
    if (fraction < 0) gtk_progress_bar_pulse(GTK_PROGRESS_BAR(bar));
    else gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(bar), fraction > 1 ? 1 : fraction);
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
    g_usleep(100 * 1000);
  }
  worker.join();
  return true;
}

}  // namespace platform::ui::detail::desktop
