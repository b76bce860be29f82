#include "setup/check/Browsers.h"

#include <cstring>

#include "nmhost/SystemBrowsers.h"

namespace check {

namespace {

// Where a vendor turns an extension on, by browser.
const char* extensionsPage(const std::string& id) {
  if (id == "microsoft-edge") return "edge://extensions";
  if (id == "vivaldi") return "vivaldi://extensions";
  if (id == "brave") return "brave://extensions";
  if (id.rfind("firefox", 0) == 0) return "about:addons";
  return "chrome://extensions";
}

}  // namespace

const std::vector<Browser>& browsers() {
  static const std::vector<Browser> list = [] {
    std::vector<Browser> out;
    // Those the package serves, with the folders it installs into.
    for (const nmhost::SystemBrowser& b : nmhost::kSystemBrowsers) {
      Browser r;
      r.name = b.name;
      r.family = std::strcmp(b.family, "firefox") == 0 ? Family::Firefox : Family::Chromium;
      // A browser that loads the extension the package installs, or one that takes it from its store.
      r.kind = *b.extensionFolder != '\0' ? Kind::Deb : Kind::Vendor;
      r.programs.assign(b.programs.begin(), b.programs.end());
      r.manifestFolders.assign(b.manifestFolders.begin(), b.manifestFolders.end());
      r.profileFolder = b.profiles;
      r.extensionsPage = extensionsPage(b.id);
      r.extensionFolder = b.extensionFolder;
      out.push_back(std::move(r));
    }
    // Those it cannot serve as they are, which the check recognises to say what to do. A
    // snap Firefox reads the system's manifests through the desktop's portal.
    out.push_back({"Firefox (snap)", Family::Firefox, Kind::Snap, {"/snap/firefox/current"},
                   {"/usr/lib/mozilla/native-messaging-hosts"}, "snap/firefox/common/.mozilla/firefox",
                   "about:addons", ""});
    const struct {
      const char* name;
      const char* app;
      Family family;
    } flatpaks[] = {
        {"Chromium (Flatpak)", "org.chromium.Chromium", Family::Chromium},
        {"Google Chrome (Flatpak)", "com.google.Chrome", Family::Chromium},
        {"Microsoft Edge (Flatpak)", "com.microsoft.Edge", Family::Chromium},
        {"Brave (Flatpak)", "com.brave.Browser", Family::Chromium},
        {"Vivaldi (Flatpak)", "com.vivaldi.Vivaldi", Family::Chromium},
        {"Firefox (Flatpak)", "org.mozilla.firefox", Family::Firefox},
    };
    for (const auto& f : flatpaks) {
      out.push_back({f.name, f.family, Kind::Flatpak,
                     {std::string("/var/lib/flatpak/app/") + f.app, std::string("~/.local/share/flatpak/app/") + f.app},
                     {}, "", "", ""});
    }
    return out;
  }();
  return list;
}

}  // namespace check
