// The Reg*W calls on keys: opening, creating, closing and deleting them, over the
// process-wide table of open keys (keys.h). Values are in values.cpp, enumeration in
// enumeration.cpp, the merged view of HKEY_CLASSES_ROOT in classes_root.cpp.
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "platform/registry/classes_root.h"
#include "platform/registry/hive.h"
#include "platform/registry/keys.h"
#include "platform/registry/names.h"
#include "platform/registry/registry.h"

namespace platform::registry::detail {

namespace {

// Turns key handles and key paths into row ids in the machine and user hives, and opens, creates,
// closes and deletes keys through them. A call with a path splits it before taking the lock on the
// one shared State; resolve then turns the HKEY into a View holding a row id per side, where 0
// means the key is not there. A change opens the hive for writing, starts a WriteTxn and checks
// the row again inside it, because the View was read before the transaction began. Failures leave
// through raise, and guarded turns them into the call's return code.
constexpr REGSAM GENERIC_READ = 0x80000000u;
constexpr REGSAM GENERIC_WRITE = 0x40000000u;
constexpr REGSAM GENERIC_EXECUTE = 0x20000000u;
constexpr REGSAM GENERIC_ALL = 0x10000000u;

bool isPredefined(HKEY h) { return h == HKEY_CLASSES_ROOT || h == HKEY_CURRENT_USER || h == HKEY_LOCAL_MACHINE; }

// Adds the KEY_ rights that the generic bits stand for, so that need can test specific rights
// alone. The generic bits stay set beside them. GENERIC_READ | GENERIC_WRITE, for example, adds
// 0x20019 | 0x20006 = 0x2001F.
REGSAM normalizeAccess(REGSAM sam) {
  REGSAM a = sam & ~KEY_WOW64_RES;
  if ((a & (MAXIMUM_ALLOWED | GENERIC_ALL)) != 0) a |= KEY_ALL_ACCESS;
  if ((a & (GENERIC_READ | GENERIC_EXECUTE)) != 0) a |= KEY_READ;
  if ((a & GENERIC_WRITE) != 0) a |= KEY_WRITE;
  return a;
}

// Creates what is missing of `parts` below `from` (inside the caller's transaction).
int64_t createPath(Hive& hive, int64_t from, const std::vector<std::u16string>& parts, bool mayCreate,
                   bool& created) {
  int64_t id = from;
  created = false;
  // Walks down one component at a time and creates a row only where the lookup by folded name
  // finds none. With only the first of three components present, two rows are made and created
  // becomes true. mayCreate matters only at the first missing level, so an existing path passes
  // without that right.
  for (const auto& p : parts) {
    std::string fold = foldedUtf8(p);
    int64_t c = hive.child(id, fold);
    if (c == 0) {
      if (!mayCreate) raise(ERROR_ACCESS_DENIED, "the key was not opened with KEY_CREATE_SUB_KEY");
      std::string name;
      // The result can be ignored for caller paths: checkedPath has already refused unpaired
      // surrogates.
      toUtf8Strict(p, name);
      c = hive.createChild(id, name, fold);
      created = true;
    }
    id = c;
  }
  return id;
}

// Hands out rising numbers as handles, not addresses, so a closed handle's value is not given to
// the next key and a stale one fails the lookup in resolve.
HKEY addHandle(State& st, const KeyHandle& k) {
  uintptr_t value = st.next;
  st.next += 4;
  st.handles.emplace(value, k);
  return reinterpret_cast<HKEY>(value);
}

// Records the hive's epoch beside each row id, which lets resolve reject an id taken from an
// earlier state of the hive. A side with id 0 gets no SideRef.
KeyHandle handleFor(State& st, const View& v, REGSAM access) {
  KeyHandle k;
  k.merged = v.merged;
  k.access = access;
  for (int s : {kMachine, kUser}) {
    if (v.id[s] != 0) k.side[s] = SideRef{v.id[s], st.hive(s).epoch()};
  }
  return k;
}

// The view borrows the caller's buffer. Null becomes an empty view, so a null name or path means
// the same as an empty one.
std::u16string_view viewOf(const WCHAR* s) {
  return s == nullptr ? std::u16string_view() : std::u16string_view(s, length(s));
}

}  // namespace

State& state() {
  // Never destroyed: keys may be closed from static destructors of other modules.
  static State* s = new State;
  return *s;
}

// Every bit in rights must be present; having some of them is not enough.
void need(const View& v, REGSAM rights) {
  if ((v.access & rights) != rights) raise(ERROR_ACCESS_DENIED, "the key was not opened for this access");
}

// Must run under st.mu, as it reads the handle table. A predefined key resolves even when its hive
// is absent, with id 0, so that reads find nothing and writes can still create the hive's content.
// An ordinary handle needs at least one living row.
View resolve(State& st, HKEY h) {
  View v;
  if (h == HKEY_LOCAL_MACHINE || h == HKEY_CURRENT_USER) {
    v.predefined = v.hiveRoot = true;
    v.single = h == HKEY_CURRENT_USER ? kUser : kMachine;
    v.access = KEY_ALL_ACCESS;
    Hive& hive = st.hive(v.single);
    hive.openForRead();
    v.id[v.single] = hive.present() ? kRootKey : 0;
    return v;
  }
  if (h == HKEY_CLASSES_ROOT) {
    v.predefined = v.classesRoot = v.merged = true;
    v.access = KEY_ALL_ACCESS;
    v.id[kMachine] = classesRow(st.machine);
    v.id[kUser] = classesRow(st.user);
    return v;
  }
  if (h == nullptr) raise(ERROR_INVALID_HANDLE);
  auto it = st.handles.find(reinterpret_cast<uintptr_t>(h));
  if (it == st.handles.end()) raise(ERROR_INVALID_HANDLE);
  const KeyHandle& k = it->second;
  v.merged = k.merged;
  v.access = k.access;
  bool any = false;
  for (int s : {kMachine, kUser}) {
    if (k.side[s].id == 0) continue;
    v.single = s;
    Hive& hive = st.hive(s);
    hive.openForRead();
    // A row id counts only if the hive is there, has the epoch seen when the handle was made, and
    // still holds the row. Another process may have deleted the key since then.
    if (hive.present() && hive.epoch() == k.side[s].epoch && hive.keyAlive(k.side[s].id)) {
      v.id[s] = k.side[s].id;
      any = true;
    }
  }
  // A merged handle stays usable while either side survives; ERROR_KEY_DELETED comes only when
  // both are gone.
  if (!any) raise(ERROR_KEY_DELETED);
  return v;
}

void mustBeAlive(Hive& hive, int64_t id) {
  if (!hive.keyAlive(id)) raise(ERROR_KEY_DELETED);
}

// Call this inside the write transaction: it may create the classes path, and its liveness check
// holds only there. A hive root returns kRootKey without looking at v.id, which is 0 if the hive
// was absent when resolve ran.
int64_t writableRow(State& st, const View& v, int side) {
  Hive& hive = st.hive(side);
  if (v.hiveRoot) return kRootKey;
  if (v.classesRoot) {
    bool created = false;
    return createPath(hive, kRootKey, classesPrefix(), true, created);
  }
  if (v.id[side] == 0) raise(ERROR_KEY_DELETED);
  mustBeAlive(hive, v.id[side]);
  return v.id[side];
}

int writeSide(const View& v) {
  if (!v.merged) return v.single;
  return v.id[kUser] != 0 ? kUser : kMachine;
}

void checkedName(const WCHAR* name, std::u16string_view& out) {
  out = viewOf(name);
  DWORD rc = checkValueName(out);
  if (rc != ERROR_SUCCESS) raise(rc, "value name longer than 16383 characters or not valid UTF-16");
}

void checkedPath(const WCHAR* path, std::vector<std::u16string>& parts) {
  DWORD rc = splitKeyPath(viewOf(path), parts);
  if (rc == ERROR_INVALID_PARAMETER) raise(rc, "key name longer than 255 characters or not valid UTF-16");
  if (rc != ERROR_SUCCESS) raise(rc, "key path with an empty name (leading or doubled backslash)");
}

// A null buf asks for the size only, and cb may then be null too. With a buffer, cb must not be
// null; callers check that first. For 10 bytes of data and *cb = 4, nothing is copied and *cb
// becomes 10.
DWORD copyData(const std::string& data, BYTE* buf, DWORD* cb) {
  DWORD size = static_cast<DWORD>(data.size());
  if (buf != nullptr) {
    if (*cb < size) {
      *cb = size;
      return ERROR_MORE_DATA;
    }
    if (size != 0) std::memcpy(buf, data.data(), size);
  }
  if (cb != nullptr) *cb = size;
  return ERROR_SUCCESS;
}

}  // namespace platform::registry::detail

