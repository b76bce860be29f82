#include "platform/ole/registrar.h"

#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>

#include "platform/com/result.h"
#include "platform/registry/registry.h"
#ifndef _WIN32
#include "platform/win/resources.h"  // on Windows the system's, from <windows.h>
#endif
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
  platform::WideString name;
  std::optional<Value> defaultValue;
  std::vector<std::pair<platform::WideString, Value>> values;
  std::vector<Key> subkeys;
};

struct Root {
  HKEY hive;
  platform::WideString prefix;  // "Software\\Classes" for HKCR, else empty
  std::vector<Key> keys;
};

// Thrown by substitution and parsing and caught in runRegistrarScript, which turns it into
// DISP_E_EXCEPTION and keeps its text.
struct ParseError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

bool equalsNoCase(platform::WideStringView a, platform::WideStringView b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto fold = [](WCHAR c) { return (c >= OLESTR('A') && c <= OLESTR('Z')) ? WCHAR(c - OLESTR('A') + OLESTR('a')) : c; };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

// Replaces %NAME% (any case) with its value and %% with '%'.
platform::WideString substitute(platform::WideStringView text, const std::vector<Replacement>& replacements) {
  platform::WideString out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != OLESTR('%')) {
      out += text[i];
      continue;
    }
    const size_t end = text.find(OLESTR('%'), i + 1);
    if (end == platform::WideStringView::npos) throw ParseError("a '%' without its closing '%'");
    const auto name = text.substr(i + 1, end - i - 1);
    if (name.empty()) {
      out += OLESTR('%');
    } else {
      const Replacement* found = nullptr;
      for (const auto& r : replacements) {
        if (equalsNoCase(r.name, name)) found = &r;
      }
      if (found == nullptr) throw ParseError("unknown replacement %" + platform::utf16ToUtf8(name) + "%");
      out += found->value;
    }
    i = end;
  }
  return out;
}

class Parser {
 public:
  explicit Parser(platform::WideStringView text) : text_(text) {}

