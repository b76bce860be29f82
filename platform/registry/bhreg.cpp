// bhreg: query, set, delete, export and import registry keys from the command line.
// Exit codes: 0 done, 1 key or value not found, 2 usage error, 3 any other failure.
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/registry/registry.h"

namespace reg = platform::registry;

namespace {

// Turns a command line into one registry operation and an exit code. main separates options from
// arguments, parseKey turns KEY into a Target, and the Target goes to query, set, remove or
// exportTree, which call the Reg*W functions. query and exportKey both gather a key's contents
// through readKey, then print them differently: dataText for people, regLine for .reg text. Errors
// leave through failure (exit code 1 or 3) or usage (exit code 2), so the command functions simply
// return what those give. Results go to stdout and error messages to stderr.
constexpr int kOk = 0, kNotFound = 1, kUsage = 2, kFailed = 3;

const char* kUsageText =
    "usage: bhreg query KEY [VALUE]          show a key (values and subkeys), or one value's data\n"
    "       bhreg set KEY VALUE TYPE DATA     set a value, creating the key when needed\n"
    "       bhreg delete KEY [VALUE] [--tree] delete a value, a key without subkeys, or (--tree or\n"
    "                                         /tree) a key with everything below it\n"
    "       bhreg export KEY                  print the key and everything below it as .reg text\n"
    "       bhreg import FILE                 apply .reg text (FILE, or - for standard input):\n"
    "                                         [KEY] creates a key, [-KEY] deletes it with all below\n"
    "                                         it, \"name\"=- deletes a value; nothing is changed when\n"
    "                                         the text does not parse\n"
    "KEY:   ROOT\\path, ROOT one of HKCR, HKCU, HKLM, HKEY_CLASSES_ROOT, HKEY_CURRENT_USER,\n"
    "       HKEY_LOCAL_MACHINE; VALUE \"\" is the key's unnamed (default) value.\n"
    "TYPE:  REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ (entries separated by \\0), REG_DWORD,\n"
    "       REG_QWORD (decimal or 0x hex), REG_BINARY (hex digits), REG_NONE\n";

// One row of the table describe searches: the number, its symbolic name and a short explanation
// for the user.
struct Code {
  DWORD code;
  const char* name;
  const char* text;
};

// Each code appears once, so the order of rows does not matter. A code without a row is still
// reported, as a bare number.
const Code kCodes[] = {
    {ERROR_FILE_NOT_FOUND, "ERROR_FILE_NOT_FOUND", "not found"},
    {ERROR_ACCESS_DENIED, "ERROR_ACCESS_DENIED", "access denied"},
    {ERROR_INVALID_HANDLE, "ERROR_INVALID_HANDLE", "invalid handle"},
    {ERROR_NOT_ENOUGH_MEMORY, "ERROR_NOT_ENOUGH_MEMORY", "out of memory"},
    {ERROR_SHARING_VIOLATION, "ERROR_SHARING_VIOLATION", "the hive is locked by another process"},
    {ERROR_NOT_SUPPORTED, "ERROR_NOT_SUPPORTED", "not supported"},
    {ERROR_INVALID_PARAMETER, "ERROR_INVALID_PARAMETER", "invalid parameter (a name too long?)"},
    {ERROR_DISK_FULL, "ERROR_DISK_FULL", "the disk is full"},
    {ERROR_BAD_PATHNAME, "ERROR_BAD_PATHNAME", "bad key path (empty name between backslashes?)"},
    {ERROR_MORE_DATA, "ERROR_MORE_DATA", "more data"},
    {ERROR_BADDB, "ERROR_BADDB", "the hive file is not a registry database"},
    {ERROR_CANTOPEN, "ERROR_CANTOPEN", "the hive file cannot be opened"},
    {ERROR_CANTWRITE, "ERROR_CANTWRITE", "the hive file cannot be written"},
    {ERROR_REGISTRY_CORRUPT, "ERROR_REGISTRY_CORRUPT", "the hive file is corrupt"},
    {ERROR_REGISTRY_IO_FAILED, "ERROR_REGISTRY_IO_FAILED", "input/output error on the hive file"},
    {ERROR_KEY_DELETED, "ERROR_KEY_DELETED", "the key was deleted"},
    {ERROR_DATATYPE_MISMATCH, "ERROR_DATATYPE_MISMATCH", "data type mismatch"},
    {ERROR_UNSUPPORTED_TYPE, "ERROR_UNSUPPORTED_TYPE", "unsupported type"},
};

// The result has the form "access denied (ERROR_ACCESS_DENIED, 5)", or "error N" for a code
// without a row. The library's failure detail is added after a colon when there is one, so call
// this before another registry call that might change that detail.
std::string describe(LSTATUS rc) {
  std::string s;
  for (const auto& c : kCodes) {
    if (c.code == static_cast<DWORD>(rc)) s = std::string(c.text) + " (" + c.name + ", " + std::to_string(rc) + ")";
  }
  if (s.empty()) s = "error " + std::to_string(rc);
  std::string detail = reg::lastFailureDetail();
  if (!detail.empty()) s += ": " + detail;
  return s;
}

// Chooses between exit codes 1 and 3: ERROR_FILE_NOT_FOUND alone counts as "not found", whether a
// key or a value was missing. That case prints a fixed short text and skips describe.
int failure(const std::string& what, const std::string& key, LSTATUS rc) {
  std::string subject = what + " " + key;
  if (rc == static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND)) {
    std::fprintf(stderr, "bhreg: %s: not found\n", subject.c_str());
    return kNotFound;
  }
  std::fprintf(stderr, "bhreg: %s: %s\n", subject.c_str(), describe(rc).c_str());
  return kFailed;
}

