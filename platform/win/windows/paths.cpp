// Windows paths on Windows: already native, drive letters and all (see paths.h).
#include "platform/win/paths.h"

#include "platform/win/text.h"

namespace platform {

std::filesystem::path toNativePath(std::wstring_view windowsPath) { return std::filesystem::path(windowsPath); }

std::filesystem::path toNativePath(std::string_view windowsPathUtf8) {
  return std::filesystem::path(utf8ToUtf16(windowsPathUtf8));
}

std::map<char, std::filesystem::path> driveMappings() { return {}; }

}  // namespace platform
