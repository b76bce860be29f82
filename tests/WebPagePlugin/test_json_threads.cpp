// The serializer holds no state: threads may write and read at the same time.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "WebPagePlugin/json/JavaScriptSerializer.h"

using namespace Kel::Bidhaven::Entities;
using namespace Kel::Bidhaven::WebPagePlugin;

TEST(JsonThreads, ConcurrentWritesAndReadsAgree) {
  // The zone is fixed before any thread starts: the dates below are of kind Local, and setenv must
  // not run while another thread may read the environment.
  setenv("TZ", "Asia/Jerusalem", 1);
  tzset();
  ProposalInfo p;
  p.CreatedAt = DateTime(2024, 7, 1, 12, 0, 0, 0, DateTimeKind::Local);
  p.Items = RecordArray<Item>(20, Item{});
  for (auto& it : *p.Items) {
    it->SupplyDate = DateTime(2024, 1, 15, 8, 0, 0, 0, DateTimeKind::Local);
    it->ProposedPrice = Decimal::Parse("1,234.50");
  }
  const std::string expected = JavaScriptSerializer().Serialize(p);

  std::vector<std::thread> threads;
  // One slot per thread, so the counters need no lock; they are read only after the joins.
  std::vector<int> mismatches(4, 0);
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop goes on changing it; the rest is shared by reference
    // and outlives the threads, since they are joined before the test returns.
    threads.emplace_back([&, t] {
      JavaScriptSerializer js;
      for (int i = 0; i < 50; ++i) {
        auto back = js.Deserialize<ProposalInfo>(expected);
        if (!back || js.Serialize(*back) != expected) ++mismatches[static_cast<size_t>(t)];
        if (js.Serialize(CallbackResult{true, Text(std::to_string(i))}) !=
            "{\"success\":true,\"data\":\"" + std::to_string(i) + "\"}")
          ++mismatches[static_cast<size_t>(t)];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int m : mismatches) EXPECT_EQ(m, 0);
}
