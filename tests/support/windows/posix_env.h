// The few POSIX environment calls the shared test sources make, over the C library's own
// (force-included into every Windows test source by tests/CMakeLists.txt).
#pragma once

#include <stdlib.h>
#include <time.h>

inline int setenv(const char* name, const char* value, int overwrite) {
  if (!overwrite && getenv(name) != nullptr) return 0;
  return _putenv_s(name, value) == 0 ? 0 : -1;
}
inline int unsetenv(const char* name) { return _putenv_s(name, "") == 0 ? 0 : -1; }
inline void tzset() { _tzset(); }
