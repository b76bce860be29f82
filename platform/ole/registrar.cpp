/*
 * Turns a registrar script into registry writes or deletions. The text goes through three stages:
 * replacements are filled in, a recursive-descent parser builds a tree of roots and keys, and the
 * tree is walked once per run, either to register or to unregister. Parsing ends before the first
 * registry call, so a malformed script changes nothing. Syntax errors travel as exceptions up to
 * the entry point, which keeps their text per thread; registry errors travel as HRESULTs and end
 * the walk.
 */
#include "platform/ole/registrar.h"

#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>

#include "platform/com/result.h"
#include "platform/registry/registry.h"
#include "platform/win/resources.h"
#include "platform/win/text.h"

namespace platform::ole {
namespace {

// One per thread, so that scripts run on different threads do not overwrite each other's message.
thread_local std::string t_lastError;

// The type and raw bytes exactly as they are passed to RegSetValueExW; string data already
// includes its terminator.
struct Value {
  DWORD type = REG_SZ;
  std::vector<BYTE> data;
};

struct Key {
  enum class Mark { None, NoRemove, ForceRemove, Delete };
  Mark mark = Mark::None;
  std::u16string name;
  // Unset when the script gives no default value; registration then leaves whatever default the
  // registry holds.
  std::optional<Value> defaultValue;
  std::vector<std::pair<std::u16string, Value>> values;
  std::vector<Key> subkeys;
};

struct Root {
  HKEY hive;
  std::u16string prefix;  // "Software\\Classes" for HKCR, else empty
  std::vector<Key> keys;
};

// Thrown by substitution and parsing and caught in runRegistrarScript, which turns it into
// DISP_E_EXCEPTION and keeps its text.
struct ParseError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Folds only A to Z; other letters must match exactly.
bool equalsNoCase(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto fold = [](char16_t c) { return (c >= u'A' && c <= u'Z') ? char16_t(c - u'A' + u'a') : c; };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

// Replaces %NAME% (any case) with its value and %% with '%'.
std::u16string substitute(std::u16string_view text, const std::vector<Replacement>& replacements) {
  std::u16string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != u'%') {
      out += text[i];
      continue;
    }
    // Every '%' opens a pair, so a literal one has to be doubled even inside quoted data. In
    // "a%%b" the closing '%' directly follows the opening one, the name is empty and a single '%'
    // is written.
    const size_t end = text.find(u'%', i + 1);
    if (end == std::u16string_view::npos) throw ParseError("a '%' without its closing '%'");
    const auto name = text.substr(i + 1, end - i - 1);
    if (name.empty()) {
      out += u'%';
    } else {
      const Replacement* found = nullptr;
      // The search does not stop at a match, so of two replacements with the same name the later
      // one wins.
      for (const auto& r : replacements) {
        if (equalsNoCase(r.name, name)) found = &r;
      }
      if (found == nullptr) throw ParseError("unknown replacement %" + platform::utf16ToUtf8(name) + "%");
      out += found->value;
    }
    // Continues after the closing '%'. The inserted value is not scanned again, so a '%' inside it
    // stays as it is.
    i = end;
  }
  return out;
}

class Parser {
 public:
  explicit Parser(std::u16string_view text) : text_(text) {}

  std::vector<Root> parseScript() {
    std::vector<Root> roots;
    while (skipSpace()) {
      const auto word = token();
      Root root{};
      if (equalsNoCase(word, u"HKCR") || equalsNoCase(word, u"HKEY_CLASSES_ROOT")) {
        root.hive = HKEY_CLASSES_ROOT;
      } else if (equalsNoCase(word, u"HKCU") || equalsNoCase(word, u"HKEY_CURRENT_USER")) {
        root.hive = HKEY_CURRENT_USER;
      } else if (equalsNoCase(word, u"HKLM") || equalsNoCase(word, u"HKEY_LOCAL_MACHINE")) {
        root.hive = HKEY_LOCAL_MACHINE;
      } else {
        fail("unknown root key '" + platform::utf16ToUtf8(word) + "'");
      }
      expect(u'{');
      root.keys = parseKeys();
      roots.push_back(std::move(root));
    }
    return roots;
  }

 private:
  // The position counts from 0 in the text after substitution, which can differ from the position
  // in the script as written.
  [[noreturn]] void fail(const std::string& why) const {
    throw ParseError(why + " (at character " + std::to_string(pos_) + ")");
  }

