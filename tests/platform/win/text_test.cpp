#include <gtest/gtest.h>
#include <iconv.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/win/text.h"
#include "platform/win/wintypes.h"
#include "test_support.h"

namespace {

// What glibc's converter makes of `in`: nullopt when it rejects the input.
std::optional<std::string> viaIconv(const char* from, const char* to, const std::string& in) {
  iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) ADD_FAILURE() << "iconv cannot convert " << from << " to " << to;
  std::string out(16, '\0');
  char* inp = const_cast<char*>(in.data());
  size_t inLeft = in.size();
  char* outp = out.data();
  size_t outLeft = out.size();
  bool ok = iconv(cd, &inp, &inLeft, &outp, &outLeft) != static_cast<size_t>(-1) &&
            // CP1255 holds back a letter that a following point could combine with: flush it.
            iconv(cd, nullptr, nullptr, &outp, &outLeft) != static_cast<size_t>(-1);
  iconv_close(cd);
  if (!ok) return std::nullopt;
  out.resize(out.size() - outLeft);
  return out;
}

std::u16string fromUtf16Le(const std::string& b) {
  std::u16string s;
  for (size_t i = 0; i + 1 < b.size(); i += 2) {
    s.push_back(char16_t(static_cast<unsigned char>(b[i]) | (static_cast<unsigned char>(b[i + 1]) << 8)));
  }
  return s;
}

std::string toUtf16Le(char16_t c) { return {char(c & 0xFF), char(c >> 8)}; }

class CodePageTable : public ::testing::TestWithParam<std::pair<UINT, const char*>> {};

// Every byte and every BMP character agrees with glibc's converter; what glibc cannot put in
// one byte becomes "?" with the used-default flag when best fit is off. glibc's CP1258 also
// writes the old tone marks U+0340/U+0341 as the bytes of U+0300/U+0301: those are best fits
// (the bytes read back as other characters), which the flag turns off.
TEST_P(CodePageTable, AgreesWithIconv) {
  const auto [cp, iconvName] = GetParam();
  for (int b = 0; b < 256; ++b) {
    const char byte = char(b);
    std::optional<std::string> ref = viaIconv(iconvName, "UTF-16LE", std::string(1, byte));
    WCHAR out[2] = {};
    int n = MultiByteToWideChar(cp, 0, &byte, 1, out, 2);
    ASSERT_EQ(n, 1) << "byte " << b;
    if (ref) {
      EXPECT_EQ(std::u16string(out, 1), fromUtf16Le(*ref)) << "byte " << b;
    } else {
      EXPECT_EQ(out[0], u'\xFFFD') << "byte " << b;
      EXPECT_EQ(MultiByteToWideChar(cp, MB_ERR_INVALID_CHARS, &byte, 1, out, 2), 0);
      EXPECT_EQ(GetLastError(), ERROR_NO_UNICODE_TRANSLATION);
    }
  }
  int mapped = 0;
  for (char32_t c = 0; c <= 0xFFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    const WCHAR w = char16_t(c);
    std::optional<std::string> ref = viaIconv("UTF-16LE", iconvName, toUtf16Le(w));
    char out[4] = {};
    BOOL used = TRUE;
    ASSERT_EQ(WideCharToMultiByte(cp, WC_NO_BEST_FIT_CHARS, &w, 1, out, 4, nullptr, &used), 1)
        << "U+" << std::hex << uint32_t(c);
    const bool roundTrips = ref && ref->size() == 1 &&
                            viaIconv(iconvName, "UTF-16LE", *ref) == std::optional<std::string>(toUtf16Le(w));
    if (roundTrips) {
      ++mapped;
      EXPECT_EQ(out[0], (*ref)[0]) << "U+" << std::hex << uint32_t(c);
      EXPECT_FALSE(used) << "U+" << std::hex << uint32_t(c);
    } else {
      EXPECT_EQ(out[0], '?') << "U+" << std::hex << uint32_t(c);
      EXPECT_TRUE(used) << "U+" << std::hex << uint32_t(c);
    }
  }
  EXPECT_GT(mapped, 200);
}

