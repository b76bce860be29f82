// Entry names on Windows are written in the system's ANSI code page. The test runs under a
// Hebrew system locale (under Wine: LANG for the process, set by the test's CMake), so that
// code page is 1255.
#include <windows.h>

#include <gtest/gtest.h>

#include "Compression/CompressionUtils.h"
#include "zip_test_util.h"

using namespace Kel::Bidhaven::Compression;
using namespace ziptest;

TEST(AnsiNames, WrittenAndReadInTheSystemCodePage) {
  ASSERT_EQ(GetACP(), 1255u);
  const Bytes zip = CompressionUtils::CreateZip(EntryMap{{"הצעת מחיר.pdf", ToBytes("1")}, {"見積.pdf", ToBytes("2")}});
  const RawArchive a = Parse(zip);
  ASSERT_EQ(a.entries.size(), 2u);
  EXPECT_EQ(a.entries[0].name, "\xE4\xF6\xF2\xFA \xEE\xE7\xE9\xF8.pdf");
  EXPECT_EQ(a.entries[0].flags & 0x800, 0);
  EXPECT_EQ(a.entries[1].name, "??.pdf");
  const EntryMap back = CompressionUtils::ExtractZip(zip);
  ASSERT_EQ(back.Count(), 2u);
  EXPECT_EQ(back.begin()->first, "הצעת מחיר.pdf");
}
