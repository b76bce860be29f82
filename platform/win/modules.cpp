#include "platform/win/modules.h"

#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <system_error>

#include "platform/win/detail/resource_directory.h"
#include "platform/win/text.h"
#include "platform/win/errors.h"
#include "platform/win/paths.h"

namespace fs = std::filesystem;

namespace platform {
namespace {

// Data-file handles are MappedImage pointers with the low bit set (Windows marks them the
// same way); a link map is never at an odd address, so the two kinds cannot be confused.
bool isDataFile(HMODULE h) { return (reinterpret_cast<uintptr_t>(h) & 1u) != 0; }
detail::MappedImage* dataFile(HMODULE h) {
  return reinterpret_cast<detail::MappedImage*>(reinterpret_cast<uintptr_t>(h) & ~uintptr_t{1});
}
HMODULE toHandle(detail::MappedImage* image) {
  return reinterpret_cast<HMODULE>(reinterpret_cast<uintptr_t>(image) | 1u);
}

HMODULE mainModule() {
  static void* main = dlopen(nullptr, RTLD_LAZY);
  return static_cast<HMODULE>(main);
}

link_map* linkMapOf(HMODULE h) {
  link_map* lm = nullptr;
  if (dlinfo(h, RTLD_DI_LINKMAP, &lm) != 0) return nullptr;
  return lm;
}

// The module that defines the symbol at `address`, with the symbol's size.
link_map* ownerOf(const void* address, size_t* symbolSize = nullptr) {
  Dl_info info{};
  link_map* lm = nullptr;
  void* sym = nullptr;  // const ElfW(Sym)*
  if (symbolSize == nullptr) {
    if (dladdr1(address, &info, reinterpret_cast<void**>(&lm), RTLD_DL_LINKMAP) == 0) return nullptr;
    return lm;
  }
  if (dladdr1(address, &info, &sym, RTLD_DL_SYMENT) == 0 || sym == nullptr) return nullptr;
  *symbolSize = static_cast<const ElfW(Sym)*>(sym)->st_size;
  if (dladdr1(address, &info, reinterpret_cast<void**>(&lm), RTLD_DL_LINKMAP) == 0) return nullptr;
  return lm;
}

std::string nativeName(LPCWSTR name) {
  std::u16string_view s = wideView(name);
  // A bare name is left to the dynamic loader's search; anything with a separator or drive
  // is a path.
  if (s.find_first_of(u"/\\:") == std::u16string_view::npos) return utf16ToUtf8(s);
  return toNativePath(s).string();
}

// Why dlopen failed, as the Windows error LoadLibrary gives.
DWORD loadError(const std::string& name) {
  if (name.find('/') == std::string::npos) return ERROR_MOD_NOT_FOUND;
  std::ifstream in(name, std::ios::binary);
  if (!in) return ERROR_MOD_NOT_FOUND;
  unsigned char ident[EI_NIDENT] = {};
  in.read(reinterpret_cast<char*>(ident), sizeof ident);
  if (in.gcount() != EI_NIDENT || std::memcmp(ident, ELFMAG, SELFMAG) != 0 || ident[EI_CLASS] != ELFCLASS64)
    return ERROR_BAD_EXE_FORMAT;
  return ERROR_MOD_NOT_FOUND;  // a dependency is missing, or the file is damaged
}

// Adds a reference to an already loaded module (for the GetModuleHandleExW forms that count).
bool addReference(HMODULE h, bool pin) {
  if (h == mainModule()) return true;
  link_map* lm = linkMapOf(h);
  if (lm == nullptr || lm->l_name == nullptr || lm->l_name[0] == 0) return false;
  return dlopen(lm->l_name, RTLD_LAZY | RTLD_NOLOAD | (pin ? RTLD_NODELETE : 0)) != nullptr;
}

}  // namespace

namespace detail {

std::optional<ResourceDirectory> moduleResources(HMODULE module, DWORD* error) {
  *error = ERROR_RESOURCE_DATA_NOT_FOUND;
  if (module == nullptr) module = mainModule();
  if (isDataFile(module)) {
    auto* image = dataFile(module);
    return ResourceDirectory::open(image->resources, image->resourcesSize);
  }
  void* dir = dlsym(module, kResourceSymbol);
  if (dir == nullptr) return std::nullopt;
  // dlsym also searches the module's dependencies; only the module's own directory counts.
  size_t size = 0;
  if (ownerOf(dir, &size) != linkMapOf(module)) return std::nullopt;
  return ResourceDirectory::open(static_cast<const uint8_t*>(dir), size);
}

}  // namespace detail

HMODULE moduleHandleOf(const void* address) {
  link_map* lm = ownerOf(address);
  if (lm == nullptr) return nullptr;
  if (lm->l_name == nullptr || lm->l_name[0] == 0) return mainModule();
  // A library loaded at start-up as a dependency has no symbol search list of its own until
  // it is dlopened once, and dlsym on its bare link map would crash. Opening it by name
  // (without loading anything) makes the handle complete; the reference is dropped again, as
  // this call adds none, and the library stays loaded because its users still need it.
  void* h = dlopen(lm->l_name, RTLD_LAZY | RTLD_NOLOAD);
  if (h == nullptr) return nullptr;
  dlclose(h);
  return static_cast<HMODULE>(h);
}

fs::path moduleFileName(HMODULE module) {
  if (module != nullptr && isDataFile(module)) return dataFile(module)->path;
  link_map* lm = module == nullptr ? nullptr : linkMapOf(module);
  std::error_code ec;
  if (module == nullptr || module == mainModule() || (lm != nullptr && (lm->l_name == nullptr || lm->l_name[0] == 0)))
    return fs::read_symlink("/proc/self/exe", ec);
  if (lm == nullptr) return {};
  return fs::absolute(lm->l_name, ec);
}

fs::path moduleFolderOf(const void* address) {
  HMODULE h = moduleHandleOf(address);
  if (h == nullptr) return {};
  return moduleFileName(h).parent_path();
}

}  // namespace platform