// An empty reason prints the usage text alone, which is what running bhreg without arguments
// gives.
int usage(const std::string& why) {
  if (!why.empty()) std::fprintf(stderr, "bhreg: %s\n", why.c_str());
  std::fputs(kUsageText, stderr);
  return kUsage;
}

// The last return covers HKEY_LOCAL_MACHINE, the one root left that parseKeyPath can hand out. A
// further root added there needs its own line here, or it would be shown as the machine root.
const char* rootName(HKEY root) {
  if (root == HKEY_CLASSES_ROOT) return "HKEY_CLASSES_ROOT";
  if (root == HKEY_CURRENT_USER) return "HKEY_CURRENT_USER";
  return "HKEY_LOCAL_MACHINE";
}

// The parsed KEY argument. root and sub go to the registry calls, while display is for messages,
// listings and export headers.
struct Target {
  HKEY root = nullptr;
  std::u16string sub;
  std::string display;  // HKEY_...\sub
};

// Backslashes at the end are cut, since parseKeyPath keeps whatever follows the first one. For
// example "hkcu\Software\" gives sub "Software" and display "HKEY_CURRENT_USER\Software", and
// "HKLM\" gives an empty sub, which means the root itself.
bool parseKey(const std::string& arg, Target& t) {
  if (!reg::parseKeyPath(reg::utf16(arg), t.root, t.sub)) return false;
  while (!t.sub.empty() && t.sub.back() == u'\\') t.sub.pop_back();
  t.display = rootName(t.root);
  if (!t.sub.empty()) t.display += "\\" + reg::utf8(t.sub);
  return true;
}

// Returns null for a number without a name here. Callers must check for it, as query does by
// printing REG_TYPE_ and the number.
const char* typeName(DWORD type) {
  switch (type) {
    case REG_NONE: return "REG_NONE";
    case REG_SZ: return "REG_SZ";
    case REG_EXPAND_SZ: return "REG_EXPAND_SZ";
    case REG_BINARY: return "REG_BINARY";
    case REG_DWORD: return "REG_DWORD";
    case REG_DWORD_BIG_ENDIAN: return "REG_DWORD_BIG_ENDIAN";
    case REG_LINK: return "REG_LINK";
    case REG_MULTI_SZ: return "REG_MULTI_SZ";
    case REG_QWORD: return "REG_QWORD";
    default: return nullptr;
  }
}

// Copies the bytes instead of casting the pointer, so alignment does not matter. Stored data may
// have an odd length: 5 bytes give 2 characters and the last byte is left out. NULs are kept, so
// callers decide where the text ends.
std::u16string asText(const std::string& bytes) {
  std::u16string s(bytes.size() / 2, u'\0');
  std::memcpy(s.data(), bytes.data(), s.size() * 2);
  return s;
}

