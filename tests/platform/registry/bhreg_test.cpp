// The bhreg command-line tool, run as its own process against this test's private root.
#include <gtest/gtest.h>

#include <string>

#include "registry_test_util.h"
#include "test_support.h"

using namespace regtest;
namespace reg = platform::registry;

namespace {

// Makes one shell word of the argument, so backslashes, percent signs and double quotes arrive
// unchanged. A single quote closes the string, adds an escaped quote and opens it again: it's
// becomes 'it'\''s'. An empty string becomes '', still an argument, which the tests need to name
// the default value.
std::string quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

// Standard error is left out unless asked for, so that tests comparing the output exactly see
// standard output alone; tests looking for messages pass true.
testsupport::RunResult bhreg(std::initializer_list<std::string> args, bool withStderr = false) {
  std::string cmd = std::string(BIDHAVEN_BIN_DIR) + "/bhreg";
  for (const auto& a : args) cmd += " " + quote(a);
  return testsupport::run(cmd, withStderr);
}

const std::string kClsid = "HKCR\\CLSID\\{F84BF4A5-24D5-4CEA-8611-6F1FAA00A7EF}";

}  // namespace

TEST(Bhreg, SetQueryExportDeleteRoundTrip) {
  EXPECT_EQ(bhreg({"set", kClsid + "\\InprocServer32", "", "REG_SZ", "/opt/kel/Ocxgate.so"}).status, 0);
  EXPECT_EQ(bhreg({"set", kClsid + "\\InprocServer32", "ThreadingModel", "REG_SZ", "Apartment"}).status, 0);
  EXPECT_EQ(bhreg({"set", kClsid, "", "REG_SZ", "SimpleShim \"Class\""}).status, 0);
  // Also creates MiscStatus on the way, a key without values of its own. The listing below shows
  // it but not the 1 beneath it, while the export shows both.
  EXPECT_EQ(bhreg({"set", kClsid + "\\MiscStatus\\1", "", "REG_SZ", "131473"}).status, 0);
  // The type name is accepted in lower case and the number in hexadecimal; 0x1F comes back as 31
  // from query and as 0000001f from export.
  EXPECT_EQ(bhreg({"set", kClsid, "Flags", "reg_dword", "0x1F"}).status, 0);
  EXPECT_EQ(bhreg({"set", kClsid, "Big", "REG_QWORD", "4294967296"}).status, 0);
  EXPECT_EQ(bhreg({"set", kClsid, "Path", "REG_EXPAND_SZ", "%HOME%\\x"}).status, 0);
  // The tool receives a, backslash, 0, b: its notation for the two strings a and b.
  EXPECT_EQ(bhreg({"set", kClsid, "List", "REG_MULTI_SZ", "a\\0b"}).status, 0);
  EXPECT_EQ(bhreg({"set", kClsid, "Blob", "REG_BINARY", "00,ff,10"}).status, 0);

  // What the tool wrote, the library reads (it went to the machine's classes).
  EXPECT_EQ(readString(HKEY_LOCAL_MACHINE,
                       u"Software\\Classes\\CLSID\\{F84BF4A5-24D5-4CEA-8611-6F1FAA00A7EF}\\InprocServer32", u""),
            u"/opt/kel/Ocxgate.so");
  // And what the library writes, the tool reads.
  ASSERT_EQ(reg::writeString(HKEY_CURRENT_USER, u"Software\\Kel", u"Name", u"caf\u00E9"), ERROR_SUCCESS);
  // U+00E9 is stored as UTF-16 and must be printed as UTF-8, the bytes C3 A9.
  EXPECT_EQ(bhreg({"query", "HKEY_CURRENT_USER\\Software\\Kel", "Name"}).output, "caf\xC3\xA9\n");

  // Key and value names were written with capitals, so this proves that lookup ignores case.
  EXPECT_EQ(bhreg({"query", kClsid + "\\inprocserver32", "threadingmodel"}).output, "Apartment\n");
  EXPECT_EQ(bhreg({"query", kClsid, "Flags"}).output, "31\n");
  // An empty third argument asks for the default value; leaving it out, as below, lists the whole
  // key.
  EXPECT_EQ(bhreg({"query", kClsid, ""}).output, "SimpleShim \"Class\"\n");

  auto listing = bhreg({"query", kClsid});
  EXPECT_EQ(listing.status, 0);
  // The default value comes first and the rest by name, not in the order they were set. Subkeys
  // follow after an empty line, one level deep.
  EXPECT_EQ(listing.output,
            "HKEY_CLASSES_ROOT\\CLSID\\{F84BF4A5-24D5-4CEA-8611-6F1FAA00A7EF}\n"
            "    (Default)    REG_SZ    SimpleShim \"Class\"\n"
            "    Big    REG_QWORD    4294967296\n"
            "    Blob    REG_BINARY    00ff10\n"
            "    Flags    REG_DWORD    31\n"
            "    List    REG_MULTI_SZ    a\\0b\n"
            "    Path    REG_EXPAND_SZ    %HOME%\\x\n"
            "\n"
            "HKEY_CLASSES_ROOT\\CLSID\\{F84BF4A5-24D5-4CEA-8611-6F1FAA00A7EF}\\InprocServer32\n"
            "HKEY_CLASSES_ROOT\\CLSID\\{F84BF4A5-24D5-4CEA-8611-6F1FAA00A7EF}\\MiscStatus\n");

  auto exported = bhreg({"export", kClsid});
  EXPECT_EQ(exported.status, 0);
  // The hex lines are little-endian: 4294967296 is 2^32, so only the fifth of its eight bytes is
  // 01. Strings are UTF-16 with their terminators, so List is 61,00 and 00,00 for a, 62,00 and
  // 00,00 for b, then 00,00 to end the list.
  EXPECT_EQ(exported.output,
            "Windows Registry Editor Version 5.00\n"
            "\n"
            "[HKEY_CLASSES_ROOT\\CLSID\\{F84BF4A5-24D5-4CEA-8611-6F1FAA00A7EF}]\n"
            "@=\"SimpleShim \\\"Class\\\"\"\n"
            "\"Big\"=hex(b):00,00,00,00,01,00,00,00\n"
            "\"Blob\"=hex:00,ff,10\n"
            "\"Flags\"=dword:0000001f\n"
            "\"List\"=hex(7):61,00,00,00,62,00,00,00,00,00\n"
            "\"Path\"=hex(2):25,00,48,00,4f,00,4d,00,45,00,25,00,5c,00,78,00,00,00\n"
            "\n"
            "[HKEY_CLASSES_ROOT\\CLSID\\{F84BF4A5-24D5-4CEA-8611-6F1FAA00A7EF}\\InprocServer32]\n"
            "@=\"/opt/kel/Ocxgate.so\"\n"
            "\"ThreadingModel\"=\"Apartment\"\n"
            "\n"
            "[HKEY_CLASSES_ROOT\\CLSID\\{F84BF4A5-24D5-4CEA-8611-6F1FAA00A7EF}\\MiscStatus]\n"
            "\n"
            "[HKEY_CLASSES_ROOT\\CLSID\\{F84BF4A5-24D5-4CEA-8611-6F1FAA00A7EF}\\MiscStatus\\1]\n"
            "@=\"131473\"\n");

  EXPECT_EQ(bhreg({"delete", kClsid, "Blob"}).status, 0);
  EXPECT_EQ(bhreg({"query", kClsid, "Blob"}).status, 1);
  // Without the tree option a key that has subkeys is refused with status 3, and the next delete
  // relies on it still being there.
  auto refused = bhreg({"delete", kClsid}, true);
  EXPECT_EQ(refused.status, 3);
  EXPECT_NE(refused.output.find("subkeys"), std::string::npos) << refused.output;
  EXPECT_EQ(bhreg({"delete", kClsid, "/tree"}).status, 0);
  EXPECT_EQ(bhreg({"query", kClsid}).status, 1);
  EXPECT_FALSE(exists(HKEY_CLASSES_ROOT, u"CLSID\\{F84BF4A5-24D5-4CEA-8611-6F1FAA00A7EF}"));
  // Status 0 rather than 1 shows that the tree deletion above left the parent key in place. It
  // also covers the second spelling of the option.
  EXPECT_EQ(bhreg({"delete", "HKCR\\CLSID", "--tree"}).status, 0);
}

