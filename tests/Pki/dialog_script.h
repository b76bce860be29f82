// Answers for the platform's scripted dialog backend, and what it showed.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace dialogscript {

// The next PIN/passphrase prompts are answered with these secrets, in order.
void secrets(const std::vector<std::string>& answers);
// The next PIN/passphrase prompt is cancelled.
void cancelSecret();
// The next certificate dialog chooses the certificate with this serial number / is cancelled.
void pick(const std::string& serial);
void cancelPick();
// Everything the dialogs showed so far.
std::string transcript();
size_t count(const std::string& text, const std::string& needle);

}  // namespace dialogscript
