// 32-bit object handles: register, resolve without and with a reference, stale and unknown
// handles, and use from many threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <unordered_set>
#include <vector>

#include "fake_object.h"
#include "platform/com/com.h"

namespace {

using comtest::FakeObject;
using platform::com::ObjectHandles;

TEST(ObjectHandles, RegisterResolveUnregister) {
  FakeObject* obj = FakeObject::create();
  const int32_t h = ObjectHandles::registerObject(obj);
  EXPECT_GT(h, 0);
  EXPECT_EQ(obj->refs(), 1u) << "registration takes no reference";

  EXPECT_EQ(ObjectHandles::resolve(h), static_cast<IUnknown*>(obj));
  EXPECT_EQ(obj->refs(), 1u);
  // Passing true gives the caller a reference of its own, so the count goes from 1 to 2 and the
  // caller has to release it.
  IUnknown* counted = ObjectHandles::resolve(h, true);
  EXPECT_EQ(counted, static_cast<IUnknown*>(obj));
  EXPECT_EQ(obj->refs(), 2u);
  counted->Release();

  // The same object registered twice has two handles.
  const int32_t second = ObjectHandles::registerObject(obj);
  EXPECT_NE(second, h);
  EXPECT_TRUE(ObjectHandles::unregister(second));

  // Both handles are removed before the last Release, because registration holds no reference and
  // a handle left behind would outlive the object.
  EXPECT_TRUE(ObjectHandles::unregister(h));
  EXPECT_FALSE(ObjectHandles::unregister(h));
  obj->Release();

  // Stale, unknown, zero and negative handles resolve to nothing.
  for (int32_t bad : {h, second, 0, -1, -h, h ^ 1, INT32_MAX}) {
    // Both forms must refuse the handle. h ^ 1 is the direct neighbour of a handle that was valid,
    // for example 7 for 6.
    EXPECT_EQ(ObjectHandles::resolve(bad), nullptr) << bad;
    EXPECT_EQ(ObjectHandles::resolve(bad, true), nullptr) << bad;
  }
  EXPECT_EQ(ObjectHandles::registerObject(nullptr), 0);
}

TEST(ObjectHandles, HandlesAreNeverReusedNorSequential) {
  comtest::PlainUnknown obj;
  std::unordered_set<int32_t> seen;
  int sequential = 0;
  int32_t last = 0;
  // Each handle is unregistered before the next is requested, so a table that gave freed numbers
  // out again would fail the seen check.
  for (int i = 0; i < 100000; ++i) {
    const int32_t h = ObjectHandles::registerObject(&obj);
    ASSERT_GT(h, 0);
    ASSERT_TRUE(seen.insert(h).second) << "handle " << h << " handed out twice";
    // Counts the handles that are exactly one above their predecessor; up to four such neighbours
    // are tolerated in 100000 rounds.
    sequential += h == last + 1;
    last = h;
    ASSERT_TRUE(ObjectHandles::unregister(h));
  }
  // A page that knows one handle must not be able to work out the next.
  EXPECT_LT(sequential, 5);
}

TEST(ObjectHandles, ThreadSafe) {
  constexpr int kThreads = 6;
  constexpr int kRounds = 3000;
  std::vector<comtest::PlainUnknown> objects(kThreads);
  std::atomic<int> wrong{0};
  // Sized before the threads start, and each thread appends only to its own inner vector, so no
  // lock is needed here. The shared counter is atomic for the same reason.
  std::vector<std::vector<int32_t>> issued(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      IUnknown* mine = &objects[t];
      for (int i = 0; i < kRounds; ++i) {
        const int32_t h = ObjectHandles::registerObject(mine);
        if (ObjectHandles::resolve(h) != mine) ++wrong;
        issued[t].push_back(h);
        // Even rounds unregister their handle and odd rounds keep it, which leaves 1500 live
        // handles per thread for the check after the join.
        if (i % 2 == 0 && !ObjectHandles::unregister(h)) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  std::unordered_set<int32_t> all;
  for (int t = 0; t < kThreads; ++t) {
    for (std::size_t i = 0; i < issued[t].size(); ++i) {
      // One set for all threads shows that no two of them were given the same number.
      EXPECT_TRUE(all.insert(issued[t][i]).second);
      const bool kept = i % 2 == 1;
      EXPECT_EQ(ObjectHandles::resolve(issued[t][i]), kept ? static_cast<IUnknown*>(&objects[t]) : nullptr);
      // The kept handles refer to elements of the local vector, so they must go before it is
      // destroyed.
      if (kept) ObjectHandles::unregister(issued[t][i]);
    }
  }
}

}  // namespace
