// The Reg*W calls: a process-wide table of open keys over the two hives.
//
// An open key remembers, per hive, the id of its key row and the hive's epoch. Keys opened
// through HKEY_CLASSES_ROOT are merged: they may have a row in the user's hive
// (HKCU\Software\Classes\...), in the machine's (HKLM\Software\Classes\...) or both; reads
// see the user's first. One mutex serialises the calls of a process; SQLite serialises
// processes.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_map>

#include "platform/registry/hive.h"
#include "platform/registry/names.h"
#include "platform/registry/registry.h"

using namespace platform::registry::detail;

namespace {

constexpr int kMachine = 0;
constexpr int kUser = 1;

constexpr REGSAM GENERIC_READ = 0x80000000u;
constexpr REGSAM GENERIC_WRITE = 0x40000000u;
constexpr REGSAM GENERIC_EXECUTE = 0x20000000u;
constexpr REGSAM GENERIC_ALL = 0x10000000u;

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

State& state() {
  // Never destroyed: keys may be closed from static destructors of other modules.
  static State* s = new State;
  return *s;
}

[[noreturn]] void raise(DWORD code, std::string detail = {}) { throw Failure{code, std::move(detail)}; }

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

bool isPredefined(HKEY h) { return h == HKEY_CLASSES_ROOT || h == HKEY_CURRENT_USER || h == HKEY_LOCAL_MACHINE; }

REGSAM normalizeAccess(REGSAM sam) {
  REGSAM a = sam & ~KEY_WOW64_RES;
  if ((a & (MAXIMUM_ALLOWED | GENERIC_ALL)) != 0) a |= KEY_ALL_ACCESS;
  if ((a & (GENERIC_READ | GENERIC_EXECUTE)) != 0) a |= KEY_READ;
  if ((a & GENERIC_WRITE) != 0) a |= KEY_WRITE;
  return a;
}

void need(const View& v, REGSAM rights) {
  if ((v.access & rights) != rights) raise(ERROR_ACCESS_DENIED, "the key was not opened for this access");
}

std::vector<std::u16string> classesPrefix() { return {u"Software", u"Classes"}; }

// Follows `parts` from `from` as far as keys exist: the id reached and how many parts it took.
int64_t walk(Hive& hive, int64_t from, const std::vector<std::u16string>& parts, size_t& depth) {
  int64_t id = from;
  depth = 0;
  for (const auto& p : parts) {
    int64_t c = hive.child(id, foldedUtf8(p));
    if (c == 0) break;
    id = c;
    ++depth;
  }
  return id;
}

int64_t find(Hive& hive, int64_t from, const std::vector<std::u16string>& parts) {
  size_t depth = 0;
  int64_t id = walk(hive, from, parts, depth);
  return depth == parts.size() ? id : 0;
}

// Creates what is missing of `parts` below `from` (inside the caller's transaction).
int64_t createPath(Hive& hive, int64_t from, const std::vector<std::u16string>& parts, bool mayCreate,
                   bool& created) {
  int64_t id = from;
  created = false;
  for (const auto& p : parts) {
    std::string fold = foldedUtf8(p);
    int64_t c = hive.child(id, fold);
    if (c == 0) {
      if (!mayCreate) raise(ERROR_ACCESS_DENIED, "the key was not opened with KEY_CREATE_SUB_KEY");
      std::string name;
      toUtf8Strict(p, name);
      c = hive.createChild(id, name, fold);
      created = true;
    }
    id = c;
  }
  return id;
}

// The Software\Classes row of a hive, 0 when there is none (or no hive file).
int64_t classesRow(Hive& hive) {
  hive.openForRead();
  return hive.present() ? find(hive, kRootKey, classesPrefix()) : 0;
}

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
    if (hive.present() && hive.epoch() == k.side[s].epoch && hive.keyAlive(k.side[s].id)) {
      v.id[s] = k.side[s].id;
      any = true;
    }
  }
  if (!any) raise(ERROR_KEY_DELETED);
  return v;
}

// Re-checks inside a write transaction that a row is still there.
void mustBeAlive(Hive& hive, int64_t id) {
  if (!hive.keyAlive(id)) raise(ERROR_KEY_DELETED);
}

