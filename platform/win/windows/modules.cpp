// Our module helpers over kernel32's module calls.
#include "platform/win/modules.h"

#include <string>

namespace platform {

HMODULE moduleHandleOf(const void* address) {
  HMODULE module = nullptr;
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          static_cast<LPCWSTR>(address), &module)) {
    return nullptr;
  }
  return module;
}

std::filesystem::path moduleFileName(HMODULE module) {
  // Long paths: grow the buffer while the name is cut short.
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(module, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return {};
    if (n < buffer.size()) {
      buffer.resize(n);
      return std::filesystem::path(buffer);
    }
    if (buffer.size() >= 32768) return {};
    buffer.resize(buffer.size() * 2);
  }
}

std::filesystem::path moduleFolderOf(const void* address) {
  const HMODULE module = moduleHandleOf(address);
  if (module == nullptr) return {};
  return moduleFileName(module).parent_path();
}

}  // namespace platform
