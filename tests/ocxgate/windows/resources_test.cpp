// Ocxgate's resources as Windows reads them (FindResourceW, LoadStringW, GetFileVersionInfoW,
// LoadTypeLib on the module): what its description says, byte for byte.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/com/com.h"

using platform::com::ComPtr;

namespace {

std::wstring hostPath(const std::string& path) {
  std::wstring out = L"Z:";
  for (char c : path) out += c == '/' ? L'\\' : static_cast<wchar_t>(c);
  return out;
}

std::string fileBytes(const std::string& path) {
  std::ifstream in(std::filesystem::path(hostPath(path)), std::ios::binary);
  EXPECT_TRUE(in) << path;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

nlohmann::json description() {
  std::ifstream in(std::filesystem::path(hostPath(OCXGATE_RC_DESCRIPTION)));
  EXPECT_TRUE(in);
  return nlohmann::json::parse(in);
}

std::wstring dllPath() {
  std::wstring path(MAX_PATH * 4, L'\0');
  path.resize(GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
  return path.substr(0, path.find_last_of(L'\\') + 1) + L"Ocxgate.dll";
}

TEST(OcxgateResources, VersionBlockAndStringsAreTheDescriptions) {
  const nlohmann::json d = description();
  const std::wstring dll = dllPath();
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(dll.c_str(), &ignored);
  ASSERT_GT(size, 0u);
  std::string block(size, '\0');
  ASSERT_TRUE(GetFileVersionInfoW(dll.c_str(), 0, size, block.data()));

  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT len = 0;
  ASSERT_TRUE(VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &len));
  EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
  EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_DLL));
  const std::string version = std::to_string(HIWORD(fixed->dwFileVersionMS)) + "." + std::to_string(LOWORD(fixed->dwFileVersionMS)) +
                              "." + std::to_string(HIWORD(fixed->dwFileVersionLS)) + "." + std::to_string(LOWORD(fixed->dwFileVersionLS));
  EXPECT_EQ(version, d["version"]["fileVersion"].get<std::string>());

  for (const auto& [lang, strings] : d["version"]["strings"].items()) {
    for (const auto& [key, value] : strings.items()) {
      SCOPED_TRACE(key);
      const std::wstring query = L"\\StringFileInfo\\" + platform::com::toUtf16(lang) + L"\\" + platform::com::toUtf16(key);
      wchar_t* text = nullptr;
      ASSERT_TRUE(VerQueryValueW(block.data(), query.c_str(), reinterpret_cast<void**>(&text), &len));
      EXPECT_EQ(platform::com::toUtf8(text), value.get<std::string>());
    }
  }

  HMODULE module = LoadLibraryExW(dll.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  ASSERT_NE(module, nullptr);
  for (const auto& [id, text] : d["strings"].items()) {
    wchar_t buffer[256];
    const int n = LoadStringW(module, static_cast<UINT>(std::stoul(id)), buffer, 256);
    EXPECT_EQ(platform::com::toUtf8(std::wstring_view(buffer, static_cast<size_t>(n))), text.get<std::string>()) << id;
  }
  EXPECT_NE(FindResourceW(module, MAKEINTRESOURCEW(2), MAKEINTRESOURCEW(24)), nullptr) << "no manifest";
  FreeLibrary(module);
}

TEST(OcxgateResources, EachResourceHoldsItsFile) {
  const nlohmann::json d = description();
  HMODULE module = LoadLibraryExW(dllPath().c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  ASSERT_NE(module, nullptr);
  for (const auto& r : d["resources"]) {
    const std::string type = r["type"].get<std::string>();
    SCOPED_TRACE(type + " " + std::to_string(r["name"].get<int>()));
    const std::wstring typeName = platform::com::toUtf16(type);
    LPCWSTR rtype = type == "BITMAP" ? MAKEINTRESOURCEW(2) : typeName.c_str();
    HRSRC found = FindResourceW(module, MAKEINTRESOURCEW(r["name"].get<int>()), rtype);
    ASSERT_NE(found, nullptr);
    const char* bytes = static_cast<const char*>(LockResource(LoadResource(module, found)));
    const std::string held(bytes, SizeofResource(module, found));
    std::string path = r["file"].get<std::string>();
    if (path[0] != '/') path = std::string(OCXGATE_SOURCE_DIR) + "/" + path;
    std::string want = fileBytes(path);
    if (type == "BITMAP") want.erase(0, 14);  // the module keeps the DIB, without the file header
    EXPECT_TRUE(held == want) << "bytes differ: " << held.size() << " held, " << want.size() << " in the file";
  }
  FreeLibrary(module);
}

TEST(OcxgateResources, TypeLibraryLoadsFromTheModule) {
  ComPtr<ITypeLib> tlb;
  ASSERT_EQ(LoadTypeLibEx(dllPath().c_str(), REGKIND_NONE, tlb.put()), S_OK);
  TLIBATTR* attr = nullptr;
  ASSERT_EQ(tlb->GetLibAttr(&attr), S_OK);
  EXPECT_EQ(platform::com::guidToString(attr->guid), "{4042CF29-1E66-4010-A6E6-3D29AFC9CC5F}");
  tlb->ReleaseTLibAttr(attr);
}

}  // namespace