  std::vector<Root> parseScript() {
    std::vector<Root> roots;
    while (skipSpace()) {
      const auto word = token();
      Root root{};
      if (equalsNoCase(word, OLESTR("HKCR")) || equalsNoCase(word, OLESTR("HKEY_CLASSES_ROOT"))) {
        root.hive = HKEY_CLASSES_ROOT;
      } else if (equalsNoCase(word, OLESTR("HKCU")) || equalsNoCase(word, OLESTR("HKEY_CURRENT_USER"))) {
        root.hive = HKEY_CURRENT_USER;
      } else if (equalsNoCase(word, OLESTR("HKLM")) || equalsNoCase(word, OLESTR("HKEY_LOCAL_MACHINE"))) {
        root.hive = HKEY_LOCAL_MACHINE;
      } else {
        fail("unknown root key '" + platform::utf16ToUtf8(word) + "'");
      }
      expect(OLESTR('{'));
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
    while (pos_ < text_.size() && (text_[pos_] == OLESTR(' ') || text_[pos_] == OLESTR('\t') || text_[pos_] == OLESTR('\r') ||
                                   text_[pos_] == OLESTR('\n') || text_[pos_] == 0xFEFF)) {
      ++pos_;
    }
    return pos_ < text_.size();
  }

  static bool isSpace(WCHAR c) { return c == OLESTR(' ') || c == OLESTR('\t') || c == OLESTR('\r') || c == OLESTR('\n'); }

  // Punctuation ('{', '}', '=') is a token of its own, set off by white space; a braced GUID
  // is a name.
  bool peek(WCHAR c) {
    return skipSpace() && text_[pos_] == c && (pos_ + 1 == text_.size() || isSpace(text_[pos_ + 1]));
  }

  void expect(WCHAR c) {
    if (!peek(c)) fail(std::string("expected '") + char(c) + "'");
    ++pos_;
  }

  // A bare word (up to white space), or a quoted string.
  platform::WideString token() {
    if (!skipSpace()) fail("unexpected end of script");
    if (text_[pos_] == OLESTR('\'')) return quoted();
    const size_t start = pos_;
    while (pos_ < text_.size() && !isSpace(text_[pos_])) ++pos_;
    if (pos_ == start) fail("expected a name");
    return platform::WideString(text_.substr(start, pos_ - start));
  }

  platform::WideString quoted() {
    ++pos_;  // opening quote
    platform::WideString out;
    while (true) {
      if (pos_ >= text_.size()) fail("unterminated quoted string");
      const WCHAR c = text_[pos_++];
      if (c == OLESTR('\'')) {
        if (pos_ < text_.size() && text_[pos_] == OLESTR('\'')) {
          out += OLESTR('\'');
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
    if (!skipSpace() || text_[pos_] != OLESTR('\'')) fail("expected quoted data");
    const auto data = quoted();
    Value v;
    auto putText = [&](platform::WideStringView s) {
      const auto* bytes = reinterpret_cast<const BYTE*>(s.data());
      v.data.assign(bytes, bytes + s.size() * sizeof(WCHAR));
      v.data.push_back(0);
      v.data.push_back(0);
    };
    if (equalsNoCase(type, OLESTR("s"))) {
      v.type = REG_SZ;
      putText(data);
    } else if (equalsNoCase(type, OLESTR("e"))) {
      v.type = REG_EXPAND_SZ;
      putText(data);
    } else if (equalsNoCase(type, OLESTR("m"))) {
      v.type = REG_MULTI_SZ;
      platform::WideString parts;
      for (size_t i = 0; i < data.size(); ++i) {
        if (data[i] == OLESTR('\\') && i + 1 < data.size() && data[i + 1] == OLESTR('0')) {
          parts += OLESTR('\0');
          ++i;
        } else {
          parts += data[i];
        }
      }
      parts += OLESTR('\0');
      putText(parts);
    } else if (equalsNoCase(type, OLESTR("d"))) {
      v.type = REG_DWORD;
      const std::string digits = platform::utf16ToUtf8(data);
      char* end = nullptr;
      errno = 0;
      const unsigned long long n = std::strtoull(digits.c_str(), &end, 0);
      if (digits.empty() || *end != '\0' || errno != 0 || n > 0xFFFFFFFFull) fail("bad number '" + digits + "'");
      const DWORD d = static_cast<DWORD>(n);
      v.data.resize(sizeof d);
      std::memcpy(v.data.data(), &d, sizeof d);
    } else if (equalsNoCase(type, OLESTR("b"))) {
      v.type = REG_BINARY;
      if (data.size() % 2 != 0) fail("binary data needs pairs of hex digits");
      for (size_t i = 0; i < data.size(); i += 2) {
        auto hex = [&](WCHAR c) -> int {
          if (c >= OLESTR('0') && c <= OLESTR('9')) return c - OLESTR('0');
          if (c >= OLESTR('a') && c <= OLESTR('f')) return c - OLESTR('a') + 10;
          if (c >= OLESTR('A') && c <= OLESTR('F')) return c - OLESTR('A') + 10;
          fail("bad hex digit");
        };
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
      if (peek(OLESTR('}'))) {
        ++pos_;
        return keys;
      }
      keys.push_back(parseKey());
    }
  }

  Key parseKey() {
    Key key;
    auto word = token();
    if (equalsNoCase(word, OLESTR("NoRemove"))) {
      key.mark = Key::Mark::NoRemove;
    } else if (equalsNoCase(word, OLESTR("ForceRemove"))) {
      key.mark = Key::Mark::ForceRemove;
    } else if (equalsNoCase(word, OLESTR("Delete"))) {
      key.mark = Key::Mark::Delete;
    }
    if (key.mark != Key::Mark::None) word = token();
    if (word.find(OLESTR('\\')) != platform::WideString::npos) fail("a key name holds a backslash");
    key.name = std::move(word);
    if (peek(OLESTR('='))) {
      ++pos_;
      key.defaultValue = value();
    }
    if (peek(OLESTR('{'))) {
      ++pos_;
      while (true) {
        if (!skipSpace()) fail("missing '}'");
        if (peek(OLESTR('}'))) {
          ++pos_;
          break;
        }
        const size_t save = pos_;
        const auto word2 = token();
        if (equalsNoCase(word2, OLESTR("val"))) {
          auto name = token();
          expect(OLESTR('='));
          key.values.emplace_back(std::move(name), value());
        } else {
          pos_ = save;
          key.subkeys.push_back(parseKey());
        }
      }
    }
    return key;
  }

  platform::WideStringView text_;
  size_t pos_ = 0;
};

HRESULT fromStatus(LSTATUS status) {
  return status == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(static_cast<DWORD>(status));
}

platform::WideString join(platform::WideStringView parent, platform::WideStringView name) {
  if (parent.empty()) return platform::WideString(name);
  platform::WideString out(parent);
  out += OLESTR('\\');
  out += name;
  return out;
}

HRESULT setValue(HKEY key, const platform::WideString& name, const Value& v) {
  return fromStatus(RegSetValueExW(key, name.empty() ? nullptr : name.c_str(), 0, v.type, v.data.data(),
                                   static_cast<DWORD>(v.data.size())));
}

HRESULT deleteTreeIfPresent(HKEY hive, const platform::WideString& path) {
  const LSTATUS status = registry::deleteTree(hive, path);
  if (status == ERROR_FILE_NOT_FOUND) return S_OK;
  return fromStatus(status);
}

HRESULT registerKey(HKEY hive, const platform::WideString& parent, const Key& key) {
  const auto path = join(parent, key.name);
  if (key.mark == Key::Mark::Delete) return deleteTreeIfPresent(hive, path);
  if (key.mark == Key::Mark::ForceRemove) RETURN_IF_FAILED(deleteTreeIfPresent(hive, path));
  HKEY opened = nullptr;
  RETURN_IF_FAILED(fromStatus(
      RegCreateKeyExW(hive, path.c_str(), 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr, &opened, nullptr)));
  registry::UniqueHKey holder(opened);
  if (key.defaultValue) RETURN_IF_FAILED(setValue(opened, OLESTR(""), *key.defaultValue));
  for (const auto& [name, v] : key.values) RETURN_IF_FAILED(setValue(opened, name, v));
  for (const auto& sub : key.subkeys) RETURN_IF_FAILED(registerKey(hive, path, sub));
  return S_OK;
}

HRESULT unregisterKey(HKEY hive, const platform::WideString& parent, const Key& key) {
  const auto path = join(parent, key.name);
  if (key.mark == Key::Mark::Delete) return S_OK;
  if (key.mark == Key::Mark::ForceRemove) return deleteTreeIfPresent(hive, path);
  if (!registry::keyExists(hive, path)) return S_OK;
  for (const auto& sub : key.subkeys) RETURN_IF_FAILED(unregisterKey(hive, path, sub));
  for (const auto& [name, v] : key.values) {
    const LSTATUS status = registry::deleteValue(hive, path, name);
    if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) return fromStatus(status);
  }
  if (key.mark == Key::Mark::NoRemove) return S_OK;
  HKEY opened = nullptr;
  RETURN_IF_FAILED(fromStatus(RegOpenKeyExW(hive, path.c_str(), 0, KEY_READ, &opened)));
  DWORD subkeys = 0;
  const LSTATUS status =
      RegQueryInfoKeyW(opened, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, nullptr, nullptr, nullptr,
                       nullptr, nullptr);
  RegCloseKey(opened);
  RETURN_IF_FAILED(fromStatus(status));
  if (subkeys != 0) return S_OK;
  const LSTATUS deleted = RegDeleteKeyW(hive, path.c_str());
  if (deleted == ERROR_FILE_NOT_FOUND) return S_OK;
  return fromStatus(deleted);
}

}  // namespace

HRESULT runRegistrarScript(platform::WideStringView script, const std::vector<Replacement>& replacements,
                           RegistrarMode mode, bool perUser) {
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
      platform::WideString prefix;
      if (hive == HKEY_CLASSES_ROOT) {
        hive = perUser ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE;
        prefix = OLESTR("Software\\Classes");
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
  HRSRC found = FindResourceW(module, MAKEINTRESOURCEW(resourceId), OLESTR("REGISTRY"));
  if (found == nullptr) return HRESULT_FROM_WIN32(GetLastError());
  HGLOBAL loaded = LoadResource(module, found);
  const void* bytes = loaded == nullptr ? nullptr : LockResource(loaded);
  if (bytes == nullptr) return HRESULT_FROM_WIN32(GetLastError());
  const std::string_view text(static_cast<const char*>(bytes), SizeofResource(module, found));
  return runRegistrarScript(platform::utf8ToUtf16(text), replacements, mode, perUser);
}

std::string lastRegistrarError() {
  return t_lastError;
}

}  // namespace platform::ole
