// Type library registration: what RegisterTypeLib writes under the classes root, its removal,
// LoadRegTypeLib's lookup of it, and LoadTypeLibEx, which registers what it loads.
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/com/comptr.h"
#include "platform/com/result.h"
#include "platform/com/text.h"
#include "platform/com/typelib.h"
#include "platform/com/typelib_load.h"
#include "platform/com/unique.h"
#include "platform/registry/registry.h"

using platform::com::ComPtr;
using platform::com::UniqueBstr;
namespace reg = platform::registry;

namespace {

// The classes that registration writes to: the machine's, or the user's for the ForUser
// calls. The machine's are written directly rather than through HKEY_CLASSES_ROOT, where a
// new key lands among the user's classes whenever its parent exists there.
struct ClassesRoot {
  // The prefix ends in a backslash, so callers pass path() a subkey without a leading one:
  // path(u"Interface") on kMachine gives Software\Classes\Interface, to be opened under
  // HKEY_LOCAL_MACHINE.
  HKEY root;
  std::u16string prefix;
  std::u16string path(std::u16string_view sub) const { return prefix + std::u16string(sub); }
};
const ClassesRoot kMachine{HKEY_LOCAL_MACHINE, u"Software\\Classes\\"};
const ClassesRoot kUser{HKEY_CURRENT_USER, u"Software\\Classes\\"};

// Lower-case hexadecimal without "0x" or leading zeros, the form used in key names: 1033 becomes
// "409" and 10 becomes "a". A 32-bit value needs at most eight digits, so the buffer suffices.
std::u16string hex(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%x", v);
  return platform::com::toUtf16(buf);
}

// Version 1.10 becomes "1.a". namesLibrary compares this text exactly, so registration and removal
// must both build it here.
std::u16string versionText(WORD major, WORD minor) { return hex(major) + u"." + hex(minor); }

// SYS_WIN32 and any value not listed take the default. Registration and removal both name the
// platform key through this function, which is how removal finds what was written.
const char16_t* syskindKey(SYSKIND s) {
  switch (s) {
    case SYS_WIN16: return u"win16";
    case SYS_MAC: return u"mac";
    case SYS_WIN64: return u"win64";
    default: return u"win32";
  }
}

// Both key names are relative to a classes root: ClassesRoot::path adds the prefix for writing and
// removal, while registeredPath opens the key directly under HKEY_CLASSES_ROOT.
std::u16string libKey(REFGUID libid) { return u"TypeLib\\" + platform::com::guidToString16(libid); }
std::u16string interfaceKey(REFGUID iid) { return u"Interface\\" + platform::com::guidToString16(iid); }

// The folder part of a path, without its last separator ("" when there is none).
std::u16string folderOf(std::u16string_view path) {
  const auto cut = path.find_last_of(u"/\\");
  return cut == std::u16string_view::npos ? std::u16string() : std::u16string(path.substr(0, cut));
}

// Subkey names of root\sub; nullopt when it cannot be opened.
std::optional<std::vector<std::u16string>> subkeys(HKEY root, const std::u16string& sub, LSTATUS* status = nullptr) {
  reg::UniqueHKey key;
  const LSTATUS st = RegOpenKeyExW(root, sub.c_str(), 0, KEY_READ, key.put());
  // Lets registeredPath tell a key that does not exist from one that could not be read.
  if (status != nullptr) *status = st;
  if (st != ERROR_SUCCESS) return std::nullopt;
  std::vector<std::u16string> names;
  for (DWORD i = 0;; ++i) {
    WCHAR name[REG_MAX_KEY_NAME + 1];
    // The length goes in as the buffer's capacity, terminator included, and comes back as the
    // length of the name, so it has to be set again for each key.
    DWORD len = REG_MAX_KEY_NAME + 1;
    const LSTATUS e = RegEnumKeyExW(key.get(), i, name, &len, nullptr, nullptr, nullptr, nullptr);
    if (e == ERROR_NO_MORE_ITEMS) break;
    // A failure part way discards the names gathered so far. unregisterIn deletes whole trees on
    // the strength of what this list does not contain, so a partial list must not pass for a
    // complete one.
    if (e != ERROR_SUCCESS) {
      if (status != nullptr) *status = e;
      return std::nullopt;
    }
    names.emplace_back(name, len);
  }
  return names;
}

// Whether root\sub holds nothing: no subkey and no value.
bool isEmptyKey(HKEY root, const std::u16string& sub) {
  reg::UniqueHKey key;
  // A key that cannot be opened or queried counts as not empty, so the callers, which delete empty
  // keys, leave it alone.
  if (RegOpenKeyExW(root, sub.c_str(), 0, KEY_READ, key.put()) != ERROR_SUCCESS) return false;
  DWORD keys = 0, values = 0;
  if (RegQueryInfoKeyW(key.get(), nullptr, nullptr, nullptr, &keys, nullptr, nullptr, &values, nullptr, nullptr,
                       nullptr, nullptr) != ERROR_SUCCESS) {
    return false;
  }
  return keys == 0 && values == 0;
}

// Runs a batch of string writes against one classes root and remembers the first failure: later
// set() calls then do nothing, so a caller can issue the batch and check result() once at its end.
// It keeps a reference to the root, which must outlive it.
class Writes {
 public:
  explicit Writes(const ClassesRoot& r) : r_(r) {}
  void set(std::u16string_view sub, std::u16string_view name, std::u16string_view value) {
    if (failed_) return;
    failed_ = reg::writeString(r_.root, r_.path(sub), name, value) != ERROR_SUCCESS;
  }
  HRESULT result() const { return failed_ ? TYPE_E_REGISTRYACCESS : S_OK; }

