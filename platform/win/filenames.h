// Names in Windows paths, the same on every platform: the text after a path's last backslash,
// slash or drive colon.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// The file-name part of a path: the text after its last backslash, slash or drive colon
// ("C:\\Offers\\price.pdf" -> "price.pdf", "c:x.txt" -> "x.txt", "dir\\" -> "").
std::u16string_view fileNamePart(std::u16string_view path);
std::string_view fileNamePart(std::string_view pathUtf8);

}  // namespace platform