// The statuses checked are 2 for a command line the tool cannot accept, 1 for a key or value that
// is not there, and 3 for an error from the registry itself.
TEST(Bhreg, ExitCodesAndMessages) {
  struct Row {
    std::initializer_list<std::string> args;
    int status;
    const char* message;  // expected in the output (stdout + stderr)
  };
  // The rows run in order, and the last query reads the 7 that the row before it set. 4294967296
  // is one more than a DWORD holds; 16384 and 256 characters are one more than the registry allows
  // in a value name and a key name. An empty message matches any output.
  const Row rows[] = {
      {{}, 2, "usage:"},
      {{"query"}, 2, "usage:"},
      {{"query", "HKEY_USERS\\x"}, 2, "unknown root"},
      {{"frobnicate", "HKCU"}, 2, "usage:"},
      {{"set", "HKCU\\Software\\T", "v", "REG_WHATEVER", "1"}, 2, "unknown type"},
      {{"set", "HKCU\\Software\\T", "v", "REG_DWORD", "4294967296"}, 2, "not a REG_DWORD number"},
      {{"set", "HKCU\\Software\\T", "v", "REG_DWORD", "-1"}, 2, "not a REG_DWORD number"},
      {{"set", "HKCU\\Software\\T", "v", "REG_BINARY", "abc"}, 2, "not hexadecimal"},
      {{"query", "HKCU\\Software\\Missing"}, 1, "not found"},
      {{"query", "HKCU", "missing"}, 1, "not found"},
      {{"delete", "HKCU\\Software\\Missing", "--tree"}, 1, "not found"},
      {{"delete", "HKLM"}, 2, "root key"},
      {{"set", "HKCU\\Software\\T", std::string(16384, 'n'), "REG_SZ", "x"}, 3, "ERROR_INVALID_PARAMETER"},
      {{"set", "HKCU\\Software\\" + std::string(256, 'k'), "v", "REG_SZ", "x"}, 3, "ERROR_INVALID_PARAMETER"},
      {{"set", "HKCU\\Software\\T", "v", "REG_DWORD", "7"}, 0, ""},
      {{"query", "HKCU\\Software\\T", "v"}, 0, "7"},
  };
  for (const auto& r : rows) {
    auto res = bhreg(r.args, true);
    std::string shown;
    // Cut to 40 characters so that the overlong names do not flood a failure message.
    for (const auto& a : r.args) shown += a.substr(0, 40) + " ";
    EXPECT_EQ(res.status, r.status) << shown << "\n" << res.output;
    EXPECT_NE(res.output.find(r.message), std::string::npos) << shown << "\n" << res.output;
  }
}