 private:
  const ClassesRoot& r_;
  bool failed_ = false;
};

// The marshaller that registration names in Interface\{iid}, or null for an interface it does
// not describe: dual and OLE Automation interfaces go through the type library's marshaller,
// dispatch-only ones through IDispatch's.
const CLSID* proxyStubOf(const TYPEATTR& a) {
  // The dispatch view of a dual interface also has TKIND_DISPATCH, but its TYPEFLAG_FDUAL makes it
  // fall through to the type library's marshaller below. Coclasses, and interfaces with neither
  // flag, end at null.
  if (a.typekind == TKIND_DISPATCH && (a.wTypeFlags & TYPEFLAG_FDUAL) == 0) return &CLSID_PSDispatch;
  const bool automation = (a.wTypeFlags & (TYPEFLAG_FDUAL | TYPEFLAG_FOLEAUTOMATION)) != 0;
  if (automation && (a.typekind == TKIND_INTERFACE || a.typekind == TKIND_DISPATCH)) return &CLSID_PSOAInterface;
  return nullptr;
}

// Writes the library's own keys first, then one Interface key for each type that proxyStubOf
// accepts. unregisterIn and removeInterface undo exactly this layout, so a key added here needs
// its counterpart there.
HRESULT registerIn(const ClassesRoot& root, ITypeLib* lib, LPCOLESTR fullPath, LPCOLESTR helpDir) {
  if (lib == nullptr || fullPath == nullptr) return E_INVALIDARG;
  TLIBATTR* attr = nullptr;
  RETURN_IF_FAILED(lib->GetLibAttr(&attr));
  // Copied so that the library's structure can be released at once, before any of the early
  // returns below.
  const TLIBATTR a = *attr;
  lib->ReleaseTLibAttr(attr);
  UniqueBstr name, doc;
  RETURN_IF_FAILED(lib->GetDocumentation(-1, name.put(), doc.put(), nullptr, nullptr));

  const std::u16string ver = versionText(a.wMajorVerNum, a.wMinorVerNum);
  const std::u16string verKey = libKey(a.guid) + u"\\" + ver;
  const std::u16string libidText = platform::com::guidToString16(a.guid);
  const std::u16string_view path(fullPath);
  Writes w(root);
  w.set(verKey, u"", doc.length() > 0 ? doc.view() : name.view());
  // The flags are written in decimal, unlike the version and language, which are hexadecimal.
  w.set(verKey + u"\\FLAGS", u"", platform::com::toUtf16(std::to_string(a.wLibFlags)));
  w.set(verKey + u"\\HELPDIR", u"", helpDir != nullptr ? std::u16string(helpDir) : folderOf(path));
  // For version 1.0, language 0x409 and SYS_WIN32 this is TypeLib\{libid}\1.0\409\win32, whose
  // default value is the file's path. registeredPath looks it up, and unregisterIn requires this
  // key to exist.
  w.set(verKey + u"\\" + hex(a.lcid) + u"\\" + syskindKey(a.syskind), u"", path);
  RETURN_IF_FAILED(w.result());

  for (UINT i = 0; i < lib->GetTypeInfoCount(); ++i) {
    ComPtr<ITypeInfo> ti;
    RETURN_IF_FAILED(lib->GetTypeInfo(i, ti.put()));
    TYPEATTR* ta = nullptr;
    RETURN_IF_FAILED(ti->GetTypeAttr(&ta));
    const TYPEATTR t = *ta;
    ti->ReleaseTypeAttr(ta);
    const CLSID* stub = proxyStubOf(t);
    if (stub == nullptr) continue;
    const std::u16string ps = platform::com::guidToString16(*stub);
    UniqueBstr iname;
    // MEMBERID_NIL asks for the name of the type itself rather than of one of its members.
    RETURN_IF_FAILED(ti->GetDocumentation(MEMBERID_NIL, iname.put(), nullptr, nullptr, nullptr));
    const std::u16string key = interfaceKey(t.guid);
    w.set(key, u"", iname.view());
    w.set(key + u"\\ProxyStubClsid", u"", ps);
    w.set(key + u"\\ProxyStubClsid32", u"", ps);
    w.set(key + u"\\TypeLib", u"", libidText);
    // The libid alone does not tell two versions of a library apart; namesLibrary needs this value
    // to do so.
    w.set(key + u"\\TypeLib", u"Version", ver);
    RETURN_IF_FAILED(w.result());
  }
  return S_OK;
}

// Whether Interface\{iid} was written by registering this library version.
bool namesLibrary(const ClassesRoot& root, const std::u16string& key, REFGUID libid, const std::u16string& ver) {
  std::u16string lib, version, ps;
  if (reg::readString(root.root, root.path(key + u"\\TypeLib"), u"", lib) != ERROR_SUCCESS) return false;
  if (reg::readString(root.root, root.path(key + u"\\TypeLib"), u"Version", version) != ERROR_SUCCESS) return false;
  // The library id is compared as a GUID and the version as text, so ver must come from
  // versionText.
  const auto parsed = platform::com::parseGuid(std::u16string_view(lib));
  return parsed && *parsed == libid && version == ver;
}

// Removes what registerIn wrote for one interface; the key itself goes once nothing else is
// left in it.
bool removeInterface(const ClassesRoot& root, const std::u16string& key) {
  for (const char16_t* sub : {u"ProxyStubClsid", u"ProxyStubClsid32", u"TypeLib"}) {
    const LSTATUS st = reg::deleteTree(root.root, root.path(key + u"\\" + sub));
    // A subkey that is already gone is no failure, so a removal that stopped half way can be
    // repeated.
    if (st != ERROR_SUCCESS && st != ERROR_FILE_NOT_FOUND) return false;
  }
  // The default value holds the interface's name. It has to go before the check below, because
  // isEmptyKey counts values as well as subkeys.
  const LSTATUS st = reg::deleteValue(root.root, root.path(key), u"");
  if (st != ERROR_SUCCESS && st != ERROR_FILE_NOT_FOUND) return false;
  if (isEmptyKey(root.root, root.path(key))) {
    return RegDeleteKeyW(root.root, root.path(key).c_str()) == ERROR_SUCCESS;
  }
  return true;
}

// The Interface keys to remove with a library version: those of its registered interfaces
// that still name it, read from its file; when the file cannot be loaded, every Interface
// key whose TypeLib subkey names it and whose proxy-stub class is one registration writes.
std::vector<std::u16string> interfacesOf(const ClassesRoot& root, REFGUID libid, const std::u16string& ver,
                                         const std::u16string& path) {
  std::vector<std::u16string> keys;
  ComPtr<ITypeLib> lib;
  if (!path.empty() && SUCCEEDED(LoadTypeLib(path.c_str(), lib.put()))) {
    for (UINT i = 0; i < lib->GetTypeInfoCount(); ++i) {
      ComPtr<ITypeInfo> ti;
      TYPEATTR* ta = nullptr;
      // A type that cannot be read is passed over, and the remaining ones are still collected.
      if (FAILED(lib->GetTypeInfo(i, ti.put())) || FAILED(ti->GetTypeAttr(&ta))) continue;
      const TYPEATTR t = *ta;
      ti->ReleaseTypeAttr(ta);
      if (proxyStubOf(t) == nullptr) continue;
      const std::u16string key = interfaceKey(t.guid);
      // An interface that another library or version has registered since then names that one, and
      // its key stays.
      if (namesLibrary(root, key, libid, ver)) keys.push_back(key);
    }
    return keys;
  }
  // If the Interface key cannot be listed, the result is empty and no interface is removed.
  for (const auto& name : subkeys(root.root, root.path(u"Interface")).value_or(std::vector<std::u16string>{})) {
    const std::u16string key = u"Interface\\" + name;
    std::u16string stub;
    if (!namesLibrary(root, key, libid, ver)) continue;
    if (reg::readString(root.root, root.path(key + u"\\ProxyStubClsid32"), u"", stub) != ERROR_SUCCESS) continue;
    const auto parsed = platform::com::parseGuid(std::u16string_view(stub));
    // An interface that names this library but is marshalled by a proxy-stub class of its own is
    // kept.
    if (parsed && (*parsed == CLSID_PSOAInterface || *parsed == CLSID_PSDispatch)) keys.push_back(key);
  }
  return keys;
}

// Works from the inside out: interfaces, platform key, language key, version key, library key.
// Each outer key goes only when nothing that matters is left in it, so other platforms, languages
// and versions stay registered.
HRESULT unregisterIn(const ClassesRoot& root, REFGUID libid, WORD major, WORD minor, LCID lcid, SYSKIND syskind) {
  const std::u16string ver = versionText(major, minor);
  const std::u16string lk = libKey(libid);
  const std::u16string verKey = lk + u"\\" + ver;
  const std::u16string langKey = verKey + u"\\" + hex(lcid);
  const std::u16string sysKey = langKey + u"\\" + syskindKey(syskind);
  if (!reg::keyExists(root.root, root.path(sysKey))) return TYPE_E_REGISTRYACCESS;
  std::u16string path;
  // Read before anything is deleted, since interfacesOf uses the file to learn the library's
  // interfaces. With an empty path it searches the Interface keys instead.
  reg::readString(root.root, root.path(sysKey), u"", path);

  // The interfaces go before the platform key: if one cannot be removed, the key checked above
  // still exists and the call can be made again.
  for (const auto& key : interfacesOf(root, libid, ver, path)) {
    if (!removeInterface(root, key)) return TYPE_E_REGISTRYACCESS;
  }
  if (reg::deleteTree(root.root, root.path(sysKey)) != ERROR_SUCCESS) return TYPE_E_REGISTRYACCESS;
  // The language key stays while it holds another platform, such as win64 beside the win32 just
  // removed.
  if (isEmptyKey(root.root, root.path(langKey)) &&
      RegDeleteKeyW(root.root, root.path(langKey).c_str()) != ERROR_SUCCESS) {
    return TYPE_E_REGISTRYACCESS;
  }
  // The version goes with its last language: only FLAGS and HELPDIR would be left.
  const auto rest = subkeys(root.root, root.path(verKey));
  bool otherLanguage = false;
  for (const auto& name : rest.value_or(std::vector<std::u16string>{})) {
    if (!platform::com::tlb::sameName(name, u"FLAGS") && !platform::com::tlb::sameName(name, u"HELPDIR")) {
      otherLanguage = true;
    }
  }
  // When the subkeys could not be listed, rest is empty and the version is left in place, as it is
  // unknown whether another language remains.
  if (rest && !otherLanguage && reg::deleteTree(root.root, root.path(verKey)) != ERROR_SUCCESS) {
    return TYPE_E_REGISTRYACCESS;
  }
  const auto versions = subkeys(root.root, root.path(lk));
  // The library key goes with its last version; a failed listing leaves it in place here too.
  if (versions && versions->empty() && reg::deleteTree(root.root, root.path(lk)) != ERROR_SUCCESS) {
    return TYPE_E_REGISTRYACCESS;
  }
  return S_OK;
}

// Parses "<major>.<minor>" in hexadecimal.
bool parseVersion(std::u16string_view s, WORD& major, WORD& minor) {
  // Splits at the first dot: "1.a" gives 1 and 10. "1.2.3" is refused, because the second part
  // "2.3" contains a character that is no digit. On failure major may already have been set, so
  // callers must not use it.
  const auto dot = s.find(u'.');
  if (dot == std::u16string_view::npos) return false;
  auto parse = [](std::u16string_view t, WORD& out) {
    // Four hexadecimal digits reach at most 0xFFFF, so the value always fits a WORD.
    if (t.empty() || t.size() > 4) return false;
    uint32_t v = 0;
    for (char16_t c : t) {
      int d = -1;
      if (c >= u'0' && c <= u'9') d = c - u'0';
      else if (c >= u'a' && c <= u'f') d = c - u'a' + 10;
      else if (c >= u'A' && c <= u'F') d = c - u'A' + 10;
      if (d < 0) return false;
      v = v * 16 + static_cast<uint32_t>(d);
    }
    out = static_cast<WORD>(v);
    return true;
  };
  return parse(s.substr(0, dot), major) && parse(s.substr(dot + 1), minor);
}

// Picks the highest registered minor version that is at least the requested one, within the same
// major version. Asked for 1.2 with 1.1, 1.3 and 1.a registered, it takes 1.a, whose minor is 10.
// It reads HKEY_CLASSES_ROOT, which shows the user's and the machine's registrations together.
HRESULT registeredPath(REFGUID libid, WORD major, WORD minor, LCID lcid, std::u16string& path) {
  const std::u16string lk = libKey(libid);
  LSTATUS st = ERROR_SUCCESS;
  const auto versions = subkeys(HKEY_CLASSES_ROOT, lk, &st);
  if (!versions) return st == ERROR_FILE_NOT_FOUND ? TYPE_E_LIBNOTREGISTERED : TYPE_E_REGISTRYACCESS;
  std::optional<std::u16string> best;
  WORD bestMinor = 0;
  for (const auto& name : *versions) {
    WORD ma = 0, mi = 0;
    if (!parseVersion(name, ma, mi) || ma != major || mi < minor) continue;
    // The test of best is needed for minor version 0, which is not greater than the initial
    // bestMinor.
    if (!best || mi > bestMinor) {
      best = name;
      bestMinor = mi;
    }
  }
  if (!best) return TYPE_E_LIBNOTREGISTERED;
  const std::u16string verKey = lk + u"\\" + *best;
  // Tries the exact language, then its primary language, then the neutral one: 0x409, 0x9, 0.
  // Within each language win64 is preferred to win32. If none has a path the lookup fails; it does
  // not go back to a lower minor version.
  for (LCID lang : {lcid, static_cast<LCID>(lcid & 0x3FF), LCID{0}}) {
    for (const char16_t* sys : {u"win64", u"win32"}) {
      std::u16string value;
      const LSTATUS e = reg::readString(HKEY_CLASSES_ROOT, verKey + u"\\" + hex(lang) + u"\\" + sys, u"", value);
      if (e == ERROR_SUCCESS && !value.empty()) {
        path = std::move(value);
        return S_OK;
      }
      // Only an absent or empty entry moves the search on. Any other error ends it, so that an
      // unreadable entry is not reported as a library that is not registered.
      if (e != ERROR_SUCCESS && e != ERROR_FILE_NOT_FOUND) return TYPE_E_REGISTRYACCESS;
    }
  }
  return TYPE_E_LIBNOTREGISTERED;
}

}  // namespace

