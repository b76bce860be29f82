// The installation launcher program (see Launcher.h). The package lies beside the program.
// Other installers take an install folder on their command line; a Debian package installs
// into the folders it names, so such an argument is refused rather than silently ignored.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/ui/language.h"
#include "platform/win/locations.h"
#include "platform/win/resources.h"
#include "setup/product.h"
#include "setup/Launcher.h"

namespace {

// The pages show the banner picture the program carries; it is put beside the program (the
// folder the bootstrapper made for it) when it is not there yet.
void placeBanner(const std::filesystem::path& folder) {
  std::filesystem::path banner = folder / setup::kBannerFileName;
  HRSRC found = FindResourceW(nullptr, MAKEINTRESOURCEW(1), RT_RCDATA);
  if (found == nullptr || std::filesystem::exists(banner)) return;
  const char* data = static_cast<const char*>(LockResource(LoadResource(nullptr, found)));
  DWORD size = SizeofResource(nullptr, found);
  int fd = open(banner.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return;
  bool ok = data != nullptr && write(fd, data, size) == static_cast<ssize_t>(size);
  if (close(fd) != 0 || !ok) unlink(banner.c_str());  // pages without a picture then
}

// The pages speak the vendor's language from the first one on: the package beside the program
// carries the translations, which are put into "locale" beside it, where they are looked for.
// Without them (a damaged package, no dpkg-deb) the pages are in English.
void placeTranslations(const std::filesystem::path& folder) {
  const std::filesystem::path into = folder / "locale";
  std::error_code ec;
  if (std::filesystem::exists(into, ec) || !std::filesystem::create_directory(into, ec)) return;
  const std::string member = "." + std::string(setup::kInstallFolder) + "/locale";
  int depth = 0;
  for (const auto& part : std::filesystem::path(member)) depth += part.empty() ? 0 : 1;
  setup::runCommand({"/bin/sh", "-c", "dpkg-deb --fsys-tarfile \"$1\" | tar -x -C \"$2\" --strip-components=\"$3\" \"$4\"",
                     "sh", (folder / setup::kPackageFileName).string(), into.string(), std::to_string(depth), member});
}

int usage(const char* program) {
  std::fprintf(stderr,
               "usage: %s [--silent [--remove]]\n"
               "The install folder is always %s: a Debian package cannot be installed elsewhere,\n"
               "so no folder can be given (TARGETDIR=... is refused).\n",
               program, setup::kInstallFolder);
  return setup::kExitBadArguments;
}

// An install folder given the way other installers take one: as TARGETDIR=..., as an option
// naming a folder, or as a bare folder.
bool namesInstallFolder(std::string_view arg) {
  for (std::string_view prefix : {"TARGETDIR=", "targetdir=", "INSTALLDIR=", "--target-dir", "--install-dir",
                                  "--prefix", "--folder", "--dir"}) {
    if (arg.substr(0, prefix.size()) == prefix) return true;
  }
  return !arg.empty() && arg[0] != '-';
}

}  // namespace

int main(int argc, char** argv) {
  // Else the installed package's translations (a repair or a removal).
  platform::ui::addTranslationFolder(platform::rooted(setup::kInstallFolder) / "locale");
  setup::LauncherOptions options;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--silent") == 0) {
      options.silent = true;
    } else if (std::strcmp(argv[i], "--remove") == 0) {
      options.remove = true;
    } else if (namesInstallFolder(argv[i])) {
      std::fprintf(stderr, "%s: \"%s\" is refused: the install folder cannot be chosen.\n", argv[0], argv[i]);
      return usage(argv[0]);
    } else {
      return usage(argv[0]);
    }
  }
  if (options.remove && !options.silent) return usage(argv[0]);
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) {
    std::perror("setup: cannot find its own folder");
    return setup::kExitFailed;
  }
  self[n] = '\0';
  options.folder = std::filesystem::path(self).parent_path();
  if (!options.silent) {
    placeBanner(options.folder);
    placeTranslations(options.folder);
  }
  auto pages = options.silent ? setup::makeSilentPages() : setup::makeInteractivePages();
  setup::PackageTool tool(platform::machineRoot());
  return setup::runLauncher(options, *pages, tool);
}