// The row of `v` that writes go to, in hive `side`, made to exist where the key is a root
// (a hive that had no file yet; the Software\Classes key below HKEY_CLASSES_ROOT).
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

// The hive that value writes of `v` go to.
int writeSide(const View& v) {
  if (!v.merged) return v.single;
  return v.id[kUser] != 0 ? kUser : kMachine;
}

HKEY addHandle(State& st, const KeyHandle& k) {
  uintptr_t value = st.next;
  st.next += 4;
  st.handles.emplace(value, k);
  return reinterpret_cast<HKEY>(value);
}

KeyHandle handleFor(State& st, const View& v, REGSAM access) {
  KeyHandle k;
  k.merged = v.merged;
  k.access = access;
  for (int s : {kMachine, kUser}) {
    if (v.id[s] != 0) k.side[s] = SideRef{v.id[s], st.hive(s).epoch()};
  }
  return k;
}

std::u16string_view viewOf(const WCHAR* s) {
  return s == nullptr ? std::u16string_view() : std::u16string_view(s, length(s));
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

std::vector<int> readOrder(const View& v) {
  if (!v.merged) return {v.single};
  return {kUser, kMachine};
}

// Merges two lists sorted by folded name; on equal names the first list's row wins.
template <class Row>
std::vector<Row> mergeByFold(std::vector<Row> first, std::vector<Row> second) {
  std::vector<Row> out;
  out.reserve(first.size() + second.size());
  size_t i = 0, j = 0;
  while (i < first.size() || j < second.size()) {
    if (j == second.size() || (i < first.size() && first[i].fold <= second[j].fold)) {
      if (j < second.size() && first[i].fold == second[j].fold) ++j;
      out.push_back(std::move(first[i++]));
    } else {
      out.push_back(std::move(second[j++]));
    }
  }
  return out;
}

// Subkeys of a view, by folded name; the user's spelling where both hives have one.
std::vector<KeyRow> subkeys(State& st, const View& v) {
  std::vector<KeyRow> lists[2];
  for (int s : {kMachine, kUser}) {
    if (v.id[s] != 0) lists[s] = st.hive(s).children(v.id[s]);
  }
  return mergeByFold(std::move(lists[kUser]), std::move(lists[kMachine]));
}

// Values of a view, by folded name; the user's value where both hives have one.
std::vector<ValueRow> valuesOf(State& st, const View& v) {
  std::vector<ValueRow> lists[2];
  for (int s : {kMachine, kUser}) {
    if (v.id[s] != 0) lists[s] = st.hive(s).values(v.id[s]);
  }
  return mergeByFold(std::move(lists[kUser]), std::move(lists[kMachine]));
}

FILETIME toFiletime(int64_t t) {
  return FILETIME{static_cast<DWORD>(static_cast<uint64_t>(t) & 0xFFFFFFFFu), static_cast<DWORD>(static_cast<uint64_t>(t) >> 32)};
}

// Copies a name into a caller's buffer of *cch characters: ERROR_MORE_DATA when it does not
// fit with its NUL (the buffer and *cch are then left alone).
DWORD copyName(const std::string& nameUtf8, WCHAR* buf, DWORD* cch) {
  std::u16string n = platform::registry::utf16(nameUtf8);
  if (*cch <= n.size()) return ERROR_MORE_DATA;
  std::memcpy(buf, n.data(), n.size() * sizeof(WCHAR));
  buf[n.size()] = 0;
  *cch = static_cast<DWORD>(n.size());
  return ERROR_SUCCESS;
}

// Hands out value data as RegQueryValueExW does.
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

// The subkey `parts` of `base` as a view (rows in whichever hives have it); false if none.
bool findSubkey(State& st, const View& base, const std::vector<std::u16string>& parts, View& found) {
  found = View{};
  found.merged = base.merged;
  bool any = false;
  for (int s : {kMachine, kUser}) {
    if (base.id[s] == 0) continue;
    int64_t id = find(st.hive(s), base.id[s], parts);
    if (id != 0) {
      found.id[s] = id;
      found.single = s;
      any = true;
    }
  }
  return any;
}

}  // namespace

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

    // Which hive the key goes to: an unmerged key's own; below HKEY_CLASSES_ROOT, the user's
    // when the deepest existing part of the path is there, else the machine's (new top-level
    // classes go to the machine, as on Windows).
    int target = base.single;
    if (base.merged) {
      long depth[2] = {-1, -1};
      for (int s : {kMachine, kUser}) {
        if (base.id[s] == 0) continue;
        size_t d = 0;
        walk(st.hive(s), base.id[s], parts, d);
        depth[s] = static_cast<long>(d);
      }
      long minUser = base.classesRoot ? 1 : 0;
      target = (depth[kUser] >= minUser && depth[kUser] >= depth[kMachine]) ? kUser : kMachine;
    }
    Hive& hive = st.hive(target);
    hive.openForWrite();
    bool mayCreate = (base.access & KEY_CREATE_SUB_KEY) != 0;
    bool created = false;
    int64_t id = 0;
    {
      WriteTxn txn(hive);
      int64_t from = writableRow(st, base, target);
      id = createPath(hive, from, parts, mayCreate, created);
      txn.commit();
    }
    View made;
    made.merged = base.merged;
    made.single = target;
    made.id[target] = id;
    if (base.merged) {
      int other = target == kUser ? kMachine : kUser;
      if (base.id[other] != 0) made.id[other] = find(st.hive(other), base.id[other], parts);
    }
    *phkResult = addHandle(st, handleFor(st, made, access));
    if (lpdwDisposition != nullptr) *lpdwDisposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    return ERROR_SUCCESS;
  });
}

