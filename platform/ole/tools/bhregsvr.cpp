// bhregsvr: registers and unregisters in-process COM servers, as regsvr32 does.
//
//   bhregsvr [/s] MODULE            DllRegisterServer
//   bhregsvr [/s] /u MODULE         DllUnregisterServer
//   bhregsvr [/s] /i[:CMDLINE] MODULE      DllRegisterServer, then DllInstall(TRUE, CMDLINE)
//   bhregsvr [/s] /n /i[:CMDLINE] MODULE   DllInstall(TRUE, CMDLINE) only ("user": per user)
//   bhregsvr [/s] /u /n /i[:CMDLINE] MODULE  DllInstall(FALSE, CMDLINE) only
//   ('-' works in place of '/'.)
//
// Exit status: 0 done, 1 usage error, 3 module not loadable, 4 entry point missing, 5 the
// entry point failed (its HRESULT is printed). /s prints nothing.
#include <cstdio>
#include <string>

#include "platform/com/dllexports.h"
#include "platform/win/modules.h"
#include "platform/win/text.h"

namespace {

int usage() {
  std::fprintf(stderr, "usage: bhregsvr [/s] [/u] [/n] [/i[:cmdline]] module\n");
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  bool silent = false, unregister = false, noRegister = false, install = false;
  std::string cmdLine, module;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.empty()) return usage();
    // An option is one of the forms above; anything else (an absolute path begins with '/'
    // here) is the module.
    const std::string opt = a.size() >= 2 ? a.substr(1) : std::string();
    const bool isOption = (a[0] == '/' || a[0] == '-') &&
                          (opt == "s" || opt == "S" || opt == "u" || opt == "U" || opt == "n" || opt == "N" ||
                           ((opt[0] == 'i' || opt[0] == 'I') && (opt.size() == 1 || opt[1] == ':')));
    if (isOption && module.empty()) {
      if (opt == "s" || opt == "S") {
        silent = true;
      } else if (opt == "u" || opt == "U") {
        unregister = true;
      } else if (opt == "n" || opt == "N") {
        noRegister = true;
      } else {
        install = true;
        if (opt.size() > 1) cmdLine = opt.substr(2);
      }
      continue;
    }
    if (!module.empty()) return usage();
    module = a;
  }
  if (module.empty() || (noRegister && !install)) return usage();

  auto say = [&](const std::string& text, bool error) {
    if (!silent) std::fprintf(error ? stderr : stdout, "%s\n", text.c_str());
  };

  const std::u16string path = platform::utf8ToUtf16(module);
  HMODULE h = LoadLibraryW(path.c_str());
  if (h == nullptr) {
    say("bhregsvr: cannot load " + module + " (error " + std::to_string(GetLastError()) + ")", true);
    return 3;
  }
  auto entry = [&](const char* name) { return GetProcAddress(h, name); };
  auto fail = [&](const char* name, HRESULT hr) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(hr));
    say(std::string("bhregsvr: ") + name + " in " + module + " failed with " + code, true);
    return 5;
  };
  auto missing = [&](const char* name) {
    say(std::string("bhregsvr: ") + module + " has no entry point " + name, true);
    return 4;
  };

  if (!noRegister) {
    const char* name = unregister ? "DllUnregisterServer" : "DllRegisterServer";
    FARPROC fn = entry(name);
    if (fn == nullptr) return missing(name);
    const HRESULT hr = reinterpret_cast<DllRegisterServerFn>(fn)();
    if (FAILED(hr)) return fail(name, hr);
  }
  if (install) {
    FARPROC fn = entry("DllInstall");
    if (fn == nullptr) return missing("DllInstall");
    const std::u16string cmd = platform::utf8ToUtf16(cmdLine);
    const HRESULT hr = reinterpret_cast<DllInstallFn>(fn)(unregister ? FALSE : TRUE, cmdLine.empty() ? nullptr : cmd.c_str());
    if (FAILED(hr)) return fail("DllInstall", hr);
  }
  say(std::string(unregister ? "Unregistered " : "Registered ") + module, false);
  return 0;
}
