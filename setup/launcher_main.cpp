// The installation launcher program (see Launcher.h). The package lies beside the program.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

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

}  // namespace

int main(int argc, char** argv) {
  setup::LauncherOptions options;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--silent") == 0) {
      options.silent = true;
    } else if (std::strcmp(argv[i], "--remove") == 0) {
      options.remove = true;
    } else {
      std::fprintf(stderr, "usage: %s [--silent [--remove]]\n", argv[0]);
      return setup::kExitBadArguments;
    }
  }
  if (options.remove && !options.silent) {
    std::fprintf(stderr, "usage: %s [--silent [--remove]]\n", argv[0]);
    return setup::kExitBadArguments;
  }
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) {
    std::perror("setup: cannot find its own folder");
    return setup::kExitFailed;
  }
  self[n] = '\0';
  options.folder = std::filesystem::path(self).parent_path();
  if (!options.silent) placeBanner(options.folder);
  auto pages = options.silent ? setup::makeSilentPages() : setup::makeInteractivePages();
  setup::PackageTool tool(platform::machineRoot());
  return setup::runLauncher(options, *pages, tool);
}
