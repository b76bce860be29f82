// The vendor's language for the texts we show ourselves (prompts, hints, column headings, the
// setup's own pages): English in the source, a translation chosen from the locale
// (LC_ALL / LC_MESSAGES / LANG, then LANGUAGE) through gettext. The site's and the package's
// own fixed texts (message-box captions and messages, file filters, "Select Certificate"...) are
// never passed through here: they read the same in every locale.
//
// The catalogs are looked up in BIDHAVEN_LOCALE_DIR when set, else in "locale" beside the
// module or one folder up (the install folder, the build tree), else in the folders added with
// addTranslationFolder. No catalog, no such locale on the machine, or no entry: the English.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace platform::ui {

// `english` in the vendor's language.
std::string tr(const char* english);

// tr() with "{1}".."{9}" replaced by `args`. In a right-to-left translation each argument is
// wrapped in directional isolates (FSI .. PDI), so that a host name, path, size or serial
// number keeps its own direction and does not reorder the sentence around it.
std::string trf(const char* english, std::initializer_list<std::string_view> args);
// The same, for values held in a vector.
std::string trfValues(const char* english, const std::vector<std::string>& args);

// Marks a text kept in a table that is passed to tr() or trf() where it is shown.
constexpr const char* translatedLater(const char* english) { return english; }

// Whether the vendor's language is written right to left.
bool rightToLeft();

// A further folder to look in when none beside the module holds a catalog (a program that
// runs outside the install folder names the installed one). Before the first tr() only.
void addTranslationFolder(const std::filesystem::path& folder);

// Where the catalogs are read from; empty when none was found.
std::filesystem::path translationFolder();

// While one lives, this thread reads messages (ours and the toolkit's own) in the vendor's
// language; dialogs are built inside one.
class VendorLanguageScope {
 public:
  VendorLanguageScope();
  ~VendorLanguageScope();
  VendorLanguageScope(const VendorLanguageScope&) = delete;
  VendorLanguageScope& operator=(const VendorLanguageScope&) = delete;

 private:
  void* previous_;  // the thread's locale before (a locale_t on Linux), or null
};

}  // namespace platform::ui