  // Skips white space; false at the end of the text.
  bool skipSpace() {
    // 0xFEFF is the byte order mark, which a UTF-8 resource may carry at its start. isSpace does
    // not know it, so inside a bare word it remains part of the word.
    while (pos_ < text_.size() && (text_[pos_] == u' ' || text_[pos_] == u'\t' || text_[pos_] == u'\r' ||
                                   text_[pos_] == u'\n' || text_[pos_] == 0xFEFF)) {
      ++pos_;
    }
    return pos_ < text_.size();
  }

  static bool isSpace(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n'; }

  // Punctuation ('{', '}', '=') is a token of its own, set off by white space; a braced GUID
  // is a name.
  bool peek(char16_t c) {
    // The character must stand alone: "{ " opens a body, while "{F84B" is left for token() to read
    // as a name. Only white space is consumed here; the caller steps over the character itself.
    return skipSpace() && text_[pos_] == c && (pos_ + 1 == text_.size() || isSpace(text_[pos_ + 1]));
  }

  void expect(char16_t c) {
    if (!peek(c)) fail(std::string("expected '") + char(c) + "'");
    ++pos_;
  }

  // A bare word (up to white space), or a quoted string.
  std::u16string token() {
    if (!skipSpace()) fail("unexpected end of script");
    if (text_[pos_] == u'\'') return quoted();
    const size_t start = pos_;
    while (pos_ < text_.size() && !isSpace(text_[pos_])) ++pos_;
    if (pos_ == start) fail("expected a name");
    return std::u16string(text_.substr(start, pos_ - start));
  }

  std::u16string quoted() {
    ++pos_;  // opening quote
    std::u16string out;
    while (true) {
      if (pos_ >= text_.size()) fail("unterminated quoted string");
      const char16_t c = text_[pos_++];
      if (c == u'\'') {
        // A doubled quote stands for one quote and does not end the string: 'it''s' yields it's.
        if (pos_ < text_.size() && text_[pos_] == u'\'') {
          out += u'\'';
          ++pos_;
          continue;
        }
        return out;
      }
      out += c;
    }
  }

  Value value() {
    const auto type = token();
    // token() would also accept a bare word, so the opening quote is checked before quoted() steps
    // over it.
    if (!skipSpace() || text_[pos_] != u'\'') fail("expected quoted data");
    const auto data = quoted();
    Value v;
    auto putText = [&](std::u16string_view s) {
      const auto* bytes = reinterpret_cast<const BYTE*>(s.data());
      v.data.assign(bytes, bytes + s.size() * sizeof(char16_t));
      // Two zero bytes make one UTF-16 terminator, which the registry counts as part of a string's
      // size.
      v.data.push_back(0);
      v.data.push_back(0);
    };
    if (equalsNoCase(type, u"s")) {
      v.type = REG_SZ;
      putText(data);
    } else if (equalsNoCase(type, u"e")) {
      v.type = REG_EXPAND_SZ;
      putText(data);
    } else if (equalsNoCase(type, u"m")) {
      v.type = REG_MULTI_SZ;
      std::u16string parts;
      for (size_t i = 0; i < data.size(); ++i) {
        // The script spells a separator as a backslash followed by the digit 0. For 'a\0b' parts
        // becomes a, NUL, b, NUL, and putText adds the final NUL that ends the list: 5 units, 10
        // bytes.
        if (data[i] == u'\\' && i + 1 < data.size() && data[i + 1] == u'0') {
          parts += u'\0';
          ++i;
        } else {
          parts += data[i];
        }
      }
      parts += u'\0';
      putText(parts);
    } else if (equalsNoCase(type, u"d")) {
      v.type = REG_DWORD;
      const std::string digits = platform::utf16ToUtf8(data);
      char* end = nullptr;
      errno = 0;
      const unsigned long long n = std::strtoull(digits.c_str(), &end, 0);
      // Rejects empty data, trailing characters and anything above 32 bits; errno catches numbers
      // too large even for strtoull. '0x10' is stored as 16, while '-1' wraps to a huge value and
      // is refused.
      if (digits.empty() || *end != '\0' || errno != 0 || n > 0xFFFFFFFFull) fail("bad number '" + digits + "'");
      const DWORD d = static_cast<DWORD>(n);
      v.data.resize(sizeof d);
      std::memcpy(v.data.data(), &d, sizeof d);
    } else if (equalsNoCase(type, u"b")) {
      v.type = REG_BINARY;
      if (data.size() % 2 != 0) fail("binary data needs pairs of hex digits");
      for (size_t i = 0; i < data.size(); i += 2) {
        auto hex = [&](char16_t c) -> int {
          if (c >= u'0' && c <= u'9') return c - u'0';
          if (c >= u'a' && c <= u'f') return c - u'a' + 10;
          if (c >= u'A' && c <= u'F') return c - u'A' + 10;
          fail("bad hex digit");
        };
        // Each pair gives one byte, high digit first: 'fF' is 15 * 16 + 15 = 255.
        v.data.push_back(static_cast<BYTE>(hex(data[i]) * 16 + hex(data[i + 1])));
      }
    } else {
      fail("unknown value type '" + platform::utf16ToUtf8(type) + "'");
    }
    return v;
  }

  // Keys up to and including the closing brace.
  std::vector<Key> parseKeys() {
    std::vector<Key> keys;
    while (true) {
      if (!skipSpace()) fail("missing '}'");
      if (peek(u'}')) {
        ++pos_;
        return keys;
      }
      keys.push_back(parseKey());
    }
  }

  Key parseKey() {
    Key key;
    auto word = token();
    if (equalsNoCase(word, u"NoRemove")) {
      key.mark = Key::Mark::NoRemove;
    } else if (equalsNoCase(word, u"ForceRemove")) {
      key.mark = Key::Mark::ForceRemove;
    } else if (equalsNoCase(word, u"Delete")) {
      key.mark = Key::Mark::Delete;
    }
    // The first word was a marker, so the key's name is the next token.
    if (key.mark != Key::Mark::None) word = token();
    // Keys are created and removed one level at a time. A name such as A\B would create two
    // levels, but removal would delete only the last.
    if (word.find(u'\\') != std::u16string::npos) fail("a key name holds a backslash");
    key.name = std::move(word);
    if (peek(u'=')) {
      ++pos_;
      key.defaultValue = value();
    }
    if (peek(u'{')) {
      ++pos_;
      while (true) {
        if (!skipSpace()) fail("missing '}'");
        if (peek(u'}')) {
          ++pos_;
          break;
        }
        // The word is read ahead to tell a value from a subkey. For a subkey the position is put
        // back, so that parseKey sees the word again and can recognise a marker.
        const size_t save = pos_;
        const auto word2 = token();
        if (equalsNoCase(word2, u"val")) {
          auto name = token();
          expect(u'=');
          key.values.emplace_back(std::move(name), value());
        } else {
          pos_ = save;
          key.subkeys.push_back(parseKey());
        }
      }
    }
    return key;
  }

  std::u16string_view text_;
  size_t pos_ = 0;
};

HRESULT fromStatus(LSTATUS status) {
  return status == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(static_cast<DWORD>(status));
}

std::u16string join(std::u16string_view parent, std::u16string_view name) {
  // Without a parent the name stands alone, since registry paths do not begin with a backslash.
  if (parent.empty()) return std::u16string(name);
  std::u16string out(parent);
  out += u'\\';
  out += name;
  return out;
}

HRESULT setValue(HKEY key, const std::u16string& name, const Value& v) {
  // A null name addresses the key's default value.
  return fromStatus(RegSetValueExW(key, name.empty() ? nullptr : name.c_str(), 0, v.type, v.data.data(),
                                   static_cast<DWORD>(v.data.size())));
}

// A tree that is already absent counts as deleted, so first registrations and repeated removals
// succeed.
HRESULT deleteTreeIfPresent(HKEY hive, const std::u16string& path) {
  const LSTATUS status = registry::deleteTree(hive, path);
  if (status == ERROR_FILE_NOT_FOUND) return S_OK;
  return fromStatus(status);
}

// Writes a key before its subkeys, each addressed by its full path from the hive. RegCreateKeyExW
// opens a key that already exists, so without ForceRemove values the script does not name are
// kept.
HRESULT registerKey(HKEY hive, const std::u16string& parent, const Key& key) {
  const auto path = join(parent, key.name);
  if (key.mark == Key::Mark::Delete) return deleteTreeIfPresent(hive, path);
  if (key.mark == Key::Mark::ForceRemove) RETURN_IF_FAILED(deleteTreeIfPresent(hive, path));
  HKEY opened = nullptr;
  RETURN_IF_FAILED(fromStatus(
      RegCreateKeyExW(hive, path.c_str(), 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr, &opened, nullptr)));
  registry::UniqueHKey holder(opened);
  if (key.defaultValue) RETURN_IF_FAILED(setValue(opened, u"", *key.defaultValue));
  for (const auto& [name, v] : key.values) RETURN_IF_FAILED(setValue(opened, name, v));
  for (const auto& sub : key.subkeys) RETURN_IF_FAILED(registerKey(hive, path, sub));
  return S_OK;
}

// Works from the bottom up: subkeys first, then the named values, then the key itself if nothing
// is left beneath it.
HRESULT unregisterKey(HKEY hive, const std::u16string& parent, const Key& key) {
  const auto path = join(parent, key.name);
  // Registration removed this tree and wrote nothing, so there is nothing to undo.
  if (key.mark == Key::Mark::Delete) return S_OK;
  if (key.mark == Key::Mark::ForceRemove) return deleteTreeIfPresent(hive, path);
  if (!registry::keyExists(hive, path)) return S_OK;
  for (const auto& sub : key.subkeys) RETURN_IF_FAILED(unregisterKey(hive, path, sub));
  for (const auto& [name, v] : key.values) {
    const LSTATUS status = registry::deleteValue(hive, path, name);
    if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) return fromStatus(status);
  }
  // Checked only after the body has been handled, so a kept key still loses the subkeys and values
  // the script lists.
  if (key.mark == Key::Mark::NoRemove) return S_OK;
  HKEY opened = nullptr;
  RETURN_IF_FAILED(fromStatus(RegOpenKeyExW(hive, path.c_str(), 0, KEY_READ, &opened)));
  DWORD subkeys = 0;
  const LSTATUS status =
      RegQueryInfoKeyW(opened, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, nullptr, nullptr, nullptr,
                       nullptr, nullptr);
  // Closed before the status is checked, so that a failed query does not leak the handle.
  RegCloseKey(opened);
  RETURN_IF_FAILED(fromStatus(status));
  // Subkeys still present were kept by the script or added by others, so the key stays for them.
  if (subkeys != 0) return S_OK;
  const LSTATUS deleted = RegDeleteKeyW(hive, path.c_str());
  if (deleted == ERROR_FILE_NOT_FOUND) return S_OK;
  return fromStatus(deleted);
}

}  // namespace

