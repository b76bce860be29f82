// A module that carries the test type library as its TYPELIB resource 1 and nothing else.
extern "C" int typelib_test_module_marker() { return 1; }
