// A small module with resources, for the resource and module tests. Its constructor leaves a
// mark, so a test can tell whether reading the module's file ran any code of it.
#include <cstdlib>

extern "C" __attribute__((visibility("default"))) int win_test_resmodule_marker() { return 42; }

namespace {
struct MarkLoaded {
  MarkLoaded() { setenv("WIN_TEST_RESMODULE_LOADED", "1", 1); }
} markLoaded;
}  // namespace