HRESULT runRegistrarScript(std::u16string_view script, const std::vector<Replacement>& replacements,
                           RegistrarMode mode, bool perUser) {
  // Cleared first, so that after a success, or a failure other than a syntax error, no older
  // message is reported.
  t_lastError.clear();
  std::vector<Root> roots;
  try {
    const auto text = substitute(script, replacements);
    roots = Parser(text).parseScript();
  } catch (const ParseError& e) {
    t_lastError = e.what();
    return DISP_E_EXCEPTION;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  return com::callGuarded([&]() -> HRESULT {
    for (auto& root : roots) {
      HKEY hive = root.hive;
      std::u16string prefix;
      if (hive == HKEY_CLASSES_ROOT) {
        // Classes are written to an explicit hive instead of the merged HKEY_CLASSES_ROOT view.
        // perUser affects only these roots; HKCU and HKLM in a script are used as written.
        hive = perUser ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE;
        prefix = u"Software\\Classes";
      }
      for (const auto& key : root.keys) {
        RETURN_IF_FAILED(mode == RegistrarMode::Register ? registerKey(hive, prefix, key)
                                                         : unregisterKey(hive, prefix, key));
      }
    }
    return S_OK;
  });
}

HRESULT runRegistrarResource(HMODULE module, UINT resourceId, const std::vector<Replacement>& replacements,
                             RegistrarMode mode, bool perUser) {
  HRSRC found = FindResourceW(module, MAKEINTRESOURCEW(resourceId), u"REGISTRY");
  if (found == nullptr) return HRESULT_FROM_WIN32(GetLastError());
  HGLOBAL loaded = LoadResource(module, found);
  const void* bytes = loaded == nullptr ? nullptr : LockResource(loaded);
  if (bytes == nullptr) return HRESULT_FROM_WIN32(GetLastError());
  // Resource data need not end in a NUL, so its length comes from SizeofResource.
  const std::string_view text(static_cast<const char*>(bytes), SizeofResource(module, found));
  return runRegistrarScript(platform::utf8ToUtf16(text), replacements, mode, perUser);
}

std::string lastRegistrarError() {
  return t_lastError;
}

}  // namespace platform::ole
