/*
 * Decodes a compiled resource directory straight from its bytes, and locates such a directory
 * inside an ELF file. mapImage() maps the file and records where the resource section lies;
 * ResourceDirectory::open() validates a whole directory once, and later lookups read entries and
 * names without checking bounds again. An entry stores its own offset, so a bare HRSRC is enough
 * to decode it. Decoded entries point into the original bytes, which must stay mapped as long as
 * they are used.
 */
#include "platform/win/detail/resource_directory.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/win/errors.h"

namespace platform::detail {
namespace {

template <typename T>
T read(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);  // the bytes may be unaligned in a damaged file
  return v;
}

constexpr char kMagic[8] = {'B', 'H', 'R', 'S', 'R', 'C', '0', '1'};

char16_t upperAscii(char16_t c) { return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c; }

}  // namespace

// A value with no bits set above the low 16 is an id carried in the pointer itself, so null
// becomes id 0. Otherwise the name is a view of the caller's string, which must outlive the key.
ResourceKey ResourceKey::from(LPCWSTR value) {
  ResourceKey k;
  auto raw = reinterpret_cast<uintptr_t>(value);
  if ((raw >> 16) == 0) {
    k.isId = true;
    k.id = static_cast<WORD>(raw);
    return k;
  }
  std::u16string_view s(value);
  // Two to six units leave one to five digits, so n cannot overflow. "#123" gives id 123; "#70000"
  // exceeds 0xFFFF and stays a name, as does "#12a".
  if (s.size() >= 2 && s.size() <= 6 && s[0] == u'#') {
    uint32_t n = 0;
    bool digits = true;
    for (char16_t c : s.substr(1)) {
      if (c < u'0' || c > u'9') digits = false;
      else n = n * 10 + (c - u'0');
    }
    if (digits && n <= 0xFFFF) {
      k.isId = true;
      k.id = static_cast<WORD>(n);
      return k;
    }
  }
  k.name = s;
  return k;
}

std::optional<ResourceDirectory> ResourceDirectory::open(const uint8_t* base, size_t available) {
  if (base == nullptr || available < kResourceHeaderSize || std::memcmp(base, kMagic, sizeof kMagic) != 0)
    return std::nullopt;
  uint32_t count = read<uint32_t>(base + 8);
  uint64_t total = read<uint64_t>(base + 16);
  // Dividing rather than multiplying avoids overflow: a total of 128 leaves 96 bytes after the
  // header, room for at most 2 entries of 48.
  if (total > available || total < kResourceHeaderSize ||
      count > (total - kResourceHeaderSize) / kResourceEntrySize)
    return std::nullopt;
  ResourceDirectory dir;
  dir.base_ = base;
  dir.size_ = static_cast<size_t>(total);
  dir.count_ = count;
  // Offset 0 marks a numeric id, so there is no name to check. Any other name must start at an
  // even offset and reach a zero unit inside the directory, because nameEquals() has no bound of
  // its own.
  auto nameOk = [&](size_t off) {
    if (off == 0) return true;
    if (off % 2 != 0 || off >= dir.size_) return false;
    for (size_t p = off; p + 1 < dir.size_; p += 2)
      if (read<char16_t>(base + p) == 0) return true;
    return false;
  };
  for (size_t i = 0; i < count; ++i) {
    const uint8_t* e = base + kResourceHeaderSize + i * kResourceEntrySize;
    uint64_t dataOff = read<uint64_t>(e + 32), dataSize = read<uint64_t>(e + 40);
    // The stored offset must equal the entry's real position, since entryFromHandle() subtracts it
    // to find the base. Comparing dataSize with what remains after dataOff avoids an overflowing
    // sum.
    if (read<uint32_t>(e) != kResourceHeaderSize + i * kResourceEntrySize || dataOff > dir.size_ ||
        dataSize > dir.size_ - dataOff || !nameOk(read<uint32_t>(e + 12)) || !nameOk(read<uint32_t>(e + 20)))
      return std::nullopt;
  }
  return dir;
}

// The index must be below count(); it is not checked here.
ResourceEntry ResourceDirectory::entry(size_t index) const {
  return *entryFromHandle(
      reinterpret_cast<HRSRC>(const_cast<uint8_t*>(base_ + kResourceHeaderSize + index * kResourceEntrySize)));
}

std::optional<ResourceEntry> entryFromHandle(HRSRC resource) {
  if (resource == nullptr) return std::nullopt;
  const auto* e = reinterpret_cast<const uint8_t*>(resource);
  // The second entry stores 32 + 48 = 80, so stepping back 80 bytes reaches the base that the data
  // offset counts from.
  const uint8_t* base = e - read<uint32_t>(e);
  ResourceEntry r;
  r.raw = e;
  r.typeId = read<uint32_t>(e + 8);
  r.typeNameOffset = read<uint32_t>(e + 12);
  r.nameId = read<uint32_t>(e + 16);
  r.nameOffset = read<uint32_t>(e + 20);
  r.language = read<uint16_t>(e + 24);
  r.data = base + read<uint64_t>(e + 32);
  r.size = read<uint64_t>(e + 40);
  return r;
}

