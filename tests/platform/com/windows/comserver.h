// The in-process server that the real-COM tests register with regsvr32 and create by ProgID.
#pragma once

#include "platform/com/guid.h"

inline constexpr CLSID CLSID_ComTestObject = platform::com::makeGuid("{5E0C8A51-7B1D-4C36-9E4F-2A61D83B0C17}");
inline constexpr const OLECHAR* kComTestProgId = OLESTR("Bidhaven.ComTest");
// The helper component's ProgID, which this server also answers to for the hosting tests.
inline constexpr const OLECHAR* kHelperProgId = OLESTR("Kel.BidhavenHelper");
#define COMTEST_DLL "comtest_windows_server.dll"
