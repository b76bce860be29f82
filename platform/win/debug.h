// Debugger output: where development diagnostics go. On Windows only an attached debugger
// sees them; here they are appended, one line per call, to the file that the environment
// variable BIDHAVEN_DEBUG_OUTPUT names, and go nowhere when it is unset. Never fails, never
// blocks the caller on anything but the append.
#pragma once

#include "platform/win/wintypes.h"

void OutputDebugStringA(const char* lpOutputString);
void OutputDebugStringW(const WCHAR* lpOutputString);
