// Plug-in discovery: Software\MozillaPlugins of the user, then the machine; MIME types from
// each library's version resource, read without loading it.
#include "hosts/npapi/Plugins.h"

#include <cstdio>
#include <cstring>

#include "platform/registry/registry.h"
#ifdef _WIN32
#include <windows.h>
#else
#include "platform/win/resources.h"
#endif
#include "platform/win/text.h"
#include "platform/win/widestring.h"

namespace hosts::npapi {

namespace {

std::vector<std::string> mimeTypesOf(const platform::WideString& path) {
  DWORD handle = 0;
  DWORD size = GetFileVersionInfoSizeW(path.c_str(), &handle);
  if (size == 0) return {};
  std::vector<unsigned char> block(size);
  if (!GetFileVersionInfoW(path.c_str(), 0, size, block.data())) return {};
  platform::WideString table = OLESTR("040904e4");
  void* data = nullptr;
  UINT len = 0;
  if (VerQueryValueW(block.data(), OLESTR("\\VarFileInfo\\Translation"), &data, &len) && len >= 4) {
    uint16_t pair[2];
    std::memcpy(pair, data, 4);
    char text[9];
    snprintf(text, sizeof text, "%04x%04x", pair[0], pair[1]);
    table = platform::utf8ToUtf16(text);
  }
  platform::WideString query = OLESTR("\\StringFileInfo\\") + table + OLESTR("\\MIMEType");
  if (!VerQueryValueW(block.data(), query.c_str(), &data, &len) || len == 0) return {};
  std::string types = platform::utf16ToUtf8(platform::wideView(static_cast<const WCHAR*>(data)));
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= types.size()) {
    size_t bar = types.find('|', start);
    if (bar == std::string::npos) bar = types.size();
    if (bar > start) out.push_back(types.substr(start, bar - start));
    start = bar + 1;
  }
  return out;
}

}  // namespace

std::vector<PluginRegistration> findPlugins() {
  std::vector<PluginRegistration> found;
  const platform::WideString base = OLESTR("Software\\MozillaPlugins");
  for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
    platform::registry::UniqueHKey key;
    if (RegOpenKeyExW(root, base.c_str(), 0, KEY_READ, key.put()) != ERROR_SUCCESS) continue;
    for (DWORD i = 0;; ++i) {
      WCHAR name[256];
      DWORD cch = 256;
      if (RegEnumKeyExW(key.get(), i, name, &cch, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
      platform::WideString path;
      if (platform::registry::readString(root, base + OLESTR("\\") + platform::WideString(name, cch), OLESTR("Path"), path) !=
          ERROR_SUCCESS)
        continue;
      PluginRegistration reg{platform::utf16ToUtf8(path), mimeTypesOf(path)};
      if (!reg.mimeTypes.empty()) found.push_back(std::move(reg));
    }
  }
  return found;
}

}  // namespace hosts::npapi
