/*
 * Checks the BSTR functions and the text helpers built around them. The first tests look at the
 * raw memory, a byte count in front of the characters and a terminator behind them, and the later
 * ones at allocation, replacement and ownership through UniqueBstr. Strings are freed by hand
 * unless a UniqueBstr holds them. The last test converts between UTF-8 and UTF-16 and expects
 * malformed input to be replaced with U+FFFD.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "platform/com/com.h"

using platform::com::UniqueBstr;

namespace {

TEST(Bstr, LayoutIsLengthPrefixedAlignedAndTerminated) {
  const char16_t text[] = u"ab\0cd";  // embedded NUL
  BSTR b = SysAllocStringLen(text, 5);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(b) % 8, 0u);
  uint32_t prefix;
  // The four bytes before the pointer hold the length in bytes without the terminator: 5
  // characters of 2 bytes give 10. memcpy reads them without aliasing trouble.
  std::memcpy(&prefix, reinterpret_cast<const char*>(b) - 4, 4);
  EXPECT_EQ(prefix, 10u);
  EXPECT_EQ(SysStringLen(b), 5u);
  EXPECT_EQ(SysStringByteLen(b), 10u);
  EXPECT_EQ(std::u16string(b, 5), std::u16string(text, 5));
  EXPECT_EQ(b[5], u'\0');
  SysFreeString(b);
}

TEST(Bstr, AllocationForms) {
  struct Case {
    const char* name;
    BSTR b;
    std::u16string expected;
    bool expectNull;
  };
  // Null gives null, but an empty source gives a real, empty string. 0x80000000 characters would
  // need 2^32 bytes, one more than the 32-bit prefix can express.
  Case cases[] = {
      {"SysAllocString", SysAllocString(u"h\u00e9llo"), u"h\u00e9llo", false},
      {"SysAllocString(null)", SysAllocString(nullptr), u"", true},
      {"SysAllocString(empty)", SysAllocString(u""), u"", false},
      {"SysAllocStringLen(null, 3) zeroes", SysAllocStringLen(nullptr, 3), std::u16string(3, u'\0'), false},
      {"SysAllocStringLen prefix", SysAllocStringLen(u"abcdef", 2), u"ab", false},
      {"SysAllocStringLen too long", SysAllocStringLen(u"x", 0x80000000u), u"", true},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.b == nullptr, c.expectNull);
    EXPECT_EQ(SysStringLen(c.b), c.expected.size());
    EXPECT_EQ(platform::com::bstrView(c.b), c.expected);
    SysFreeString(c.b);
  }
}

TEST(Bstr, NullReadsAsEmptyAndFreesQuietly) {
  EXPECT_EQ(SysStringLen(nullptr), 0u);
  EXPECT_EQ(SysStringByteLen(nullptr), 0u);
  EXPECT_TRUE(platform::com::bstrView(nullptr).empty());
  SysFreeString(nullptr);
}

TEST(Bstr, OddByteLengthIsKept) {
  BSTR b = SysAllocStringByteLen("abc", 3);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(SysStringByteLen(b), 3u);
  // Three bytes hold one whole 16-bit character, so the character length rounds down.
  EXPECT_EQ(SysStringLen(b), 1u);
  // Compares the three data bytes and the two-byte terminator that follows them even at an odd
  // offset.
  EXPECT_EQ(std::memcmp(b, "abc\0\0", 5), 0);
  SysFreeString(b);
}

TEST(Bstr, ReAllocReplacesAndFreesTheOld) {
  BSTR b = SysAllocString(u"first");
  ASSERT_TRUE(SysReAllocString(&b, u"second one"));
  EXPECT_EQ(platform::com::bstrView(b), u"second one");
  // The source may be the string itself.
  ASSERT_TRUE(SysReAllocStringLen(&b, b, 6));
  EXPECT_EQ(platform::com::bstrView(b), u"second");
  SysFreeString(b);
}

TEST(Bstr, UniqueBstrOwnsAndPutFreesFirst) {
  UniqueBstr s = UniqueBstr::from(u"one");
  EXPECT_EQ(s.view(), u"one");
  *s.put() = SysAllocString(u"two");  // under ASan, a leak of "one" would fail the test
  EXPECT_EQ(s.view(), u"two");
  UniqueBstr moved = std::move(s);
  EXPECT_FALSE(s);
  EXPECT_EQ(moved.length(), 3u);
  // release gives up ownership, so the string must be freed by hand.
  BSTR raw = moved.release();
  EXPECT_FALSE(moved);
  SysFreeString(raw);
}

TEST(Text, Utf8AndUtf16RoundTripAndRepairBadInput) {
  const std::string utf8 = "Ab\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";  // A b é € 😀
  const std::u16string utf16 = u"Ab\u00e9\u20ac\U0001F600";
  EXPECT_EQ(platform::com::toUtf16(utf8), utf16);
  EXPECT_EQ(platform::com::toUtf8(utf16), utf8);
  EXPECT_EQ(platform::com::toUtf16("a\xFF" "b"), u"a\uFFFDb");
  EXPECT_EQ(platform::com::toUtf16("a\xE2\x82"), u"a\uFFFD");      // truncated sequence
  // Overlong: C0 never starts a sequence, so each byte is its own maximal subpart.
  EXPECT_EQ(platform::com::toUtf16("\xC0\xAF"), u"\uFFFD\uFFFD");
  EXPECT_EQ(platform::com::toUtf8(std::u16string(1, char16_t(0xD800))), "\xEF\xBF\xBD");  // lone surrogate
}

}  // namespace
