// What a program sees through the Reg*W calls: names, the default value, the merged classes
// root, enumeration, deletion, buffer sizes and bad arguments.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "registry_test_util.h"

using namespace regtest;
namespace reg = platform::registry;

// ---- case rules ----

struct CaseCase {
  // Also the suffix of the generated test name, so it must be unique and made of ASCII letters,
  // digits or underscores.
  const char* what;
  std::u16string created;
  std::u16string lookedUp;
  // True if both spellings must reach one key and one value; it selects the expected disposition,
  // counts and data.
  bool same;
};

// gtest finds this by argument-dependent lookup and prints the label in place of the bytes of the
// struct.
void PrintTo(const CaseCase& c, std::ostream* os) { *os << c.what; }

class CaseRules : public ::testing::TestWithParam<CaseCase> {};

TEST_P(CaseRules, KeyAndValueNamesCompareByCaseFoldingAndKeepTheirCase) {
  const CaseCase& c = GetParam();
  // The counts below hold only if this key starts out empty, because every row uses the same
  // parent.
  UniqueHKey parent = create(HKEY_CURRENT_USER, u"Software\\Case");
  DWORD disp = 0;
  // The returned handle is a temporary and closes at the end of the statement; the key itself
  // stays and is met again by the next create.
  create(parent.get(), c.created, &disp);
  EXPECT_EQ(disp, static_cast<DWORD>(REG_CREATED_NEW_KEY));
  create(parent.get(), c.lookedUp, &disp);
  EXPECT_EQ(disp, static_cast<DWORD>(c.same ? REG_OPENED_EXISTING_KEY : REG_CREATED_NEW_KEY));
  // The first spelling is the one kept.
  auto names = subkeyNames(parent.get());
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names.size(), c.same ? 1u : 2u);
  EXPECT_TRUE(std::find(names.begin(), names.end(), c.created) != names.end());

  ASSERT_EQ(setString(parent.get(), c.created, u"first"), ERROR_SUCCESS);
  ASSERT_EQ(setString(parent.get(), c.lookedUp, u"second"), ERROR_SUCCESS);
  // With matching names the second write replaces the first value's data, so the first spelling
  // reads "second". With different names it makes a value of its own and "first" is left alone.
  EXPECT_EQ(readString(parent.get(), u"", c.created), c.same ? u"second" : u"first");
  auto values = valueNames(parent.get());
  EXPECT_EQ(values.size(), c.same ? 1u : 2u);
  // At most two values are expected, so front and back cover the list; which of them has the
  // created spelling depends on the sort order.
  EXPECT_EQ(values.front() == c.created || values.back() == c.created, true);
}

// The rows expect folding of one character to one character: U+212A meets k and the final sigma
// U+03C2 meets the capital U+03A3, but U+00DF is not expanded to "ss" and U+0130 does not meet a
// plain i. The last row shows that a forward slash does not split a key path. The lambda at the
// end names each test after its label.
INSTANTIATE_TEST_SUITE_P(
    Names, CaseRules,
    ::testing::Values(CaseCase{"ascii", u"InprocServer32", u"INPROCSERVER32", true},
                      CaseCase{"latin1", u"\u00C4rger", u"\u00E4RGER", true},                  // Ärger / äRGER
                      CaseCase{"latinExtA", u"\u0141\u00F3d\u017A", u"\u0142\u00D3D\u0179", true},  // Łódź / łÓDŹ
                      CaseCase{"greek", u"\u03A3\u039F\u03A6\u0399\u0391", u"\u03C3\u03BF\u03C6\u03B9\u03B1", true},
                      CaseCase{"greekFinalSigma", u"\u039F\u0394\u039F\u03A3", u"\u03BF\u03B4\u03BF\u03C2", true},
                      CaseCase{"cyrillic", u"\u041F\u0420\u0418\u0412\u0415\u0422", u"\u043F\u0440\u0438\u0432\u0435\u0442", true},
                      CaseCase{"cyrillicIo", u"\u0401\u0416", u"\u0451\u0436", true},  // ЁЖ / ёж
                      CaseCase{"kelvinSign", u"\u212A", u"k", true},
                      CaseCase{"sharpSIsNotSs", u"Stra\u00DFe", u"STRASSE", false},
                      CaseCase{"dottedCapitalI", u"\u0130", u"i", false},
                      CaseCase{"differentLetters", u"Alpha", u"Alpho", false},
                      CaseCase{"slashIsPartOfTheName", u"@KelBidhaven/npgate", u"@kelbidhaven/NPGATE", true}),
    [](const auto& info) { return std::string(info.param.what); });

// ---- default value ----

