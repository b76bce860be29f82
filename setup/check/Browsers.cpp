#include "setup/check/Browsers.h"

namespace check {

const std::vector<Browser>& browsers() {
  static const std::vector<Browser> list = {
      {"Chromium", Family::Chromium, Kind::Deb, {"/usr/bin/chromium"}, {"/etc/chromium/native-messaging-hosts"},
       ".config/chromium", "chrome://extensions"},
      {"Google Chrome", Family::Chromium, Kind::Vendor, {"/opt/google/chrome/chrome", "/usr/bin/google-chrome-stable"},
       {"/etc/opt/chrome/native-messaging-hosts"}, ".config/google-chrome", "chrome://extensions"},
      {"Microsoft Edge", Family::Chromium, Kind::Vendor, {"/opt/microsoft/msedge/msedge"},
       {"/etc/opt/edge/native-messaging-hosts"}, ".config/microsoft-edge", "edge://extensions"},
      {"Vivaldi", Family::Chromium, Kind::Vendor, {"/opt/vivaldi/vivaldi"}, {"/etc/opt/vivaldi/native-messaging-hosts"},
       ".config/vivaldi", "vivaldi://extensions"},
      // Brave builds disagree on the folder they read: the package fills both.
      {"Brave", Family::Chromium, Kind::Vendor, {"/opt/brave.com/brave/brave"},
       {"/etc/opt/brave/native-messaging-hosts", "/etc/brave/native-messaging-hosts"},
       ".config/BraveSoftware/Brave-Browser", "brave://extensions"},
      {"Firefox ESR", Family::Firefox, Kind::Deb, {"/usr/bin/firefox-esr", "/usr/lib/firefox-esr/firefox-esr"},
       {"/usr/lib/mozilla/native-messaging-hosts"}, ".mozilla/firefox", "about:addons"},
      {"Firefox", Family::Firefox, Kind::Vendor, {"/usr/lib/firefox/firefox", "/opt/firefox/firefox"},
       {"/usr/lib/mozilla/native-messaging-hosts"}, ".mozilla/firefox", "about:addons"},
      // The snap reads the manifests of the system outside it, through the portal.
      {"Firefox (snap)", Family::Firefox, Kind::Snap, {"/snap/firefox/current"},
       {"/usr/lib/mozilla/native-messaging-hosts"}, "snap/firefox/common/.mozilla/firefox", "about:addons"},
      {"Chromium (Flatpak)", Family::Chromium, Kind::Flatpak,
       {"/var/lib/flatpak/app/org.chromium.Chromium", "~/.local/share/flatpak/app/org.chromium.Chromium"}, {}, "", ""},
      {"Google Chrome (Flatpak)", Family::Chromium, Kind::Flatpak,
       {"/var/lib/flatpak/app/com.google.Chrome", "~/.local/share/flatpak/app/com.google.Chrome"}, {}, "", ""},
      {"Microsoft Edge (Flatpak)", Family::Chromium, Kind::Flatpak,
       {"/var/lib/flatpak/app/com.microsoft.Edge", "~/.local/share/flatpak/app/com.microsoft.Edge"}, {}, "", ""},
      {"Brave (Flatpak)", Family::Chromium, Kind::Flatpak,
       {"/var/lib/flatpak/app/com.brave.Browser", "~/.local/share/flatpak/app/com.brave.Browser"}, {}, "", ""},
      {"Firefox (Flatpak)", Family::Firefox, Kind::Flatpak,
       {"/var/lib/flatpak/app/org.mozilla.firefox", "~/.local/share/flatpak/app/org.mozilla.firefox"}, {}, "", ""},
  };
  return list;
}

}  // namespace check