INSTANTIATE_TEST_SUITE_P(Text, CodePageTable,
                         ::testing::Values(std::pair<UINT, const char*>{874, "WINDOWS-874"},
                                           std::pair<UINT, const char*>{1250, "WINDOWS-1250"},
                                           std::pair<UINT, const char*>{1251, "WINDOWS-1251"},
                                           std::pair<UINT, const char*>{1252, "WINDOWS-1252"},
                                           std::pair<UINT, const char*>{1253, "WINDOWS-1253"},
                                           std::pair<UINT, const char*>{1254, "WINDOWS-1254"},
                                           std::pair<UINT, const char*>{1255, "WINDOWS-1255"},
                                           std::pair<UINT, const char*>{1256, "WINDOWS-1256"},
                                           std::pair<UINT, const char*>{1257, "WINDOWS-1257"},
                                           std::pair<UINT, const char*>{1258, "WINDOWS-1258"}),
                         [](const auto& info) { return std::to_string(info.param.first); });

struct AnsiCase {
  UINT codePage;
  std::u16string text;
  std::string bytes;  // what the text becomes in the code page
  bool usedDefault;
  bool bestFit = false;  // some character became a similar one: the bytes read back differently
};

class AnsiConversion : public ::testing::TestWithParam<AnsiCase> {};

