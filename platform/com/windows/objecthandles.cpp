// Object handles on Windows. Every module (the shims, the helper) links its own copy of our
// libraries, so the table lives in memory the whole process shares: a page-file mapping named
// after the process, opened by each module on first use and never closed.
//
// In a 32-bit process the handle is the object's address itself; in a 64-bit one it is a
// counter through the keyed permutation, with the key chosen once per process. Either way a
// number resolves only while registered.
// rand_s is declared only when asked for before the C library's first header.
#define _CRT_RAND_S
#include <stdlib.h>

#include <string>

#include "platform/com/handle_permutation.h"
#include "platform/com/objecthandles.h"

namespace platform::com {

namespace {

constexpr bool kHandleIsAddress = sizeof(void*) == sizeof(int32_t);
// Live registrations at once: a host object per plug-in instance in the process.
constexpr int kCapacity = 16384;

struct Entry {
  int32_t handle;  // 0: free
  int32_t count;   // registrations of this handle (an address can be registered again)
  uint64_t address;
};

struct Shared {
  volatile LONG lock;
  LONG ready;
  uint32_t key[4];
  uint32_t counter;
  Entry entries[kCapacity];
};

Shared* shared() {
  static Shared* table = [] {
    const std::wstring name = L"Local\\Bidhaven.ObjectHandles." + std::to_wstring(GetCurrentProcessId());
    HANDLE mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof(Shared), name.c_str());
    if (mapping == nullptr) return static_cast<Shared*>(nullptr);
    // The mapping stays open for the process's life: the handle is deliberately not closed.
    return static_cast<Shared*>(MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, sizeof(Shared)));
  }();
  return table;
}

// Calls are short; a spin lock works across modules without a second named object.
class Locked {
 public:
  explicit Locked(Shared& s) : s_(s) {
    while (InterlockedCompareExchange(&s_.lock, 1, 0) != 0) SwitchToThread();
    if (s_.ready == 0) {
      for (uint32_t& k : s_.key) {
        unsigned v = 0;
        k = rand_s(&v) == 0 ? v : 0x9E3779B9u * (&k - s_.key + 1);  // still unique without randomness
      }
      s_.ready = 1;
    }
  }
  ~Locked() { InterlockedExchange(&s_.lock, 0); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  Shared& s_;
};

Entry* find(Shared& s, int32_t handle) {
  for (Entry& e : s.entries) {
    if (e.handle == handle) return &e;
  }
  return nullptr;
}

}  // namespace

int32_t ObjectHandles::registerObject(IUnknown* obj) {
  Shared* s = shared();
  if (obj == nullptr || s == nullptr) return 0;
  Locked lock(*s);
  int32_t h = 0;
  if constexpr (kHandleIsAddress) {
    h = static_cast<int32_t>(reinterpret_cast<uintptr_t>(obj));
    if (h <= 0) return 0;  // above 2 GB: no positive handle can carry it
    if (Entry* e = find(*s, h)) {
      ++e->count;
      return h;
    }
  } else {
    do {
      const uint32_t v = detail::permuteHandle(s->key, s->counter++);
      h = v != 0 && v <= 0x7FFFFFFFu ? static_cast<int32_t>(v) : 0;
    } while (h == 0 || find(*s, h) != nullptr);
  }
  Entry* slot = find(*s, 0);
  if (slot == nullptr) return 0;  // full
  *slot = Entry{h, 1, reinterpret_cast<uintptr_t>(obj)};
  return h;
}

IUnknown* ObjectHandles::resolve(int32_t handle, bool addRef) {
  Shared* s = shared();
  if (handle <= 0 || s == nullptr) return nullptr;
  IUnknown* obj = nullptr;
  {
    Locked lock(*s);
    if (const Entry* e = find(*s, handle)) obj = reinterpret_cast<IUnknown*>(static_cast<uintptr_t>(e->address));
    if (obj != nullptr && addRef) obj->AddRef();
  }
  return obj;
}

bool ObjectHandles::unregister(int32_t handle) {
  Shared* s = shared();
  if (handle <= 0 || s == nullptr) return false;
  Locked lock(*s);
  Entry* e = find(*s, handle);
  if (e == nullptr) return false;
  if (--e->count == 0) *e = Entry{};
  return true;
}

}  // namespace platform::com
