/*
 * Looks up resources in loaded modules and reads version blocks from module files, both through a
 * resource directory. find() scans the directory and hands out the address of a raw entry as the
 * HRSRC; LoadResource, SizeofResource and LoadStringW turn that handle back into an entry to reach
 * its data and size. Version queries take another path: readFileVersion maps the file and checks
 * the block's root node, GetFileVersionInfoW copies the block out, and VerQueryValueW walks the
 * caller's copy with the same VersionNode parser.
 */
#include "platform/win/resources.h"

#include <cstring>
#include <regex>
#include <string_view>
#include <vector>

#include "platform/win/detail/resource_directory.h"
#include "platform/win/text.h"
#include "platform/win/paths.h"

namespace platform {
namespace {

using detail::ResourceDirectory;
using detail::ResourceEntry;
using detail::ResourceKey;

// Windows' order when no language is asked for: neutral, US English, any English, any.
int languageRank(WORD lang) {
  if (lang == 0) return 0;
  if (lang == 0x0409) return 1;
  // The low ten bits are the primary language: 0x0809 (British English) masks to 0x09 and ranks 2,
  // while 0x0407 (German) gives 0x07 and ranks 3.
  if ((lang & 0x3FF) == 0x09) return 2;
  return 3;
}

HRSRC find(HMODULE module, LPCWSTR type, LPCWSTR name, std::optional<WORD> language) {
  if (type == nullptr || name == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  DWORD err = ERROR_SUCCESS;
  auto dir = detail::moduleResources(module, &err);
  if (!dir) {
    SetLastError(err);
    return nullptr;
  }
  const ResourceKey typeKey = ResourceKey::from(type), nameKey = ResourceKey::from(name);
  // Record how far the search got, so that a failure can say whether the type, the name or only
  // the language was missing.
  bool typeSeen = false, nameSeen = false;
  const uint8_t* best = nullptr;
  // One worse than the last rank, so the first entry that matches is taken whatever its language;
  // the strict comparison below then keeps the earlier of two equal ranks.
  int bestRank = 4;
  for (size_t i = 0; i < dir->count(); ++i) {
    ResourceEntry e = dir->entry(i);
    if (!dir->typeMatches(e, typeKey)) continue;
    typeSeen = true;
    if (!dir->nameMatches(e, nameKey)) continue;
    nameSeen = true;
    if (language) {
      if (e.language == *language) return reinterpret_cast<HRSRC>(const_cast<uint8_t*>(e.raw));
    } else if (int rank = languageRank(e.language); rank < bestRank) {
      best = e.raw;
      bestRank = rank;
    }
  }
  if (best != nullptr) return reinterpret_cast<HRSRC>(const_cast<uint8_t*>(best));
  SetLastError(!typeSeen ? ERROR_RESOURCE_TYPE_NOT_FOUND
                         : !nameSeen ? ERROR_RESOURCE_NAME_NOT_FOUND : ERROR_RESOURCE_LANG_NOT_FOUND);
  return nullptr;
}

// ---- version blocks ----

template <typename T>
T read(const uint8_t* p) {
  T v;
  // Copying the bytes allows a read at any address; a cast pointer would need p to be aligned for
  // T.
  std::memcpy(&v, p, sizeof v);
  return v;
}

constexpr size_t align4(size_t n) { return (n + 3) & ~size_t{3}; }

char16_t upperAscii(char16_t c) { return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c; }

// One node of a VS_VERSIONINFO tree: WORD wLength, WORD wValueLength, WORD wType, the key
// (UTF-16, NUL-terminated), padding to 32 bits, the value, padding, the children.
struct VersionNode {
  const uint8_t* p = nullptr;
  size_t length = 0;
  size_t keyChars = 0;
  size_t valueOffset = 0;
  size_t valueBytes = 0;
  size_t valueLength = 0;  // as stored: characters for text, bytes for binary values
  size_t childrenOffset = 0;

  // Checks that the node lies within `available` bytes.
  static std::optional<VersionNode> parse(const uint8_t* p, size_t available) {
    if (available < 6) return std::nullopt;
    VersionNode n;
    n.p = p;
    n.length = read<WORD>(p);
    n.valueLength = read<WORD>(p + 2);
    WORD type = read<WORD>(p + 4);
    if (n.length < 6 || n.length > available) return std::nullopt;
    // Offsets count from the node's start. For the key VS_VERSION_INFO (15 characters) the loop
    // stops at 6 + 30 = 36, the NUL ends at 38 and the value starts at 40; a 52-byte value then
    // puts the children at 92.
    size_t off = 6;
    while (off + 2 <= n.length && read<char16_t>(p + off) != 0) off += 2;
    if (off + 2 > n.length) return std::nullopt;
    n.keyChars = (off - 6) / 2;
    n.valueOffset = align4(off + 2);
    // Type 1 is text, whose stored length counts UTF-16 units, hence the doubling.
    n.valueBytes = type == 1 ? n.valueLength * 2 : n.valueLength;
    // A node without a value may end right after its key, so the padded offset may lie past its
    // length. For the others the offset is compared first, which keeps the subtraction from
    // wrapping.
    if (n.valueBytes > 0 && (n.valueOffset > n.length || n.valueBytes > n.length - n.valueOffset))
      return std::nullopt;
    n.childrenOffset = align4(n.valueOffset + n.valueBytes);
    return n;
  }

  bool keyEquals(std::u16string_view key) const {
    if (key.size() != keyChars) return false;
    for (size_t i = 0; i < keyChars; ++i)
      if (upperAscii(read<char16_t>(p + 6 + 2 * i)) != upperAscii(key[i])) return false;
    return true;
  }

  // Searches direct children only. A malformed child ends the search, because its length is needed
  // to find the next one; parse() accepts no length below 6, so each step moves forward.
  std::optional<VersionNode> child(std::u16string_view key) const {
    for (size_t off = childrenOffset; off + 6 <= length;) {
      auto c = parse(p + off, length - off);
      if (!c) return std::nullopt;
      if (c->keyEquals(key)) return c;
      off = align4(off + c->length);
    }
    return std::nullopt;
  }
};

// The version resource of a directory: the first RT_VERSION entry, preferring id 1.
std::optional<ResourceEntry> versionEntry(const ResourceDirectory& dir) {
  std::optional<ResourceEntry> found;
  ResourceKey type = ResourceKey::from(RT_VERSION);
  for (size_t i = 0; i < dir.count(); ++i) {
    ResourceEntry e = dir.entry(i);
    if (!dir.typeMatches(e, type)) continue;
    // A later entry with id 1 replaces whatever was found before, so among several of them the
    // last one wins.
    if (!found || (e.nameOffset == 0 && e.nameId == VS_VERSION_INFO)) found = e;
  }
  return found;
}

// Maps the file and finds its version block; 0-size result with the last error on failure.
struct FileVersion {
  // Owns the mapping that data points into, so it has to live as long as data is used.
  std::unique_ptr<detail::MappedImage> image;
  const uint8_t* data = nullptr;
  size_t size = 0;
};
std::optional<FileVersion> readFileVersion(LPCWSTR filename) {
  if (filename == nullptr || *filename == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return std::nullopt;
  }
  DWORD err = ERROR_SUCCESS;
  FileVersion v;
  v.image = detail::mapImage(toNativePath(wideView(filename)), &err);
  if (!v.image) {
    SetLastError(err);
    return std::nullopt;
  }
  auto dir = ResourceDirectory::open(v.image->resources, v.image->resourcesSize);
  if (!dir) {
    SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
    return std::nullopt;
  }
  auto e = versionEntry(*dir);
  if (!e) {
    SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
    return std::nullopt;
  }
  auto root = VersionNode::parse(e->data, e->size);
  // The root's length field is a WORD, so a block above 0xFFFF bytes could not be described by it.
  if (!root || e->size > 0xFFFF) {
    SetLastError(ERROR_BAD_EXE_FORMAT);
    return std::nullopt;
  }
  v.data = e->data;
  v.size = e->size;
  return v;
}

}  // namespace

std::optional<ExecutionLevel> requestedExecutionLevel(HMODULE module) {
  DWORD err = ERROR_SUCCESS;
  auto dir = detail::moduleResources(module, &err);
  if (!dir) return std::nullopt;
  ResourceKey type = ResourceKey::from(RT_MANIFEST);
  for (size_t i = 0; i < dir->count(); ++i) {
    ResourceEntry e = dir->entry(i);
    if (!dir->typeMatches(e, type)) continue;
    std::string xml(reinterpret_cast<const char*>(e.data), static_cast<size_t>(e.size));
    // Allows a namespace prefix such as asmv3: and captures the attribute text, which the next two
    // patterns search. Being static, the patterns are compiled once.
    static const std::regex element(R"(<\s*(?:\w+:)?requestedExecutionLevel\b([^>]*)>)");
    static const std::regex level(R"(\blevel\s*=\s*["']([^"']*)["'])");
    static const std::regex ui(R"(\buiAccess\s*=\s*["']([^"']*)["'])");
    std::smatch m, a;
    // A manifest without the element, or below without a level, does not end the search: a later
    // manifest entry may have both.
    if (!std::regex_search(xml, m, element)) continue;
    std::string attrs = m[1].str();
    if (!std::regex_search(attrs, a, level)) continue;
    ExecutionLevel out;
    out.level = a[1].str();
    // Matching reuses a, so the level must be copied out first. Only the exact text "true" counts;
    // a missing attribute or "TRUE" gives false.
    out.uiAccess = std::regex_search(attrs, a, ui) && a[1].str() == "true";
    return out;
  }
  return std::nullopt;
}

}  // namespace platform