TEST_P(AnsiConversion, ThroughWin32AndConvenienceCalls) {
  const AnsiCase& c = GetParam();
  BOOL used = FALSE;
  int n = WideCharToMultiByte(c.codePage, 0, c.text.data(), int(c.text.size()), nullptr, 0, nullptr, &used);
  ASSERT_EQ(n, int(c.bytes.size()));
  std::string out(size_t(n), '\0');
  ASSERT_EQ(WideCharToMultiByte(c.codePage, 0, c.text.data(), int(c.text.size()), out.data(), n, nullptr, &used), n);
  EXPECT_EQ(out, c.bytes);
  EXPECT_EQ(used != FALSE, c.usedDefault);

  bool usedDefault = !c.usedDefault;
  EXPECT_EQ(platform::toAnsi(c.text, c.codePage, &usedDefault), c.bytes);
  EXPECT_EQ(usedDefault, c.usedDefault);
  if (!c.usedDefault && !c.bestFit) {
    EXPECT_EQ(platform::fromAnsi(c.bytes, c.codePage), c.text);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Text, AnsiConversion,
    ::testing::Values(
        AnsiCase{1252, u"€–Šó", "\x80\x96\x8A\xF3", false},
        AnsiCase{1255, u"€–Šó", "\x80\x96So", false, true},
        AnsiCase{1255, u"הצעה ₪", "\xE4\xF6\xF2\xE4 \xA4", false},
        AnsiCase{1252, u"הצעה", "????", true},
        AnsiCase{1252, u"見積書.pdf", "???.pdf", true},
        // One character outside the BMP is one "?", not one per surrogate.
        AnsiCase{1252, u"a\U0001F600b", "a?b", true},
        AnsiCase{1255, u"\U00020000", "?", true},
        AnsiCase{1252, std::u16string(u"x\xD800y"), "x?y", true},
        AnsiCase{1252, u"plain.pdf", "plain.pdf", false}),
    [](const auto& info) {
      return std::to_string(info.index) + "_Cp" + std::to_string(info.param.codePage) + "_" + testsupport::caseName(info.param.text);
    });

// What a code page lacks takes its best fit, as WideCharToMultiByte does by default: the
// closest similar character the code page holds; "?" only where there is none.
INSTANTIATE_TEST_SUITE_P(
    BestFit, AnsiConversion,
    ::testing::Values(
        AnsiCase{1255, u"é", "e", false, true},
        AnsiCase{1255, u"Résumé ₪.pdf", "Resume \xA4.pdf", false, true},
        AnsiCase{1255, u"Ĉŝ Ǻ", "Cs A", false, true},
        AnsiCase{1252, u"Ĉŝ Ǻ", "Cs \xC5", false, true},     // Å itself is in 1252
        AnsiCase{1252, u"\u212B", "\xC5", false, true},       // angstrom sign: Å, the closest
        AnsiCase{1255, u"\u212B", "A", false, true},           // ... or A where Å is missing
        AnsiCase{1252, u"ＡＢ１.pdf", "AB1.pdf", false, true},  // fullwidth forms
        AnsiCase{1255, u"\uFB2A\uFB31", "\xF9\xE1", false, true},  // presentation forms: shin, bet
        AnsiCase{1252, u"\uFB2A", "?", true},                  // ... whose letters 1252 lacks
        AnsiCase{1252, u"\u2002x\u2003", " x ", false, true}, // spaces of other widths
        AnsiCase{1252, u"ł ß", "? \xDF", true},                // no decomposition, no best fit
        AnsiCase{1255, u"\u0301", "?", true}),                 // a lone combining mark
    [](const auto& info) { return "Case" + std::to_string(info.index); });

TEST(Text, NoBestFitFlagGivesTheDefaultCharacter) {
  char b[8];
  BOOL used = FALSE;
  EXPECT_EQ(WideCharToMultiByte(1255, WC_NO_BEST_FIT_CHARS, u"éa", 2, b, 8, nullptr, &used), 2);
  EXPECT_EQ(std::string(b, 2), "?a");
  EXPECT_TRUE(used);
  EXPECT_EQ(WideCharToMultiByte(1255, 0, u"éa", 2, b, 8, nullptr, &used), 2);
  EXPECT_EQ(std::string(b, 2), "ea");
  EXPECT_FALSE(used);
}

// Without BIDHAVEN_ACP, the ANSI code page follows the system locale as the C library
// resolves it (LC_ALL over LC_CTYPE over LANG, empty ones skipped).
TEST(Text, AnsiCodePageFollowsTheSystemLocale) {
  struct Case {
    const char* lcAll;
    const char* lcCtype;
    const char* lang;
    UINT expected;
  };
  const Case cases[] = {
      {nullptr, nullptr, "he_IL.UTF-8", 1255},
      {nullptr, nullptr, "iw_IL", 1255},
      {nullptr, "he_IL.utf8", "en_US.UTF-8", 1255},
      {"he_IL.UTF-8", "fr_FR.UTF-8", "de_DE.UTF-8", 1255},
      {"", "", "he_IL.UTF-8", 1255},
      {"fr_FR.UTF-8", "he_IL.UTF-8", nullptr, 1252},
      {nullptr, nullptr, "de_DE@euro", 1252},
      {nullptr, nullptr, "pt_BR.UTF-8", 1252},
      {nullptr, nullptr, "C.UTF-8", 1252},
      {nullptr, nullptr, "POSIX", 1252},
      {nullptr, nullptr, nullptr, 1252},
      {nullptr, nullptr, "th_TH.UTF-8", 874},
      {nullptr, nullptr, "pl_PL.UTF-8", 1250},
      {nullptr, nullptr, "sr_RS@latin", 1250},
      {nullptr, nullptr, "ru_RU.UTF-8", 1251},
      {nullptr, nullptr, "sr_RS.UTF-8", 1251},  // the C library's Serbian is Cyrillic
      {nullptr, nullptr, "uz_UZ.UTF-8@cyrillic", 1251},
      {nullptr, nullptr, "el_GR.UTF-8", 1253},
      {nullptr, nullptr, "tr_TR.UTF-8", 1254},
      {nullptr, nullptr, "uz_UZ.UTF-8", 1254},
      {nullptr, nullptr, "ar_EG.UTF-8", 1256},
      {nullptr, nullptr, "az_IR.UTF-8", 1256},  // Azerbaijani in Arabic script
      {nullptr, nullptr, "az_AZ.UTF-8", 1254},
      {nullptr, nullptr, "LV_lv.UTF-8", 1257},
      {nullptr, nullptr, "vi_VN", 1258},
      {nullptr, nullptr, "ja_JP.UTF-8", 1252},  // no single-byte code page
  };
  unsetenv("BIDHAVEN_ACP");
  auto set = [](const char* name, const char* value) {
    if (value != nullptr) setenv(name, value, 1);
    else unsetenv(name);
  };
  for (const Case& c : cases) {
    set("LC_ALL", c.lcAll);
    set("LC_CTYPE", c.lcCtype);
    set("LANG", c.lang);
    EXPECT_EQ(GetACP(), c.expected) << (c.lcAll ? c.lcAll : "-") << " " << (c.lcCtype ? c.lcCtype : "-") << " "
                                    << (c.lang ? c.lang : "-");
  }
  // A Hebrew machine writes names in 1255, taking best fits for what it lacks.
  set("LC_ALL", nullptr);
  set("LC_CTYPE", nullptr);
  set("LANG", "he_IL.UTF-8");
  EXPECT_EQ(platform::toAnsi(u"הצעה é.pdf"), "\xE4\xF6\xF2\xE4 e.pdf");
  // The setting still wins over the locale.
  setenv("BIDHAVEN_ACP", "1252", 1);
  EXPECT_EQ(GetACP(), 1252u);
}

// A vendor's file name in each code page, written under a machine of that locale: what the
// code page holds stays (and reads back), a letter it lacks takes its best fit or "?".
struct LocaleNameCase {
  const char* lang;
  UINT codePage;
  std::u16string name;
  std::string bytes;
  bool exact;  // every character is in the code page
};

class NameInEachCodePage : public ::testing::TestWithParam<LocaleNameCase> {};

TEST_P(NameInEachCodePage, IsWrittenInTheLocalesCodePage) {
  const LocaleNameCase& c = GetParam();
  unsetenv("BIDHAVEN_ACP");
  for (const char* name : {"LC_ALL", "LC_CTYPE"}) unsetenv(name);
  setenv("LANG", c.lang, 1);
  EXPECT_EQ(GetACP(), c.codePage);
  bool usedDefault = true;
  EXPECT_EQ(platform::toAnsi(c.name, CP_ACP, &usedDefault), c.bytes);
  EXPECT_FALSE(usedDefault);
  if (c.exact) {
    EXPECT_EQ(platform::fromAnsi(c.bytes), c.name);
  }
  // The same name on a Western machine keeps only what 1252 holds.
  setenv("LANG", "en_US.UTF-8", 1);
  if (c.codePage != 1252) {
    EXPECT_NE(platform::toAnsi(c.name), c.bytes);
  }
  unsetenv("LANG");
}

INSTANTIATE_TEST_SUITE_P(
    Text, NameInEachCodePage,
    ::testing::Values(
        LocaleNameCase{"th_TH.UTF-8", 874, u"ราคา–1.pdf", "\xC3\xD2\xA4\xD2\x96" "1.pdf", true},
        LocaleNameCase{"cs_CZ.UTF-8", 1250, u"Nabídka řešení.pdf", "Nab\xED" "dka \xF8" "e\x9A" "en\xED.pdf", true},
        LocaleNameCase{"ru_RU.UTF-8", 1251, u"Смета №2.pdf", "\xD1\xEC\xE5\xF2\xE0 \xB9" "2.pdf", true},
        LocaleNameCase{"de_DE.UTF-8", 1252, u"Preisübersicht €.pdf", "Preis\xFC" "bersicht \x80.pdf", true},
        LocaleNameCase{"el_GR.UTF-8", 1253, u"Προσφορά.pdf", "\xD0\xF1\xEF\xF3\xF6\xEF\xF1\xDC.pdf", true},
        LocaleNameCase{"tr_TR.UTF-8", 1254, u"Teklif ığş.pdf", "Teklif \xFD\xF0\xFE.pdf", true},
        LocaleNameCase{"he_IL.UTF-8", 1255, u"מחיר ₪.pdf", "\xEE\xE7\xE9\xF8 \xA4.pdf", true},
        LocaleNameCase{"ar_SA.UTF-8", 1256, u"عرض.pdf", "\xDA\xD1\xD6.pdf", true},
        LocaleNameCase{"lt_LT.UTF-8", 1257, u"Pasiūlymas ų.pdf", "Pasi\xFBlymas \xF8.pdf", true},
        // ễ and ứ are not in 1258 as one byte: their best fits ê and ư are (Windows writes no
        // letter and mark).
        LocaleNameCase{"vi_VN.UTF-8", 1258, u"Báo giá Nguyễn Đức.pdf", "B\xE1o gi\xE1 Nguy\xEAn \xD0\xFD" "c.pdf",
                       false}),
    [](const auto& info) { return std::to_string(info.param.codePage); });

TEST(Text, Utf8RoundTripOfWideCharacters) {
  const std::u16string text = u"€–Šó 見積書 \U0001F600 \U0010FFFF";
  const std::string utf8 = "€–Šó 見積書 \U0001F600 \U0010FFFF";
  EXPECT_EQ(platform::utf16ToUtf8(text), utf8);
  EXPECT_EQ(platform::utf8ToUtf16(utf8), text);

  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), nullptr, 0);
  ASSERT_EQ(n, int(text.size()));
  std::u16string back(size_t(n), u'\0');
  ASSERT_EQ(MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), int(utf8.size()), back.data(), n), n);
  EXPECT_EQ(back, text);
}

