// Page callbacks from upload workers, and the log from many threads and two processes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include "helper_fixture.h"
#include "platform/win/process.h"
#include "test_support.h"

using namespace helpertest;
using namespace Kel::Bidhaven::WebPagePlugin;

namespace {

// Checks what the helper promises when several threads use it at once. In the first half, worker
// threads hand results to RaiseJsCallback, and the scripts must run on the page thread or, once
// PluginTerm has run, be dropped with a log record. In the second half, two writer processes share
// one log that keeps rolling over, and the files are read back to prove that no record is lost,
// doubled or torn.
CallbackResult Ok(const std::string& id) {
  CallbackResult r;
  r.success = true;
  r.data = Kel::Bidhaven::Entities::Text(id);
  return r;
}

// Adds one for each line that contains the text, however often it occurs within that line.
size_t CountLog(const std::string& text) {
  size_t n = 0;
  for (const auto& line : HelperHarness::LogLines()) n += line.find(text) != std::string::npos;
  return n;
}

TEST(WorkerCallback, RunsExecuteScriptOnThePageThread) {
  HelperHarness h;
  ASSERT_TRUE(h.HelperObject()->OriginAccepted());
  DWORD workerId = 0;
  std::thread worker([&] {
    workerId = GetCurrentThreadId();
    h.HelperObject()->RaiseJsCallback(std::string("page.done"), Ok("7"));
  });
  // After the join RaiseJsCallback has returned, and the script must already be recorded, so there
  // is no waiting before the next line.
  worker.join();
  const auto scripts = h.Host().Scripts();
  ASSERT_EQ(scripts.size(), 1u);
  EXPECT_EQ(scripts[0].threadId, h.Page().ThreadId());
  EXPECT_NE(scripts[0].threadId, workerId);
  EXPECT_EQ(scripts[0].text.rfind("page.done({", 0), 0u) << scripts[0].text;
}

TEST(WorkerCallback, AfterPluginTermIsDroppedAndLogged) {
  HelperHarness h;
  EXPECT_EQ(h.Call("PluginTerm").hr, S_OK);
  // The test looks at the growth of this count, so records that were there before do not matter.
  const size_t failuresBefore = CountLog("BidhavenHelper Error RaiseJsCallback failure");
  std::thread worker([&] { h.HelperObject()->RaiseJsCallback(std::string("page.done"), Ok("7")); });
  worker.join();
  EXPECT_TRUE(h.Host().Scripts().empty());
  EXPECT_EQ(CountLog("BidhavenHelper Error RaiseJsCallback failure"), failuresBefore + 1);
  EXPECT_TRUE(h.MessageBoxes().empty());
}

// Workers deliver while the page thread terminates: every callback either ran on the page
// thread before PluginTerm returned, or was dropped and logged; none ran after.
TEST(WorkerCallback, RacingPluginTermNeitherLosesNorRunsLate) {
  HelperHarness h;
  const size_t failuresBefore = CountLog("RaiseJsCallback failure");
  constexpr int kWorkers = 4;
  constexpr int kEach = 15;
  std::atomic<int> started{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&, w] {
      ++started;
      for (int i = 0; i < kEach; ++i) {
        // Ids do not collide between workers, since i stays below 15: worker 3 sends 300 to 314.
        h.HelperObject()->RaiseJsCallback(std::string("cb"), Ok(std::to_string(w * 100 + i)));
      }
    });
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Waits until five scripts have run, so that termination normally falls among the 60 callbacks
  // and not before them. The deadline keeps a stalled run from hanging here.
  while (h.Host().Scripts().size() < 5 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(h.Call("PluginTerm").hr, S_OK);
  // Read after PluginTerm has returned but before the workers are joined. If the number grows by
  // the time they finish, a callback ran late.
  const size_t deliveredBeforeTerm = h.Host().Scripts().size();
  for (auto& t : workers) t.join();
  const auto scripts = h.Host().Scripts();
  EXPECT_EQ(scripts.size(), deliveredBeforeTerm);
  for (const auto& s : scripts) EXPECT_EQ(s.threadId, h.Page().ThreadId());
  // Delivered and dropped callbacks must add up to 4 * 15 = 60. With 22 scripts, for example, 38
  // new failure records are needed.
  EXPECT_EQ(scripts.size() + CountLog("RaiseJsCallback failure") - failuresBefore,
            static_cast<size_t>(kWorkers * kEach));
}

// ---- The log under concurrency ----

const std::regex kLine(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{4} Info \[[ \d]{5}/[ \d]{3}\] BidhavenHelper \w+ (\w+) (\d+) )");

// Reads every line of the log and its archives; checks each is whole.
std::map<std::string, std::set<int>> ReadAllRecords(const std::filesystem::path& folder, size_t limit,
                                                    size_t& files) {
  std::map<std::string, std::set<int>> seen;
  files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    ++files;
    const std::string text = testsupport::readFile(entry.path());
    // The limit holds for each file, so a record that would not fit must have gone into a new one.
    EXPECT_LE(text.size(), limit) << entry.path();
    size_t start = 0;
    while (start < text.size()) {
      const size_t end = text.find("\r\n", start);
      EXPECT_NE(end, std::string::npos) << "torn line in " << entry.path();
      // Without a line end there is no next start to compute, so the rest of this file is given
      // up.
      if (end == std::string::npos) break;
      // Kept in a named string because the match results point into it.
      const std::string line = text.substr(start, end - start);
      std::smatch m;
      EXPECT_TRUE(std::regex_match(line, m, kLine)) << line;
      // A full match has three entries, the line and its two groups. A failed one has none, and
      // reading its groups would record an empty tag.
      if (m.size() == 3) {
        // The insert fails when this number was already seen for the tag, in this file or in
        // another.
        EXPECT_TRUE(seen[m[1]].insert(std::stoi(m[2])).second) << "duplicate " << line;
      }
      start = end + 2;
    }
  }
  return seen;
}

TEST(LogConcurrency, ManyThreadsAndTwoProcessesLoseAndTearNothing) {
  const auto folder = testsupport::freshDir("log");
  constexpr int kCount = 600;  // per process, written by 3 threads each
  // The folder is quoted for the shell, and the closing space separates it from the tag added
  // below.
  const std::string writer = std::string(BIDHAVEN_BIN_DIR) + "/helper_log_writer '" + folder.string() + "' ";
  // Both processes start at once and roll the same log many times (4 KiB limit).
  const auto r = testsupport::run("(" + writer + "alpha " + std::to_string(kCount) + " & " + writer + "beta " +
                                  std::to_string(kCount) + " & wait)");
  ASSERT_EQ(r.status, 0) << r.output;
  size_t files = 0;
  const auto seen = ReadAllRecords(folder, 4096, files);
  // One entry for alpha and one for beta. As duplicates are ruled out while reading, 600 different
  // numbers for a tag mean that none was lost.
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& [tag, numbers] : seen) {
    EXPECT_EQ(numbers.size(), static_cast<size_t>(kCount)) << tag;
  }
  // Archives are numbered without gaps or doubles: 00000 .. files-2, plus the log itself.
  for (size_t i = 0; i + 1 < files; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "Bidhaven.%05zu.log", i);
    EXPECT_TRUE(std::filesystem::exists(folder / name)) << name;
  }
}

}  // namespace
