#include "platform/com/bstr.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace {

// Block layout: 4 bytes unused | 4 bytes byte-length | data | 2 NUL bytes. The data starts
// 8 bytes into a malloc block, so it is 8-byte aligned as callers of SysAllocString expect.
constexpr std::size_t kHeader = 8;
constexpr std::size_t kTerminator = sizeof(OLECHAR);
// The byte length must fit the 32-bit prefix, with room for header and terminator.
constexpr std::size_t kMaxBytes = std::numeric_limits<uint32_t>::max() - kHeader - kTerminator;

char* blockOf(BSTR b) { return reinterpret_cast<char*>(b) - kHeader; }

BSTR allocBytes(const void* src, std::size_t bytes) {
  if (bytes > kMaxBytes) return nullptr;
  auto* block = static_cast<char*>(std::malloc(kHeader + bytes + kTerminator));
  if (block == nullptr) return nullptr;
  const auto len = static_cast<uint32_t>(bytes);
  std::memset(block, 0, 4);
  std::memcpy(block + 4, &len, sizeof(len));
  char* data = block + kHeader;
  if (src != nullptr) {
    std::memcpy(data, src, bytes);
  } else {
    std::memset(data, 0, bytes);
  }
  // Two NUL bytes after the data (and a third, when the byte count is odd, lies within them).
  data[bytes] = 0;
  data[bytes + 1] = 0;
  return reinterpret_cast<BSTR>(data);
}

}  // namespace

BSTR SysAllocString(const OLECHAR* psz) {
  if (psz == nullptr) return nullptr;
  std::size_t n = 0;
  while (psz[n] != 0) ++n;
  if (n > kMaxBytes / sizeof(OLECHAR)) return nullptr;
  return allocBytes(psz, n * sizeof(OLECHAR));
}

BSTR SysAllocStringLen(const OLECHAR* str, UINT len) {
  if (len > kMaxBytes / sizeof(OLECHAR)) return nullptr;
  return allocBytes(str, std::size_t{len} * sizeof(OLECHAR));
}

BSTR SysAllocStringByteLen(const char* psz, UINT len) { return allocBytes(psz, len); }

BOOL SysReAllocString(BSTR* pbstr, const OLECHAR* psz) {
  if (pbstr == nullptr) return FALSE;
  BSTR fresh = SysAllocString(psz);
  if (fresh == nullptr && psz != nullptr) return FALSE;
  SysFreeString(*pbstr);
  *pbstr = fresh;
  return TRUE;
}

BOOL SysReAllocStringLen(BSTR* pbstr, const OLECHAR* psz, UINT len) {
  if (pbstr == nullptr) return FALSE;
  BSTR fresh = SysAllocStringLen(psz, len);
  if (fresh == nullptr) return FALSE;
  SysFreeString(*pbstr);
  *pbstr = fresh;
  return TRUE;
}

void SysFreeString(BSTR bstr) {
  if (bstr != nullptr) std::free(blockOf(bstr));
}

UINT SysStringByteLen(BSTR bstr) {
  if (bstr == nullptr) return 0;
  uint32_t len;
  std::memcpy(&len, blockOf(bstr) + 4, sizeof(len));
  return len;
}

UINT SysStringLen(BSTR bstr) { return SysStringByteLen(bstr) / sizeof(OLECHAR); }
