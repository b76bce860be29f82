// Open keys: the process-wide table of key handles and the view of a key that every Reg*W
// call works on, with the checks and hand-outs the calls share. Internal to
// platform/registry; registry.cpp keeps the table.
//
// An open key remembers, per hive, the id of its key row and the hive's epoch. Keys opened
// through HKEY_CLASSES_ROOT are merged (classes_root.h): they may have a row in the user's
// hive (HKCU\Software\Classes\...), in the machine's (HKLM\Software\Classes\...) or both.
// One mutex serialises the calls of a process; SQLite serialises processes.
#pragma once

#include <cstdint>
#include <exception>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/registry/hive.h"
#include "platform/registry/registry.h"

namespace platform::registry::detail {

inline constexpr int kMachine = 0;
inline constexpr int kUser = 1;

struct SideRef {
  int64_t id = 0;  // 0: the key has no row in this hive
  uint64_t epoch = 0;
};

struct KeyHandle {
  bool merged = false;
  SideRef side[2];
  REGSAM access = 0;
};

// The key an operation works on, with the rows that are alive right now.
struct View {
  bool merged = false;
  bool classesRoot = false;  // the predefined HKEY_CLASSES_ROOT
  bool hiveRoot = false;     // the predefined HKEY_LOCAL_MACHINE or HKEY_CURRENT_USER
  bool predefined = false;
  int single = kMachine;     // the hive of an unmerged key
  int64_t id[2] = {0, 0};    // live rows; a hive root of a missing hive file has none
  REGSAM access = 0;
};

struct State {
  std::mutex mu;
  Hive machine{Hive::Kind::Machine};  // guarded by mu
  Hive user{Hive::Kind::User};        // guarded by mu
  std::unordered_map<uintptr_t, KeyHandle> handles;  // guarded by mu
  uintptr_t next = 0x1000;                           // guarded by mu
  Hive& hive(int side) { return side == kUser ? user : machine; }
};

// The process's table; never destroyed.
State& state();

[[noreturn]] inline void raise(DWORD code, std::string detail = {}) { throw Failure{code, std::move(detail)}; }

// Runs a call's body: a Failure it throws becomes its code (and the thread's last detail).
template <class F>
LSTATUS guarded(F&& f) {
  try {
    setLastDetail({});
    return static_cast<LSTATUS>(f());
  } catch (const Failure& e) {
    setLastDetail(e.detail);
    return static_cast<LSTATUS>(e.code);
  } catch (const std::bad_alloc&) {
    setLastDetail("out of memory");
    return static_cast<LSTATUS>(ERROR_NOT_ENOUGH_MEMORY);
  } catch (const std::exception& e) {
    setLastDetail(e.what());
    return static_cast<LSTATUS>(ERROR_REGISTRY_IO_FAILED);
  }
}

// The view of an open or predefined key (st.mu held); ERROR_INVALID_HANDLE, ERROR_KEY_DELETED.
View resolve(State& st, HKEY h);
// ERROR_ACCESS_DENIED unless the key was opened for `rights`.
void need(const View& v, REGSAM rights);

// Re-checks inside a write transaction that a row is still there.
void mustBeAlive(Hive& hive, int64_t id);
// The hive that value writes of `v` go to.
int writeSide(const View& v);
// The row of `v` that writes go to, in hive `side`, made to exist where the key is a root
// (a hive that had no file yet; the Software\Classes key below HKEY_CLASSES_ROOT).
int64_t writableRow(State& st, const View& v, int side);

// Runs change(hive, row) on the row that writes of `v` go to, in one write transaction.
template <class F>
void changeKey(State& st, const View& v, F&& change) {
  int side = writeSide(v);
  Hive& hive = st.hive(side);
  hive.openForWrite();
  WriteTxn txn(hive);
  int64_t id = writableRow(st, v, side);
  change(hive, id);
  txn.commit();
}

// A value name or key path from a caller, checked (ERROR_INVALID_PARAMETER, ERROR_BAD_PATHNAME).
void checkedName(const WCHAR* name, std::u16string_view& out);
void checkedPath(const WCHAR* path, std::vector<std::u16string>& parts);

// Hands out value data as RegQueryValueExW does.
DWORD copyData(const std::string& data, BYTE* buf, DWORD* cb);

}  // namespace platform::registry::detail
