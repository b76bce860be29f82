// Any bytes: decoding never crashes, and a library that decodes writes back to bytes that
// decode to the same library.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "platform/com/typelib_format.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace tlb = platform::com::tlb;
  tlb::Library lib;
  const HRESULT hr = tlb::decode(std::span(data, size), lib);
  if (FAILED(hr)) {
    if (hr != TYPE_E_INVDATAREAD && hr != TYPE_E_UNSUPFORMAT) std::abort();
    return 0;
  }
  const auto bytes = tlb::encode(lib);
  tlb::Library again;
  if (tlb::decode(bytes, again) != S_OK || !(again == lib)) std::abort();
  return 0;
}
