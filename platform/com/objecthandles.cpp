#include "platform/com/objecthandles.h"
#include "platform/com/handle_permutation.h"

#include <sys/random.h>

#include <mutex>
#include <unordered_map>

namespace platform::com {

namespace {

// Handles are a counter run through the keyed permutation (handle_permutation.h), so a handle
// never comes back. Numbers outside 1..INT32_MAX are skipped.
class HandleSequence {
 public:
  HandleSequence() {
    if (getrandom(key_, sizeof key_, 0) != static_cast<ssize_t>(sizeof key_)) {
      // No kernel randomness: still unique, only less hard to guess.
      for (uint32_t i = 0; i < 4; ++i) key_[i] = 0x9E3779B9u * (i + 1);
    }
  }

  // Caller holds the table's lock.
  int32_t next() {
    for (;;) {
      const uint32_t v = permute(counter_++);
      if (v != 0 && v <= 0x7FFFFFFFu) return static_cast<int32_t>(v);
    }
  }

 private:
  uint32_t permute(uint32_t x) const { return detail::permuteHandle(key_, x); }

  uint32_t key_[4];
  uint32_t counter_ = 0;
};

struct Table {
  std::mutex mu;
  std::unordered_map<int32_t, IUnknown*> objects;  // guarded by mu
  HandleSequence sequence;                         // guarded by mu
};

Table& table() {
  static Table* t = new Table;  // never destroyed: objects may unregister late in the process
  return *t;
}

}  // namespace

int32_t ObjectHandles::registerObject(IUnknown* obj) {
  if (obj == nullptr) return 0;
  auto& t = table();
  std::lock_guard lk(t.mu);
  int32_t h = 0;
  do {
    h = t.sequence.next();
  } while (t.objects.count(h) != 0);
  t.objects.emplace(h, obj);
  return h;
}

IUnknown* ObjectHandles::resolve(int32_t handle, bool addRef) {
  if (handle <= 0) return nullptr;
  auto& t = table();
  std::lock_guard lk(t.mu);
  auto it = t.objects.find(handle);
  if (it == t.objects.end()) return nullptr;
  if (addRef) it->second->AddRef();
  return it->second;
}

bool ObjectHandles::unregister(int32_t handle) {
  auto& t = table();
  std::lock_guard lk(t.mu);
  return t.objects.erase(handle) != 0;
}

}  // namespace platform::com