using namespace platform::registry::detail;

// ---- keys ----

LSTATUS RegOpenKeyExW(HKEY hKey, const WCHAR* lpSubKey, DWORD ulOptions, REGSAM samDesired, PHKEY phkResult) {
  return guarded([&]() -> DWORD {
    if (phkResult == nullptr) return ERROR_INVALID_PARAMETER;
    *phkResult = nullptr;
    std::vector<std::u16string> parts;
    checkedPath(lpSubKey, parts);
    State& st = state();
    std::lock_guard lock(st.mu);
    View base = resolve(st, hKey);
    REGSAM access = normalizeAccess(samDesired);
    // An empty path reopens the key itself. A predefined key comes back unchanged, without a table
    // entry, while another handle gets a second entry with its own access that must be closed
    // separately.
    if (parts.empty()) {
      *phkResult = isPredefined(hKey) ? hKey : addHandle(st, handleFor(st, base, access));
      return ERROR_SUCCESS;
    }
    View found;
    if (!findSubkey(st, base, parts, found)) return ERROR_FILE_NOT_FOUND;
    *phkResult = addHandle(st, handleFor(st, found, access));
    return ERROR_SUCCESS;
  });
}

LSTATUS RegCreateKeyExW(HKEY hKey, const WCHAR* lpSubKey, DWORD Reserved, WCHAR* lpClass, DWORD dwOptions,
                        REGSAM samDesired, const SECURITY_ATTRIBUTES* lpSecurityAttributes, PHKEY phkResult,
                        DWORD* lpdwDisposition) {
  return guarded([&]() -> DWORD {
    if (phkResult == nullptr || lpSubKey == nullptr || Reserved != 0) return ERROR_INVALID_PARAMETER;
    *phkResult = nullptr;
    if ((dwOptions & (REG_OPTION_VOLATILE | REG_OPTION_CREATE_LINK | REG_OPTION_BACKUP_RESTORE)) != 0) {
      raise(ERROR_NOT_SUPPORTED, "volatile keys, links and backup/restore are not supported");
    }
    std::vector<std::u16string> parts;
    checkedPath(lpSubKey, parts);
    State& st = state();
    std::lock_guard lock(st.mu);
    View base = resolve(st, hKey);
    REGSAM access = normalizeAccess(samDesired);
    if (parts.empty()) {
      *phkResult = isPredefined(hKey) ? hKey : addHandle(st, handleFor(st, base, access));
      if (lpdwDisposition != nullptr) *lpdwDisposition = REG_OPENED_EXISTING_KEY;
      return ERROR_SUCCESS;
    }

    int target = createSide(st, base, parts);
    // The write goes to one hive only, even for a merged key.
    Hive& hive = st.hive(target);
    hive.openForWrite();
    bool mayCreate = (base.access & KEY_CREATE_SUB_KEY) != 0;
    bool created = false;
    int64_t id = 0;
    {
      WriteTxn txn(hive);
      // The parent row is fetched within the transaction, so it cannot vanish between this check
      // and the creation of its children.
      int64_t from = writableRow(st, base, target);
      id = createPath(hive, from, parts, mayCreate, created);
      // The handle is added only after the commit, so a failed write leaves no entry in the table
      // for a key that was never stored.
      txn.commit();
    }
    View made;
    made.merged = base.merged;
    made.single = target;
    made.id[target] = id;
    // A merged handle must see both hives, so the same path is looked up on the side that was not
    // written. If it is missing there, the id stays 0 and handleFor skips that side.
    if (base.merged) {
      int other = target == kUser ? kMachine : kUser;
      if (base.id[other] != 0) made.id[other] = find(st.hive(other), base.id[other], parts);
    }
    *phkResult = addHandle(st, handleFor(st, made, access));
    if (lpdwDisposition != nullptr) *lpdwDisposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    return ERROR_SUCCESS;
  });
}