HRESULT LoadTypeLibEx(LPCOLESTR szFile, REGKIND regkind, ITypeLib** pptlib) {
  if (szFile == nullptr || pptlib == nullptr) return E_INVALIDARG;
  *pptlib = nullptr;
  return platform::com::callGuarded([&]() -> HRESULT {
    // Held locally until registration has succeeded: if that fails, the library is released and
    // the caller's pointer stays null.
    ComPtr<ITypeLib> lib;
    std::filesystem::path path;
    RETURN_IF_FAILED(platform::com::loadTypeLibFile(szFile, lib.put(), path));
    if (regkind == REGKIND_REGISTER) {
      // Made absolute because the registered path is used later by processes with other working
      // directories.
      const std::u16string full = platform::com::toUtf16(std::filesystem::absolute(path).string());
      // Without a help directory, registerIn records the folder of the file.
      RETURN_IF_FAILED(RegisterTypeLib(lib.get(), full.c_str(), nullptr));
    }
    *pptlib = lib.detach();
    return S_OK;
  });
}

HRESULT LoadRegTypeLib(REFGUID rguid, WORD wVerMajor, WORD wVerMinor, LCID lcid, ITypeLib** pptlib) {
  if (pptlib == nullptr) return E_INVALIDARG;
  *pptlib = nullptr;
  return platform::com::callGuarded([&]() -> HRESULT {
    std::u16string path;
    RETURN_IF_FAILED(registeredPath(rguid, wVerMajor, wVerMinor, lcid, path));
    // Loads without registering, as the registration has just been read.
    return LoadTypeLib(path.c_str(), pptlib);
  });
}