std::string hexBytes(const std::string& bytes, const char* sep) {
  std::string out;
  char buf[4];
  for (size_t i = 0; i < bytes.size(); ++i) {
    // Without the cast, a byte such as 0xff could be sign-extended where char is signed and print
    // as more than two digits.
    std::snprintf(buf, sizeof buf, "%02x", static_cast<unsigned char>(bytes[i]));
    if (i != 0) out += sep;
    out += buf;
  }
  return out;
}

// The data as one readable text: strings up to their NUL, numbers in decimal, binary in hex,
// REG_MULTI_SZ entries joined by `join`.
std::string dataText(DWORD type, const std::string& data, const char* join) {
  switch (type) {
    case REG_SZ:
    case REG_EXPAND_SZ: {
      std::u16string s = asText(data);
      // Without a NUL, find returns npos and substr takes the whole string, so unterminated data
      // is still shown.
      return reg::utf8(s.substr(0, s.find(u'\0')));
    }
    case REG_MULTI_SZ: {
      std::u16string s = asText(data);
      std::string out;
      size_t start = 0;
      bool first = true;
      while (start < s.size()) {
        size_t end = s.find(u'\0', start);
        if (end == std::u16string::npos) end = s.size();
        // An empty entry marks the end of the list, so whatever follows it is not shown. "a", NUL,
        // "b", NUL, NUL gives the entries a and b and stops at index 4.
        if (end == start) break;
        if (!first) out += join;
        out += reg::utf8(s.substr(start, end - start));
        first = false;
        start = end + 1;
      }
      return out;
    }
    case REG_DWORD:
      // The stored type does not guarantee the length of the data. A REG_DWORD that is not 4 bytes
      // long leaves the switch and is shown in hex, and so is a REG_QWORD that is not 8.
      if (data.size() == 4) {
        uint32_t v;
        std::memcpy(&v, data.data(), 4);
        return std::to_string(v);
      }
      break;
    case REG_QWORD:
      if (data.size() == 8) {
        uint64_t v;
        std::memcpy(&v, data.data(), 8);
        return std::to_string(v);
      }
      break;
    default:
      break;
  }
  return hexBytes(data, "");
}

// ---- reading a key ----

struct Value {
  std::u16string name;
  DWORD type = REG_NONE;
  std::string data;
};

// Appends to both lists, so they must be empty on entry. It asks for the largest sizes first, then
// enumerates with buffers of that size until ERROR_NO_MORE_ITEMS. The counts from the first call
// are not relied on, because the key can change in between. On an error the lists may be partly
// filled and should not be used.
LSTATUS readKey(HKEY key, std::vector<Value>& values, std::vector<std::u16string>& subkeys) {
  DWORD nKeys = 0, maxKey = 0, nValues = 0, maxName = 0, maxData = 0;
  LSTATUS rc = RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &nKeys, &maxKey, nullptr, &nValues, &maxName,
                                &maxData, nullptr, nullptr);
  if (rc != ERROR_SUCCESS) return rc;
  for (DWORD i = 0;; ++i) {
    Value v;
    // The reported maximum leaves out the terminating NUL, but the buffer must have room for it.
    // The data size below is in bytes and needs no such extra.
    std::u16string name(maxName + 1, u'\0');
    std::string data(maxData, '\0');
    DWORD cch = maxName + 1, cb = maxData;
    rc = RegEnumValueW(key, i, name.data(), &cch, nullptr, &v.type, reinterpret_cast<BYTE*>(data.data()), &cb);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    if (rc == ERROR_MORE_DATA) {  // changed meanwhile: start again with fresh sizes
      // subkeys needs no clearing here because its loop has not started yet. Without clearing
      // values, the second pass would list the earlier ones twice.
      values.clear();
      return readKey(key, values, subkeys);
    }
    if (rc != ERROR_SUCCESS) return rc;
    // After a successful call cch is the real name length without the NUL and cb the real byte
    // count, so the unused rest of both buffers is cut off.
    v.name = name.substr(0, cch);
    v.data = data.substr(0, cb);
    values.push_back(std::move(v));
  }
  for (DWORD i = 0;; ++i) {
    std::u16string name(maxKey + 1, u'\0');
    DWORD cch = maxKey + 1;
    rc = RegEnumKeyExW(key, i, name.data(), &cch, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    if (rc == ERROR_MORE_DATA) {
      // A longer subkey name has appeared since the sizes were read. Both lists are dropped, so
      // that values and subkeys come from the same new pass.
      values.clear();
      subkeys.clear();
      return readKey(key, values, subkeys);
    }
    if (rc != ERROR_SUCCESS) return rc;
    subkeys.push_back(name.substr(0, cch));
  }
  return ERROR_SUCCESS;
}

