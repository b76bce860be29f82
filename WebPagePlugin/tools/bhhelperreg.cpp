// bhhelperreg: writes or removes the helper component's registration.
//   bhhelperreg register [--user] <library> [<type library>]
//   bhhelperreg unregister [--user]
// Exit codes: 0 done, 2 usage error, 3 failure (reason on stderr).
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "WebPagePlugin/server/Registration.h"

using namespace Kel::Bidhaven::WebPagePlugin;

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  RegistrationScope scope = RegistrationScope::Machine;
  std::vector<std::string> positional;
  // `--user` may stand anywhere and is taken out, so `register --user helper.so` leaves two
  // positional words. Any other option stays in the list and is counted as an argument.
  for (const auto& a : args) {
    if (a == "--user") {
      scope = RegistrationScope::CurrentUser;
    } else {
      positional.push_back(a);
    }
  }
  const auto usage = [] {
    std::cerr << "usage: bhhelperreg register [--user] <library> [<type library>]\n"
                 "       bhhelperreg unregister [--user] [<library>]\n";
    return 2;
  };
  if (positional.empty()) return usage();
  std::string what;
  HRESULT hr = S_OK;
  // The sizes include the verb: 2 is a library alone, 3 adds a type library. An empty type library
  // path makes RegisterHelper look beside the library.
  if (positional[0] == "register" && (positional.size() == 2 || positional.size() == 3)) {
    hr = RegisterHelper(positional[1], scope, positional.size() == 3 ? positional[2] : std::string(), &what);
  } else if (positional[0] == "unregister" && positional.size() <= 2) {
    // A library given here is accepted but plays no part; the scope alone decides what is removed.
    hr = UnregisterHelper(scope, &what);
  } else {
    return usage();
  }
  if (FAILED(hr)) {
    std::cerr << "bhhelperreg: " << what << "\n";
    return 3;
  }
  return 0;
}
