// The browsers a vendor may use on Linux: where each is installed, where it reads the host's
// manifest and where it keeps its profiles. Those the package serves come from the list it
// installs from (nmhost/browsers.json); sandboxed ones are added to be recognised.
#pragma once

#include <string>
#include <vector>

namespace check {

// The product's identity, as the build configures it.
inline constexpr const char* kInstallFolder = BIDHAVEN_CHECK_INSTALL_FOLDER;
inline constexpr const char* kPackageName = BIDHAVEN_CHECK_PACKAGE;
inline constexpr const char* kProductVersion = BIDHAVEN_CHECK_VERSION;
inline constexpr const char* kHostName = BIDHAVEN_CHECK_HOST_NAME;
inline constexpr const char* kChromiumId = BIDHAVEN_CHECK_CHROMIUM_ID;
inline constexpr const char* kGeckoId = BIDHAVEN_CHECK_GECKO_ID;

enum class Family { Chromium, Firefox };
enum class Kind { Deb, Vendor, Snap, Flatpak };

struct Browser {
  std::string name;
  Family family;
  Kind kind;
  std::vector<std::string> programs;         // any of them present: the browser is installed
  std::vector<std::string> manifestFolders;  // where it reads native-messaging host manifests
  std::string profileFolder;                 // below the user's home
  std::string extensionsPage;
  std::string extensionFolder;  // where the package puts the extension for it ("" from a store)
};

const std::vector<Browser>& browsers();

}  // namespace check
