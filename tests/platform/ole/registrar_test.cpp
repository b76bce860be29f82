/*
 * Runs registrar scripts in both modes and checks the resulting keys and values through the
 * registry library. The register and remove cases share one script with a kept key, a replaced key
 * and values of several types. The last argument of runRegistrarScript decides where HKCR leads:
 * false to the machine's Software\Classes, true to the user's. Scripts with errors must be refused
 * with a reason in lastRegistrarError and without leaving a key behind.
 */
#include <gtest/gtest.h>

#include "platform/ole/registrar.h"
#include "platform/registry/registry.h"

using platform::ole::RegistrarMode;
using platform::ole::runRegistrarScript;
namespace reg = platform::registry;

namespace {

// A raw string, so the \0 in Multi reaches the parser as a backslash and a zero and does not end
// the script. Only entries marked val are named values; Number, Multi and Bytes are subkeys whose
// default value is set.
const WCHAR* kScript = OLESTR(R"(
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
)");

// Spelled Module here and MODULE in the per-user test, against %MODULE% in the script.
std::vector<platform::ole::Replacement> module(platform::WideString path) { return {{OLESTR("Module"), std::move(path)}}; }

// An empty value name reads the key's default value. A failed read gives "<missing>", so a
// comparison shows the absence in its message instead of an empty string.
platform::WideString read(HKEY root, platform::WideStringView key, platform::WideStringView value = OLESTR("")) {
  platform::WideString out;
  if (reg::readString(root, key, value, out) != ERROR_SUCCESS) return OLESTR("<missing>");
  return out;
}

}  // namespace

TEST(Registrar, RegistersAndRemovesWithKeptAndReplacedKeys) {
  // Replacement names match in any case; the Module value's quote is doubled by the caller.
  ASSERT_EQ(S_OK, runRegistrarScript(kScript, module(OLESTR("/opt/x/it''s.so")), RegistrarMode::Register, false));
  const platform::WideString clsid = OLESTR("Software\\Classes\\CLSID\\{11111111-2222-3333-4444-555555555555}");
  EXPECT_EQ(OLESTR("Thing Class"), read(HKEY_LOCAL_MACHINE, clsid));
  // The doubled quote from the replacement has become a single one, so replacements are put in
  // before the script's strings are unquoted.
  EXPECT_EQ(OLESTR("/opt/x/it's.so"), read(HKEY_LOCAL_MACHINE, clsid + OLESTR("\\InprocServer32")));
  EXPECT_EQ(OLESTR("Apartment"), read(HKEY_LOCAL_MACHINE, clsid + OLESTR("\\InprocServer32"), OLESTR("ThreadingModel")));
  DWORD number = 0;
  // Number has no val in the script, so the DWORD is the default value of a key of that name.
  EXPECT_EQ(ERROR_SUCCESS, reg::readDword(HKEY_LOCAL_MACHINE, clsid + OLESTR("\\Number"), OLESTR(""), number));
  EXPECT_EQ(0x20191u, number);
  EXPECT_EQ(OLESTR("{11111111-2222-3333-4444-555555555555}"),
            read(HKEY_LOCAL_MACHINE, OLESTR("Software\\Classes\\Bh.Thing.1\\CLSID")));
  EXPECT_FALSE(reg::keyExists(HKEY_CURRENT_USER, OLESTR("Software\\Classes\\Bh.Thing.1")));

  // A replaced key is rewritten from scratch: a stray subkey disappears on registration.
  ASSERT_EQ(ERROR_SUCCESS, reg::createKey(HKEY_LOCAL_MACHINE, clsid + OLESTR("\\Stray")));
  // The changed module path also shows that existing values are overwritten.
  ASSERT_EQ(S_OK, runRegistrarScript(kScript, module(OLESTR("/m.so")), RegistrarMode::Register, false));
  EXPECT_FALSE(reg::keyExists(HKEY_LOCAL_MACHINE, clsid + OLESTR("\\Stray")));
  EXPECT_EQ(OLESTR("/m.so"), read(HKEY_LOCAL_MACHINE, clsid + OLESTR("\\InprocServer32")));

  // Removal: the kept key stays, everything else goes.
  ASSERT_EQ(ERROR_SUCCESS, reg::createKey(HKEY_LOCAL_MACHINE, OLESTR("Software\\Classes\\CLSID\\{OTHER}")));
  // {OTHER} plays another component's class. It would vanish if unregistering took the CLSID key,
  // marked NoRemove, along with the script's own class below it.
  ASSERT_EQ(S_OK, runRegistrarScript(kScript, module(OLESTR("/m.so")), RegistrarMode::Unregister, false));
  EXPECT_FALSE(reg::keyExists(HKEY_LOCAL_MACHINE, clsid));
  EXPECT_FALSE(reg::keyExists(HKEY_LOCAL_MACHINE, OLESTR("Software\\Classes\\Bh.Thing.1")));
  EXPECT_TRUE(reg::keyExists(HKEY_LOCAL_MACHINE, OLESTR("Software\\Classes\\CLSID\\{OTHER}")));
}

TEST(Registrar, PerUserGoesUnderTheUsersClasses) {
  ASSERT_EQ(S_OK, runRegistrarScript(kScript, {{OLESTR("MODULE"), OLESTR("/u.so")}}, RegistrarMode::Register, true));
  EXPECT_EQ(OLESTR("/u.so"), read(HKEY_CURRENT_USER,
                           OLESTR("Software\\Classes\\CLSID\\{11111111-2222-3333-4444-555555555555}\\InprocServer32")));
  EXPECT_FALSE(reg::keyExists(HKEY_LOCAL_MACHINE, OLESTR("Software\\Classes\\Bh.Thing.1")));
  ASSERT_EQ(S_OK, runRegistrarScript(kScript, {{OLESTR("MODULE"), OLESTR("/u.so")}}, RegistrarMode::Unregister, true));
  EXPECT_FALSE(reg::keyExists(HKEY_CURRENT_USER, OLESTR("Software\\Classes\\Bh.Thing.1")));
  // NoRemove keeps CLSID even though this test put nothing else below it.
  EXPECT_TRUE(reg::keyExists(HKEY_CURRENT_USER, OLESTR("Software\\Classes\\CLSID")));
}

TEST(Registrar, BadScriptsFailBeforeWritingAnything) {
  struct Case {
    const WCHAR* script;
    const char* why;
  } cases[] = {
      {OLESTR("HKCR { A = s 'x' { val V = s '%NOPE%' } }"), "unknown replacement"},
      {OLESTR("HKCR { A = s 'unterminated }"), "unterminated"},
      {OLESTR("HKXX { }"), "unknown root"},
      {OLESTR("HKCR { A = q 'x' }"), "unknown value type"},
      {OLESTR("HKCR { A = d '12x' }"), "bad number"},
      {OLESTR("HKCR { A { }"), "missing"},
  };
  for (const auto& c : cases) {
    // In the first case the default value of A is valid and comes before the error, so a registrar
    // that wrote while it parsed would leave A behind for the last check to find.
    EXPECT_EQ(DISP_E_EXCEPTION, runRegistrarScript(c.script, module(OLESTR("/m")), RegistrarMode::Register, false))
        << c.why;
    EXPECT_NE(std::string::npos, platform::ole::lastRegistrarError().find(c.why)) << platform::ole::lastRegistrarError();
    EXPECT_FALSE(reg::keyExists(HKEY_LOCAL_MACHINE, OLESTR("Software\\Classes\\A"))) << c.why;
  }
}
