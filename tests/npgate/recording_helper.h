// The recording helper's class and the functions the tests read it through.
#pragma once

#include "platform/com/com.h"

inline constexpr CLSID kRecordingHelperClsid = platform::com::makeGuid("{C3ACCEC0-47C2-39D9-870C-22E2D319206D}");

extern "C" {
using RecordingHelperLookupsFn = int (*)(const char* name);
using RecordingHelperLastCallFn = const char* (*)();
using RecordingHelperIntFn = int (*)();
using RecordingHelperHandleFn = int32_t (*)();
using RecordingHelperHostFn = IDispatch* (*)();
using RecordingHelperSetInitResultFn = void (*)(HRESULT);
}
