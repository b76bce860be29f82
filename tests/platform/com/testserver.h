// The test in-process server (libcomtestserver.so): its class, and the extra exports
// through which tests look inside it.
#pragma once

#include "platform/com/guid.h"

inline constexpr CLSID CLSID_TestObject = platform::com::makeGuid("{5A1E0C3B-6F0D-4E0B-9C51-2B7E9D3A4F10}");
// A second class the module does not serve.
inline constexpr CLSID CLSID_NotServed = platform::com::makeGuid("{5A1E0C3B-6F0D-4E0B-9C51-2B7E9D3A4F11}");

// The object answers IDispatch: "Answer" (DISPID 1) returns VT_I4 42.
constexpr DISPID kDispidAnswer = 1;

extern "C" {
// Objects (factories included) alive in the module, and its LockServer count.
using TestServerLiveObjectsFn = int (*)();
using TestServerLocksFn = int (*)();
// The outer object the last CreateInstance was given (aggregation is refused).
using TestServerLastOuterFn = void* (*)();
}
