/*
 * Registers the helper component with COM, or removes that registration, in either the machine's
 * registry hive or the current user's. Registering resolves the library and type library paths,
 * registers the type library, and then writes a table of class, ProgID and interface values below
 * the Classes key. Removal takes the type library first and then the key trees. Both stop at the
 * first step that fails, pass its code back through `fail`, and undo nothing done before it.
 */
#include "WebPagePlugin/server/Registration.h"

#include "WebPagePlugin/BidhavenHelper.h"
#include "platform/com/com.h"
#include "platform/com/latebind.h"
#include "platform/com/typelib.h"
#include "platform/registry/registry.h"

namespace Kel::Bidhaven::WebPagePlugin {

namespace reg = platform::registry;
using platform::com::ComPtr;

namespace {

// Both prefixes have the same text; the hive from `rootOf` is what separates the scopes, so the
// two must be used together.
constexpr std::u16string_view kClassesMachine = u"Software\\Classes\\";
constexpr std::u16string_view kClassesUser = u"Software\\Classes\\";

HKEY rootOf(RegistrationScope scope) {
  return scope == RegistrationScope::Machine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
}
std::u16string classes(RegistrationScope scope, std::u16string_view rest) {
  return std::u16string(scope == RegistrationScope::Machine ? kClassesMachine : kClassesUser) + std::u16string(rest);
}

// Hands hr back unchanged so that callers can write `return fail(...)`; what may be null, and then
// only the code is reported.
HRESULT fail(HRESULT hr, std::string* what, const std::string& step) {
  if (what) *what = step + ": " + platform::com::describeHResult(hr);
  return hr;
}

}  // namespace

HRESULT RegisterHelper(const std::filesystem::path& library, RegistrationScope scope,
                       const std::filesystem::path& typeLibrary, std::string* what) {
  std::error_code ec;
  const auto lib = std::filesystem::absolute(library, ec);
  // A missing library or a folder ends here, before the registry is touched.
  if (ec || !std::filesystem::is_regular_file(lib)) {
    return fail(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), what, "library " + library.string());
  }
  // Made absolute because a registered path must not depend on the working folder. With no type
  // library named, /opt/bh/helper.so gives /opt/bh/Kel.Bidhaven.WebPagePlugin.tlb.
  const auto tlb = typeLibrary.empty() ? lib.parent_path() / TypeLibFileName : std::filesystem::absolute(typeLibrary);
  const HKEY root = rootOf(scope);
  const std::u16string clsid = platform::com::guidToString16(CLSID_BidhavenHelper);
  const std::u16string iid = platform::com::guidToString16(IID__BidhavenHelper);
  const std::u16string libid = platform::com::guidToString16(LIBID_Kel_Bidhaven_WebPagePlugin);
  const std::u16string psoa = platform::com::guidToString16(CLSID_PSOAInterface);
  const std::u16string className = platform::com::toUtf16(HelperClassName);
  const std::u16string progId(HelperProgID);

  // The type library first: its registration also writes the interface key.
  ComPtr<ITypeLib> typeLib;
  const std::u16string tlbPath = platform::com::toUtf16(tlb.string());
  HRESULT hr = LoadTypeLib(tlbPath.c_str(), typeLib.put());
  if (FAILED(hr)) return fail(hr, what, "type library " + tlb.string());
  // RegisterTypeLibForUser takes a non-const path, hence the writable copy.
  std::u16string tlbMutable = tlbPath;
  hr = scope == RegistrationScope::Machine ? RegisterTypeLib(typeLib.get(), tlbPath.c_str(), nullptr)
                                           : RegisterTypeLibForUser(typeLib.get(), tlbMutable.data(), nullptr);
  if (FAILED(hr)) return fail(hr, what, "registering the type library");

  // Keys are relative to Classes, and an empty name means the key's default value. The interface
  // rows are written after the type library's registration, so the values here are the ones that
  // remain.
  const struct Row {
    std::u16string key, name, value;
  } rows[] = {
      {u"CLSID\\" + clsid, u"", className},
      {u"CLSID\\" + clsid + u"\\InprocServer32", u"", platform::com::toUtf16(lib.string())},
      {u"CLSID\\" + clsid + u"\\InprocServer32", u"ThreadingModel", u"Both"},
      {u"CLSID\\" + clsid + u"\\ProgId", u"", progId},
      {progId, u"", className},
      {progId + u"\\CLSID", u"", clsid},
      {u"Interface\\" + iid, u"", u"_BidhavenHelper"},
      {u"Interface\\" + iid + u"\\ProxyStubClsid", u"", psoa},
      {u"Interface\\" + iid + u"\\ProxyStubClsid32", u"", psoa},
      {u"Interface\\" + iid + u"\\TypeLib", u"", libid},
      {u"Interface\\" + iid + u"\\TypeLib", u"Version", u"1.0"},
  };
  for (const Row& row : rows) {
    const LSTATUS st = reg::writeString(root, classes(scope, row.key), row.name, row.value);
    if (st != ERROR_SUCCESS) {
      return fail(HRESULT_FROM_WIN32(static_cast<DWORD>(st)), what, "writing " + platform::com::toUtf8(row.key));
    }
  }
  return S_OK;
}

HRESULT UnregisterHelper(RegistrationScope scope, std::string* what) {
  const HKEY root = rootOf(scope);
  const std::u16string clsid = platform::com::guidToString16(CLSID_BidhavenHelper);
  const std::u16string iid = platform::com::guidToString16(IID__BidhavenHelper);
  HRESULT hr = scope == RegistrationScope::Machine
                   ? UnRegisterTypeLib(LIBID_Kel_Bidhaven_WebPagePlugin, TypeLibMajor, TypeLibMinor, 0, SYS_WIN32)
                   : UnRegisterTypeLibForUser(LIBID_Kel_Bidhaven_WebPagePlugin, TypeLibMajor, TypeLibMinor, 0,
                                              SYS_WIN32);
  // These three codes are let through, so a type library registration that is absent does not keep
  // the keys below from being removed.
  if (FAILED(hr) && hr != TYPE_E_REGISTRYACCESS && hr != TYPE_E_CANTLOADLIBRARY &&
      hr != HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)) {
    return fail(hr, what, "removing the type library's registration");
  }
  for (const std::u16string& key : {u"CLSID\\" + clsid, std::u16string(HelperProgID), u"Interface\\" + iid}) {
    const LSTATUS st = reg::deleteTree(root, classes(scope, key));
    // A key already gone counts as removed, so this also clears up after a registration that
    // stopped halfway.
    if (st != ERROR_SUCCESS && st != ERROR_FILE_NOT_FOUND) {
      return fail(HRESULT_FROM_WIN32(static_cast<DWORD>(st)), what, "removing " + platform::com::toUtf8(key));
    }
  }
  return S_OK;
}

}  // namespace Kel::Bidhaven::WebPagePlugin
