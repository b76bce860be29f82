// The .tlb file format: round trip, what the compiled test library reads back as through
// ITypeLib/ITypeInfo, damaged files, and the compiler's diagnostics.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/com/com.h"
#include "platform/com/typelib.h"
#include "test_support.h"

using platform::com::ComPtr;
using platform::com::UniqueBstr;
namespace tlb = platform::com::tlb;
using ::testing::HasSubstr;

namespace {

// The libid the test library was compiled with. The library is asked for it after loading from the
// .tlb and from the module, and the registry lookup uses it as the key, so it must change together
// with the library's description.
constexpr GUID kTestLib = platform::com::makeGuid("{A71581E0-F545-4C55-BAD3-4D1E97D99FDA}");
constexpr IID kITestHost = platform::com::makeGuid("{56698462-2492-470F-84AB-13A5532899D1}");

std::u16string u16(const std::string& s) { return platform::com::toUtf16(s); }

// A library that uses every field of the format.
tlb::Library fullModel() {
  // Fields get distinct values that differ from the defaults where possible, so that a field
  // dropped or swapped by encode or decode shows up as a difference in the round trip. The dash,
  // "ő" and "€" in the doc string need more than one byte per character in the file.
  tlb::Library lib;
  lib.libid = platform::com::makeGuid("{11111111-2222-3333-4444-555555555555}");
  lib.major = 2;
  lib.minor = 7;
  lib.lcid = 0x409;
  lib.syskind = SYS_WIN64;
  lib.flags = LIBFLAG_FCONTROL | LIBFLAG_FHIDDEN;
  lib.name = u"Everything";
  lib.doc = u"Every field — with non-ASCII text: ő €";
  lib.helpFile = u"/usr/share/help/everything.hlp";
  lib.helpContext = 77;

  tlb::Type iface;
  iface.kind = TKIND_INTERFACE;
  iface.guid = platform::com::makeGuid("{11111111-2222-3333-4444-000000000001}");
  iface.name = u"IEverything";
  iface.doc = u"an interface";
  iface.helpContext = 5;
  iface.flags = TYPEFLAG_FDUAL | TYPEFLAG_FOLEAUTOMATION | TYPEFLAG_FNONEXTENSIBLE | TYPEFLAG_FHIDDEN;
  iface.major = 1;
  iface.minor = 3;
  iface.base = tlb::Base::IDispatch;
  // The initializer order is id, invoke kind, function flags, name, doc, parameters, and for a
  // parameter its name, type and flags. The negative id -4 is the standard DISPID_NEWENUM, so the
  // format has to keep the sign of an id.
  iface.functions.push_back({-4, INVOKE_FUNC, FUNCFLAG_FRESTRICTED | FUNCFLAG_FHIDDEN, u"_NewEnum", u"",
                             {{u"ppEnum", VT_BYREF | VT_UNKNOWN, PARAMFLAG_FOUT | PARAMFLAG_FRETVAL}}});
  // Getter and putter of one property share the name and the id 7 and are told apart by the invoke
  // kind. The value is a BYREF [out, retval] in the getter and a plain [in] in the putter. Two
  // ordinary methods with one id are an error, as the IdUsedTwice case shows.
  iface.functions.push_back({7, INVOKE_PROPERTYGET, 0, u"Name", u"the name",
                             {{u"index", VT_I2, PARAMFLAG_FIN},
                              {u"value", VT_BYREF | VT_BSTR, PARAMFLAG_FOUT | PARAMFLAG_FRETVAL}}});
  iface.functions.push_back({7, INVOKE_PROPERTYPUT, 0, u"Name", u"",
                             {{u"index", VT_I2, PARAMFLAG_FIN}, {u"value", VT_BSTR, PARAMFLAG_FIN}}});
  // Function 3, whose last parameter c is the only optional one. Optional is sound only on a
  // VARIANT; EncodeRefusesAnUnsoundLibrary changes that type by index, so keep the order of the
  // functions and parameters.
  iface.functions.push_back({8, INVOKE_FUNC, 0, u"Mix", u"",
                             {{u"a", VT_UI8, PARAMFLAG_FIN},
                              {u"b", VT_BYREF | VT_VARIANT, PARAMFLAG_FIN | PARAMFLAG_FOUT},
                              {u"c", VT_VARIANT, PARAMFLAG_FIN | PARAMFLAG_FOPT}}});
  tlb::Type disp;
  disp.kind = TKIND_DISPATCH;
  disp.guid = platform::com::makeGuid("{11111111-2222-3333-4444-000000000002}");
  disp.name = u"_Events";
  disp.base = tlb::Base::IDispatch;
  tlb::Type klass;
  klass.kind = TKIND_COCLASS;
  klass.guid = platform::com::makeGuid("{11111111-2222-3333-4444-000000000003}");
  klass.name = u"Everything";
  klass.flags = TYPEFLAG_FCANCREATE | TYPEFLAG_FCONTROL;
  // The first number of an entry is an index into lib.types, so it depends on the order in the
  // assignment below: 0 is IEverything, the default interface, and 1 is _Events, the default
  // source interface.
  klass.impls = {{0, IMPLTYPEFLAG_FDEFAULT}, {1, IMPLTYPEFLAG_FDEFAULT | IMPLTYPEFLAG_FSOURCE}};
  lib.types = {iface, disp, klass};
  return lib;
}

TEST(TypeLibFormat, RoundTripKeepsEveryField) {
  const tlb::Library model = fullModel();
  // The model is compared after one round trip, then the decoded copy is encoded again. The second
  // check catches output that depends on anything besides the model's contents, which the
  // DumpShowsTheCompiledDeclarations test relies on when it compares whole files.
  const std::vector<uint8_t> bytes = tlb::encode(model);
  tlb::Library back;
  std::string why;
  ASSERT_EQ(tlb::decode(bytes, back, &why), S_OK) << why;
  EXPECT_EQ(back, model);
  EXPECT_EQ(tlb::encode(back), bytes);  // the same library always gives the same file
}

TEST(TypeLibFormat, EncodeRefusesAnUnsoundLibrary) {
  tlb::Library model = fullModel();
  // types[0].functions[3].params[2] is parameter c of Mix. Only its type changes and
  // PARAMFLAG_FOPT stays, so this one rule is broken. validate describes the problem as text, and
  // encode throws instead of producing a file that decode would have to refuse.
  model.types[0].functions[3].params[2].vt = VT_I4;  // [optional] on a non-VARIANT
  EXPECT_THAT(tlb::validate(model), HasSubstr("[optional] needs the type VARIANT"));
  EXPECT_THROW(tlb::encode(model), std::invalid_argument);
}

// Scope guard for a TYPEATTR, which has to go back to the ITypeInfo that handed it out. The
// pointer is held without a reference, so the ITypeInfo must outlive the guard. The check is an
// EXPECT because gtest's ASSERT macros return from the function and can't be used in a
// constructor.
struct Attr {
  ITypeInfo* ti;
  TYPEATTR* a = nullptr;
  explicit Attr(ITypeInfo* t) : ti(t) { EXPECT_EQ(ti->GetTypeAttr(&a), S_OK); }
  ~Attr() { ti->ReleaseTypeAttr(a); }
  TYPEATTR* operator->() const { return a; }
};

// The same guard for the FUNCDESC at index i. The index counts the functions of this view from 0
// and is not the member id: index 0 of ITestHost has memid 1.
struct Func {
  ITypeInfo* ti;
  FUNCDESC* f = nullptr;
  Func(ITypeInfo* t, UINT i) : ti(t) { EXPECT_EQ(ti->GetFuncDesc(i, &f), S_OK); }
  ~Func() { ti->ReleaseFuncDesc(f); }
  FUNCDESC* operator->() const { return f; }
};

// With the default MEMBERID_NIL the name is that of the type itself, otherwise that of the member
// with this id. The null arguments are the doc string, help context and help file, which are not
// wanted here.
std::u16string nameOf(ITypeInfo* ti, MEMBERID id = MEMBERID_NIL) {
  UniqueBstr name;
  EXPECT_EQ(ti->GetDocumentation(id, name.put(), nullptr, nullptr, nullptr), S_OK);
  return std::u16string(name.view());
}

// Returns a value, so it can't use ASSERT; a failed load is recorded and an empty pointer comes
// back. The caller has to test the pointer before it uses it.
ComPtr<ITypeLib> loadFixture() {
  ComPtr<ITypeLib> lib;
  EXPECT_EQ(LoadTypeLib(u16(TESTLIB_TLB).c_str(), lib.put()), S_OK);
  return lib;
}

TEST(TypeLibFormat, CompiledLibraryReadsBackThroughTheInterfaces) {
  ComPtr<ITypeLib> lib = loadFixture();
  ASSERT_TRUE(lib);
  TLIBATTR* la = nullptr;
  ASSERT_EQ(lib->GetLibAttr(&la), S_OK);
  EXPECT_EQ(la->guid, kTestLib);
  EXPECT_EQ(la->wMajorVerNum, 1);
  EXPECT_EQ(la->wMinorVerNum, 0);
  EXPECT_EQ(la->lcid, 0u);
  EXPECT_EQ(la->syskind, SYS_WIN32);
  lib->ReleaseTLibAttr(la);
  UniqueBstr name, doc;
  // Index -1 asks for the documentation of the library itself; 0 and up would mean one of its
  // types.
  ASSERT_EQ(lib->GetDocumentation(-1, name.put(), doc.put(), nullptr, nullptr), S_OK);
  EXPECT_EQ(name.view(), u"BidhavenTestLib");
  EXPECT_EQ(doc.view(), u"Bidhaven test type library");

  // The library's entries, in declaration order; a dual interface is listed as its
  // dispatch view.
  const std::vector<TYPEKIND> kinds = {TKIND_COCLASS,   TKIND_DISPATCH, TKIND_DISPATCH, TKIND_INTERFACE,
                                       TKIND_INTERFACE, TKIND_DISPATCH, TKIND_COCLASS};
  // Fatal on a mismatch, because the loop below takes its bound from the expected list and would
  // otherwise ask for entries the library doesn't have.
  ASSERT_EQ(lib->GetTypeInfoCount(), kinds.size());
  for (UINT i = 0; i < kinds.size(); ++i) {
    TYPEKIND k{};
    EXPECT_EQ(lib->GetTypeInfoType(i, &k), S_OK);
    EXPECT_EQ(k, kinds[i]) << "entry " << i;
  }

  ComPtr<ITypeInfo> host;
  ASSERT_EQ(lib->GetTypeInfoOfGuid(kITestHost, host.put()), S_OK);
  {
    // The block ends the guards' lifetime before the other view is examined, so that the
    // attributes and function description are given back to host while it is still held.
    Attr a(host.get());
    EXPECT_EQ(a->typekind, TKIND_DISPATCH);
    EXPECT_EQ(a->wTypeFlags, TYPEFLAG_FDUAL | TYPEFLAG_FNONEXTENSIBLE | TYPEFLAG_FOLEAUTOMATION |
                                 TYPEFLAG_FDISPATCHABLE);
    // Counts the interface's own methods; those inherited from IDispatch are not among the four.
    // The same four appear in the size of the virtual table below.
    EXPECT_EQ(a->cFuncs, 4);
    Func f(host.get(), 0);
    EXPECT_EQ(f->memid, 1);
    EXPECT_EQ(f->funckind, FUNC_DISPATCH);
    EXPECT_EQ(f->cParams, 0);
    EXPECT_EQ(f->elemdescFunc.tdesc.vt, VT_UI4);  // the [retval] is the dispatch result
  }
  // The virtual-table view of the dual interface: HRESULT methods, [retval] as a parameter.
  HREFTYPE ref = 0;
  // On a dual interface the index -1 leads from the dispatch view to its virtual-table view. Index
  // 0, used further down, leads to the base interface instead. The HREFTYPE means something only
  // to the ITypeInfo that gave it, so it is resolved through host.
  ASSERT_EQ(host->GetRefTypeOfImplType(static_cast<UINT>(-1), &ref), S_OK);
  ComPtr<ITypeInfo> vtable;
  ASSERT_EQ(host->GetRefTypeInfo(ref, vtable.put()), S_OK);
  {
    Attr a(vtable.get());
    EXPECT_EQ(a->typekind, TKIND_INTERFACE);
    // Seven slots are inherited, three from IUnknown and four from IDispatch, and four are the
    // interface's own. With 8-byte pointers that makes 11 * 8 = 88 bytes, and the first own method
    // sits at offset 7 * 8 = 56, which oVft is checked for below.
    EXPECT_EQ(a->cbSizeVft, (7 + 4) * sizeof(void*));
    Func f(vtable.get(), 0);
    EXPECT_EQ(f->funckind, FUNC_PUREVIRTUAL);
    // Must be fatal, since the next lines read lprgelemdescParam[0]. The method that had no
    // parameters and a VT_UI4 result in the dispatch view has one here: a VT_PTR whose target is
    // VT_UI4, with the HRESULT as the function's result.
    ASSERT_EQ(f->cParams, 1);
    EXPECT_EQ(f->lprgelemdescParam[0].tdesc.vt, VT_PTR);
    EXPECT_EQ(f->lprgelemdescParam[0].tdesc.lptdesc->vt, VT_UI4);
    EXPECT_EQ(f->lprgelemdescParam[0].paramdesc.wParamFlags, PARAMFLAG_FOUT | PARAMFLAG_FRETVAL);
    EXPECT_EQ(f->elemdescFunc.tdesc.vt, VT_HRESULT);
    EXPECT_EQ(f->oVft, 7 * static_cast<SHORT>(sizeof(void*)));
  }
  // Both views derive from the standard IDispatch.
  ASSERT_EQ(host->GetRefTypeOfImplType(0, &ref), S_OK);
  ComPtr<ITypeInfo> base;
  ASSERT_EQ(host->GetRefTypeInfo(ref, base.put()), S_OK);
  EXPECT_EQ(nameOf(base.get()), u"IDispatch");
  {
    Attr a(base.get());
    EXPECT_EQ(a->guid, IID_IDispatch);
  }
  // The base is not a type of the test library: it lives in stdole, so the reference has led out
  // of the library that contains ITestHost.
  ComPtr<ITypeLib> container;
  UINT index = 99;
  ASSERT_EQ(base->GetContainingTypeLib(container.put(), &index), S_OK);
  TLIBATTR* sa = nullptr;
  ASSERT_EQ(container->GetLibAttr(&sa), S_OK);
  EXPECT_EQ(sa->guid, LIBID_stdole);
  container->ReleaseTLibAttr(sa);

  BSTR names[4] = {};
  UINT count = 0;
  // The member name comes first and the parameter names follow in order, so the three names are
  // RaiseEvent and its two parameters. count says how many were filled in, and the caller owns
  // those strings, hence the loop that frees them.
  ASSERT_EQ(host->GetNames(3, names, 4, &count), S_OK);
  ASSERT_EQ(count, 3u);
  EXPECT_EQ(platform::com::bstrView(names[0]), u"RaiseEvent");
  EXPECT_EQ(platform::com::bstrView(names[2]), u"bstrJsonParamObject");
  for (UINT i = 0; i < count; ++i) SysFreeString(names[i]);

  // Coclasses: their interfaces, the default one marked.
  ComPtr<ITypeInfo> helper;
  // Entry 6 is the last one, the second coclass in the list of kinds above. Its implemented types
  // are numbered by position: 0 is the default interface and 1 the source interface ICalc.
  ASSERT_EQ(lib->GetTypeInfo(6, helper.put()), S_OK);
  {
    Attr a(helper.get());
    EXPECT_EQ(a->cImplTypes, 2);
    EXPECT_EQ(a->wTypeFlags, TYPEFLAG_FCANCREATE);
  }
  INT flags = 0;
  ASSERT_EQ(helper->GetImplTypeFlags(0, &flags), S_OK);
  EXPECT_EQ(flags, IMPLTYPEFLAG_FDEFAULT);
  ASSERT_EQ(helper->GetImplTypeFlags(1, &flags), S_OK);
  EXPECT_EQ(flags, IMPLTYPEFLAG_FSOURCE);
  ASSERT_EQ(helper->GetRefTypeOfImplType(1, &ref), S_OK);
  ComPtr<ITypeInfo> calc;
  ASSERT_EQ(helper->GetRefTypeInfo(ref, calc.put()), S_OK);
  EXPECT_EQ(nameOf(calc.get()), u"ICalc");
  UniqueBstr addDoc;
  ASSERT_EQ(calc->GetDocumentation(1, nullptr, addDoc.put(), nullptr, nullptr), S_OK);
  EXPECT_EQ(addDoc.view(), u"Adds two numbers");
  // A type reached through a coclass reference belongs to the very library object it was loaded
  // from, not to a second copy. Entry 2 is ICalc's position in the declaration order checked
  // above.
  ASSERT_EQ(calc->GetContainingTypeLib(container.put(), &index), S_OK);
  EXPECT_EQ(container.get(), lib.get());
  EXPECT_EQ(index, 2u);

  ComPtr<ITypeInfo> none;
  // GetTypeInfoOfGuid searches the library's own entries and doesn't follow base interfaces, so
  // IUnknown isn't found. Index 7 is one past the last of the seven entries, and ITestHost has a
  // single base at index 0, so 1 is past the end there too.
  EXPECT_EQ(lib->GetTypeInfoOfGuid(IID_IUnknown, none.put()), TYPE_E_ELEMENTNOTFOUND);
  EXPECT_EQ(lib->GetTypeInfo(7, none.put()), TYPE_E_ELEMENTNOTFOUND);
  EXPECT_EQ(host->GetRefTypeOfImplType(1, &ref), TYPE_E_ELEMENTNOTFOUND);

  // IsName answers in any letter case and hands back the library's spelling.
  std::u16string probe = u"itesthost";
  BOOL isName = FALSE;
  ASSERT_EQ(lib->IsName(probe.data(), 0, &isName), S_OK);
  EXPECT_TRUE(isName);
  EXPECT_EQ(probe, u"ITestHost");
  ComPtr<ITypeInfo> found;
  MEMBERID foundId = 0;
  // In and out: on the call it is the number of matches the two output arrays can hold, here one
  // each, and afterwards the number found. It is checked before found is used.
  USHORT room = 1;
  std::u16string member = u"twice";
  ASSERT_EQ(lib->FindName(member.data(), 0, found.put(), &foundId, &room), S_OK);
  ASSERT_EQ(room, 1);
  EXPECT_EQ(foundId, 5);
  EXPECT_EQ(nameOf(found.get()), u"ICalc");
}

TEST(TypeLibFormat, AModuleCarriesItsLibraryAsResourceOne) {
  const std::string module = TESTLIB_MODULE;
  // A path may end in a backslash and a resource number. Without one the loader takes resource 1,
  // so both spellings must give the same library.
  for (const std::string& name : {module, module + "\\1"}) {
    ComPtr<ITypeLib> lib;
    ASSERT_EQ(LoadTypeLib(u16(name).c_str(), lib.put()), S_OK) << name;
    TLIBATTR* la = nullptr;
    ASSERT_EQ(lib->GetLibAttr(&la), S_OK);
    EXPECT_EQ(la->guid, kTestLib);
    lib->ReleaseTLibAttr(la);
    EXPECT_EQ(lib->GetTypeInfoCount(), 7u);
  }
  ComPtr<ITypeLib> lib;
  // The module has no type library under number 2. The plain .tlb does hold the library but has no
  // resources to number, so a suffix on it fails as well.
  EXPECT_EQ(LoadTypeLib(u16(module + "\\2").c_str(), lib.put()), TYPE_E_CANTLOADLIBRARY);
  EXPECT_EQ(LoadTypeLib(u16(std::string(TESTLIB_TLB) + "\\1").c_str(), lib.put()), TYPE_E_CANTLOADLIBRARY);

  // Registered with the module's path, as a server registers itself, and loaded from there.
  ASSERT_EQ(LoadTypeLibEx(u16(module).c_str(), REGKIND_REGISTER, lib.put()), S_OK);
  UniqueBstr path;
  ASSERT_EQ(QueryPathOfRegTypeLib(kTestLib, 1, 0, 0, path.put()), S_OK);
  EXPECT_EQ(path.view(), u16(module));
  ComPtr<ITypeLib> registered;
  ASSERT_EQ(LoadRegTypeLib(kTestLib, 1, 0, 0, registered.put()), S_OK);
  EXPECT_EQ(registered->GetTypeInfoCount(), 7u);
}

// ---- damaged files ----

// A small library whose names mark where its fields are in the file.
std::vector<uint8_t> markedFile() {
  // The names are plain ASCII and do not occur earlier in the file, so a byte search lands on the
  // intended field. Doc strings are left empty, which gives them a known size: the offsets into
  // the coclass record after KLASS count on it.
  tlb::Library lib;
  lib.libid = platform::com::makeGuid("{99999999-0000-0000-0000-000000000001}");
  lib.major = 1;
  lib.name = u"LIBNAME";
  tlb::Type iface;
  iface.kind = TKIND_INTERFACE;
  iface.guid = platform::com::makeGuid("{99999999-0000-0000-0000-000000000002}");
  iface.name = u"IFACE";
  iface.flags = TYPEFLAG_FDUAL | TYPEFLAG_FOLEAUTOMATION;
  iface.base = tlb::Base::IDispatch;
  iface.functions.push_back({1, INVOKE_FUNC, 0, u"FUNC", u"", {{u"PARAM", VT_I4, PARAMFLAG_FIN}}});
  tlb::Type klass;
  klass.kind = TKIND_COCLASS;
  klass.guid = platform::com::makeGuid("{99999999-0000-0000-0000-000000000003}");
  klass.name = u"KLASS";
  klass.impls = {{0, IMPLTYPEFLAG_FDEFAULT}};
  lib.types = {iface, klass};
  return tlb::encode(lib);
}

// Gives the first match. A string is stored as a 4-byte length followed by its bytes, so the
// length of LIBNAME starts 4 before the marker. The parameter count lies directly before the
// length of the first parameter's name, thus 8 before PARAM. Without a match the test fails and
// the result is the file's size, which is no valid position.
std::size_t offsetOf(const std::vector<uint8_t>& b, const std::string& marker) {
  const auto it = std::search(b.begin(), b.end(), marker.begin(), marker.end());
  EXPECT_NE(it, b.end()) << marker;
  return static_cast<std::size_t>(it - b.begin());
}

// Overwrites four bytes, lowest byte first, which is the byte order of the file. 1000000 is
// 0x000F4240 and is written as 40 42 0F 00. The four bytes must already exist; the vector doesn't
// grow.
void putU32(std::vector<uint8_t>& b, std::size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// The type record: kind, base, flags, uuid, version, help context, then the name.
constexpr std::size_t kTypeHeadBeforeName = 1 + 1 + 2 + 16 + 2 + 2 + 4 + 4;
// Offset of the 32-bit field that holds the length of the whole file. Changes in length need it
// rewritten, or the size check refuses the file before the reader gets to what the case is about.
constexpr std::size_t kSizeField = 6;

// One way to spoil a sound file: damage edits the bytes of markedFile in place. The name becomes
// part of the test's name, so it has to be unique and made of letters and digits.
struct BadFile {
  const char* name;
  std::function<void(std::vector<uint8_t>&)> damage;
  HRESULT expected;
};

// gtest finds this through the parameter's type, so it has to stay in the same namespace. Without
// it a failure would print the raw bytes of the struct.
void PrintTo(const BadFile& c, std::ostream* os) { *os << c.name; }

class DamagedTypeLib : public ::testing::TestWithParam<BadFile> {};

TEST_P(DamagedTypeLib, GivesAClearErrorCode) {
  // A fresh sound file for each case, so damages don't add up. It goes through a real file and
  // LoadTypeLib, not decode alone, to check the code a caller sees and that no library object is
  // handed out.
  std::vector<uint8_t> bytes = markedFile();
  GetParam().damage(bytes);
  const auto path = testsupport::freshDir() / "damaged.tlb";
  testsupport::writeFile(path, std::string(bytes.begin(), bytes.end()));
  ComPtr<ITypeLib> lib;
  EXPECT_EQ(LoadTypeLib(u16(path.string()).c_str(), lib.put()), GetParam().expected);
  EXPECT_FALSE(lib);
}

// Input not recognized as this format gives TYPE_E_UNSUPFORMAT; a recognized file with
// contradictory contents gives TYPE_E_INVDATAREAD. The record head is 32 bytes, the last four
// being the name's length, so the type count is 36 before IFACE and the base byte 31 before it.
// After KLASS come 5 name bytes and 4 for the empty doc string's length, then the implements count
// and the first index. A type count of 1 leaves the coclass record unread, and index 7 points past
// the two types.
INSTANTIATE_TEST_SUITE_P(
    Cases, DamagedTypeLib,
    ::testing::Values(
        BadFile{"Empty", [](auto& b) { b.clear(); }, TYPE_E_UNSUPFORMAT},
        BadFile{"OtherMagic", [](auto& b) { b[0] = 'M'; }, TYPE_E_UNSUPFORMAT},
        BadFile{"NewerFormatVersion", [](auto& b) { b[4] = 2; }, TYPE_E_UNSUPFORMAT},
        BadFile{"SizeFieldTooLarge", [](auto& b) { putU32(b, kSizeField, static_cast<uint32_t>(b.size() + 1)); },
                TYPE_E_INVDATAREAD},
        BadFile{"TruncatedWithoutFixingTheSize", [](auto& b) { b.resize(b.size() - 3); }, TYPE_E_INVDATAREAD},
        BadFile{"TypeCountHuge",
                [](auto& b) { putU32(b, offsetOf(b, "IFACE") - kTypeHeadBeforeName - 4, 0xFFFFFFFFu); },
                TYPE_E_INVDATAREAD},
        BadFile{"TypeCountOneShort", [](auto& b) { putU32(b, offsetOf(b, "IFACE") - kTypeHeadBeforeName - 4, 1); },
                TYPE_E_INVDATAREAD},
        BadFile{"StringLengthHuge", [](auto& b) { putU32(b, offsetOf(b, "LIBNAME") - 4, 0x7FFFFFFFu); },
                TYPE_E_INVDATAREAD},
        BadFile{"ParamCountHuge", [](auto& b) { putU32(b, offsetOf(b, "PARAM") - 8, 1000000); },
                TYPE_E_INVDATAREAD},
        BadFile{"ImplCountHuge", [](auto& b) { putU32(b, offsetOf(b, "KLASS") + 5 + 4, 0xFFFFFFFFu); },
                TYPE_E_INVDATAREAD},
        BadFile{"ImplementsAMissingType", [](auto& b) { putU32(b, offsetOf(b, "KLASS") + 5 + 4 + 4, 7); },
                TYPE_E_INVDATAREAD},
        BadFile{"UnsupportedParamType", [](auto& b) { b[offsetOf(b, "PARAM") + 5] = VT_RECORD; },
                TYPE_E_INVDATAREAD},
        BadFile{"UnknownBase", [](auto& b) { b[offsetOf(b, "IFACE") - kTypeHeadBeforeName + 1] = 9; },
                TYPE_E_INVDATAREAD},
        BadFile{"TrailingBytes",
                [](auto& b) {
                  // The byte is added first and the size field then set to the new length, so the
                  // size check passes and only the unread byte at the end can be the reason for
                  // the refusal.
                  b.push_back(0);
                  putU32(b, kSizeField, static_cast<uint32_t>(b.size()));
                },
                TYPE_E_INVDATAREAD}),
    [](const auto& info) { return std::string(info.param.name); });

// Cut anywhere, with the size field telling the truth about the cut or not, a file never
// loads and never takes the reader outside it (ASan watches).
TEST(TypeLibFormat, EveryTruncationIsRefused) {
  const std::vector<uint8_t> whole = markedFile();
  for (std::size_t len = 0; len < whole.size(); ++len) {
    std::vector<uint8_t> cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(len));
    for (bool fixSize : {false, true}) {
      // The size field ends at byte 10, so shorter cuts have nothing to fix and both passes see
      // the same bytes. From 10 up, the second pass makes the size agree with the cut, so the
      // reader must notice by itself that a field runs past the end.
      if (fixSize && len >= kSizeField + 4) putU32(cut, kSizeField, static_cast<uint32_t>(len));
      tlb::Library out;
      const HRESULT hr = tlb::decode(cut, out);
      EXPECT_TRUE(hr == TYPE_E_INVDATAREAD || hr == TYPE_E_UNSUPFORMAT) << "length " << len << " hr " << hr;
    }
  }
}

TEST(TypeLibFormat, FilesThatAreNoTypeLibrary) {
  const auto dir = testsupport::freshDir();
  ComPtr<ITypeLib> lib;
  EXPECT_EQ(LoadTypeLib(u16((dir / "missing.tlb").string()).c_str(), lib.put()), TYPE_E_CANTLOADLIBRARY);
  EXPECT_EQ(LoadTypeLib(u16(dir.string()).c_str(), lib.put()), TYPE_E_CANTLOADLIBRARY);
  // A module without a TYPELIB resource.
  EXPECT_EQ(LoadTypeLib(u16(std::filesystem::read_symlink("/proc/self/exe").string()).c_str(), lib.put()),
            TYPE_E_CANTLOADLIBRARY);
  // A file far too large is refused from its size, without being read into memory.
  const auto big = dir / "big.tlb";
  std::vector<uint8_t> head = markedFile();
  testsupport::writeFile(big, std::string(head.begin(), head.end()));
  // The file starts with a sound library and is only stretched, to one byte over the limit. The
  // code differs from that of a missing file: this one can be opened but is not accepted as a type
  // library.
  std::filesystem::resize_file(big, tlb::kMaxFileSize + 1);
  EXPECT_EQ(LoadTypeLib(u16(big.string()).c_str(), lib.put()), TYPE_E_UNSUPFORMAT);
  EXPECT_EQ(LoadTypeLib(nullptr, lib.put()), E_INVALIDARG);
}

// ---- the compiler ----

TEST(TypeLibCompiler, DumpShowsTheCompiledDeclarations) {
  const auto out = testsupport::freshDir() / "again.tlb";
  // The paths are quoted for the shell. Compiling the same description again must give the build's
  // file byte for byte, so nothing such as a time or an output path may get into it.
  auto r = testsupport::run(std::string(BHTLBC_PATH) + " '" + TESTLIB_JSON + "' -o '" + out.string() + "'");
  ASSERT_EQ(r.status, 0) << r.output;
  // The tool gives the same bytes as the build did.
  EXPECT_EQ(testsupport::readFile(out), testsupport::readFile(TESTLIB_TLB));
  r = testsupport::run(std::string(BHTLBC_PATH) + " --dump '" + out.string() + "'");
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_THAT(r.output, HasSubstr("[id(1)] GetWindowHandle([out,retval] unsigned long* pHWnd)"));
  EXPECT_THAT(r.output, HasSubstr("[id(4), propput] Scale([in] double value)"));
  EXPECT_THAT(r.output, HasSubstr("implements ICalc [source]"));
}

// types is pasted as raw JSON into the description and need not be valid. message is a part of the
// expected output, so the tool may print more around it.
struct BadDescription {
  const char* name;
  const char* types;  // the "types" list of an otherwise sound library
  const char* message;
};

void PrintTo(const BadDescription& c, std::ostream* os) { *os << c.name; }

class CompilerRefuses : public ::testing::TestWithParam<BadDescription> {};

TEST_P(CompilerRefuses, WithAMessageThatSaysWhere) {
  const auto dir = testsupport::freshDir();
  // The types text is the last value before the closing brace. For the NotJson case the result
  // ends in "types": [} and can't be parsed; in the other cases the JSON is valid and the mistake
  // lies in what it says.
  const std::string desc = std::string(R"({"library": "L", "uuid": "{99999999-0000-0000-0000-00000000000A}", )") +
                           R"("version": "1.0", "types": )" + GetParam().types + "}";
  testsupport::writeFile(dir / "bad.json", desc);
  const auto r =
      testsupport::run(std::string(BHTLBC_PATH) + " '" + (dir / "bad.json").string() + "' -o '" + (dir / "bad.tlb").string() + "'");
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_THAT(r.output, HasSubstr(GetParam().message));
  // A refused description must leave no output file, which a build could otherwise take for a
  // finished one.
  EXPECT_FALSE(std::filesystem::exists(dir / "bad.tlb"));
}

// Wraps a list of methods in one dual interface named I. The pieces are joined as adjacent string
// literals, so the argument must be a literal itself. A raw string is a single token, so the
// commas inside it don't split the macro argument.
#define IFACE(methods) \
  R"([{"interface": "I", "uuid": "{99999999-0000-0000-0000-00000000000B}", "attributes": ["dual"], "methods": )" methods "}]"

INSTANTIATE_TEST_SUITE_P(
    Cases, CompilerRefuses,
    ::testing::Values(
        BadDescription{"NotJson", "[", "not valid JSON"},
        BadDescription{"UnknownKey", R"([{"interface": "I", "uuid": "{99999999-0000-0000-0000-00000000000B}", "colour": 1}])",
                       "interface 'I': unknown key \"colour\""},
        BadDescription{"MissingUuid", R"([{"coclass": "C"}])", "coclass 'C': \"uuid\" is missing"},
        BadDescription{"UnknownType", IFACE(R"([{"name": "M", "params": [{"name": "p", "type": "long long"}]}])"),
                       "method 'M', parameter 'p': unknown type \"long long\""},
        BadDescription{"RetvalNotLast",
                       IFACE(R"([{"name": "M", "params": [{"name": "r", "type": "long*", "attributes": ["out", "retval"]},
                                                        {"name": "p", "type": "long"}]}])"),
                       "[retval] must be the last parameter"},
        BadDescription{"OptionalNotVariant",
                       IFACE(R"([{"name": "M", "params": [{"name": "p", "type": "long", "attributes": ["optional"]}]}])"),
                       "[optional] needs the type VARIANT"},
        BadDescription{"IdUsedTwice", IFACE(R"([{"name": "A", "id": 3}, {"name": "B", "id": 3}])"),
                       "the id 3 is used twice"},
        BadDescription{"DualOnIUnknown",
                       R"([{"interface": "I", "uuid": "{99999999-0000-0000-0000-00000000000B}", "base": "IUnknown", "attributes": ["dual"]}])",
                       "derives from IDispatch"},
        BadDescription{"UnknownInterfaceOfCoclass",
                       R"([{"coclass": "C", "uuid": "{99999999-0000-0000-0000-00000000000C}", "interfaces": ["INope"]}])",
                       "names an unknown interface 'INope'"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