TEST(Text, InvalidUtf8BecomesReplacementPerMaximalSubpart) {
  struct Case {
    std::string in;
    std::u16string out;
  };
  const Case cases[] = {
      {"a\x80" "b", u"a\xFFFD" "b"},
      {"\xC3", u"\xFFFD"},                                  // truncated at the end
      {"\xE2\x82" "x", u"\xFFFDx"},                         // truncated three-byte form: one U+FFFD
      {"\xC0\xAF", u"\xFFFD\xFFFD"},                        // overlong
      {"\xE0\x80\xAF", u"\xFFFD\xFFFD\xFFFD"},              // overlong
      {"\xED\xA0\x80", u"\xFFFD\xFFFD\xFFFD"},              // encoded surrogate
      {"\xF4\x90\x80\x80", u"\xFFFD\xFFFD\xFFFD\xFFFD"},    // above U+10FFFF
      {"\xF0\x9F\x98", u"\xFFFD"},                          // truncated four-byte form
      {"\xFF\xFE", u"\xFFFD\xFFFD"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::utf8ToUtf16(c.in), c.out) << testing::PrintToString(c.in);
    WCHAR buf[16];
    int n = MultiByteToWideChar(CP_UTF8, 0, c.in.data(), int(c.in.size()), buf, 16);
    EXPECT_EQ(std::u16string(buf, size_t(std::max(n, 0))), c.out);
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, c.in.data(), int(c.in.size()), nullptr, 0), 0);
    EXPECT_EQ(GetLastError(), ERROR_NO_UNICODE_TRANSLATION);
  }
}