bool ResourceDirectory::nameEquals(size_t offset, std::u16string_view name) const {
  // Windows compares resource names without regard to case (ASCII letters here).
  size_t i = 0;
  for (;; ++i, offset += 2) {
    char16_t c = read<char16_t>(base_ + offset);
    // Both names must end together: a stored "ABC" matches neither "AB" nor "ABCD".
    if (c == 0) return i == name.size();
    if (i >= name.size() || upperAscii(c) != upperAscii(name[i])) return false;
  }
}

bool ResourceDirectory::typeMatches(const ResourceEntry& e, const ResourceKey& key) const {
  // An id never matches a named type, nor a name a numeric one.
  if (e.typeNameOffset == 0) return key.isId && key.id == e.typeId;
  return !key.isId && nameEquals(e.typeNameOffset, key.name);
}

bool ResourceDirectory::nameMatches(const ResourceEntry& e, const ResourceKey& key) const {
  if (e.nameOffset == 0) return key.isId && key.id == e.nameId;
  return !key.isId && nameEquals(e.nameOffset, key.name);
}

MappedImage::~MappedImage() {
  if (map != nullptr) munmap(map, mapSize);
}

std::unique_ptr<MappedImage> mapImage(const std::filesystem::path& path, DWORD* error) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = win32ErrorFromErrno(errno, path);
    return nullptr;
  }
  struct stat st{};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    *error = S_ISDIR(st.st_mode) ? ERROR_ACCESS_DENIED : ERROR_BAD_EXE_FORMAT;
    close(fd);
    return nullptr;
  }
  auto image = std::make_unique<MappedImage>();
  image->path = path;
  auto size = static_cast<size_t>(st.st_size);
  if (size < sizeof(Elf64_Ehdr)) {
    close(fd);
    *error = ERROR_BAD_EXE_FORMAT;
    return nullptr;
  }
  // Mapped, not read: only the pages looked at (headers, one resource) are ever loaded.
  void* m = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  // The mapping stays valid after its descriptor is closed.
  close(fd);
  if (m == MAP_FAILED) {
    *error = win32ErrorFromErrno(errno);
    return nullptr;
  }
  // From here on the image owns the mapping, so the error returns below unmap it through the
  // destructor.
  image->map = m;
  image->mapSize = size;
  const auto* bytes = static_cast<const uint8_t*>(m);

  auto eh = read<Elf64_Ehdr>(bytes);
  if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64 ||
      eh.e_ident[EI_DATA] != ELFDATA2LSB) {
    *error = ERROR_BAD_EXE_FORMAT;
    return nullptr;
  }
  if (eh.e_shoff == 0) return image;  // no section table: no resources (valid, like a PE without them)
  if (eh.e_shentsize != sizeof(Elf64_Shdr) || eh.e_shoff > size || size - eh.e_shoff < sizeof(Elf64_Shdr)) {
    *error = ERROR_BAD_EXE_FORMAT;
    return nullptr;
  }
  auto first = read<Elf64_Shdr>(bytes + eh.e_shoff);
  uint64_t shnum = eh.e_shnum != 0 ? eh.e_shnum : first.sh_size;  // large counts live in section 0
  uint64_t strndx = eh.e_shstrndx != SHN_XINDEX ? eh.e_shstrndx : first.sh_link;
  // This bounds every index passed to section(), strndx included; the lambda itself checks
  // nothing.
  if (shnum > (size - eh.e_shoff) / sizeof(Elf64_Shdr) || strndx >= shnum) {
    *error = ERROR_BAD_EXE_FORMAT;
    return nullptr;
  }
  auto section = [&](uint64_t i) { return read<Elf64_Shdr>(bytes + eh.e_shoff + i * sizeof(Elf64_Shdr)); };
  auto names = section(strndx);
  if (names.sh_offset > size || names.sh_size > size - names.sh_offset) {
    *error = ERROR_BAD_EXE_FORMAT;
    return nullptr;
  }
  const std::string_view wanted(kResourceSection);
  for (uint64_t i = 0; i < shnum; ++i) {
    auto sh = section(i);
    if (sh.sh_name >= names.sh_size || names.sh_size - sh.sh_name < wanted.size() + 1) continue;
    const char* name = reinterpret_cast<const char*>(bytes + names.sh_offset + sh.sh_name);
    // The terminator is compared too, so a longer name with the same beginning does not match.
    if (std::memcmp(name, wanted.data(), wanted.size() + 1) != 0) continue;
    // A NOBITS section occupies no bytes in the file, so there would be nothing to point at.
    if (sh.sh_type == SHT_NOBITS || sh.sh_offset > size || sh.sh_size > size - sh.sh_offset) {
      *error = ERROR_BAD_EXE_FORMAT;
      return nullptr;
    }
    image->resources = bytes + sh.sh_offset;
    image->resourcesSize = static_cast<size_t>(sh.sh_size);
    break;
  }
  return image;
}

}  // namespace platform::detail
