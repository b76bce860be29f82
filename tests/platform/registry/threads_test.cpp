// Several threads of one process using the registry at once (COM worker threads do).
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "registry_test_util.h"

using namespace regtest;
namespace reg = platform::registry;

// Each worker creates, writes, reads back and sometimes deletes keys under its own T subtree, so
// the threads share the registry implementation but never a key. Workers only count failures in an
// atomic, and the main thread judges the total after joining them. It then reopens each subtree
// and counts the surviving keys.
TEST(RegistryThreads, ConcurrentCallsKeepHandlesAndDataConsistent) {
  constexpr int kThreads = 4, kRounds = 40;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &failures] {
      std::u16string base = u"Software\\Threads\\T" + reg::utf16(std::to_string(t));
      for (int i = 0; i < kRounds; ++i) {
        std::u16string path = base + u"\\K" + reg::utf16(std::to_string(i));
        UniqueHKey k;
        if (RegCreateKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, k.put(),
                            nullptr) != ERROR_SUCCESS ||
            reg::writeDword(k.get(), u"", u"i", static_cast<DWORD>(i)) != ERROR_SUCCESS) {
          ++failures;
          continue;
        }
        DWORD v = 0;
        if (reg::readDword(HKEY_CLASSES_ROOT, path, u"i", v) != ERROR_SUCCESS || v != static_cast<DWORD>(i)) ++failures;
        // The tree is deleted while k still holds an open handle to it.
        if (i % 2 == 1 && RegDeleteTreeW(HKEY_CLASSES_ROOT, path.c_str()) != ERROR_SUCCESS) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  for (int t = 0; t < kThreads; ++t) {
    UniqueHKey k;
    ASSERT_EQ(open(HKEY_CLASSES_ROOT, u"Software\\Threads\\T" + reg::utf16(std::to_string(t)), k, KEY_READ),
              ERROR_SUCCESS);
    // Odd rounds delete their key, so K0, K2 up to K38 remain: 20 of 40.
    EXPECT_EQ(subkeyNames(k.get()).size(), static_cast<size_t>(kRounds / 2));
  }
}