LSTATUS RegCloseKey(HKEY hKey) {
  return guarded([&]() -> DWORD {
    if (isPredefined(hKey)) return ERROR_SUCCESS;
    State& st = state();
    std::lock_guard lock(st.mu);
    return st.handles.erase(reinterpret_cast<uintptr_t>(hKey)) == 1 ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
  });
}

// ---- values ----

LSTATUS RegSetValueExW(HKEY hKey, const WCHAR* lpValueName, DWORD Reserved, DWORD dwType, const BYTE* lpData,
                       DWORD cbData) {
  return guarded([&]() -> DWORD {
    if (Reserved != 0 || (lpData == nullptr && cbData != 0)) return ERROR_INVALID_PARAMETER;
    std::u16string_view name;
    checkedName(lpValueName, name);
    State& st = state();
    std::lock_guard lock(st.mu);
    View v = resolve(st, hKey);
    need(v, KEY_SET_VALUE);
    int side = writeSide(v);
    Hive& hive = st.hive(side);
    hive.openForWrite();
    WriteTxn txn(hive);
    int64_t id = writableRow(st, v, side);
    std::string utf8Name;
    toUtf8Strict(name, utf8Name);
    std::string data(reinterpret_cast<const char*>(lpData), lpData == nullptr ? 0 : cbData);
    hive.setValue(id, utf8Name, foldedUtf8(name), dwType, data);
    txn.commit();
    return ERROR_SUCCESS;
  });
}

namespace {

// The value `name` of a view, looked up the way reads see it.
std::optional<ValueRow> lookupValue(State& st, const View& v, std::u16string_view name) {
  std::string fold = foldedUtf8(name);
  for (int s : readOrder(v)) {
    if (v.id[s] == 0) continue;
    if (auto row = st.hive(s).value(v.id[s], fold)) return row;
  }
  return std::nullopt;
}

}  // namespace

LSTATUS RegQueryValueExW(HKEY hKey, const WCHAR* lpValueName, DWORD* lpReserved, DWORD* lpType, BYTE* lpData,
                         DWORD* lpcbData) {
  return guarded([&]() -> DWORD {
    if (lpReserved != nullptr || (lpData != nullptr && lpcbData == nullptr)) return ERROR_INVALID_PARAMETER;
    std::u16string_view name;
    checkedName(lpValueName, name);
    State& st = state();
    std::lock_guard lock(st.mu);
    View v = resolve(st, hKey);
    need(v, KEY_QUERY_VALUE);
    auto row = lookupValue(st, v, name);
    if (!row) return ERROR_FILE_NOT_FOUND;
    if (lpType != nullptr) *lpType = row->type;
    return copyData(row->data, lpData, lpcbData);
  });
}

