// Test setup on Windows: the test PKI (make-pki) put into the current user's stores, as a
// vendor's import of a PKCS#12 file and an administrator's trust in the site's CA would.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testpki {

// Where make-pki wrote its files (a Windows path), with a trailing slash.
std::string dir();
std::vector<uint8_t> read(const std::string& name);

// Imports vendor.pfx into CurrentUser\My (certificate, key and the CA that came with it) and
// ca.cer into CurrentUser\Root; once per process. Fails the calling test on any error.
void importIntoStores();

// The vendor certificate's serial as make-pki set it, in the text form of the stores.
inline constexpr char kVendorSerial[] = "009A3C51E07B";

}  // namespace testpki