HRSRC FindResourceW(HMODULE hModule, LPCWSTR lpName, LPCWSTR lpType) {
  // The name comes before the type in FindResourceW, but after it in FindResourceExW and find().
  return platform::find(hModule, lpType, lpName, std::nullopt);
}

HRSRC FindResourceExW(HMODULE hModule, LPCWSTR lpType, LPCWSTR lpName, WORD wLanguage) {
  return platform::find(hModule, lpType, lpName, wLanguage);
}

HGLOBAL LoadResource(HMODULE, HRSRC hResInfo) {
  auto e = platform::detail::entryFromHandle(hResInfo);
  if (!e) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return reinterpret_cast<HGLOBAL>(const_cast<uint8_t*>(e->data));
}

// LoadResource already returned the address of the data, so there is nothing left to resolve.
LPVOID LockResource(HGLOBAL hResData) { return hResData; }

DWORD SizeofResource(HMODULE, HRSRC hResInfo) {
  auto e = platform::detail::entryFromHandle(hResInfo);
  if (!e) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  return e->size > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<DWORD>(e->size);
}

BOOL FreeResource(HGLOBAL) { return FALSE; }  // FALSE is success for this obsolete call

int LoadStringW(HINSTANCE hInstance, UINT uID, LPWSTR lpBuffer, int cchBufferMax) {
  if (lpBuffer == nullptr || cchBufferMax < 0 || uID > 0xFFFF) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // Done before the lookup, so a missing string leaves the caller an empty one.
  if (cchBufferMax > 0) lpBuffer[0] = 0;
  // Strings are stored in blocks of sixteen, numbered from 1. String 1000 is in block 1000 / 16 +
  // 1 = 63, at index 1000 & 15 = 8.
  HRSRC res = FindResourceW(hInstance, MAKEINTRESOURCEW(static_cast<WORD>((uID >> 4) + 1)), RT_STRING);
  if (res == nullptr) return 0;
  auto e = platform::detail::entryFromHandle(res);
  // Sixteen counted strings: WORD length, then that many UTF-16 units (no NUL).
  const uint8_t* p = e->data;
  const uint8_t* end = e->data + e->size;
  // Steps over the strings before the wanted one; an empty slot still takes its two length bytes.
  // A block that ends early leaves fewer than two bytes, which the check below reports as a
  // missing string.
  for (UINT i = 0; i < (uID & 15); ++i) {
    if (end - p < 2) break;
    p += 2 + 2 * size_t{platform::read<WORD>(p)};
  }
  if (end - p < 2 || platform::read<WORD>(p) == 0 || static_cast<size_t>(end - p - 2) < 2 * size_t{platform::read<WORD>(p)}) {
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return 0;
  }
  int length = platform::read<WORD>(p);
  const auto* text = reinterpret_cast<const WCHAR*>(p + 2);
  if (cchBufferMax == 0) {
    std::memcpy(lpBuffer, &text, sizeof text);  // lpBuffer really is a const WCHAR**
    return length;
  }
  // Leaves room for the NUL: a 10-character string in a buffer of 8 gives 7 characters, and a
  // buffer of 1 gives an empty string and 0.
  int n = length < cchBufferMax - 1 ? length : cchBufferMax - 1;
  std::memcpy(lpBuffer, text, static_cast<size_t>(n) * sizeof(WCHAR));
  lpBuffer[n] = 0;
  return n;
}

