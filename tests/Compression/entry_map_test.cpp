/*
 * Checks how EntryMap keeps order, matches names and fails. One test adds names that differ only
 * in case or a trailing space and walks the map to see them in order; the other provokes a
 * duplicate and a missing name and looks for the quoted name in the error text.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Compression/EntryMap.h"

using namespace Kel::Bidhaven::Compression;
using ::testing::HasSubstr;

TEST(EntryMap, KeepsInsertionOrderAndComparesNamesExactly) {
  EntryMap m;
  m.Add("z.pdf", ToBytes("1"));
  m.Add("a.pdf", ToBytes("2"));
  m.Add("A.pdf", ToBytes("3"));  // another entry: names are case-sensitive
  m.Add("a.pdf ", ToBytes("4"));
  std::vector<std::string> names;
  for (const auto& [name, content] : m) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"z.pdf", "a.pdf", "A.pdf", "a.pdf "}));
  EXPECT_EQ(m.At("A.pdf"), ToBytes("3"));
  // Find answers a missing name with a null pointer, whereas At throws.
  EXPECT_EQ(m.Find("a.PDF"), nullptr);

  // Set replaces content in place; a new name goes to the end.
  m.Set("a.pdf", ToBytes("new"));
  m.Set("b.pdf", ToBytes("5"));
  names.clear();
  for (const auto& [name, content] : m) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"z.pdf", "a.pdf", "A.pdf", "a.pdf ", "b.pdf"}));
  EXPECT_EQ(m.At("a.pdf"), ToBytes("new"));
}

TEST(EntryMap, DuplicateAndMissingNamesFailNamingTheEntry) {
  EntryMap m{{"offer.pdf", ToBytes("1")}};
  try {
    m.Add("offer.pdf", ToBytes("2"));
    FAIL() << "a duplicate name was accepted";
  } catch (const DuplicateEntryError& e) {
    EXPECT_THAT(e.what(), HasSubstr("\"offer.pdf\""));
    EXPECT_EQ(e.Name(), "offer.pdf");
  }
  EXPECT_EQ(m.At("offer.pdf"), ToBytes("1"));  // the first content stays
  EXPECT_EQ(m.Count(), 1u);
  // The initializer list refuses duplicates just as Add does. The extra parentheses keep the macro
  // from splitting its argument at the commas inside the braces.
  EXPECT_THROW((EntryMap{{"x", {}}, {"x", {}}}), DuplicateEntryError);

  try {
    (void)m.At("internal.zip");
    FAIL() << "a missing name was found";
  } catch (const EntryNotFoundError& e) {
    EXPECT_THAT(e.what(), HasSubstr("\"internal.zip\""));
  }
  // EntryNotFoundError can also be caught as ZipError.
  EXPECT_THROW((void)m.At("internal.zip"), ZipError);
}
