/*
 * Maps numeric handles to shared objects in one process-wide table. The mutex covers only table
 * access: waits, and destruction on close, happen outside it, so a slow object does not hold up
 * other threads' handles.
 */
#include "platform/win/handles.h"

#include <mutex>
#include <unordered_map>

namespace platform {
namespace {

struct HandleTable {
  std::mutex mutex;
  std::unordered_map<uintptr_t, std::shared_ptr<KernelObject>> objects;  // guarded by mutex
  uintptr_t next = 0x100;                                               // guarded by mutex
};

HandleTable& table() {
  static HandleTable* t = new HandleTable;  // never destroyed: handles may be closed during exit
  return *t;
}

}  // namespace

// Fails at once, whatever the timeout, for object kinds that do not override it.
DWORD KernelObject::wait(DWORD) {
  SetLastError(ERROR_INVALID_HANDLE);
  return WAIT_FAILED;
}

HANDLE insertHandle(std::shared_ptr<KernelObject> object) {
  auto& t = table();
  std::lock_guard lock(t.mutex);
  uintptr_t h = t.next;
  // Handles run 0x100, 0x104, 0x108 and so on.
  t.next += 4;
  t.objects.emplace(h, std::move(object));
  return reinterpret_cast<HANDLE>(h);
}

std::shared_ptr<KernelObject> lookupHandle(HANDLE handle) {
  auto& t = table();
  std::lock_guard lock(t.mutex);
  auto it = t.objects.find(reinterpret_cast<uintptr_t>(handle));
  // The reference is copied under the lock, so a concurrent close cannot destroy the object first.
  return it == t.objects.end() ? nullptr : it->second;
}

}  // namespace platform

BOOL CloseHandle(HANDLE hObject) {
  auto& t = platform::table();
  std::shared_ptr<platform::KernelObject> object;  // released outside the lock
  std::lock_guard lock(t.mutex);
  auto it = t.objects.find(reinterpret_cast<uintptr_t>(hObject));
  if (it == t.objects.end()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // Otherwise erase could run the destructor under this non-recursive mutex, and an object closing
  // handles of its own would deadlock.
  object = std::move(it->second);
  t.objects.erase(it);
  return TRUE;
}

DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
  auto object = platform::lookupHandle(hHandle);
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
  }
  return object->wait(dwMilliseconds);
}