DWORD GetFileVersionInfoSizeW(LPCWSTR lptstrFilename, DWORD* lpdwHandle) {
  if (lpdwHandle != nullptr) *lpdwHandle = 0;
  auto v = platform::readFileVersion(lptstrFilename);
  return v ? static_cast<DWORD>(v->size) : 0;
}

BOOL GetFileVersionInfoW(LPCWSTR lptstrFilename, DWORD, DWORD dwLen, LPVOID lpData) {
  if (lpData == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The file is read anew here and its size compared again, so a block that grew since the size
  // was asked for is refused, not cut.
  auto v = platform::readFileVersion(lptstrFilename);
  if (!v) return FALSE;
  if (dwLen < v->size) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::memcpy(lpData, v->data, v->size);
  return TRUE;
}

BOOL VerQueryValueW(LPCVOID pBlock, LPCWSTR lpSubBlock, LPVOID* lplpBuffer, UINT* puLen) {
  if (pBlock == nullptr || lpSubBlock == nullptr || lplpBuffer == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const auto* p = static_cast<const uint8_t*>(pBlock);
  // No buffer size is passed in, so the block's own first WORD bounds the walk; pBlock must hold
  // at least that many bytes.
  auto node = platform::VersionNode::parse(p, platform::read<WORD>(p));
  std::u16string_view path(lpSubBlock);
  // Each round takes one path component and descends one level, so
  // \StringFileInfo\040904B0\ProductName takes three. A lone backslash leaves the node at the
  // root, whose value is the fixed info, and repeated backslashes count as one.
  while (node && !path.empty()) {
    size_t start = path.find_first_not_of(u'\\');
    if (start == std::u16string_view::npos) break;
    path.remove_prefix(start);
    size_t end = path.find(u'\\');
    node = node->child(path.substr(0, end));
    path = end == std::u16string_view::npos ? std::u16string_view() : path.substr(end);
  }
  // A key that exists with an empty value is reported just like a missing one.
  if (!node || node->valueLength == 0) {
    SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
    return FALSE;
  }
  *lplpBuffer = const_cast<uint8_t*>(node->p + node->valueOffset);
  // The stored length is passed on unconverted: characters for text, bytes for binary values. The
  // returned pointer lies inside pBlock, so it is valid only as long as that buffer.
  if (puLen != nullptr) *puLen = static_cast<UINT>(node->valueLength);
  return TRUE;
}