TEST(DefaultValue, NullAndEmptyNameAreTheSameUnnamedValue) {
  UniqueHKey k = create(HKEY_CURRENT_USER, u"Software\\Default");
  DWORD cb = 0;
  // The key exists but its default value was never set, which is reported as not found rather than
  // as an empty string.
  EXPECT_EQ(RegQueryValueExW(k.get(), nullptr, nullptr, nullptr, nullptr, &cb), ERROR_FILE_NOT_FOUND);
  std::u16string data = u"progid";
  // 14 bytes are the six characters of "progid" and the NUL, two bytes each.
  ASSERT_EQ(RegSetValueExW(k.get(), nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()), 14),
            ERROR_SUCCESS);
  EXPECT_EQ(readString(k.get(), u"", u""), u"progid");
  // The first write used a null name and was read with an empty one; this write and the query
  // after it go the other way round.
  ASSERT_EQ(setString(k.get(), u"", u"other"), ERROR_SUCCESS);
  WCHAR buf[16];
  cb = sizeof buf;
  DWORD type = 0;
  ASSERT_EQ(RegQueryValueExW(k.get(), nullptr, nullptr, &type, reinterpret_cast<BYTE*>(buf), &cb), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_SZ);
  EXPECT_EQ(std::u16string(buf), u"other");
  auto names = valueNames(k.get());
  // A single entry proves that the second write replaced the first instead of adding a value with
  // an empty name.
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0], u"");
  EXPECT_EQ(RegDeleteValueW(k.get(), nullptr), ERROR_SUCCESS);
  // Deleted through the null name and looked up through the empty one, so both must reach the same
  // entry.
  EXPECT_EQ(RegQueryValueExW(k.get(), u"", nullptr, nullptr, nullptr, &cb), ERROR_FILE_NOT_FOUND);
}

// ---- HKEY_CLASSES_ROOT ----

TEST(ClassesRoot, ReadsSeeTheUsersClassesOverTheMachines) {
  // The class is spelled Kel.Both in the machine hive and kel.both in the user hive, so the merge
  // has to match folded names. Each side also gets a value and a subkey of its own, which shows
  // that the merge works entry by entry and that a user key does not hide the whole machine key.
  ASSERT_EQ(reg::writeString(HKEY_LOCAL_MACHINE, u"Software\\Classes\\Kel.Both", u"", u"machine"), ERROR_SUCCESS);
  ASSERT_EQ(reg::writeString(HKEY_LOCAL_MACHINE, u"Software\\Classes\\Kel.Both", u"MachineOnly", u"m"), ERROR_SUCCESS);
  ASSERT_EQ(reg::createKey(HKEY_LOCAL_MACHINE, u"Software\\Classes\\Kel.Both\\FromMachine"), ERROR_SUCCESS);
  ASSERT_EQ(reg::writeString(HKEY_CURRENT_USER, u"Software\\Classes\\kel.both", u"", u"user"), ERROR_SUCCESS);
  ASSERT_EQ(reg::writeString(HKEY_CURRENT_USER, u"Software\\Classes\\kel.both", u"UserOnly", u"u"), ERROR_SUCCESS);
  ASSERT_EQ(reg::createKey(HKEY_CURRENT_USER, u"Software\\Classes\\kel.both\\FromUser"), ERROR_SUCCESS);
  ASSERT_EQ(reg::writeString(HKEY_LOCAL_MACHINE, u"Software\\Classes\\Kel.MachineOnly", u"", u"m"), ERROR_SUCCESS);
  ASSERT_EQ(reg::writeString(HKEY_CURRENT_USER, u"Software\\Classes\\Kel.UserOnly", u"", u"u"), ERROR_SUCCESS);

  // Both hives set the default value and the user's wins; a name found in just one hive is read
  // from there.
  EXPECT_EQ(readString(HKEY_CLASSES_ROOT, u"Kel.Both", u""), u"user");
  EXPECT_EQ(readString(HKEY_CLASSES_ROOT, u"Kel.Both", u"MachineOnly"), u"m");
  EXPECT_EQ(readString(HKEY_CLASSES_ROOT, u"Kel.Both", u"UserOnly"), u"u");
  EXPECT_EQ(readString(HKEY_CLASSES_ROOT, u"Kel.MachineOnly", u""), u"m");
  EXPECT_EQ(readString(HKEY_CLASSES_ROOT, u"Kel.UserOnly", u""), u"u");

  UniqueHKey both;
  ASSERT_EQ(open(HKEY_CLASSES_ROOT, u"KEL.BOTH", both, KEY_READ), ERROR_SUCCESS);
  // The unnamed value is set in both hives but listed once, and it comes first because the empty
  // name sorts before the others.
  EXPECT_EQ(valueNames(both.get()), (std::vector<std::u16string>{u"", u"MachineOnly", u"UserOnly"}));
  EXPECT_EQ(subkeyNames(both.get()), (std::vector<std::u16string>{u"FromMachine", u"FromUser"}));
  // The root lists each class once, with the user's spelling.
  UniqueHKey root;
  ASSERT_EQ(open(HKEY_CLASSES_ROOT, u"", root, KEY_READ), ERROR_SUCCESS);
  // The list is compared exactly, so no other class may exist in either hive when this test runs.
  EXPECT_EQ(subkeyNames(HKEY_CLASSES_ROOT),
            (std::vector<std::u16string>{u"kel.both", u"Kel.MachineOnly", u"Kel.UserOnly"}));
}