// A null valueName lists the whole key, while a pointer to an empty string reads the default
// value. A single value is printed as bare data, which suits scripts.
int query(const Target& t, const std::string* valueName) {
  reg::UniqueHKey key;
  LSTATUS rc = RegOpenKeyExW(t.root, t.sub.c_str(), 0, KEY_READ, key.put());
  if (rc != ERROR_SUCCESS) return failure("cannot open", t.display, rc);
  if (valueName != nullptr) {
    std::u16string name = reg::utf16(*valueName);
    DWORD type = REG_NONE, cb = 0;
    std::string data;
    // The first call gets the size and the second the data. ERROR_MORE_DATA from the second means
    // the value grew between them, so the loop asks for the size again.
    for (;;) {
      rc = RegQueryValueExW(key.get(), name.c_str(), nullptr, &type, nullptr, &cb);
      if (rc != ERROR_SUCCESS) break;
      data.assign(cb, '\0');
      rc = RegQueryValueExW(key.get(), name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &cb);
      if (rc != ERROR_MORE_DATA) break;
    }
    if (rc != ERROR_SUCCESS) return failure("cannot read value \"" + *valueName + "\" of", t.display, rc);
    // The value may also have shrunk between the two calls, so the string is cut to the count the
    // last call returned.
    data.resize(cb);
    // Entries of a REG_MULTI_SZ go on separate lines here. The listing further down joins them
    // with a literal \0 instead, to keep one line per value.
    std::printf("%s\n", dataText(type, data, "\n").c_str());
    return kOk;
  }
  std::vector<Value> values;
  std::vector<std::u16string> subkeys;
  rc = readKey(key.get(), values, subkeys);
  if (rc != ERROR_SUCCESS) return failure("cannot read", t.display, rc);
  std::printf("%s\n", t.display.c_str());
  for (const auto& v : values) {
    const char* tn = typeName(v.type);
    std::string typeText = tn ? tn : "REG_TYPE_" + std::to_string(v.type);
    std::printf("    %s    %s    %s\n", v.name.empty() ? "(Default)" : reg::utf8(v.name).c_str(), typeText.c_str(),
                dataText(v.type, v.data, "\\0").c_str());
  }
  if (!subkeys.empty()) std::printf("\n");
  for (const auto& s : subkeys) std::printf("%s\\%s\n", t.display.c_str(), reg::utf8(s).c_str());
  return kOk;
}

// ---- set ----

bool parseNumber(const std::string& s, uint64_t max, uint64_t& out) {
  // strtoull accepts a minus sign and wraps the result, so "-1" would otherwise become the largest
  // 64-bit number.
  if (s.empty() || s[0] == '-' || s[0] == '+') return false;
  char* end = nullptr;
  // strtoull reports overflow through errno but does not reset it on success, so an old error
  // would make a good number fail.
  errno = 0;
  unsigned long long v = std::strtoull(s.c_str(), &end, 0);
  if (errno != 0 || end == s.c_str() || *end != '\0' || v > max) return false;
  out = v;
  return true;
}

// Commas, spaces and colons are skipped wherever they stand, so "de,ad", "de:ad" and "dead" all
// give the two bytes de ad. An odd number of digits is refused, and empty input gives no bytes.
// Bytes are appended to out, so it should start empty.
bool parseHex(const std::string& s, std::string& out) {
  std::string digits;
  for (char c : s) {
    if (c == ',' || c == ' ' || c == ':') continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    digits += c;
  }
  if (digits.size() % 2 != 0) return false;
  for (size_t i = 0; i < digits.size(); i += 2) out += static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16));
  return true;
}

std::string bytesOf(const std::u16string& s) { return std::string(reinterpret_cast<const char*>(s.data()), s.size() * 2); }