TEST(Text, UnpairedSurrogatesBecomeReplacementInUtf8) {
  const std::u16string text = {u'a', char16_t(0xD800), u'b', char16_t(0xDC00), char16_t(0xDE00), char16_t(0xD83D)};
  EXPECT_EQ(platform::utf16ToUtf8(text), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), int(text.size()), nullptr, 0, nullptr, nullptr), 0);
  EXPECT_EQ(GetLastError(), ERROR_NO_UNICODE_TRANSLATION);
}

TEST(Text, BufferSizeRules) {
  const char* s = "Šx";  // two UTF-8 bytes for Š
  // -1: NUL-terminated, and the terminator is counted and written.
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, s, -1, nullptr, 0), 3);
  WCHAR w[3] = {u'#', u'#', u'#'};
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, s, -1, w, 3), 3);
  EXPECT_EQ(std::u16string(w, 3), std::u16string(u"Šx\0", 3));
  // An explicit length excludes the terminator.
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, s, 3, nullptr, 0), 2);
  SetLastError(ERROR_SUCCESS);
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, s, -1, w, 2), 0);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);

  const WCHAR* t = u"Š€";
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, t, -1, nullptr, 0, nullptr, nullptr), 6);
  char b[6];
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, t, -1, b, 5, nullptr, nullptr), 0);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, t, -1, b, 6, nullptr, nullptr), 6);
  EXPECT_EQ(std::string(b, 6), std::string("Š€", 6));
  EXPECT_EQ(WideCharToMultiByte(1252, 0, t, -1, b, 3, nullptr, nullptr), 3);
  EXPECT_EQ(std::string(b, 3), std::string("\x8A\x80", 3));
  const char dflt = '_';
  BOOL used = FALSE;
  EXPECT_EQ(WideCharToMultiByte(1252, 0, u"見", 1, b, 6, &dflt, &used), 1);
  EXPECT_EQ(b[0], '_');
  EXPECT_TRUE(used);

  // Each bad call fails with 0 and its own last-error code.
  struct Bad {
    const char* what;
    std::function<int()> call;
    DWORD error;
  };
  const Bad bad[] = {
      {"empty input", [&] { return MultiByteToWideChar(CP_UTF8, 0, s, 0, w, 3); }, ERROR_INVALID_PARAMETER},
      {"null input", [&] { return MultiByteToWideChar(CP_UTF8, 0, nullptr, 3, w, 3); }, ERROR_INVALID_PARAMETER},
      {"length -2", [&] { return MultiByteToWideChar(CP_UTF8, 0, s, -2, w, 3); }, ERROR_INVALID_PARAMETER},
      {"null output", [&] { return MultiByteToWideChar(CP_UTF8, 0, s, 3, nullptr, 3); }, ERROR_INVALID_PARAMETER},
      {"unknown code page", [&] { return MultiByteToWideChar(437, 0, s, 3, w, 3); }, ERROR_INVALID_PARAMETER},
      {"flag for UTF-8", [&] { return MultiByteToWideChar(CP_UTF8, MB_PRECOMPOSED, s, 3, w, 3); }, ERROR_INVALID_FLAGS},
      {"empty wide input", [&] { return WideCharToMultiByte(CP_UTF8, 0, t, 0, b, 6, nullptr, nullptr); }, ERROR_INVALID_PARAMETER},
      {"used flag with UTF-8", [&] { return WideCharToMultiByte(CP_UTF8, 0, t, -1, b, 6, nullptr, &used); }, ERROR_INVALID_PARAMETER},
      {"default with UTF-8", [&] { return WideCharToMultiByte(CP_UTF8, 0, t, -1, b, 6, &dflt, nullptr); }, ERROR_INVALID_PARAMETER},
      {"UTF-8 flag for 1252", [&] { return WideCharToMultiByte(1252, WC_ERR_INVALID_CHARS, t, -1, b, 6, nullptr, nullptr); }, ERROR_INVALID_FLAGS},
  };
  for (const Bad& c : bad) {
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(c.call(), 0) << c.what;
    EXPECT_EQ(GetLastError(), c.error) << c.what;
  }
}

