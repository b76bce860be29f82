// The vendor's language on Windows: the English source texts. (The catalogs are gettext's,
// which this build does not carry; the texts fixed by the site never change anyway.)
#include "platform/ui/language.h"

#include "platform/ui/internal.h"

#include <mutex>
#include <vector>

namespace platform::ui {

namespace {
std::mutex g_mutex;
std::vector<std::filesystem::path> g_added;  // guarded by g_mutex
}  // namespace

VendorLanguageScope::VendorLanguageScope() : previous_(nullptr) {}
VendorLanguageScope::~VendorLanguageScope() = default;

std::string tr(const char* english) { return english == nullptr ? std::string() : std::string(english); }

void addTranslationFolder(const std::filesystem::path& folder) {
  std::lock_guard lock(g_mutex);
  g_added.push_back(folder);
}

std::filesystem::path translationFolder() { return {}; }

namespace detail {
void resetLanguage() {}
}  // namespace detail

}  // namespace platform::ui