// Closing a predefined key succeeds and changes nothing, since it has no table entry. A second
// close of an ordinary handle finds nothing to erase and gives ERROR_INVALID_HANDLE.
LSTATUS RegCloseKey(HKEY hKey) {
  return guarded([&]() -> DWORD {
    if (isPredefined(hKey)) return ERROR_SUCCESS;
    State& st = state();
    std::lock_guard lock(st.mu);
    return st.handles.erase(reinterpret_cast<uintptr_t>(hKey)) == 1 ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
  });
}

// ---- deletion ----

namespace {

// Shared by the delete calls that name a subkey; it takes st.mu itself, so callers must not hold
// it.
DWORD deleteKey(HKEY hKey, const WCHAR* lpSubKey, bool tree) {
  std::vector<std::u16string> parts;
  checkedPath(lpSubKey, parts);
  State& st = state();
  std::lock_guard lock(st.mu);
  View v = resolve(st, hKey);
  if (parts.empty() && v.predefined) raise(ERROR_ACCESS_DENIED, "a root key cannot be deleted");
  int side = kMachine;
  int64_t id = 0;
  if (!findForDelete(st, v, parts, side, id)) return ERROR_FILE_NOT_FOUND;
  Hive& hive = st.hive(side);
  hive.openForWrite();
  WriteTxn txn(hive);
  // Another process may have removed the row since findForDelete. The code depends on what the
  // caller named: its own handle's key is deleted, a subkey is simply not found.
  if (!hive.keyAlive(id)) return parts.empty() ? ERROR_KEY_DELETED : ERROR_FILE_NOT_FOUND;
  if (id == kRootKey) raise(ERROR_ACCESS_DENIED, "a root key cannot be deleted");
  // Windows refuses to delete a key that still has subkeys, with this code.
  if (!tree && hive.hasChildren(id)) raise(ERROR_ACCESS_DENIED, "the key has subkeys (delete the tree instead)");
  // With true the row itself goes along with what is below it; RegDeleteTreeW passes false to keep
  // it.
  hive.deleteTree(id, true);
  txn.commit();
  return ERROR_SUCCESS;
}

}  // namespace

