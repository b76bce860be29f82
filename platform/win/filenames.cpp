#include "platform/win/filenames.h"

namespace platform {

std::u16string_view fileNamePart(std::u16string_view path) {
  size_t cut = path.find_last_of(u"\\/:");
  return cut == std::u16string_view::npos ? path : path.substr(cut + 1);
}

std::string_view fileNamePart(std::string_view path) {
  // The separators are ASCII, so a byte search never splits a UTF-8 sequence.
  size_t cut = path.find_last_of("\\/:");
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

}  // namespace platform