LSTATUS RegDeleteValueW(HKEY hKey, const WCHAR* lpValueName) {
  return guarded([&]() -> DWORD {
    std::u16string_view name;
    checkedName(lpValueName, name);
    State& st = state();
    std::lock_guard lock(st.mu);
    View v = resolve(st, hKey);
    need(v, KEY_SET_VALUE);
    std::string fold = foldedUtf8(name);
    for (int s : readOrder(v)) {
      if (v.id[s] == 0 || !st.hive(s).value(v.id[s], fold)) continue;
      Hive& hive = st.hive(s);
      hive.openForWrite();
      WriteTxn txn(hive);
      mustBeAlive(hive, v.id[s]);
      bool gone = hive.deleteValue(v.id[s], fold);
      txn.commit();
      return gone ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
    }
    return ERROR_FILE_NOT_FOUND;
  });
}

// ---- enumeration ----

LSTATUS RegEnumKeyExW(HKEY hKey, DWORD dwIndex, WCHAR* lpName, DWORD* lpcchName, DWORD* lpReserved, WCHAR* lpClass,
                      DWORD* lpcchClass, FILETIME* lpftLastWriteTime) {
  return guarded([&]() -> DWORD {
    if (lpName == nullptr || lpcchName == nullptr || lpReserved != nullptr) return ERROR_INVALID_PARAMETER;
    State& st = state();
    std::lock_guard lock(st.mu);
    View v = resolve(st, hKey);
    need(v, KEY_ENUMERATE_SUB_KEYS);
    auto rows = subkeys(st, v);
    if (dwIndex >= rows.size()) return ERROR_NO_MORE_ITEMS;
    const KeyRow& row = rows[dwIndex];
    DWORD rc = copyName(row.name, lpName, lpcchName);
    if (rc != ERROR_SUCCESS) return rc;
    if (lpcchClass != nullptr) {
      if (lpClass != nullptr && *lpcchClass > 0) lpClass[0] = 0;
      *lpcchClass = 0;
    }
    if (lpftLastWriteTime != nullptr) *lpftLastWriteTime = toFiletime(row.written);
    return ERROR_SUCCESS;
  });
}

LSTATUS RegEnumValueW(HKEY hKey, DWORD dwIndex, WCHAR* lpValueName, DWORD* lpcchValueName, DWORD* lpReserved,
                      DWORD* lpType, BYTE* lpData, DWORD* lpcbData) {
  return guarded([&]() -> DWORD {
    if (lpValueName == nullptr || lpcchValueName == nullptr || lpReserved != nullptr ||
        (lpData != nullptr && lpcbData == nullptr)) {
      return ERROR_INVALID_PARAMETER;
    }
    State& st = state();
    std::lock_guard lock(st.mu);
    View v = resolve(st, hKey);
    need(v, KEY_QUERY_VALUE);
    auto rows = valuesOf(st, v);
    if (dwIndex >= rows.size()) return ERROR_NO_MORE_ITEMS;
    const ValueRow& row = rows[dwIndex];
    DWORD rc = copyName(row.name, lpValueName, lpcchValueName);
    if (rc != ERROR_SUCCESS) return rc;
    if (lpType != nullptr) *lpType = row.type;
    return copyData(row.data, lpData, lpcbData);
  });
}

