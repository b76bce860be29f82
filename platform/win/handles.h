// Kernel-object handles: the process-wide table behind HANDLE values, CloseHandle and
// WaitForSingleObject. A handle is a small number (a multiple of 4, never reused), so a
// closed, stale or made-up handle is recognised and answered with ERROR_INVALID_HANDLE
// instead of being dereferenced.
#pragma once

#include <memory>

#include "platform/win/wintypes.h"

constexpr DWORD INFINITE = 0xFFFFFFFF;
constexpr DWORD WAIT_OBJECT_0 = 0x00000000;
constexpr DWORD WAIT_ABANDONED = 0x00000080;
constexpr DWORD WAIT_TIMEOUT = 258;
constexpr DWORD WAIT_FAILED = 0xFFFFFFFF;

// A macro, as on Windows, so static tables of other modules can use it (no dynamic init).
#define INVALID_HANDLE_VALUE (reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1)))

// FALSE with ERROR_INVALID_HANDLE for a handle that is not open.
BOOL CloseHandle(HANDLE hObject);
// WAIT_OBJECT_0 when the object is signalled, WAIT_TIMEOUT after dwMilliseconds (INFINITE
// waits for ever), WAIT_FAILED with the last error for a bad handle or an object that cannot
// be waited for.
DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds);

namespace platform {

// What a handle stands for. Implementations are thread-safe: several threads may wait on
// one object while another closes its handle (a waiter's reference keeps the object alive;
// it is destroyed when the last handle is closed and the last waiter has returned).
class KernelObject {
 public:
  virtual ~KernelObject() = default;
  // WAIT_OBJECT_0, WAIT_TIMEOUT or WAIT_FAILED (with the last error set).
  virtual DWORD wait(DWORD milliseconds);
};

// Puts an object in the table and returns its new handle (never null or
// INVALID_HANDLE_VALUE); the same object may have several handles.
HANDLE insertHandle(std::shared_ptr<KernelObject> object);
// The object behind a handle, or null when the handle is not open.
std::shared_ptr<KernelObject> lookupHandle(HANDLE handle);

}  // namespace platform