TEST(ClassesRoot, WritesGoWhereWindowsSendsThem) {
  // A new class goes to the machine.
  DWORD disp = 0;
  // CLSID is in neither hive at this point, so the whole path is new and every level of it is made
  // on the machine's side.
  UniqueHKey fresh = create(HKEY_CLASSES_ROOT, u"CLSID\\{11111111-2222-3333-4444-555555555555}\\InprocServer32", &disp);
  EXPECT_EQ(disp, static_cast<DWORD>(REG_CREATED_NEW_KEY));
  ASSERT_EQ(setString(fresh.get(), u"ThreadingModel", u"Apartment"), ERROR_SUCCESS);
  EXPECT_TRUE(exists(HKEY_LOCAL_MACHINE, u"Software\\Classes\\CLSID\\{11111111-2222-3333-4444-555555555555}\\InprocServer32"));
  EXPECT_EQ(readString(HKEY_LOCAL_MACHINE, u"Software\\Classes\\CLSID\\{11111111-2222-3333-4444-555555555555}\\InprocServer32",
                       u"ThreadingModel"),
            u"Apartment");
  // Not even the first level of the path may show up in the user hive.
  EXPECT_FALSE(exists(HKEY_CURRENT_USER, u"Software\\Classes\\CLSID"));

  // A class the user has: values and new subkeys go to the user's key.
  ASSERT_EQ(reg::createKey(HKEY_CURRENT_USER, u"Software\\Classes\\Kel.PerUser"), ERROR_SUCCESS);
  // The machine needs the class too, written to its hive directly; otherwise the next write
  // through the classes root would have no choice between two keys.
  ASSERT_EQ(reg::writeString(HKEY_LOCAL_MACHINE, u"Software\\Classes\\Kel.PerUser", u"", u"machine"), ERROR_SUCCESS);
  ASSERT_EQ(reg::writeString(HKEY_CLASSES_ROOT, u"Kel.PerUser", u"", u"user"), ERROR_SUCCESS);
  ASSERT_EQ(reg::writeString(HKEY_CLASSES_ROOT, u"Kel.PerUser\\CLSID", u"", u"{x}"), ERROR_SUCCESS);
  EXPECT_EQ(readString(HKEY_CURRENT_USER, u"Software\\Classes\\Kel.PerUser", u""), u"user");
  // The machine's value is unchanged, so the write through the classes root touched the user's key
  // alone.
  EXPECT_EQ(readString(HKEY_LOCAL_MACHINE, u"Software\\Classes\\Kel.PerUser", u""), u"machine");
  EXPECT_TRUE(exists(HKEY_CURRENT_USER, u"Software\\Classes\\Kel.PerUser\\CLSID"));
  EXPECT_FALSE(exists(HKEY_LOCAL_MACHINE, u"Software\\Classes\\Kel.PerUser\\CLSID"));

  // Below a key only the machine has, the machine's hive takes new subkeys too.
  create(HKEY_CLASSES_ROOT, u"CLSID\\{11111111-2222-3333-4444-555555555555}\\ProgID");
  // The earlier keys of this CLSID are on the machine's side only, so the new subkey follows its
  // parent there.
  EXPECT_TRUE(exists(HKEY_LOCAL_MACHINE, u"Software\\Classes\\CLSID\\{11111111-2222-3333-4444-555555555555}\\ProgID"));

  // Deleting through the classes root takes the user's key first, uncovering the machine's.
  EXPECT_EQ(RegDeleteTreeW(HKEY_CLASSES_ROOT, u"Kel.PerUser"), ERROR_SUCCESS);
  EXPECT_FALSE(exists(HKEY_CURRENT_USER, u"Software\\Classes\\Kel.PerUser"));
  // The machine's default value was never overwritten, so it shows again as soon as the user's key
  // is gone.
  EXPECT_EQ(readString(HKEY_CLASSES_ROOT, u"Kel.PerUser", u""), u"machine");
  // The second deletion reaches the machine's key. RegDeleteKeyW is enough for it, since the CLSID
  // subkey was made under the user's key and has gone with that.
  EXPECT_EQ(RegDeleteKeyW(HKEY_CLASSES_ROOT, u"Kel.PerUser"), ERROR_SUCCESS);
  EXPECT_FALSE(exists(HKEY_CLASSES_ROOT, u"Kel.PerUser"));
}

// ---- enumeration ----