HMODULE LoadLibraryW(LPCWSTR lpLibFileName) { return LoadLibraryExW(lpLibFileName, nullptr, 0); }

HMODULE LoadLibraryExW(LPCWSTR lpLibFileName, HANDLE hFile, DWORD dwFlags) {
  if (lpLibFileName == nullptr || *lpLibFileName == 0 || hFile != nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::string name = platform::nativeName(lpLibFileName);
  if (dwFlags & (LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_DATAFILE_EXCLUSIVE | LOAD_LIBRARY_AS_IMAGE_RESOURCE)) {
    DWORD err = ERROR_SUCCESS;
    auto image = platform::detail::mapImage(name, &err);
    if (!image) {
      SetLastError(err == ERROR_PATH_NOT_FOUND || err == ERROR_FILE_NOT_FOUND ? ERROR_MOD_NOT_FOUND : err);
      return nullptr;
    }
    return platform::toHandle(image.release());
  }
  void* h = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) {
    SetLastError(platform::loadError(name));
    return nullptr;
  }
  return static_cast<HMODULE>(h);
}

BOOL FreeLibrary(HMODULE hLibModule) {
  if (hLibModule == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (platform::isDataFile(hLibModule)) {
    delete platform::dataFile(hLibModule);
    return TRUE;
  }
  if (dlclose(hLibModule) != 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}

FARPROC GetProcAddress(HMODULE hModule, LPCSTR lpProcName) {
  if (hModule == nullptr) hModule = platform::mainModule();
  // Ordinals (a number in place of the name) are not kept by ELF modules.
  if (platform::isDataFile(hModule) || (reinterpret_cast<uintptr_t>(lpProcName) >> 16) == 0) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  void* sym = dlsym(hModule, lpProcName);
  if (sym == nullptr || platform::ownerOf(sym) != platform::linkMapOf(hModule)) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  return reinterpret_cast<FARPROC>(sym);
}

HMODULE GetModuleHandleW(LPCWSTR lpModuleName) {
  if (lpModuleName == nullptr) return platform::mainModule();
  std::string name = platform::nativeName(lpModuleName);
  void* h = dlopen(name.c_str(), RTLD_LAZY | RTLD_NOLOAD);
  if (h == nullptr) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  dlclose(h);  // the module stays loaded: it was loaded before this call
  return static_cast<HMODULE>(h);
}

BOOL GetModuleHandleExW(DWORD dwFlags, LPCWSTR lpModuleName, HMODULE* phModule) {
  if (phModule == nullptr ||
      (dwFlags & GET_MODULE_HANDLE_EX_FLAG_PIN && dwFlags & GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *phModule = nullptr;
  HMODULE h = (dwFlags & GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS)
                  ? platform::moduleHandleOf(reinterpret_cast<const void*>(lpModuleName))
                  : GetModuleHandleW(lpModuleName);
  if (h == nullptr) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return FALSE;
  }
  if (!(dwFlags & GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT) &&
      !platform::addReference(h, dwFlags & GET_MODULE_HANDLE_EX_FLAG_PIN)) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return FALSE;
  }
  *phModule = h;
  return TRUE;
}

DWORD GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize) {
  fs::path p = platform::moduleFileName(hModule);
  if (p.empty()) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return 0;
  }
  if (lpFilename == nullptr || nSize == 0) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::u16string s = platform::utf8ToUtf16(p.string());
  if (s.size() + 1 > nSize) {
    std::memcpy(lpFilename, s.data(), (nSize - 1) * sizeof(WCHAR));
    lpFilename[nSize - 1] = 0;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return nSize;
  }
  std::memcpy(lpFilename, s.c_str(), (s.size() + 1) * sizeof(WCHAR));
  return static_cast<DWORD>(s.size());
}
