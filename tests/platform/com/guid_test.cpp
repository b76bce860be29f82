#include <gtest/gtest.h>

#include <string>

#include "platform/com/com.h"
#include "test_support.h"

using platform::com::guidToString;
using platform::com::makeGuid;

namespace {

struct ParseCase {
  const char16_t* text;
  HRESULT expected;
  const char* canonical;  // formatted back, when parsing succeeds
};

class GuidParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(GuidParse, ClsidAndIidFromString) {
  const ParseCase& c = GetParam();
  CLSID clsid{};
  IID iid{};
  EXPECT_EQ(CLSIDFromString(c.text, &clsid), c.expected);
  EXPECT_EQ(IIDFromString(c.text, &iid), c.expected);
  if (SUCCEEDED(c.expected)) {
    EXPECT_EQ(guidToString(clsid), c.canonical);
    EXPECT_EQ(clsid, iid);
  } else {
    // clsid starts as zeros, so this catches a parser that stores fields before it has checked the
    // whole text: in the "short" case 0xC3ACCEC0 would be left in Data1.
    EXPECT_EQ(clsid, GUID_NULL);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GuidParse,
    ::testing::Values(
        ParseCase{u"{C3ACCEC0-47C2-39D9-870C-22E2D319206D}", S_OK, "{C3ACCEC0-47C2-39D9-870C-22E2D319206D}"},
        ParseCase{u"{c3accec0-47c2-39d9-870c-22e2d319206d}", S_OK, "{C3ACCEC0-47C2-39D9-870C-22E2D319206D}"},
        ParseCase{u"{00000000-0000-0000-0000-000000000000}", S_OK, "{00000000-0000-0000-0000-000000000000}"},
        ParseCase{u"{FFFFFFFF-ffff-FfFf-FFFF-FFFFFFFFFFFF}", S_OK, "{FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF}"},
        ParseCase{u"C3ACCEC0-47C2-39D9-870C-22E2D319206D", CO_E_CLASSSTRING, nullptr},     // no braces
        ParseCase{u"{C3ACCEC0-47C2-39D9-870C-22E2D319206D", CO_E_CLASSSTRING, nullptr},    // no closing brace
        ParseCase{u"{C3ACCEC0-47C2-39D9-870C-22E2D319206}", CO_E_CLASSSTRING, nullptr},    // short
        ParseCase{u"{C3ACCEC0-47C2-39D9-870C-22E2D319206DD}", CO_E_CLASSSTRING, nullptr},  // long
        ParseCase{u"{C3ACCEC0-47C2-39D9-870C-22E2D319206D} ", CO_E_CLASSSTRING, nullptr},  // trailing
        ParseCase{u"{C3ACCEC0-47C2-39D9-870C-22E2D31920G0}", CO_E_CLASSSTRING, nullptr},   // bad digit
        ParseCase{u"{C3ACCEC0-47C2-39D9-870C+22E2D319206D}", CO_E_CLASSSTRING, nullptr},   // bad separator
        ParseCase{u"{C3ACCEC047C2-39D9-870C-22E2D319206D0}", CO_E_CLASSSTRING, nullptr},   // moved separator
        ParseCase{u"{ C3ACCEC0-47C2-39D9-870C-22E2D31920D}", CO_E_CLASSSTRING, nullptr},   // space
        ParseCase{u"Kel.BidhavenHelper", CO_E_CLASSSTRING, nullptr},                        // a ProgID
        ParseCase{u"", CO_E_CLASSSTRING, nullptr}),
    [](const auto& info) { return std::to_string(info.index) + "_" + testsupport::caseName(std::u16string(info.param.text)); });

TEST(Guid, NullArgumentsAreRefused) {
  CLSID clsid;
  EXPECT_EQ(CLSIDFromString(nullptr, &clsid), E_INVALIDARG);
  // The text is well formed, so only the null output pointer can cause the refusal.
  EXPECT_EQ(CLSIDFromString(u"{00000000-0000-0000-C000-000000000046}", nullptr), E_INVALIDARG);
}

TEST(Guid, WellKnownInterfaceIdsAndByteOrder) {
  EXPECT_EQ(guidToString(IID_IUnknown), "{00000000-0000-0000-C000-000000000046}");
  EXPECT_EQ(guidToString(IID_IClassFactory), "{00000001-0000-0000-C000-000000000046}");
  EXPECT_EQ(guidToString(IID_IDispatch), "{00020400-0000-0000-C000-000000000046}");
  EXPECT_EQ(guidToString(IID_ITypeInfo), "{00020401-0000-0000-C000-000000000046}");
  EXPECT_EQ(guidToString(IID_ITypeLib), "{00020402-0000-0000-C000-000000000046}");
  EXPECT_EQ(IUnknown::iid, IID_IUnknown);
  EXPECT_EQ(ITypeLib::iid, IID_ITypeLib);
  constexpr GUID g = makeGuid("{01234567-89AB-CDEF-0123-456789ABCDEF}");
  // The first three fields compare as numbers, while Data4 holds bytes in the order of the text:
  // "0123" gives 0x01 then 0x23, and the final "EF" lands in Data4[7].
  static_assert(g.Data1 == 0x01234567 && g.Data2 == 0x89AB && g.Data3 == 0xCDEF);
  static_assert(g.Data4[0] == 0x01 && g.Data4[1] == 0x23 && g.Data4[7] == 0xEF);
  EXPECT_TRUE(IsEqualGUID(g, g));
  EXPECT_FALSE(IsEqualIID(IID_IUnknown, IID_IDispatch));
  EXPECT_EQ(GUID_NULL, IID_NULL);
}

TEST(Guid, StringFromGuid2NeedsRoomForTheTerminator) {
  // 38 characters plus the terminator make 39. One element less yields 0, not a shortened text,
  // and the count returned on success includes the terminator.
  OLECHAR buf[39];
  EXPECT_EQ(StringFromGUID2(IID_IDispatch, buf, 38), 0);
  ASSERT_EQ(StringFromGUID2(IID_IDispatch, buf, 39), 39);
  EXPECT_EQ(std::u16string(buf), u"{00020400-0000-0000-C000-000000000046}");

  LPOLESTR s = nullptr;
  ASSERT_EQ(StringFromCLSID(IID_ITypeInfo, &s), S_OK);
  EXPECT_EQ(std::u16string(s), u"{00020401-0000-0000-C000-000000000046}");
  // The string was allocated for the caller, who must free it with the task allocator.
  CoTaskMemFree(s);
}

}  // namespace