TEST(Enumeration, IsOrderedByFoldedNameAndEndsWithNoMoreItems) {
  UniqueHKey k = create(HKEY_LOCAL_MACHINE, u"Software\\Enum");
  // The names are created out of order, so a listing in creation order would fail the comparison.
  for (const char16_t* n : {u"delta", u"Bravo", u"charlie", u"Alpha", u"\u00C9cho"}) {
    create(k.get(), n);
    ASSERT_EQ(setString(k.get(), n, u"v"), ERROR_SUCCESS);
  }
  // U+00C9 folds to U+00E9, which lies beyond the ASCII letters, so this name comes after "delta"
  // and not where an E would.
  const std::vector<std::u16string> want{u"Alpha", u"Bravo", u"charlie", u"delta", u"\u00C9cho"};
  EXPECT_EQ(subkeyNames(k.get()), want);
  EXPECT_EQ(valueNames(k.get()), want);
  WCHAR name[32];
  DWORD cch = 32;
  // Five subkeys have the indexes 0 to 4, so 5 is the first one past the end.
  EXPECT_EQ(RegEnumKeyExW(k.get(), 5, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
  cch = 32;
  EXPECT_EQ(RegEnumValueW(k.get(), 99, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
  // This opens the Alpha made in the loop, a key without subkeys, where index 0 is already past
  // the end.
  UniqueHKey empty = create(HKEY_LOCAL_MACHINE, u"Software\\Enum\\Alpha");
  cch = 32;
  EXPECT_EQ(RegEnumKeyExW(empty.get(), 0, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);

  DWORD subkeys = 0, maxKey = 0, values = 0, maxName = 0, maxData = 0;
  ASSERT_EQ(RegQueryInfoKeyW(k.get(), nullptr, nullptr, nullptr, &subkeys, &maxKey, nullptr, &values, &maxName,
                             &maxData, nullptr, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(subkeys, 5u);
  EXPECT_EQ(values, 5u);
  // Name maxima are counted in characters without the NUL, while the data maximum below is in
  // bytes.
  EXPECT_EQ(maxKey, 7u);   // "charlie"
  EXPECT_EQ(maxName, 7u);
  EXPECT_EQ(maxData, 4u);  // u"v" with its NUL
}

// ---- deletion ----

TEST(Deletion, KeyWithSubkeysIsRefusedTreeGoesAtOnceHandlesReportDeleted) {
  // This handle and the next stay open across the deletion, because the later checks need handles
  // to keys that no longer exist.
  UniqueHKey top = create(HKEY_CURRENT_USER, u"Software\\Del\\Top");
  // Mid is created on the way to Leaf, which gives Top the subkey that makes the plain deletion
  // fail.
  UniqueHKey leaf = create(HKEY_CURRENT_USER, u"Software\\Del\\Top\\Mid\\Leaf");
  ASSERT_EQ(setString(leaf.get(), u"v", u"1"), ERROR_SUCCESS);

  EXPECT_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, u"Software\\Del\\Top"), ERROR_ACCESS_DENIED);
  EXPECT_TRUE(exists(HKEY_CURRENT_USER, u"Software\\Del\\Top\\Mid\\Leaf"));
  EXPECT_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, u"Software\\Del\\Nothing"), ERROR_FILE_NOT_FOUND);

  // The path is spelled in another case, so deletion must find keys by folded name as well.
  EXPECT_EQ(RegDeleteTreeW(HKEY_CURRENT_USER, u"Software\\DEL\\top"), ERROR_SUCCESS);
  EXPECT_FALSE(exists(HKEY_CURRENT_USER, u"Software\\Del\\Top"));
  // The tree deletion takes the named key and what lies below it, not its parent.
  EXPECT_TRUE(exists(HKEY_CURRENT_USER, u"Software\\Del"));
  EXPECT_EQ(RegDeleteTreeW(HKEY_CURRENT_USER, u"Software\\Del\\Top"), ERROR_FILE_NOT_FOUND);

  // Open handles below the deleted tree now fail, even once a key of that name exists again.
  DWORD cb = 0;
  // The handle itself is still valid, so the code is neither ERROR_INVALID_HANDLE nor the
  // ERROR_FILE_NOT_FOUND of a missing value.
  EXPECT_EQ(RegQueryValueExW(leaf.get(), u"v", nullptr, nullptr, nullptr, &cb), ERROR_KEY_DELETED);
  create(HKEY_CURRENT_USER, u"Software\\Del\\Top\\Mid\\Leaf");
  // A handle belongs to the key it was opened on and not to the path; otherwise this write would
  // land in the new Leaf.
  EXPECT_EQ(setString(leaf.get(), u"v", u"2"), ERROR_KEY_DELETED);
  EXPECT_EQ(setString(top.get(), u"v", u"2"), ERROR_KEY_DELETED);
  // A handle to a deleted key must still close normally. release() gives up ownership first, so
  // that the UniqueHKey does not close it a second time.
  EXPECT_EQ(RegCloseKey(leaf.release()), ERROR_SUCCESS);

  // A key without subkeys goes with its values; no subkey means "empty this key".
  UniqueHKey mid;
  ASSERT_EQ(open(HKEY_CURRENT_USER, u"Software\\Del\\Top\\Mid", mid), ERROR_SUCCESS);
  ASSERT_EQ(setString(mid.get(), u"a", u"1"), ERROR_SUCCESS);
  // Mid holds the value "a" and the recreated Leaf here, so both kinds of content have to go while
  // the key itself stays.
  EXPECT_EQ(RegDeleteTreeW(mid.get(), nullptr), ERROR_SUCCESS);
  EXPECT_TRUE(subkeyNames(mid.get()).empty());
  EXPECT_TRUE(valueNames(mid.get()).empty());
  // Possible only now that Leaf is gone, since RegDeleteKeyW refuses a key that has subkeys.
  EXPECT_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, u"Software\\Del\\Top\\Mid"), ERROR_SUCCESS);
  EXPECT_FALSE(exists(HKEY_CURRENT_USER, u"Software\\Del\\Top\\Mid"));

  // Roots stay.
  EXPECT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, nullptr), ERROR_ACCESS_DENIED);
  // An empty subkey name means the key of the handle, here the root, and is refused for that
  // reason; a null name is a parameter error instead.
  EXPECT_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, u""), ERROR_ACCESS_DENIED);
}

