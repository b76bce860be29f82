// The filling-in of translated texts, the same on every platform (the look-up is the
// platform's: gettext on Linux).
#include "platform/ui/language.h"

#include <string>
#include <string_view>
#include <vector>

namespace platform::ui {

bool rightToLeft() { return tr("default:LTR") == "default:RTL"; }

namespace {

std::string fillIn(const char* english, const std::string_view* args, size_t count) {
  const std::string pattern = tr(english);
  const bool isolate = pattern != english && rightToLeft();
  std::string out;
  out.reserve(pattern.size() + 32);
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '{' && i + 2 < pattern.size() && pattern[i + 1] >= '1' && pattern[i + 1] <= '9' &&
        pattern[i + 2] == '}') {
      const size_t n = static_cast<size_t>(pattern[i + 1] - '1');
      if (n < count) {
        if (isolate) out += "\u2068";  // FIRST STRONG ISOLATE
        out += args[n];
        if (isolate) out += "\u2069";  // POP DIRECTIONAL ISOLATE
        i += 2;
        continue;
      }
    }
    out += pattern[i];
  }
  return out;
}

}  // namespace

std::string trf(const char* english, std::initializer_list<std::string_view> args) {
  return fillIn(english, args.begin(), args.size());
}

std::string trfValues(const char* english, const std::vector<std::string>& args) {
  const std::vector<std::string_view> views(args.begin(), args.end());
  return fillIn(english, views.data(), views.size());
}

}  // namespace platform::ui