TEST(Bhreg, ACorruptHiveIsReportedWithItsFile) {
  // Overwrites the hive file itself, so this must only run where machineHivePath lies in the
  // test's private root.
  testsupport::writeFile(reg::machineHivePath(), "this is not a database, it is a text file of some length...");
  auto res = bhreg({"query", "HKLM\\Software"}, true);
  EXPECT_EQ(res.status, 3);
  EXPECT_NE(res.output.find("ERROR_BADDB"), std::string::npos) << res.output;
  // The message has to name the damaged file as well as the error, so a user can tell which hive
  // is meant.
  EXPECT_NE(res.output.find(reg::machineHivePath().string()), std::string::npos) << res.output;
}

namespace {

// Takes the .reg text as a string and passes it to the tool in a file. Standard error is included
// because callers look for the parser's messages.
testsupport::RunResult bhregImport(const std::string& text) {
  const auto file = testsupport::freshDir("reg") / "in.reg";
  testsupport::writeFile(file, text);
  return bhreg({"import", file.string()}, true);
}

}  // namespace

// What export writes, import puts back exactly: every type, wrapped hex lines, escapes, keys
// without values; [-KEY] first clears what was there since.
TEST(Bhreg, ImportPutsBackWhatExportWrote) {
  const std::string key = "HKLM\\Software\\Classes\\CLSID\\{F84BF4A5-24D5-4CEA-8611-6F1FAA00A7EF}";
  EXPECT_EQ(bhreg({"set", key, "", "REG_SZ", "Shim \"quoted\" back\\slash"}).status, 0);
  EXPECT_EQ(bhreg({"set", key, "Flags", "REG_DWORD", "0x1F"}).status, 0);
  EXPECT_EQ(bhreg({"set", key, "Big", "REG_QWORD", "4294967296"}).status, 0);
  EXPECT_EQ(bhreg({"set", key, "List", "REG_MULTI_SZ", "a\\0b"}).status, 0);
  // 200 hexadecimal digits are 100 bytes of AA, too many for one line of the export.
  EXPECT_EQ(bhreg({"set", key, "Blob", "REG_BINARY", std::string(200, 'a')}).status, 0);  // wraps
  EXPECT_EQ(bhreg({"set", key, "Path", "REG_EXPAND_SZ", "%HOME%"}).status, 0);
  EXPECT_EQ(bhreg({"set", key, "None", "REG_NONE", ""}).status, 0);
  EXPECT_EQ(bhreg({"set", key + "\\InprocServer32", "ThreadingModel", "REG_SZ", "Apartment"}).status, 0);
  EXPECT_EQ(bhreg({"set", key + "\\Control\\Empty", "x", "REG_SZ", "y"}).status, 0);
  // Setting a value and deleting it again leaves Control\Empty as a key with no values, which the
  // export must still list.
  EXPECT_EQ(bhreg({"delete", key + "\\Control\\Empty", "x"}).status, 0);
  const auto before = bhreg({"export", key});
  ASSERT_EQ(before.status, 0);
  // Guards the test itself: without a continued line in the export, the import below would not
  // exercise the joining of such lines.
  ASSERT_NE(before.output.find(",\\\n  "), std::string::npos) << "the binary value should wrap\n" << before.output;

  // Changed since: a value altered, one added, a subkey added, one removed.
  EXPECT_EQ(bhreg({"set", key, "Flags", "REG_DWORD", "2"}).status, 0);
  EXPECT_EQ(bhreg({"set", key, "Extra", "REG_SZ", "later"}).status, 0);
  EXPECT_EQ(bhreg({"set", key + "\\Later", "", "REG_SZ", "later"}).status, 0);
  EXPECT_EQ(bhreg({"delete", key + "\\InprocServer32", "--tree"}).status, 0);

  std::string text = before.output;
  const std::string header = "Windows Registry Editor Version 5.00\n";
  // Goes right after the header, ahead of the exported keys. Import otherwise only adds and
  // overwrites, so Extra and Later would survive and the final comparison would fail.
  text.insert(header.size(), "\n[-" + key + "]\n");
  auto r = bhregImport(text);
  ASSERT_EQ(r.status, 0) << r.output;
  // Comparing two exports covers values, types and subkeys at once, and shows that nothing added
  // since is left.
  EXPECT_EQ(bhreg({"export", key}).output, before.output);

  // Values deleted with "name"=-, keys created without values, a missing key deleted quietly.
  r = bhregImport(header + "\n[-HKCU\\Software\\Never]\n\n[" + key + "]\n\"Flags\"=-\n\"Gone\"=-\n\n[HKCU\\Software\\Kel\\Bare]\n");
  ASSERT_EQ(r.status, 0) << r.output;
  // Status 1 means that Flags is gone. Gone never existed in this key, and the import still
  // succeeded.
  EXPECT_EQ(bhreg({"query", key, "Flags"}).status, 1);
  EXPECT_EQ(bhreg({"query", "HKCU\\Software\\Kel\\Bare"}).status, 0);
}

