// On Windows the COM and OLE Automation types, interfaces and calls are the system's own,
// from the toolchain's headers; our helpers (platform/com/*.h) are written over them.
#pragma once

#include <windows.h>
#include <objbase.h>
#include <ole2.h>
#include <oaidl.h>
#include <ocidl.h>
#include <oleauto.h>
