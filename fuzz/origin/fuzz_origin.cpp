// Any location text in, accept or refuse out, never a crash. Also checks that trust only
// widens what is accepted: a location accepted without a trusted domain stays accepted with
// one, a decision does not change when repeated, the trusted class is only ever https, and
// the encoded spelling of a location is decided as the location itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "WebPagePlugin/origin/OriginRule.h"
#include "platform/win/text.h"

using namespace Kel::Bidhaven::WebPagePlugin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view location(reinterpret_cast<const char*>(data), size);
  const OriginPolicy none;
  const OriginPolicy policy{"tenders.example", {8443}};
  const OriginDecision untrusted = CheckOrigin(location, none);
  const OriginDecision trusted = CheckOrigin(location, policy);
  if (untrusted.accepted() && !trusted.accepted()) std::abort();
  if (CheckOrigin(location, policy).verdict != trusted.verdict) std::abort();
  if (trusted.verdict == OriginVerdict::NotAbsolute && trusted.error.empty()) std::abort();
  if (trusted.accepted() != (trusted.origin != OriginClass::Neither)) std::abort();
  ParsedLocation parsed;
  std::string error;
  if (ParseLocation(location, parsed, error)) {
    if (trusted.origin == OriginClass::Trusted && parsed.scheme != "https") std::abort();
    // A page of this machine served over the network is accepted only on the listed port.
    if (trusted.origin == OriginClass::Loopback && parsed.scheme != "file" && EffectivePort(parsed) != 8443)
      std::abort();
    if (CheckOrigin(platform::percentEncodeUnsafe(location), policy).origin != trusted.origin) std::abort();
    // An accepted web page may upload to its own origin, never anything to a foreign one.
    if (trusted.accepted() && parsed.scheme != "file" && !UploadDestinationAllowed(parsed, parsed, policy))
      std::abort();
  }
  // The host functions take any text too (the upload passes hosts it did not parse itself).
  const std::string_view host = location.substr(0, location.find('/'));
  if (IsTrustedHost(host, "") || IsTrustedHost("", "tenders.example")) std::abort();
  (void)IsLoopbackHost(host);
  return 0;
}
