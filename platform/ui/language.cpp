#include "platform/ui/language.h"

#include "platform/ui/internal.h"

#include <dlfcn.h>
#include <libintl.h>
#include <locale.h>

#include <cstdlib>
#include <mutex>
#include <system_error>
#include <vector>

namespace platform::ui {

namespace fs = std::filesystem;

namespace {

constexpr const char* kDomain = "bidhaven";

std::mutex g_mutex;
// Guarded by g_mutex, settled by the first look-up.
std::vector<fs::path> g_added;
bool g_settled = false;
fs::path g_folder;
// LC_MESSAGES as the environment asks (every other category "C"); null when the machine has
// no such locale. Never freed: threads may hold it in use.
locale_t g_messages = nullptr;
// Guarded by g_mutex: kept by resetLanguage (a thread may still use them); never destroyed.
std::vector<locale_t>& g_retired = *new std::vector<locale_t>;

// The file this code was loaded from: a shared library, or the program it is linked into.
fs::path moduleFile() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&moduleFile), &info) != 0 && info.dli_fname != nullptr) {
    fs::path p = info.dli_fname;
    if (p.is_absolute()) return p;
  }
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : self;
}

fs::path findFolder() {
  std::error_code ec;
  if (const char* forced = std::getenv("BIDHAVEN_LOCALE_DIR"); forced != nullptr && *forced != '\0')
    return forced;
  std::vector<fs::path> candidates;
  const fs::path module = moduleFile();
  if (!module.empty()) {
    candidates.push_back(module.parent_path() / "locale");
    candidates.push_back(module.parent_path().parent_path() / "locale");
  }
  candidates.insert(candidates.end(), g_added.begin(), g_added.end());
  for (const fs::path& c : candidates)
    if (fs::is_directory(c, ec)) return c;
  return {};
}

locale_t settle() {
  std::lock_guard lock(g_mutex);
  if (!g_settled) {
    g_settled = true;
    g_folder = findFolder();
    if (!g_folder.empty()) {
      bindtextdomain(kDomain, g_folder.c_str());
      bind_textdomain_codeset(kDomain, "UTF-8");
      g_messages = newlocale(LC_MESSAGES_MASK, "", static_cast<locale_t>(nullptr));
    }
  }
  return g_messages;
}

}  // namespace

VendorLanguageScope::VendorLanguageScope() {
  locale_t messages = settle();
  previous_ = messages != nullptr ? static_cast<void*>(uselocale(messages)) : nullptr;
}

VendorLanguageScope::~VendorLanguageScope() {
  if (previous_ != nullptr) uselocale(static_cast<locale_t>(previous_));
}

std::string tr(const char* english) {
  if (english == nullptr || *english == '\0') return {};
  if (settle() == nullptr) return english;
  VendorLanguageScope scope;
  return dgettext(kDomain, english);
}

void addTranslationFolder(const fs::path& folder) {
  std::lock_guard lock(g_mutex);
  g_added.push_back(folder);
}

fs::path translationFolder() {
  settle();
  std::lock_guard lock(g_mutex);
  return g_folder;
}

namespace detail {

void resetLanguage() {
  std::lock_guard lock(g_mutex);
  if (g_messages != nullptr) g_retired.push_back(g_messages);
  g_settled = false;
  g_folder.clear();
  g_messages = nullptr;
}

}  // namespace detail

}  // namespace platform::ui