LSTATUS RegQueryInfoKeyW(HKEY hKey, WCHAR* lpClass, DWORD* lpcchClass, DWORD* lpReserved, DWORD* lpcSubKeys,
                         DWORD* lpcbMaxSubKeyLen, DWORD* lpcbMaxClassLen, DWORD* lpcValues,
                         DWORD* lpcbMaxValueNameLen, DWORD* lpcbMaxValueLen, DWORD* lpcbSecurityDescriptor,
                         FILETIME* lpftLastWriteTime) {
  return guarded([&]() -> DWORD {
    if (lpReserved != nullptr || (lpClass != nullptr && lpcchClass == nullptr)) return ERROR_INVALID_PARAMETER;
    State& st = state();
    std::lock_guard lock(st.mu);
    View v = resolve(st, hKey);
    need(v, KEY_QUERY_VALUE);
    auto keys = subkeys(st, v);
    auto vals = valuesOf(st, v);
    DWORD maxKey = 0, maxName = 0, maxData = 0;
    for (const auto& k : keys) maxKey = std::max<DWORD>(maxKey, platform::registry::utf16(k.name).size());
    for (const auto& x : vals) {
      maxName = std::max<DWORD>(maxName, platform::registry::utf16(x.name).size());
      maxData = std::max<DWORD>(maxData, x.data.size());
    }
    int64_t written = 0;
    for (int s : {kMachine, kUser}) {
      if (v.id[s] == 0) continue;
      if (auto row = st.hive(s).key(v.id[s])) written = std::max(written, row->written);
    }
    if (lpcchClass != nullptr) {
      if (lpClass != nullptr && *lpcchClass > 0) lpClass[0] = 0;
      *lpcchClass = 0;
    }
    if (lpcSubKeys != nullptr) *lpcSubKeys = static_cast<DWORD>(keys.size());
    if (lpcbMaxSubKeyLen != nullptr) *lpcbMaxSubKeyLen = maxKey;
    if (lpcbMaxClassLen != nullptr) *lpcbMaxClassLen = 0;
    if (lpcValues != nullptr) *lpcValues = static_cast<DWORD>(vals.size());
    if (lpcbMaxValueNameLen != nullptr) *lpcbMaxValueNameLen = maxName;
    if (lpcbMaxValueLen != nullptr) *lpcbMaxValueLen = maxData;
    if (lpcbSecurityDescriptor != nullptr) *lpcbSecurityDescriptor = 0;
    if (lpftLastWriteTime != nullptr) *lpftLastWriteTime = toFiletime(written);
    return ERROR_SUCCESS;
  });
}

// ---- deletion ----

namespace {

// Finds the subkey `parts` of a view for deletion: the user's row first below
// HKEY_CLASSES_ROOT. Returns false when there is none.
bool findForDelete(State& st, const View& v, const std::vector<std::u16string>& parts, int& side, int64_t& id) {
  for (int s : readOrder(v)) {
    if (v.id[s] == 0) continue;
    int64_t found = find(st.hive(s), v.id[s], parts);
    if (found != 0) {
      side = s;
      id = found;
      return true;
    }
  }
  return false;
}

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
  if (!hive.keyAlive(id)) return parts.empty() ? ERROR_KEY_DELETED : ERROR_FILE_NOT_FOUND;
  if (id == kRootKey) raise(ERROR_ACCESS_DENIED, "a root key cannot be deleted");
  // Windows refuses to delete a key that still has subkeys, with this code.
  if (!tree && hive.hasChildren(id)) raise(ERROR_ACCESS_DENIED, "the key has subkeys (delete the tree instead)");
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
    int side = writeSide(v);
    Hive& hive = st.hive(side);
    hive.openForWrite();
    WriteTxn txn(hive);
    int64_t id = writableRow(st, v, side);
    hive.deleteTree(id, false);
    txn.commit();
    return ERROR_SUCCESS;
  });
}

// ---- RegGetValueW ----

namespace {

std::u16string expandEnvironment(std::u16string_view s) {
  std::u16string out;
  size_t i = 0;
  while (i < s.size()) {
    size_t open = s.find(u'%', i);
    if (open == std::u16string_view::npos) break;
    size_t close = s.find(u'%', open + 1);
    if (close == std::u16string_view::npos) break;
    out.append(s.substr(i, open - i));
    std::u16string_view name = s.substr(open + 1, close - open - 1);
    const char* val = name.empty() ? nullptr : std::getenv(platform::registry::utf8(name).c_str());
    if (val != nullptr) {
      out += platform::registry::utf16(val);
      i = close + 1;
    } else {
      // Unknown names stay as they are, as Windows leaves them.
      out.append(s.substr(open, close - open));
      i = close;
    }
  }
  out.append(s.substr(i));
  return out;
}

bool typeAllowed(DWORD type, DWORD mask, size_t size, DWORD& rc) {
  rc = ERROR_UNSUPPORTED_TYPE;
  switch (type) {
    case REG_NONE:
      return (mask & RRF_RT_REG_NONE) != 0;
    case REG_SZ:
      return (mask & RRF_RT_REG_SZ) != 0;
    case REG_EXPAND_SZ:
      return (mask & RRF_RT_REG_EXPAND_SZ) != 0;
    case REG_MULTI_SZ:
      return (mask & RRF_RT_REG_MULTI_SZ) != 0;
    case REG_DWORD:
      if ((mask & RRF_RT_REG_DWORD) == 0) return false;
      rc = ERROR_DATATYPE_MISMATCH;
      return size == 4;
    case REG_QWORD:
      if ((mask & RRF_RT_REG_QWORD) == 0) return false;
      rc = ERROR_DATATYPE_MISMATCH;
      return size == 8;
    case REG_BINARY:
      if ((mask & RRF_RT_REG_BINARY) == 0) return false;
      // RRF_RT_DWORD / RRF_RT_QWORD take binary data only of that size.
      if (mask == RRF_RT_DWORD || mask == RRF_RT_QWORD) {
        rc = ERROR_DATATYPE_MISMATCH;
        return size == (mask == RRF_RT_DWORD ? 4u : 8u);
      }
      return true;
    default:
      return mask == RRF_RT_ANY;
  }
}

}  // namespace

