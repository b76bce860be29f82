#include "WebPagePlugin/server/Registration.h"

#include "WebPagePlugin/BidhavenHelper.h"
#include "platform/com/com.h"
#include "platform/com/latebind.h"
#include "platform/com/typelib.h"
#include "platform/registry/registry.h"
#include "platform/win/widestring.h"

namespace Kel::Bidhaven::WebPagePlugin {

namespace reg = platform::registry;
using platform::com::ComPtr;

namespace {

constexpr platform::WideStringView kClassesMachine = OLESTR("Software\\Classes\\");
constexpr platform::WideStringView kClassesUser = OLESTR("Software\\Classes\\");

HKEY rootOf(RegistrationScope scope) {
  return scope == RegistrationScope::Machine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
}
platform::WideString classes(RegistrationScope scope, platform::WideStringView rest) {
  return platform::WideString(scope == RegistrationScope::Machine ? kClassesMachine : kClassesUser) + platform::WideString(rest);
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
  if (ec || !std::filesystem::is_regular_file(lib)) {
    return fail(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), what, "library " + library.string());
  }
  const auto tlb = typeLibrary.empty() ? lib.parent_path() / TypeLibFileName : std::filesystem::absolute(typeLibrary);
  const HKEY root = rootOf(scope);
  const platform::WideString clsid = platform::com::guidToString16(CLSID_BidhavenHelper);
  const platform::WideString iid = platform::com::guidToString16(IID__BidhavenHelper);
  const platform::WideString libid = platform::com::guidToString16(LIBID_Kel_Bidhaven_WebPagePlugin);
  const platform::WideString psoa = platform::com::guidToString16(CLSID_PSOAInterface);
  const platform::WideString className = platform::com::toUtf16(HelperClassName);
  const platform::WideString progId(HelperProgID);

  // The type library first: its registration also writes the interface key.
  ComPtr<ITypeLib> typeLib;
  const platform::WideString tlbPath = platform::com::toUtf16(tlb.string());
  HRESULT hr = LoadTypeLib(tlbPath.c_str(), typeLib.put());
  if (FAILED(hr)) return fail(hr, what, "type library " + tlb.string());
  platform::WideString tlbMutable = tlbPath;
  hr = scope == RegistrationScope::Machine ? RegisterTypeLib(typeLib.get(), tlbPath.c_str(), nullptr)
                                           : RegisterTypeLibForUser(typeLib.get(), tlbMutable.data(), nullptr);
  if (FAILED(hr)) return fail(hr, what, "registering the type library");

  const struct Row {
    platform::WideString key, name, value;
  } rows[] = {
      {OLESTR("CLSID\\") + clsid, OLESTR(""), className},
      {OLESTR("CLSID\\") + clsid + OLESTR("\\InprocServer32"), OLESTR(""), platform::com::toUtf16(lib.string())},
      {OLESTR("CLSID\\") + clsid + OLESTR("\\InprocServer32"), OLESTR("ThreadingModel"), OLESTR("Both")},
      {OLESTR("CLSID\\") + clsid + OLESTR("\\ProgId"), OLESTR(""), progId},
      {progId, OLESTR(""), className},
      {progId + OLESTR("\\CLSID"), OLESTR(""), clsid},
      {OLESTR("Interface\\") + iid, OLESTR(""), OLESTR("_BidhavenHelper")},
      {OLESTR("Interface\\") + iid + OLESTR("\\ProxyStubClsid"), OLESTR(""), psoa},
      {OLESTR("Interface\\") + iid + OLESTR("\\ProxyStubClsid32"), OLESTR(""), psoa},
      {OLESTR("Interface\\") + iid + OLESTR("\\TypeLib"), OLESTR(""), libid},
      {OLESTR("Interface\\") + iid + OLESTR("\\TypeLib"), OLESTR("Version"), OLESTR("1.0")},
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
  const platform::WideString clsid = platform::com::guidToString16(CLSID_BidhavenHelper);
  const platform::WideString iid = platform::com::guidToString16(IID__BidhavenHelper);
  HRESULT hr = scope == RegistrationScope::Machine
                   ? UnRegisterTypeLib(LIBID_Kel_Bidhaven_WebPagePlugin, TypeLibMajor, TypeLibMinor, 0, SYS_WIN32)
                   : UnRegisterTypeLibForUser(LIBID_Kel_Bidhaven_WebPagePlugin, TypeLibMajor, TypeLibMinor, 0,
                                              SYS_WIN32);
  if (FAILED(hr) && hr != TYPE_E_REGISTRYACCESS && hr != TYPE_E_CANTLOADLIBRARY &&
      hr != HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)) {
    return fail(hr, what, "removing the type library's registration");
  }
  for (const platform::WideString& key : {OLESTR("CLSID\\") + clsid, platform::WideString(HelperProgID), OLESTR("Interface\\") + iid}) {
    const LSTATUS st = reg::deleteTree(root, classes(scope, key));
    if (st != ERROR_SUCCESS && st != ERROR_FILE_NOT_FOUND) {
      return fail(HRESULT_FROM_WIN32(static_cast<DWORD>(st)), what, "removing " + platform::com::toUtf8(key));
    }
  }
  return S_OK;
}

}  // namespace Kel::Bidhaven::WebPagePlugin