HRESULT QueryPathOfRegTypeLib(REFGUID guid, USHORT wMaj, USHORT wMin, LCID lcid, BSTR* lpbstrPathName) {
  if (lpbstrPathName == nullptr) return E_INVALIDARG;
  *lpbstrPathName = nullptr;
  return platform::com::callGuarded([&]() -> HRESULT {
    std::u16string path;
    RETURN_IF_FAILED(registeredPath(guid, wMaj, wMin, lcid, path));
    *lpbstrPathName = platform::com::allocBstr(path);
    // On success the caller owns the string and frees it with SysFreeString.
    return *lpbstrPathName != nullptr ? S_OK : E_OUTOFMEMORY;
  });
}

HRESULT RegisterTypeLib(ITypeLib* ptlib, LPCOLESTR szFullPath, LPCOLESTR szHelpDir) {
  return platform::com::callGuarded([&] { return registerIn(kMachine, ptlib, szFullPath, szHelpDir); });
}

HRESULT RegisterTypeLibForUser(ITypeLib* ptlib, OLECHAR* szFullPath, OLECHAR* szHelpDir) {
  // Registers for the current user only, under HKEY_CURRENT_USER, with the same layout as the
  // machine's.
  return platform::com::callGuarded([&] { return registerIn(kUser, ptlib, szFullPath, szHelpDir); });
}

// The version, language and platform must be exactly those registered, since they form the key's
// name; the search for a higher minor version or another language belongs to lookup alone.
HRESULT UnRegisterTypeLib(REFGUID libID, WORD wVerMajor, WORD wVerMinor, LCID lcid, SYSKIND syskind) {
  return platform::com::callGuarded([&] { return unregisterIn(kMachine, libID, wVerMajor, wVerMinor, lcid, syskind); });
}

// Touches the user's classes only; a registration of the same library for the machine remains.
HRESULT UnRegisterTypeLibForUser(REFGUID libID, WORD wMajorVerNum, WORD wMinorVerNum, LCID lcid, SYSKIND syskind) {
  return platform::com::callGuarded(
      [&] { return unregisterIn(kUser, libID, wMajorVerNum, wMinorVerNum, lcid, syskind); });
}
