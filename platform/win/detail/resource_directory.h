// The resource directory that platform/win/rc/bidhaven_rc.py compiles into a module (its
// layout is described there), and where to find it: in a loaded module through the exported
// symbol, or in a module's file through the ELF section.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/win/wintypes.h"

namespace platform::detail {

inline constexpr char kResourceSymbol[] = "bidhaven_resource_directory";
inline constexpr char kResourceSection[] = ".bidhaven.rsrc";
inline constexpr size_t kResourceHeaderSize = 32;
inline constexpr size_t kResourceEntrySize = 48;

// A type or name as FindResourceW takes it: a number (MAKEINTRESOURCE or "#123") or a name.
struct ResourceKey {
  bool isId = false;
  WORD id = 0;
  std::u16string_view name;
  static ResourceKey from(LPCWSTR value);
};

// One decoded entry; `raw` is its first byte, which is what an HRSRC points at.
struct ResourceEntry {
  const uint8_t* raw = nullptr;
  DWORD typeId = 0;
  size_t typeNameOffset = 0;  // 0: numeric type
  DWORD nameId = 0;
  size_t nameOffset = 0;      // 0: numeric name
  WORD language = 0;
  const uint8_t* data = nullptr;
  uint64_t size = 0;
};

class ResourceDirectory {
 public:
  // Checks the whole layout against the `available` bytes at `base`; nullopt when anything
  // is out of place (bad magic, an entry or name or data reaching outside, ...).
  static std::optional<ResourceDirectory> open(const uint8_t* base, size_t available);

  size_t count() const { return count_; }
  ResourceEntry entry(size_t index) const;
  bool typeMatches(const ResourceEntry& e, const ResourceKey& key) const;
  bool nameMatches(const ResourceEntry& e, const ResourceKey& key) const;

 private:
  bool nameEquals(size_t offset, std::u16string_view name) const;
  const uint8_t* base_ = nullptr;
  size_t size_ = 0;
  size_t count_ = 0;
};

// Decodes an entry from the pointer an HRSRC holds (no directory needed: the entry knows its
// own offset). Null for a null pointer.
std::optional<ResourceEntry> entryFromHandle(HRSRC resource);

// A module's file mapped read-only, with the resource section located in it.
struct MappedImage {
  MappedImage() = default;
  MappedImage(const MappedImage&) = delete;
  MappedImage& operator=(const MappedImage&) = delete;
  ~MappedImage();
  void* map = nullptr;
  size_t mapSize = 0;
  const uint8_t* resources = nullptr;  // null when the file has no resource section
  size_t resourcesSize = 0;
  std::filesystem::path path;
};

// Maps an ELF file. Failure: null and *error = ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND,
// ERROR_ACCESS_DENIED, ... (from the open), or ERROR_BAD_EXE_FORMAT for a file that is not a
// 64-bit little-endian ELF module or whose section table is damaged.
std::unique_ptr<MappedImage> mapImage(const std::filesystem::path& path, DWORD* error);

// The resource directory of a module handle (null: the main program; loaded modules and
// data-file handles from LoadLibraryExW). Failure: nullopt and *error =
// ERROR_RESOURCE_DATA_NOT_FOUND (no resources, or a damaged directory).
std::optional<ResourceDirectory> moduleResources(HMODULE module, DWORD* error);

}  // namespace platform::detail