// The data is converted completely before the key is created, so a bad type or number returns a
// usage error without touching the registry.
int set(const Target& t, const std::string& valueName, const std::string& typeArg, const std::string& dataArg) {
  DWORD type = REG_NONE;
  std::string data;
  std::string tn;
  for (char c : typeArg) tn += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (tn == "REG_SZ" || tn == "REG_EXPAND_SZ") {
    type = tn == "REG_SZ" ? REG_SZ : REG_EXPAND_SZ;
    // The terminating NUL is part of the stored data: "ab" becomes 6 bytes.
    data = bytesOf(reg::utf16(dataArg) + u'\0');
  } else if (tn == "REG_MULTI_SZ") {
    type = REG_MULTI_SZ;
    std::u16string all;
    size_t start = 0;
    // Splits at the two typed characters \0, hence the step of 2. For a\0b the entries are "a" at
    // 0 and "b" at 3; start then becomes 6, past the length of 4, and the loop ends.
    while (start <= dataArg.size()) {
      size_t end = dataArg.find("\\0", start);
      if (end == std::string::npos) end = dataArg.size();
      std::string entry = dataArg.substr(start, end - start);
      // Empty entries are left out because an empty string ends a REG_MULTI_SZ, and readers would
      // miss whatever came after it.
      if (!entry.empty()) all += reg::utf16(entry) + u'\0';
      start = end + 2;
    }
    // This closes the list. With a\0b the data is a, NUL, b, NUL, NUL, or 10 bytes; an empty
    // argument leaves just this NUL.
    all += u'\0';
    data = bytesOf(all);
  } else if (tn == "REG_DWORD" || tn == "REG_QWORD") {
    type = tn == "REG_DWORD" ? REG_DWORD : REG_QWORD;
    uint64_t v = 0;
    if (!parseNumber(dataArg, type == REG_DWORD ? 0xFFFFFFFFull : ~0ull, v)) {
      return usage("not a " + tn + " number: " + dataArg);
    }
    if (type == REG_DWORD) {
      // parseNumber has already limited v to 32 bits, so nothing is lost. The narrower variable
      // also makes sure the 4 bytes copied are the right ones on either byte order.
      uint32_t d = static_cast<uint32_t>(v);
      data.assign(reinterpret_cast<const char*>(&d), 4);
    } else {
      data.assign(reinterpret_cast<const char*>(&v), 8);
    }
  } else if (tn == "REG_BINARY") {
    type = REG_BINARY;
    if (!parseHex(dataArg, data)) return usage("not hexadecimal bytes: " + dataArg);
  } else if (tn == "REG_NONE") {
    type = REG_NONE;
    if (!dataArg.empty() && !parseHex(dataArg, data)) return usage("not hexadecimal bytes: " + dataArg);
  } else {
    return usage("unknown type " + typeArg);
  }
  reg::UniqueHKey key;
  LSTATUS rc = RegCreateKeyExW(t.root, t.sub.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_SET_VALUE, nullptr,
                               key.put(), nullptr);
  if (rc != ERROR_SUCCESS) return failure("cannot create", t.display, rc);
  std::u16string name = reg::utf16(valueName);
  rc = RegSetValueExW(key.get(), name.c_str(), 0, type, reinterpret_cast<const BYTE*>(data.data()),
                      static_cast<DWORD>(data.size()));
  if (rc != ERROR_SUCCESS) return failure("cannot set value \"" + valueName + "\" of", t.display, rc);
  return kOk;
}

// ---- delete ----

int remove(const Target& t, const std::string* valueName, bool tree) {
  if (valueName != nullptr) {
    if (tree) return usage("--tree deletes keys, not values");
    reg::UniqueHKey key;
    LSTATUS rc = RegOpenKeyExW(t.root, t.sub.c_str(), 0, KEY_SET_VALUE, key.put());
    if (rc != ERROR_SUCCESS) return failure("cannot open", t.display, rc);
    std::u16string name = reg::utf16(*valueName);
    rc = RegDeleteValueW(key.get(), name.c_str());
    if (rc != ERROR_SUCCESS) return failure("cannot delete value \"" + *valueName + "\" of", t.display, rc);
    return kOk;
  }
  // With an empty path the delete calls would be aimed at the root key itself.
  if (t.sub.empty()) return usage("refusing to delete a root key");
  // RegDeleteKeyW refuses a key that still has subkeys, so removing a whole branch takes an
  // explicit --tree.
  LSTATUS rc = tree ? RegDeleteTreeW(t.root, t.sub.c_str()) : RegDeleteKeyW(t.root, t.sub.c_str());
  if (rc != ERROR_SUCCESS) return failure("cannot delete", t.display, rc);
  return kOk;
}