LSTATUS RegDeleteKeyW(HKEY hKey, const WCHAR* lpSubKey) {
  return guarded([&]() -> DWORD {
    if (lpSubKey == nullptr) return ERROR_INVALID_PARAMETER;
    return deleteKey(hKey, lpSubKey, false);
  });
}

LSTATUS RegDeleteKeyExW(HKEY hKey, const WCHAR* lpSubKey, REGSAM samDesired, DWORD Reserved) {
  return guarded([&]() -> DWORD {
    if (lpSubKey == nullptr || Reserved != 0) return ERROR_INVALID_PARAMETER;
    return deleteKey(hKey, lpSubKey, false);
  });
}

LSTATUS RegDeleteTreeW(HKEY hKey, const WCHAR* lpSubKey) {
  return guarded([&]() -> DWORD {
    if (lpSubKey != nullptr && *lpSubKey != 0) return deleteKey(hKey, lpSubKey, true);
    // No subkey: empty the key itself and keep it.
    State& st = state();
    std::lock_guard lock(st.mu);
    View v = resolve(st, hKey);
    if (v.predefined) raise(ERROR_ACCESS_DENIED, "a root key cannot be emptied");
    need(v, KEY_SET_VALUE);
    changeKey(st, v, [](Hive& hive, int64_t id) { hive.deleteTree(id, false); });
    return ERROR_SUCCESS;
  });
}

namespace platform::registry {

void setBusyTimeout(int milliseconds) {
  State& st = state();
  std::lock_guard lock(st.mu);
  st.machine.setBusyTimeoutMs(milliseconds);
  st.user.setBusyTimeoutMs(milliseconds);
}

std::string lastFailureDetail() { return detail::lastDetail(); }

}  // namespace platform::registry
