// The type libraries widl compiles from IDL hold what their JSON descriptions (the Linux
// build's sources) say: the library, each type's identity, kind and flags, each coclass's
// interfaces, each method's id, name and parameters. Read back through the system's LoadTypeLib.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/com/com.h"

using platform::com::ComPtr;

namespace {

// One test parameter. The name becomes the suffix of the test's name; tlb and json are paths on
// the build machine and must go through hostPath before this Windows program can open them.
struct Library {
  const char* name;
  const char* tlb;
  const char* json;
};

// The paths come in as macros from the build. A row added here is tested without further code, but
// its name must be unique and hold only letters, digits and underscores, as GoogleTest asks of
// parameter names.
const Library kLibraries[] = {
    {"helper", TLB_WEBPAGEPLUGIN, JSON_WEBPAGEPLUGIN},
    {"ocxgate", TLB_OCXGATE, JSON_OCXGATE},
};

// A path of the build machine as the Windows program names it (Wine's Z: drive is "/").
std::wstring hostPath(const std::string& path) {
  // For example, "/b/x.tlb" becomes "Z:\b\x.tlb". Characters are widened one by one, so this
  // counts on ASCII paths.
  std::wstring out = L"Z:";
  for (char c : path) out += c == '/' ? L'\\' : static_cast<wchar_t>(c);
  return out;
}

// MEMBERID_NIL asks for the name of the type itself, a memid for that of one method. The check is
// an EXPECT because ASSERT macros need a function returning void.
std::string name(ITypeInfo* info, MEMBERID id = MEMBERID_NIL) {
  platform::com::UniqueBstr text;
  EXPECT_EQ(info->GetDocumentation(id, text.put(), nullptr, nullptr, nullptr), S_OK);
  return platform::com::toUtf8(text.view());
}

// An item without an attributes list simply has none. Callers compare the result with a flag bit
// for equality, so a flag the library has but the description lacks fails too.
bool has(const nlohmann::json& item, const char* attribute) {
  if (!item.contains("attributes")) return false;
  for (const auto& a : item["attributes"]) {
    if (a == attribute) return true;
  }
  return false;
}

// VT of a parameter type as the descriptions write it.
void expectType(const TYPEDESC& type, const std::string& text) {
  // Only one trailing * is taken off: "BSTR*" must be a VT_PTR whose target is VT_BSTR, while
  // "BSTR**" leaves "BSTR*" and ends in the "no case" failure below.
  const bool pointer = !text.empty() && text.back() == '*';
  const std::string base = pointer ? text.substr(0, text.size() - 1) : text;
  const TYPEDESC* t = &type;
  if (pointer) {
    ASSERT_EQ(t->vt, VT_PTR) << text;
    t = t->lptdesc;
  }
  // VT_EMPTY marks a type name not listed here, so a new type in the descriptions fails the test
  // until it gets a case.
  const VARTYPE want = base == "BSTR" ? VT_BSTR : base == "unsigned long" ? VT_UI4 : base == "long" ? VT_I4 : VT_EMPTY;
  ASSERT_NE(want, VT_EMPTY) << "no case for " << text;
  EXPECT_EQ(t->vt, want) << text;
}

class TypeLibraries : public ::testing::TestWithParam<Library> {};

TEST_P(TypeLibraries, HoldWhatTheirDescriptionsSay) {
  const Library& lib = GetParam();
  std::ifstream in(std::filesystem::path(hostPath(lib.json)));
  ASSERT_TRUE(in) << lib.json;
  // The document is const, so operator[] cannot add a missing key and requires that it exists.
  // Optional entries are therefore tested with contains first.
  const nlohmann::json d = nlohmann::json::parse(in);

  ComPtr<ITypeLib> tlb;
  // REGKIND_NONE loads the library without registering it, so the test leaves the registry alone.
  ASSERT_EQ(LoadTypeLibEx(hostPath(lib.tlb).c_str(), REGKIND_NONE, tlb.put()), S_OK) << lib.tlb;
  TLIBATTR* attr = nullptr;
  ASSERT_EQ(tlb->GetLibAttr(&attr), S_OK);
  // Compared as text, so the uuid in the description must have exactly the form that guidToString
  // writes.
  EXPECT_EQ(platform::com::guidToString(attr->guid), d["uuid"].get<std::string>());
  EXPECT_EQ(std::to_string(attr->wMajorVerNum) + "." + std::to_string(attr->wMinorVerNum), d["version"].get<std::string>());
  EXPECT_EQ(attr->lcid, d["lcid"].get<LCID>());
  tlb->ReleaseTLibAttr(attr);
  platform::com::UniqueBstr libName;
  // Index -1 means the library itself rather than one of its types.
  ASSERT_EQ(tlb->GetDocumentation(-1, libName.put(), nullptr, nullptr, nullptr), S_OK);
  EXPECT_EQ(platform::com::toUtf8(libName.view()), d["library"].get<std::string>());
  // The loop below goes from the descriptions to the library; this count is what catches a type
  // that only the library has.
  EXPECT_EQ(tlb->GetTypeInfoCount(), d["types"].size());

  for (const auto& type : d["types"]) {
    // The kind is also the key that holds the type's name, hence type[kind] on the next line.
    const std::string kind = type.contains("coclass") ? "coclass" : type.contains("dispinterface") ? "dispinterface" : "interface";
    const std::string typeName = type[kind].get<std::string>();
    SCOPED_TRACE(typeName);
    GUID guid{};
    const std::wstring uuid = platform::com::toUtf16(type["uuid"].get<std::string>());
    ASSERT_EQ(CLSIDFromString(uuid.c_str(), &guid), S_OK);
    ComPtr<ITypeInfo> info;
    // Found by GUID, not by position, so the two sides may list their types in different orders.
    ASSERT_EQ(tlb->GetTypeInfoOfGuid(guid, info.put()), S_OK);
    EXPECT_EQ(name(info.get()), typeName);
    TYPEATTR* ta = nullptr;
    ASSERT_EQ(info->GetTypeAttr(&ta), S_OK);
    // Copied out because ta must not be used after ReleaseTypeAttr.
    const TYPEKIND tkind = ta->typekind;
    const WORD flags = ta->wTypeFlags;
    const WORD implTypes = ta->cImplTypes;
    info->ReleaseTypeAttr(ta);

    EXPECT_EQ((flags & TYPEFLAG_FHIDDEN) != 0, has(type, "hidden"));
    if (kind == "coclass") {
      EXPECT_EQ(tkind, TKIND_COCLASS);
      EXPECT_EQ((flags & TYPEFLAG_FCANCREATE) != 0, has(type, "creatable"));
      EXPECT_EQ((flags & TYPEFLAG_FCONTROL) != 0, has(type, "control"));
      ASSERT_EQ(implTypes, type["interfaces"].size());
      // Here the order does count: entry i of the description is held against implemented
      // interface i.
      for (UINT i = 0; i < implTypes; ++i) {
        const auto& want = type["interfaces"][i];
        HREFTYPE ref = 0;
        ASSERT_EQ(info->GetRefTypeOfImplType(i, &ref), S_OK);
        ComPtr<ITypeInfo> impl;
        ASSERT_EQ(info->GetRefTypeInfo(ref, impl.put()), S_OK);
        EXPECT_EQ(name(impl.get()), want["name"].get<std::string>());
        INT implFlags = 0;
        ASSERT_EQ(info->GetImplTypeFlags(i, &implFlags), S_OK);
        EXPECT_EQ((implFlags & IMPLTYPEFLAG_FDEFAULT) != 0, has(want, "default"));
      }
      continue;
    }
    // Interfaces: the library's entry is the dispatch view; a dual one has a table view too.
    EXPECT_EQ(tkind, kind == "dispinterface" || has(type, "dual") ? TKIND_DISPATCH : TKIND_INTERFACE);
    EXPECT_EQ((flags & TYPEFLAG_FDUAL) != 0, has(type, "dual"));
    EXPECT_EQ((flags & TYPEFLAG_FNONEXTENSIBLE) != 0, has(type, "nonextensible"));
    const auto methods = type.contains("methods") ? type["methods"] : nlohmann::json::array();
    // For a type that is not dual, the entry itself is where the methods are read from.
    ComPtr<ITypeInfo> table = info;
    if (has(type, "dual")) {
      HREFTYPE ref = 0;
      // On a dual interface's dispatch view, index -1 leads to its table view. There a method
      // returns HRESULT and its retval is still a parameter, which is how the checks below expect
      // to find it.
      ASSERT_EQ(info->GetRefTypeOfImplType(-1, &ref), S_OK);
      ASSERT_EQ(info->GetRefTypeInfo(ref, table.put()), S_OK);
    }
    TYPEATTR* tta = nullptr;
    ASSERT_EQ(table->GetTypeAttr(&tta), S_OK);
    const WORD funcs = tta->cFuncs;
    // Automation compatibility is the table's: a dispatch view has no table to check.
    if (kind == "interface") {
      EXPECT_EQ((tta->wTypeFlags & TYPEFLAG_FOLEAUTOMATION) != 0, has(type, "oleautomation"));
    }
    table->ReleaseTypeAttr(tta);
    // Must stop the test on a mismatch, since the same index is used for methods below.
    ASSERT_EQ(funcs, methods.size());
    for (UINT i = 0; i < funcs; ++i) {
      const auto& want = methods[i];
      FUNCDESC* fd = nullptr;
      ASSERT_EQ(table->GetFuncDesc(i, &fd), S_OK);
      SCOPED_TRACE(want["name"].get<std::string>());
      EXPECT_EQ(fd->memid, want["id"].get<MEMBERID>());
      EXPECT_EQ(name(table.get(), fd->memid), want["name"].get<std::string>());
      EXPECT_EQ(fd->elemdescFunc.tdesc.vt, VT_HRESULT);
      const auto& params = want["params"];
      ASSERT_EQ(static_cast<size_t>(fd->cParams), params.size());
      for (SHORT p = 0; p < fd->cParams; ++p) {
        const auto& wp = params[p];
        expectType(fd->lprgelemdescParam[p].tdesc, wp["type"].get<std::string>());
        // Just the out and retval flags are compared; a difference in the in flag would not show.
        const USHORT pf = fd->lprgelemdescParam[p].paramdesc.wParamFlags;
        EXPECT_EQ((pf & PARAMFLAG_FOUT) != 0, has(wp, "out"));
        EXPECT_EQ((pf & PARAMFLAG_FRETVAL) != 0, has(wp, "retval"));
      }
      table->ReleaseFuncDesc(fd);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Products, TypeLibraries, ::testing::ValuesIn(kLibraries),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