// ---- export ----

std::string regString(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Lines of a hex(...) value, wrapped as .reg files wrap them.
std::string regHex(const std::string& prefix, const std::string& bytes) {
  std::string out = prefix;
  // The column starts after the prefix, so a long value name makes the first line hold fewer
  // bytes.
  size_t col = out.size();
  for (size_t i = 0; i < bytes.size(); ++i) {
    char buf[4];
    std::snprintf(buf, sizeof buf, "%02x", static_cast<unsigned char>(bytes[i]));
    out += buf;
    col += 2;
    // A comma and a possible line break follow a byte only when another comes after it, so the
    // text never ends in a comma or a dangling continuation.
    if (i + 1 < bytes.size()) {
      out += ',';
      ++col;
      // A byte and its comma take 3 columns. A continuation line starts at 2 and reaches 77 after
      // 25 bytes, where it is broken with a backslash.
      if (col > 76) {
        out += "\\\n  ";
        col = 2;
      }
    }
  }
  return out;
}

// Uses the readable form where it can carry the data and falls back to hex bytes with the type
// number otherwise. A REG_DWORD of 3 bytes, for instance, is written as hex(4): and its bytes.
std::string regLine(const Value& v) {
  std::string lhs = v.name.empty() ? "@" : regString(reg::utf8(v.name));
  lhs += "=";
  if (v.type == REG_SZ) {
    std::u16string s = asText(v.data);
    size_t nul = s.find(u'\0');
    // The quoted form has no place for an odd byte or for text after a NUL. Data such as "a", NUL,
    // "b", NUL is therefore written as hex(1):, which keeps every byte.
    bool plain = v.data.size() % 2 == 0 && (nul == std::u16string::npos || nul == s.size() - 1);
    std::string text = reg::utf8(s.substr(0, nul));
    // A line break inside the quotes would split the entry over two lines of the .reg text.
    plain = plain && text.find_first_of("\r\n") == std::string::npos;
    if (plain) return lhs + regString(text);
  }
  if (v.type == REG_DWORD && v.data.size() == 4) {
    uint32_t d;
    std::memcpy(&d, v.data.data(), 4);
    char buf[16];
    std::snprintf(buf, sizeof buf, "%08" PRIx32, d);
    return lhs + "dword:" + buf;
  }
  if (v.type == REG_BINARY) return regHex(lhs + "hex:", v.data);
  // The longest prefix, with 8 hex digits, takes 14 characters and a NUL, so it fits.
  char prefix[24];
  std::snprintf(prefix, sizeof prefix, "hex(%" PRIx32 "):", v.type);
  return regHex(lhs + prefix, v.data);
}

// Writes the key's own section first and then goes down into each subkey, so parents come before
// their children. Each level keeps its handle open while its children are visited. out is only
// appended to and may hold part of the tree when an error is returned.
LSTATUS exportKey(HKEY key, const std::string& display, std::string& out) {
  std::vector<Value> values;
  std::vector<std::u16string> subkeys;
  LSTATUS rc = readKey(key, values, subkeys);
  if (rc != ERROR_SUCCESS) return rc;
  out += "\n[" + display + "]\n";
  for (const auto& v : values) out += regLine(v) + "\n";
  for (const auto& s : subkeys) {
    reg::UniqueHKey child;
    rc = RegOpenKeyExW(key, s.c_str(), 0, KEY_READ, child.put());
    if (rc == ERROR_FILE_NOT_FOUND) continue;  // deleted meanwhile
    if (rc != ERROR_SUCCESS) return rc;
    rc = exportKey(child.get(), display + "\\" + reg::utf8(s), out);
    if (rc != ERROR_SUCCESS) return rc;
  }
  return ERROR_SUCCESS;
}

int exportTree(const Target& t) {
  reg::UniqueHKey key;
  LSTATUS rc = RegOpenKeyExW(t.root, t.sub.c_str(), 0, KEY_READ, key.put());
  if (rc != ERROR_SUCCESS) return failure("cannot open", t.display, rc);
  // The text is collected in memory and printed after the whole walk succeeds, so a failed export
  // leaves stdout empty.
  std::string out = "Windows Registry Editor Version 5.00\n";
  rc = exportKey(key.get(), t.display, out);
  if (rc != ERROR_SUCCESS) return failure("cannot export", t.display, rc);
  std::fputs(out.c_str(), stdout);
  return kOk;
}

// ---- import ----

// One change read from .reg text.
struct Change {
  enum Kind { CreateKey, DeleteKey, SetValue, DeleteValue } kind;
  Target key;
  std::u16string name;
  DWORD type = REG_NONE;
  std::string data;
};

// "name" at `at` (just past the opening quote), with \\ and \" unescaped; `at` ends past the
// closing quote.
bool regQuoted(const std::string& line, size_t& at, std::string& out) {
  for (; at < line.size(); ++at) {
    char c = line[at];
    if (c == '"') {
      ++at;
      return true;
    }
    if (c == '\\') {
      if (++at == line.size()) return false;
      c = line[at];
    }
    out += c;
  }
  return false;
}

// The value lines' data: "text", dword:, hex:, hex(N):.
bool regData(const std::string& text, DWORD& type, std::string& data) {
  if (!text.empty() && text[0] == '"') {
    size_t at = 1;
    std::string s;
    if (!regQuoted(text, at, s) || at != text.size()) return false;
    type = REG_SZ;
    data = bytesOf(reg::utf16(s) + u'\0');
    return true;
  }
  if (text.rfind("dword:", 0) == 0) {
    std::string digits = text.substr(6);
    if (digits.size() != 8 || digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) return false;
    uint32_t v = static_cast<uint32_t>(std::stoul(digits, nullptr, 16));
    type = REG_DWORD;
    data.assign(reinterpret_cast<const char*>(&v), 4);
    return true;
  }
  size_t colon = text.find(':');
  if (colon == std::string::npos) return false;
  std::string kind = text.substr(0, colon);
  if (kind == "hex") {
    type = REG_BINARY;
  } else if (kind.size() > 5 && kind.rfind("hex(", 0) == 0 && kind.back() == ')') {
    std::string n = kind.substr(4, kind.size() - 5);
    if (n.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos || n.size() > 8) return false;
    type = static_cast<DWORD>(std::stoul(n, nullptr, 16));
  } else {
    return false;
  }
  std::string hex = text.substr(colon + 1);
  for (char c : hex) {
    if (c == ' ') return false;  // parseHex would let a space pass
  }
  return parseHex(hex, data);
}

// Reads the whole text before anything is changed; false (with the line) when it does not parse.
bool parseReg(std::istream& in, std::vector<Change>& changes, std::string& why) {
  std::vector<std::string> lines;
  std::vector<size_t> numbers;
  std::string raw;
  size_t number = 0;
  bool joining = false;
  while (std::getline(in, raw)) {
    ++number;
    if (!raw.empty() && raw.back() == '\r') raw.pop_back();
    if (joining) {
      size_t start = raw.find_first_not_of(" \t");
      lines.back() += start == std::string::npos ? "" : raw.substr(start);
    } else {
      lines.push_back(raw);
      numbers.push_back(number);
    }
    // A hex value goes on on the next line after a trailing backslash.
    joining = !lines.back().empty() && lines.back().back() == '\\' && lines.back().find("=hex") != std::string::npos;
    if (joining) lines.back().pop_back();
  }
  if (lines.empty() || lines[0] != "Windows Registry Editor Version 5.00") {
    why = "line 1: not .reg text (the first line must be \"Windows Registry Editor Version 5.00\")";
    return false;
  }
  bool haveKey = false;
  Target current;
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    const std::string where = "line " + std::to_string(numbers[i]) + ": ";
    if (line.empty() || line[0] == ';') continue;
    if (line[0] == '[') {
      if (line.back() != ']') {
        why = where + "a key line must end with ]";
        return false;
      }
      bool remove = line.size() > 2 && line[1] == '-';
      std::string path = line.substr(remove ? 2 : 1, line.size() - (remove ? 3 : 2));
      Target t;
      if (!parseKey(path, t) || t.sub.empty()) {
        why = where + "not a key below a known root: " + path;
        return false;
      }
      changes.push_back({remove ? Change::DeleteKey : Change::CreateKey, t, {}, REG_NONE, {}});
      haveKey = !remove;
      current = t;
      continue;
    }
    if (!haveKey) {
      why = where + "a value outside a key";
      return false;
    }
    std::string name;
    size_t at = 0;
    if (line[0] == '@') {
      at = 1;
    } else if (line[0] == '"') {
      at = 1;
      if (!regQuoted(line, at, name)) {
        why = where + "an unterminated value name";
        return false;
      }
    } else {
      why = where + "neither a key nor a value: " + line.substr(0, 60);
      return false;
    }
    if (at >= line.size() || line[at] != '=') {
      why = where + "no = after the value name";
      return false;
    }
    std::string text = line.substr(at + 1);
    Change c{Change::SetValue, current, reg::utf16(name), REG_NONE, {}};
    if (text == "-") {
      c.kind = Change::DeleteValue;
    } else if (!regData(text, c.type, c.data)) {
      why = where + "data this tool does not read: " + text.substr(0, 60);
      return false;
    }
    changes.push_back(std::move(c));
  }
  return true;
}

