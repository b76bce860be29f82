// Answers for the platform's scripted dialog backend, and what it showed.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace dialogscript {

// The next PIN/passphrase prompts are answered with these secrets, in order; nullopt cancels.
void secrets(const std::vector<std::optional<std::string>>& answers);
// The next PIN/passphrase prompt is cancelled.
void cancelSecret();
// The next certificate dialog chooses the certificate with this serial number / is cancelled.
void pick(const std::string& serial);
void cancelPick();
// The next dialogs are answered with these script lines (JSON objects), in order.
void answers(const std::vector<std::string>& lines);
// The PIN/passphrase prompts shown since the last script was named, one JSON text each.
std::vector<std::string> secretPrompts();
// Everything the dialogs showed so far.
std::string transcript();
size_t count(const std::string& text, const std::string& needle);

}  // namespace dialogscript
