#include "platform/win/wintypes.h"

namespace {
// Defined once in this shared library so every module of the process sees the same slot.
thread_local DWORD t_lastError = ERROR_SUCCESS;
}  // namespace

DWORD GetLastError() { return t_lastError; }
void SetLastError(DWORD err) { t_lastError = err; }
