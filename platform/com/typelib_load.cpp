// LoadTypeLib: a type library from a .tlb file, or from a module's TYPELIB resource read
// without running any of the module's code.
#include "platform/com/typelib_load.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <vector>

#include "platform/com/comptr.h"
#include "platform/com/result.h"
#include "platform/com/text.h"
#include "platform/com/typelib.h"
#include "platform/win/modules.h"
#include "platform/win/resources.h"

using platform::com::ComPtr;
namespace tlb = platform::com::tlb;

namespace {

// Files that are not type library images but modules that might carry one as a resource.
bool isModuleImage(std::span<const uint8_t> head) {
  return head.size() >= 4 && head[0] == 0x7F && head[1] == 'E' && head[2] == 'L' && head[3] == 'F';
}

// A module's TYPELIB resource, read from its file mapped as data: none of its code runs.
HRESULT loadFromModule(const std::u16string& path, WORD resource, ITypeLib** pptlib) {
  HMODULE module = LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  if (module == nullptr) return TYPE_E_CANTLOADLIBRARY;
  struct Unload {
    HMODULE m;
    ~Unload() { FreeLibrary(m); }
  } unload{module};
  HRSRC found = FindResourceW(module, MAKEINTRESOURCEW(resource), u"TYPELIB");
  if (found == nullptr) return TYPE_E_CANTLOADLIBRARY;
  const void* data = LockResource(LoadResource(module, found));
  if (data == nullptr) return TYPE_E_CANTLOADLIBRARY;
  // The library copies what it needs: it outlives the mapping.
  return platform::com::loadTypeLibFromMemory(
      std::span(static_cast<const uint8_t*>(data), SizeofResource(module, found)), pptlib);
}

}  // namespace

namespace platform::com {

HRESULT loadTypeLibFile(std::u16string name, ITypeLib** pptlib, std::filesystem::path& file) {
  std::error_code ec;
  // "module\2" names the module's TYPELIB resource 2, as on Windows; a plain module
  // name means resource 1.
  WORD resource = 1;
  bool resourceNamed = false;
  if (!std::filesystem::is_regular_file(platform::com::toUtf8(name), ec)) {
    const auto cut = name.rfind(u'\\');
    const std::u16string_view digits = cut == std::u16string::npos ? u"" : std::u16string_view(name).substr(cut + 1);
    if (digits.empty() || digits.size() > 5 ||
        digits.find_first_not_of(u"0123456789") != std::u16string_view::npos) {
      return TYPE_E_CANTLOADLIBRARY;
    }
    const unsigned long index = std::stoul(platform::com::toUtf8(digits));
    if (index == 0 || index > 0xFFFF) return TYPE_E_CANTLOADLIBRARY;
    resource = static_cast<WORD>(index);
    resourceNamed = true;
    name.resize(cut);
  }
  const std::filesystem::path path(platform::com::toUtf8(name));
  if (!std::filesystem::is_regular_file(path, ec)) return TYPE_E_CANTLOADLIBRARY;
  std::ifstream in(path, std::ios::binary);
  if (!in) return TYPE_E_CANTLOADLIBRARY;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return TYPE_E_IOERROR;
  std::vector<uint8_t> bytes(static_cast<std::size_t>(std::min<std::uintmax_t>(size, 4)));
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (in.gcount() != static_cast<std::streamsize>(bytes.size())) return TYPE_E_IOERROR;

  ComPtr<ITypeLib> lib;
  if (isModuleImage(bytes)) {
    RETURN_IF_FAILED(loadFromModule(name, resource, lib.put()));
  } else {
    if (resourceNamed) return TYPE_E_CANTLOADLIBRARY;  // only modules hold resources
    // Refused before reading: nothing the size of a large file is allocated for it.
    if (size > tlb::kMaxFileSize) return TYPE_E_UNSUPFORMAT;
    const std::size_t have = bytes.size();
    if (have < size) {
      bytes.resize(static_cast<std::size_t>(size));
      in.read(reinterpret_cast<char*>(bytes.data()) + have, static_cast<std::streamsize>(size - have));
      if (in.gcount() != static_cast<std::streamsize>(size - have)) return TYPE_E_IOERROR;
    }
    RETURN_IF_FAILED(platform::com::loadTypeLibFromMemory(bytes, lib.put()));
  }
  file = path;
  *pptlib = lib.detach();
  return S_OK;
}

}  // namespace platform::com

HRESULT LoadTypeLib(LPCOLESTR szFile, ITypeLib** pptlib) {
  if (szFile == nullptr || pptlib == nullptr) return E_INVALIDARG;
  *pptlib = nullptr;
  return platform::com::callGuarded([&]() -> HRESULT {
    std::filesystem::path file;
    return platform::com::loadTypeLibFile(szFile, pptlib, file);
  });
}