// ---- sizes ----

TEST(Sizes, QueryReportsTheSizeAndMoreDataLikeWindows) {
  UniqueHKey k = create(HKEY_CURRENT_USER, u"Software\\Sizes");
  ASSERT_EQ(setString(k.get(), u"s", u"Apartment"), ERROR_SUCCESS);  // 10 chars with NUL
  DWORD type = 0, cb = 0;
  // Without a buffer the call succeeds and only reports the size: 10 characters * 2 = 20 bytes.
  EXPECT_EQ(RegQueryValueExW(k.get(), u"s", nullptr, &type, nullptr, &cb), ERROR_SUCCESS);
  EXPECT_EQ(cb, 20u);
  EXPECT_EQ(type, REG_SZ);

  BYTE buf[64];
  // The fill pattern lets the check on buf[20] notice a write beyond the 20 bytes of data.
  std::memset(buf, 0xAB, sizeof buf);
  // One byte too few. The call fails but still puts the needed size into cb, so a caller can
  // allocate and try again.
  cb = 19;
  EXPECT_EQ(RegQueryValueExW(k.get(), u"s", nullptr, &type, buf, &cb), ERROR_MORE_DATA);
  EXPECT_EQ(cb, 20u);
  cb = 20;
  EXPECT_EQ(RegQueryValueExW(k.get(), u"s", nullptr, &type, buf, &cb), ERROR_SUCCESS);
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(buf)), u"Apartment");
  EXPECT_EQ(buf[20], 0xAB);  // nothing written past the data

  // Enumeration: a name buffer must hold the name and its NUL; data as for a query.
  WCHAR name[2];
  // The name "s" needs room for two characters with its NUL, so 1 is too small.
  DWORD cch = 1;
  EXPECT_EQ(RegEnumValueW(k.get(), 0, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
  cch = 2;
  // The name fits now, so the error comes from the data: 4 bytes are offered and 20 needed.
  cb = 4;
  EXPECT_EQ(RegEnumValueW(k.get(), 0, name, &cch, nullptr, &type, buf, &cb), ERROR_MORE_DATA);
  EXPECT_EQ(cb, 20u);
  create(k.get(), u"LongName");
  WCHAR small[8];
  // "LongName" has 8 characters and needs 9 with the NUL. On success the count comes back as 8,
  // because the NUL is part of the room asked for but not of the length returned.
  cch = 8;
  EXPECT_EQ(RegEnumKeyExW(k.get(), 0, small, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
  cch = 9;
  WCHAR fits[9];
  EXPECT_EQ(RegEnumKeyExW(k.get(), 0, fits, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(cch, 8u);
}

TEST(GetValue, FiltersTypesTerminatesStringsAndExpands) {
  UniqueHKey k = create(HKEY_CURRENT_USER, u"Software\\Get");
  // Stored without its NUL: RegGetValueW still hands back a terminated string.
  const std::u16string raw = u"abc";
  // Six bytes are the three characters alone.
  ASSERT_EQ(RegSetValueExW(k.get(), u"raw", 0, REG_SZ, reinterpret_cast<const BYTE*>(raw.data()), 6), ERROR_SUCCESS);
  DWORD cb = 0;
  ASSERT_EQ(RegGetValueW(k.get(), nullptr, u"raw", RRF_RT_REG_SZ, nullptr, nullptr, &cb), ERROR_SUCCESS);
  // The reported size already includes the NUL that the call will add: 6 + 2 = 8 bytes. A buffer
  // of the stored size would be too small.
  EXPECT_EQ(cb, 8u);
  WCHAR buf[64];
  cb = sizeof buf;
  ASSERT_EQ(RegGetValueW(k.get(), nullptr, u"raw", RRF_RT_REG_SZ, nullptr, buf, &cb), ERROR_SUCCESS);
  EXPECT_EQ(std::u16string(buf), u"abc");

  // Expansion reads the environment of the process, so the variable must be set before the value
  // is fetched.
  setenv("BIDHAVEN_REG_TEST_DIR", "/opt/kel", 1);
  ASSERT_EQ(reg::writeString(k.get(), u"", u"exp", u"%BIDHAVEN_REG_TEST_DIR%\\lib.so %NOT_SET_ANYWHERE%",
                             REG_EXPAND_SZ),
            ERROR_SUCCESS);
  DWORD type = 0;
  cb = sizeof buf;
  // Asking for REG_SZ alone also accepts a REG_EXPAND_SZ value, which is expanded and then
  // reported as REG_SZ. An unknown variable keeps its percent signs, and the backslash after the
  // directory is not converted.
  ASSERT_EQ(RegGetValueW(k.get(), nullptr, u"exp", RRF_RT_REG_SZ, &type, buf, &cb), ERROR_SUCCESS);
  EXPECT_EQ(std::u16string(buf), u"/opt/kel\\lib.so %NOT_SET_ANYWHERE%");
  EXPECT_EQ(type, REG_SZ);
  cb = sizeof buf;
  // RRF_NOEXPAND returns the stored text, and the type then stays REG_EXPAND_SZ.
  ASSERT_EQ(RegGetValueW(k.get(), nullptr, u"exp", RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND, &type, buf, &cb),
            ERROR_SUCCESS);
  EXPECT_EQ(type, REG_EXPAND_SZ);
  EXPECT_EQ(std::u16string(buf), u"%BIDHAVEN_REG_TEST_DIR%\\lib.so %NOT_SET_ANYWHERE%");

  ASSERT_EQ(reg::writeDword(k.get(), u"", u"n", 42), ERROR_SUCCESS);
  DWORD n = 0;
  EXPECT_EQ(reg::readDword(k.get(), u"", u"n", n), ERROR_SUCCESS);
  EXPECT_EQ(n, 42u);
  cb = sizeof buf;
  // The buffer is large enough, so only the type filter can refuse the number.
  EXPECT_EQ(RegGetValueW(k.get(), nullptr, u"n", RRF_RT_REG_SZ, nullptr, buf, &cb), ERROR_UNSUPPORTED_TYPE);
  std::u16string s;
  EXPECT_EQ(reg::readString(k.get(), u"", u"n", s), ERROR_UNSUPPORTED_TYPE);
  EXPECT_EQ(reg::readDword(k.get(), u"", u"raw", n), ERROR_UNSUPPORTED_TYPE);
  const BYTE three[3] = {1, 2, 3};
  // The write accepts a REG_DWORD of any length, here 3 bytes. Reading it finds the right type but
  // the wrong size, hence a different code from the one for a string read as a number.
  ASSERT_EQ(RegSetValueExW(k.get(), u"short", 0, REG_DWORD, three, 3), ERROR_SUCCESS);
  EXPECT_EQ(reg::readDword(k.get(), u"", u"short", n), ERROR_DATATYPE_MISMATCH);
  // Through a subkey path, and a small buffer.
  ASSERT_EQ(reg::writeString(HKEY_CURRENT_USER, u"Software\\Get\\Sub", u"v", u"long enough"), ERROR_SUCCESS);
  cb = 4;
  EXPECT_EQ(RegGetValueW(HKEY_CURRENT_USER, u"Software\\Get\\Sub", u"v", RRF_RT_REG_SZ, nullptr, buf, &cb),
            ERROR_MORE_DATA);
  // "long enough" has 11 characters, which with the NUL makes 12 * 2 = 24 bytes.
  EXPECT_EQ(cb, 24u);
  // 300 characters take 602 bytes with the NUL, and the text must come back whole without the
  // caller giving a size.
  const std::u16string longText(300, u'x');
  ASSERT_EQ(reg::writeString(k.get(), u"", u"long", longText), ERROR_SUCCESS);
  EXPECT_EQ(readString(k.get(), u"", u"long"), longText);
  // A missing subkey is reported even when the caller asks for neither type nor data.
  EXPECT_EQ(RegGetValueW(k.get(), u"Missing", u"v", RRF_RT_ANY, nullptr, nullptr, nullptr), ERROR_FILE_NOT_FOUND);
}

// ---- limits and bad arguments ----

TEST(Limits, OverLongNamesAreRefusedNotTruncated) {
  // A single key name may have up to 255 characters; the limit applies to each part of a path.
  const std::u16string key255(255, u'k'), key256(256, u'k');
  UniqueHKey parent = create(HKEY_CURRENT_USER, u"Software\\Limits");
  UniqueHKey k;
  EXPECT_EQ(RegCreateKeyExW(parent.get(), key255.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, k.put(), nullptr),
            ERROR_SUCCESS);
  // The bad name stands between two good ones, so the whole path has to be checked before its
  // first key is created.
  EXPECT_EQ(RegCreateKeyExW(parent.get(), (u"a\\" + key256 + u"\\b").c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                            nullptr, k.put(), nullptr),
            ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(exists(parent.get(), u"a"));  // nothing of the path was made
  // Opening refuses the name as invalid instead of reporting a key that was not found.
  EXPECT_EQ(open(parent.get(), key256, k), ERROR_INVALID_PARAMETER);
  auto names = subkeyNames(parent.get());
  // Only the 255-character key remains, which just fits the 256-character buffer of subkeyNames.
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0], key255);

  // Value names have a higher limit than key names: 16383 characters.
  const std::u16string val16383(16383, u'v'), val16384(16384, u'v');
  EXPECT_EQ(setString(parent.get(), val16383, u"ok"), ERROR_SUCCESS);
  EXPECT_EQ(setString(parent.get(), val16384, u"no"), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(readString(parent.get(), u"", val16383), u"ok");
  DWORD cb = 0;
  EXPECT_EQ(RegQueryValueExW(parent.get(), val16384.c_str(), nullptr, nullptr, nullptr, &cb), ERROR_INVALID_PARAMETER);
  // Room for the longest value name and its NUL. The 256-character buffer of valueNames could not
  // hold it, so this test enumerates directly.
  std::u16string name(16384, u'\0');
  DWORD cch = 16383;  // one short: no room for the NUL
  EXPECT_EQ(RegEnumValueW(parent.get(), 0, name.data(), &cch, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
  cch = 16384;
  EXPECT_EQ(RegEnumValueW(parent.get(), 0, name.data(), &cch, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(cch, 16383u);
  DWORD maxName = 0;
  ASSERT_EQ(RegQueryInfoKeyW(parent.get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &maxName,
                             nullptr, nullptr, nullptr),
            ERROR_SUCCESS);
  // The maximum leaves out the NUL, so a caller must add one before sizing a buffer from it.
  EXPECT_EQ(maxName, 16383u);
}

TEST(BadInput, GivesErrorCodesNeverACrash) {
  UniqueHKey k = create(HKEY_CURRENT_USER, u"Software\\Bad");
  // Each call that is given &h in this test must fail, and the check near the end relies on h
  // still being null.
  HKEY h = nullptr;
  DWORD cb = 4;
  BYTE buf[4];
  // Invalid and closed handles.
  HKEY bogus = reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x7777));
  EXPECT_EQ(RegOpenKeyExW(bogus, u"x", 0, KEY_READ, &h), ERROR_INVALID_HANDLE);
  EXPECT_EQ(RegOpenKeyExW(nullptr, u"x", 0, KEY_READ, &h), ERROR_INVALID_HANDLE);
  EXPECT_EQ(RegSetValueExW(bogus, u"x", 0, REG_SZ, buf, 0), ERROR_INVALID_HANDLE);
  EXPECT_EQ(RegCloseKey(bogus), ERROR_INVALID_HANDLE);
  // A raw handle, because the test goes on using it after closing it; a UniqueHKey would close it
  // once more.
  HKEY closed = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Bad", 0, KEY_READ, &closed), ERROR_SUCCESS);
  EXPECT_EQ(RegCloseKey(closed), ERROR_SUCCESS);
  EXPECT_EQ(RegQueryValueExW(closed, nullptr, nullptr, nullptr, nullptr, &cb), ERROR_INVALID_HANDLE);
  // Closing twice is reported as an error, and the handle must not come to mean another key in
  // between.
  EXPECT_EQ(RegCloseKey(closed), ERROR_INVALID_HANDLE);
  EXPECT_EQ(RegCloseKey(HKEY_CLASSES_ROOT), ERROR_SUCCESS);  // predefined keys are never closed

  // Null pointers where one is required.
  EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software", 0, KEY_READ, nullptr), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, nullptr, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, nullptr),
            ERROR_INVALID_PARAMETER);
  // Null data is refused because the length is not zero.
  EXPECT_EQ(RegSetValueExW(k.get(), u"x", 0, REG_BINARY, nullptr, 4), ERROR_INVALID_PARAMETER);
  // A buffer without a size pointer leaves the call no way to know how much it may write.
  EXPECT_EQ(RegQueryValueExW(k.get(), u"x", nullptr, nullptr, buf, nullptr), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegEnumKeyExW(k.get(), 0, nullptr, &cb, nullptr, nullptr, nullptr, nullptr), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegEnumValueW(k.get(), 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegDeleteKeyW(k.get(), nullptr), ERROR_INVALID_PARAMETER);

  // Malformed paths, unpaired surrogates, unsupported options.
  EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"\\Software", 0, KEY_READ, &h), ERROR_BAD_PATHNAME);
  EXPECT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\\\Bad", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, nullptr),
            ERROR_BAD_PATHNAME);
  // 0xD800 is a high surrogate and is followed by an ordinary letter, so the name is not valid
  // UTF-16. It is refused for keys and for value names alike.
  const char16_t lone[] = {u'a', static_cast<char16_t>(0xD800), u'b', 0};
  EXPECT_EQ(RegCreateKeyExW(k.get(), lone, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, nullptr), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegSetValueExW(k.get(), lone, 0, REG_BINARY, buf, 1), ERROR_INVALID_PARAMETER);
  // A volatile key is refused outright, so a caller never gets a lasting key in its place.
  EXPECT_EQ(RegCreateKeyExW(k.get(), u"v", 0, nullptr, REG_OPTION_VOLATILE, KEY_ALL_ACCESS, nullptr, &h, nullptr),
            ERROR_NOT_SUPPORTED);
  // A trailing backslash is accepted, as Windows does.
  UniqueHKey trailing;
  EXPECT_EQ(open(HKEY_CURRENT_USER, u"Software\\Bad\\", trailing), ERROR_SUCCESS);

  // Missing keys and values.
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Missing", 0, KEY_READ, &h), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(RegQueryValueExW(k.get(), u"missing", nullptr, nullptr, nullptr, &cb), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegDeleteValueW(k.get(), u"missing"), ERROR_FILE_NOT_FOUND);
}

TEST(Access, HandlesOnlyDoWhatTheyWereOpenedFor) {
  ASSERT_EQ(reg::writeString(HKEY_CURRENT_USER, u"Software\\Access", u"v", u"1"), ERROR_SUCCESS);
  UniqueHKey ro;
  // The 32-bit view flag is accepted and leads to the same key: the value written without it is
  // found through this handle.
  ASSERT_EQ(open(HKEY_CURRENT_USER, u"Software\\Access", ro, KEY_READ | KEY_WOW64_32KEY), ERROR_SUCCESS);
  EXPECT_EQ(readString(ro.get(), u"", u"v"), u"1");
  EXPECT_EQ(setString(ro.get(), u"v", u"2"), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegDeleteValueW(ro.get(), u"v"), ERROR_ACCESS_DENIED);
  HKEY sub = nullptr;
  EXPECT_EQ(RegCreateKeyExW(ro.get(), u"New", 0, nullptr, 0, KEY_READ, nullptr, &sub, nullptr), ERROR_ACCESS_DENIED);
  // The refused creation must leave no key behind.
  EXPECT_FALSE(exists(HKEY_CURRENT_USER, u"Software\\Access\\New"));
  UniqueHKey wo;
  // The right to set values does not include reading them, so the query fails while the write
  // succeeds.
  ASSERT_EQ(open(HKEY_CURRENT_USER, u"Software\\Access", wo, KEY_SET_VALUE), ERROR_SUCCESS);
  DWORD cb = 0;
  EXPECT_EQ(RegQueryValueExW(wo.get(), u"v", nullptr, nullptr, nullptr, &cb), ERROR_ACCESS_DENIED);
  EXPECT_EQ(setString(wo.get(), u"v", u"2"), ERROR_SUCCESS);
  // Read through the root, since wo may not query. Finding "2" also shows that the earlier refused
  // deletion and this permitted write acted on the same value.
  EXPECT_EQ(readString(HKEY_CURRENT_USER, u"Software\\Access", u"v"), u"2");
}

TEST(KeyPaths, ParseRootsByShortAndLongName) {
  struct Row {
    const char16_t* text;
    HKEY root;
    const char16_t* sub;
  } rows[] = {{u"HKCR\\CLSID\\{x}", HKEY_CLASSES_ROOT, u"CLSID\\{x}"},
              {u"hkey_classes_root\\Kel.BidhavenHelper", HKEY_CLASSES_ROOT, u"Kel.BidhavenHelper"},
              {u"HKLM", HKEY_LOCAL_MACHINE, u""},
              {u"HKEY_CURRENT_USER\\Software\\Classes", HKEY_CURRENT_USER, u"Software\\Classes"}};
  for (const auto& r : rows) {
    HKEY root = nullptr;
    std::u16string sub;
    // The root name matches in any case, while the rest of the path is returned as written. A root
    // without a backslash, such as HKLM, gives an empty subpath.
    ASSERT_TRUE(reg::parseKeyPath(r.text, root, sub)) << reg::utf8(r.text);
    EXPECT_EQ(root, r.root);
    EXPECT_EQ(sub, r.sub);
  }
  HKEY root = nullptr;
  std::u16string sub;
  EXPECT_FALSE(reg::parseKeyPath(u"HKEY_USERS\\x", root, sub));
  // The root name must match the whole first part of the path, so HKCR followed by another letter
  // is not accepted.
  EXPECT_FALSE(reg::parseKeyPath(u"HKCRX\\x", root, sub));
  // The 32-bit constant is sign-extended to pointer size, so with 64-bit pointers the handle is
  // 0xFFFFFFFF80000000 and not 0x80000000.
  EXPECT_EQ(reinterpret_cast<intptr_t>(HKEY_CLASSES_ROOT), static_cast<intptr_t>(static_cast<int32_t>(0x80000000u)));
}