TEST(Text, AnsiCodePageIsASetting) {
  unsetenv("BIDHAVEN_ACP");
  for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) unsetenv(name);
  EXPECT_EQ(GetACP(), 1252u);
  EXPECT_EQ(platform::toAnsi(u"ó₪"), "\xF3?");

  setenv("BIDHAVEN_ACP", "1255", 1);
  EXPECT_EQ(GetACP(), 1255u);
  EXPECT_EQ(platform::toAnsi(u"ó₪"), "o\xA4");
  EXPECT_EQ(platform::fromAnsi("\xE0"), u"א");
  char b[2];
  EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, u"ש", 1, b, 2, nullptr, nullptr), 1);
  EXPECT_EQ(b[0], '\xF9');

  setenv("BIDHAVEN_ACP", "1251", 1);
  EXPECT_EQ(GetACP(), 1251u);
  EXPECT_EQ(platform::toAnsi(u"Ж"), "\xC6");

  for (const char* bad : {"437", "65001", "1249", "1259", "12x", ""}) {
    setenv("BIDHAVEN_ACP", bad, 1);
    EXPECT_EQ(GetACP(), 1252u) << bad;
  }
  EXPECT_THROW(platform::toAnsi(u"x", 437), std::invalid_argument);
}

}  // namespace