int importFile(const std::string& file) {
  std::ifstream f;
  if (file != "-") {
    f.open(file, std::ios::binary);
    if (!f) {
      std::fprintf(stderr, "bhreg: cannot read %s: %s\n", file.c_str(), std::strerror(errno));
      return kFailed;
    }
  }
  std::istream& in = file == "-" ? std::cin : f;
  std::vector<Change> changes;
  std::string why;
  if (!parseReg(in, changes, why)) {
    std::fprintf(stderr, "bhreg: %s: %s; nothing was imported\n", file.c_str(), why.c_str());
    return kFailed;
  }
  for (const Change& c : changes) {
    LSTATUS rc = ERROR_SUCCESS;
    reg::UniqueHKey key;
    switch (c.kind) {
      case Change::DeleteKey:
        rc = RegDeleteTreeW(c.key.root, c.key.sub.c_str());
        if (rc != ERROR_SUCCESS && rc != static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND)) {
          return failure("cannot delete", c.key.display, rc);
        }
        break;
      case Change::CreateKey:
      case Change::SetValue:
        rc = RegCreateKeyExW(c.key.root, c.key.sub.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_SET_VALUE,
                             nullptr, key.put(), nullptr);
        if (rc != ERROR_SUCCESS) return failure("cannot create", c.key.display, rc);
        if (c.kind == Change::SetValue) {
          rc = RegSetValueExW(key.get(), c.name.c_str(), 0, c.type, reinterpret_cast<const BYTE*>(c.data.data()),
                              static_cast<DWORD>(c.data.size()));
          if (rc != ERROR_SUCCESS) return failure("cannot set value \"" + reg::utf8(c.name) + "\" of", c.key.display, rc);
        }
        break;
      case Change::DeleteValue:
        rc = RegOpenKeyExW(c.key.root, c.key.sub.c_str(), 0, KEY_SET_VALUE, key.put());
        if (rc == ERROR_SUCCESS) rc = RegDeleteValueW(key.get(), c.name.c_str());
        if (rc != ERROR_SUCCESS && rc != static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND)) {
          return failure("cannot delete value \"" + reg::utf8(c.name) + "\" of", c.key.display, rc);
        }
        break;
    }
  }
  return kOk;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args;
  bool tree = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--tree" || a == "/tree") {
      tree = true;
    } else if (a == "-h" || a == "--help") {
      std::fputs(kUsageText, stdout);
      return kOk;
    } else {
      args.push_back(a);
    }
  }
  if (args.size() < 2) return usage(args.empty() ? "" : "missing KEY");
  const std::string& cmd = args[0];
  if (cmd == "import") {
    if (tree || args.size() != 2) return usage("import takes one FILE");
    return importFile(args[1]);
  }
  Target t;
  if (!parseKey(args[1], t)) return usage("unknown root key in " + args[1]);
  if (tree && cmd != "delete") return usage("--tree goes with delete");
  if (cmd == "query" && args.size() <= 3) return query(t, args.size() == 3 ? &args[2] : nullptr);
  if (cmd == "set" && args.size() == 5) return set(t, args[2], args[3], args[4]);
  if (cmd == "delete" && args.size() <= 3) return remove(t, args.size() == 3 ? &args[2] : nullptr, tree);
  if (cmd == "export" && args.size() == 2) return exportTree(t);
  return usage("wrong command or arguments");
}
