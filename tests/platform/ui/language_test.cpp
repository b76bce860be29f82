// The vendor's language: our own texts in Hebrew under a Hebrew locale, with what the program
// fills in kept in its own direction; English when there is no catalog or no such locale.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/ui/internal.h"
#include "platform/ui/language.h"
#include "platform/ui/ui.h"
#include "test_support.h"

namespace fs = std::filesystem;
using namespace platform::ui;

namespace {

constexpr const char* kFsi = "\u2068";
constexpr const char* kPdi = "\u2069";

std::string isolated(const std::string& s) { return kFsi + s + kPdi; }

// The locale of the process for the look-ups that follow.
void useLocale(const char* name) {
  setenv("LC_ALL", name, 1);
  unsetenv("LANGUAGE");
  detail::resetLanguage();
}

class Language : public ::testing::Test {
 protected:
  void TearDown() override {
    unsetenv("LC_ALL");
    unsetenv("BIDHAVEN_LOCALE_DIR");
    detail::resetLanguage();
  }
};

TEST_F(Language, HebrewLocaleTranslatesOurTextsAndIsolatesWhatIsFilledIn) {
  useLocale("he_IL.UTF-8");
  ASSERT_FALSE(translationFolder().empty()) << "the build's catalogs are not found beside the program";
  ASSERT_TRUE(rightToLeft()) << "no Hebrew: is he_IL.UTF-8 generated on this machine (scripts/install-deps)?";
  struct Case {
    const char* english;
    const char* hebrew;
  } cases[] = {
      {"_Cancel", "_ביטול"},
      {"Valid to", "בתוקף עד"},
      {"_Sign and send", "_חתימה ושליחה"},
      {"The passphrase is not correct", "הסיסמה שגויה"},
      {"Finish", "סיום"},
  };
  for (const Case& c : cases) EXPECT_EQ(tr(c.english), c.hebrew) << c.english;
  // Host names, sizes and paths keep their own direction inside the sentence.
  EXPECT_EQ(outgoingLead({"tenders.example", {{"a.pdf", "/tmp/a.pdf", 3, true}}}),
            "ההגשה תישלח אל " + isolated("tenders.example") + " עם הקבצים האלה:");
  EXPECT_EQ(formatSize(2048), isolated("2.0") + " ק״ב") << "the decimal point stays a point";
  EXPECT_EQ(formatSize(1), "בית אחד");
  EXPECT_EQ(trf("Install folder: {1}", {"/opt/Kel Bidhaven"}), "תיקיית ההתקנה: " + isolated("/opt/Kel Bidhaven"));
  // A text without a translation stays as it is.
  EXPECT_EQ(tr("Select Certificate"), "Select Certificate");
  EXPECT_EQ(trf("no entry for {1}", {"x"}), "no entry for x");
}

// Without a usable catalog or locale the English shows, with nothing added around the parts.
TEST_F(Language, EnglishWithoutACatalogOrWithoutTheLocale) {
  struct Case {
    const char* name;
    const char* locale;
    bool emptyCatalogFolder;
  } cases[] = {
      {"no catalog", "he_IL.UTF-8", true},
      {"English locale", "C.UTF-8", false},
      {"locale the machine lacks", "xx_YY.UTF-8", false},
  };
  for (const Case& c : cases) {
    if (c.emptyCatalogFolder) setenv("BIDHAVEN_LOCALE_DIR", testsupport::freshDir("nolocale").c_str(), 1);
    else unsetenv("BIDHAVEN_LOCALE_DIR");
    useLocale(c.locale);
    EXPECT_EQ(tr("_Cancel"), "_Cancel") << c.name;
    EXPECT_FALSE(rightToLeft()) << c.name;
    EXPECT_EQ(formatSize(2048), "2.0 KB") << c.name;
    EXPECT_EQ(outgoingLead({"tenders.example", {}}), "The submission goes to tenders.example with no attached files.")
        << c.name;
  }
}

}  // namespace
