/*
 * Runs registrar scripts and checks which registry keys and values they leave behind. One sample
 * script is registered and unregistered, first for the machine and then per user; the last
 * argument chooses whether HKCR means Software\Classes under HKEY_LOCAL_MACHINE or under
 * HKEY_CURRENT_USER. The module helper supplies the text for %MODULE%, and read fetches values
 * back for comparison. Malformed scripts must fail with a message and leave no key.
 */
#include <gtest/gtest.h>

#include "platform/ole/registrar.h"
#include "platform/registry/registry.h"

using platform::ole::RegistrarMode;
using platform::ole::runRegistrarScript;
namespace reg = platform::registry;

namespace {

// A NoRemove key survives unregistration, and a ForceRemove key is emptied before it is written.
// "val" sets a named value on the enclosing key, whereas the quoted 'Number' without it creates a
// subkey with a default value. In this raw string \0 stays a backslash and a zero for the
// registrar to interpret.
const char16_t* kScript = uR"(
HKCR
{
	Bh.Thing.1 = s 'Thing Class'
	{
		CLSID = s '{11111111-2222-3333-4444-555555555555}'
	}
	NoRemove CLSID
	{
		ForceRemove {11111111-2222-3333-4444-555555555555} = s 'Thing Class'
		{
			InprocServer32 = s '%MODULE%'
			{
				val ThreadingModel = s 'Apartment'
			}
			'Number' = d '0x20191'
			Multi = m 'a\0b'
			Bytes = b '0AFF'
		}
	}
}
)";

std::vector<platform::ole::Replacement> module(std::u16string path) { return {{u"Module", std::move(path)}}; }

// Turns every read error into a marker text, so a missing value shows up as an ordinary failed
// comparison. An empty value name reads the key's default value.
std::u16string read(HKEY root, std::u16string_view key, std::u16string_view value = u"") {
  std::u16string out;
  if (reg::readString(root, key, value, out) != ERROR_SUCCESS) return u"<missing>";
  return out;
}

}  // namespace

TEST(Registrar, RegistersAndRemovesWithKeptAndReplacedKeys) {
  // Replacement names match in any case; the Module value's quote is doubled by the caller.
  ASSERT_EQ(S_OK, runRegistrarScript(kScript, module(u"/opt/x/it''s.so"), RegistrarMode::Register, false));
  const std::u16string clsid = u"Software\\Classes\\CLSID\\{11111111-2222-3333-4444-555555555555}";
  EXPECT_EQ(u"Thing Class", read(HKEY_LOCAL_MACHINE, clsid));
  // The doubled quote in the replacement has become a single one: it''s.so is stored as it's.so.
  EXPECT_EQ(u"/opt/x/it's.so", read(HKEY_LOCAL_MACHINE, clsid + u"\\InprocServer32"));
  EXPECT_EQ(u"Apartment", read(HKEY_LOCAL_MACHINE, clsid + u"\\InprocServer32", u"ThreadingModel"));
  DWORD number = 0;
  // The script gives the number as hexadecimal text, and it must be stored as a real DWORD in the
  // default value of the Number subkey.
  EXPECT_EQ(ERROR_SUCCESS, reg::readDword(HKEY_LOCAL_MACHINE, clsid + u"\\Number", u"", number));
  EXPECT_EQ(0x20191u, number);
  EXPECT_EQ(u"{11111111-2222-3333-4444-555555555555}",
            read(HKEY_LOCAL_MACHINE, u"Software\\Classes\\Bh.Thing.1\\CLSID"));
  // With the last argument false, nothing may appear in the user's hive.
  EXPECT_FALSE(reg::keyExists(HKEY_CURRENT_USER, u"Software\\Classes\\Bh.Thing.1"));

  // A replaced key is rewritten from scratch: a stray subkey disappears on registration.
  ASSERT_EQ(ERROR_SUCCESS, reg::createKey(HKEY_LOCAL_MACHINE, clsid + u"\\Stray"));
  ASSERT_EQ(S_OK, runRegistrarScript(kScript, module(u"/m.so"), RegistrarMode::Register, false));
  EXPECT_FALSE(reg::keyExists(HKEY_LOCAL_MACHINE, clsid + u"\\Stray"));
  EXPECT_EQ(u"/m.so", read(HKEY_LOCAL_MACHINE, clsid + u"\\InprocServer32"));

  // Removal: the kept key stays, everything else goes.
  ASSERT_EQ(ERROR_SUCCESS, reg::createKey(HKEY_LOCAL_MACHINE, u"Software\\Classes\\CLSID\\{OTHER}"));
  ASSERT_EQ(S_OK, runRegistrarScript(kScript, module(u"/m.so"), RegistrarMode::Unregister, false));
  EXPECT_FALSE(reg::keyExists(HKEY_LOCAL_MACHINE, clsid));
  EXPECT_FALSE(reg::keyExists(HKEY_LOCAL_MACHINE, u"Software\\Classes\\Bh.Thing.1"));
  EXPECT_TRUE(reg::keyExists(HKEY_LOCAL_MACHINE, u"Software\\Classes\\CLSID\\{OTHER}"));
}

TEST(Registrar, PerUserGoesUnderTheUsersClasses) {
  ASSERT_EQ(S_OK, runRegistrarScript(kScript, {{u"MODULE", u"/u.so"}}, RegistrarMode::Register, true));
  EXPECT_EQ(u"/u.so", read(HKEY_CURRENT_USER,
                           u"Software\\Classes\\CLSID\\{11111111-2222-3333-4444-555555555555}\\InprocServer32"));
  EXPECT_FALSE(reg::keyExists(HKEY_LOCAL_MACHINE, u"Software\\Classes\\Bh.Thing.1"));
  ASSERT_EQ(S_OK, runRegistrarScript(kScript, {{u"MODULE", u"/u.so"}}, RegistrarMode::Unregister, true));
  EXPECT_FALSE(reg::keyExists(HKEY_CURRENT_USER, u"Software\\Classes\\Bh.Thing.1"));
  // CLSID is marked NoRemove, so it stays even after the class below it is gone.
  EXPECT_TRUE(reg::keyExists(HKEY_CURRENT_USER, u"Software\\Classes\\CLSID"));
}

// In the first row, key A comes before the unknown %NOPE%. A runner that wrote while it parsed
// would already have created A when the error turned up, so the whole script has to be checked
// first.
TEST(Registrar, BadScriptsFailBeforeWritingAnything) {
  struct Case {
    const char16_t* script;
    const char* why;
  } cases[] = {
      {u"HKCR { A = s 'x' { val V = s '%NOPE%' } }", "unknown replacement"},
      {u"HKCR { A = s 'unterminated }", "unterminated"},
      {u"HKXX { }", "unknown root"},
      {u"HKCR { A = q 'x' }", "unknown value type"},
      {u"HKCR { A = d '12x' }", "bad number"},
      {u"HKCR { A { }", "missing"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DISP_E_EXCEPTION, runRegistrarScript(c.script, module(u"/m"), RegistrarMode::Register, false))
        << c.why;
    // Only a fragment of the message is compared, so the text around it may change. On failure the
    // full message is printed.
    EXPECT_NE(std::string::npos, platform::ole::lastRegistrarError().find(c.why)) << platform::ole::lastRegistrarError();
    EXPECT_FALSE(reg::keyExists(HKEY_LOCAL_MACHINE, u"Software\\Classes\\A")) << c.why;
  }
}