LSTATUS RegGetValueW(HKEY hkey, const WCHAR* lpSubKey, const WCHAR* lpValue, DWORD dwFlags, DWORD* pdwType,
                     void* pvData, DWORD* pcbData) {
  DWORD mask = dwFlags & RRF_RT_ANY;
  if ((pvData != nullptr && pcbData == nullptr) || mask == 0) return ERROR_INVALID_PARAMETER;
  // Windows' rule: asking for unexpanded REG_EXPAND_SZ requires RRF_NOEXPAND.
  if ((mask & RRF_RT_REG_EXPAND_SZ) != 0 && mask != RRF_RT_ANY && (dwFlags & RRF_NOEXPAND) == 0) {
    return ERROR_INVALID_PARAMETER;
  }
  const DWORD given = (pcbData != nullptr) ? *pcbData : 0;
  auto zeroOnFailure = [&](LSTATUS rc) {
    if (rc != ERROR_SUCCESS && (dwFlags & RRF_ZEROONFAILURE) != 0 && pvData != nullptr) std::memset(pvData, 0, given);
    return rc;
  };

  // One look-up under the lock: the key (or its subkey), then the value.
  DWORD type = REG_NONE;
  std::string data;
  LSTATUS found = guarded([&]() -> DWORD {
    std::vector<std::u16string> parts;
    checkedPath(lpSubKey, parts);
    std::u16string_view name;
    checkedName(lpValue, name);
    State& st = state();
    std::lock_guard lock(st.mu);
    View v = resolve(st, hkey);
    if (parts.empty()) {
      need(v, KEY_QUERY_VALUE);
    } else {
      View sub;
      if (!findSubkey(st, v, parts, sub)) return ERROR_FILE_NOT_FOUND;
      v = sub;
    }
    auto row = lookupValue(st, v, name);
    if (!row) return ERROR_FILE_NOT_FOUND;
    type = row->type;
    data = std::move(row->data);
    return ERROR_SUCCESS;
  });
  if (found != ERROR_SUCCESS) return zeroOnFailure(found);

  bool expand = type == REG_EXPAND_SZ && (dwFlags & RRF_NOEXPAND) == 0;
  DWORD reported = expand ? REG_SZ : type;
  DWORD rc = ERROR_SUCCESS;
  if (!typeAllowed(reported, mask, data.size(), rc)) return zeroOnFailure(static_cast<LSTATUS>(rc));

  if (type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ) {
    // Strings come back NUL-terminated (MULTI_SZ with its final empty string) whatever was stored.
    std::u16string text(data.size() / 2, u'\0');
    std::memcpy(text.data(), data.data(), text.size() * 2);
    size_t end = text.find(u'\0');
    if (type != REG_MULTI_SZ && end != std::u16string::npos) text.resize(end);
    if (type != REG_MULTI_SZ) {
      if (expand) text = expandEnvironment(text);
      text.push_back(u'\0');
    } else {
      while (!text.empty() && text.back() == u'\0') text.pop_back();
      text.append(text.empty() ? 1 : 2, u'\0');
    }
    data.assign(reinterpret_cast<const char*>(text.data()), text.size() * 2);
  }
  if (pdwType != nullptr) *pdwType = reported;
  DWORD size = static_cast<DWORD>(data.size());
  if (pvData != nullptr) {
    if (given < size) {
      *pcbData = size;
      return zeroOnFailure(ERROR_MORE_DATA);
    }
    std::memcpy(pvData, data.data(), size);
  }
  if (pcbData != nullptr) *pcbData = size;
  return ERROR_SUCCESS;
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