// Import has to read the whole file before it changes the registry, since a file may begin with a
// deletion and contain an error further down.
TEST(Bhreg, ImportChangesNothingWhenTheTextDoesNotParse) {
  const std::string key = "HKCU\\Software\\Kel";
  ASSERT_EQ(bhreg({"set", key, "v", "REG_SZ", "kept"}).status, 0);
  const std::string header = "Windows Registry Editor Version 5.00\n";
  struct Bad {
    std::string text;
    const char* why;
  };
  // Each file first deletes the key, so any partial import would show.
  const std::string start = header + "\n[-" + key + "]\n[" + key + "]\n";
  const Bad bads[] = {
      {"[" + key + "]\n", "line 1: not .reg text"},
      {start + "\"v\"=dword:1\n", "line 5: data this tool does not read"},
      {start + "\"v\"=hex(zz):00\n", "line 5: data this tool does not read"},
      {start + "\"v\"=hex:0\n", "line 5: data this tool does not read"},
      {start + "\"v\"=\"unterminated\n", "line 5: data this tool does not read"},
      {start + "\"v=\"x\"\n", "line 5: no = after the value name"},
      {start + "v=\"x\"\n", "line 5: neither a key nor a value"},
      {start + "[HKEY_USERS\\x]\n", "line 5: not a key below a known root"},
      {start + "[" + key + "\n", "line 5: a key line must end with ]"},
      {header + "\"v\"=\"x\"\n", "line 2: a value outside a key"},
      {header + "\n[-" + key + "]\n\"v\"=\"x\"\n", "line 4: a value outside a key"},
  };
  for (const Bad& b : bads) {
    auto r = bhregImport(b.text);
    EXPECT_EQ(r.status, 3) << b.text;
    EXPECT_NE(r.output.find(b.why), std::string::npos) << b.text << "\n" << r.output;
    EXPECT_NE(r.output.find("nothing was imported"), std::string::npos) << r.output;
    // Queried after each file, because the value set once at the start must survive all of them.
    EXPECT_EQ(bhreg({"query", key, "v"}).output, "kept\n") << b.text;
  }
  // A file that cannot be read counts as a failed import, status 3; a missing file argument is a
  // usage error, status 2.
  EXPECT_EQ(bhreg({"import", "/nonexistent/file.reg"}, true).status, 3);
  EXPECT_EQ(bhreg({"import"}, true).status, 2);
}
