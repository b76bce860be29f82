// Stores and tokens used from several threads: a token's PIN prompt waits for the user without
// holding up the rest of the process, and a store is read only between changes.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include "platform/certstore/certstore.h"
#include "test_support.h"
#include "testcerts.h"

namespace cs = platform::certstore;
using namespace std::chrono_literals;

namespace {

// Opens the FIFO for writing once the prompt has opened it for reading (the scripted dialog
// reads its script when it is shown); -1 when no prompt came within the deadline.
int waitForPrompt(const std::string& fifo) {
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) return fd;
    if (errno != ENXIO) return -1;
    std::this_thread::sleep_for(10ms);
  }
  return -1;
}

const char kPinAnswer[] = "{\"dialog\":\"secret\",\"answer\":\"4321\"}\n";

void answer(int fd, const std::string& text) {
  EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
}

// A token holding a certificate with its key, and a dialog script that is a FIFO: a prompt
// waits on it until the test answers.
class TokenPinPrompt : public ::testing::Test {
 protected:
  void SetUp() override {
    testcerts::useOwnSoftHsm(testsupport::freshDir("softhsm"));
    testcerts::Key key = testcerts::rsaKey();
    std::string log;
    ASSERT_TRUE(testcerts::makeToken("Vendor Card", "4321", testcerts::simpleCert("Card Holder", "0A11", key),
                                     key.get(), "42", log))
        << log;
    fifo_ = (testsupport::freshDir("ui") / "script").string();
    ASSERT_EQ(::mkfifo(fifo_.c_str(), 0600), 0);
    setenv("BIDHAVEN_UI", "scripted", 1);
    setenv("BIDHAVEN_UI_SCRIPT", fifo_.c_str(), 1);
    cs::Store my = cs::Store::open("My", cs::StoreLocation::CurrentUser);
    ASSERT_EQ(my.certificates().size(), 1u);
    cert_ = my.certificates()[0];
    ASSERT_EQ(cert_.keyKind(), cs::KeyKind::Token);
  }

  // Unlocks the key on another thread: "" when it worked, else the error.
  std::future<std::string> unlockAsync() {
    return std::async(std::launch::async, [this]() -> std::string {
      try {
        EVP_PKEY_free(cert_.acquirePrivateKey());
        return "";
      } catch (const cs::Error& e) {
        return e.what();
      }
    });
  }

  std::string fifo_;
  cs::Certificate cert_;
};

TEST_F(TokenPinPrompt, StoreOpensWhileThePinPromptWaits) {
  std::future<std::string> unlocked = unlockAsync();
  int fd = waitForPrompt(fifo_);
  ASSERT_GE(fd, 0) << "the PIN prompt was never shown";

  // The prompt is open; another thread lists the personal store (tokens included) meanwhile.
  auto opened = std::async(std::launch::async, [] {
    return cs::Store::open("My", cs::StoreLocation::CurrentUser).certificates().size();
  });
  const bool inTime = opened.wait_for(30s) == std::future_status::ready;
  answer(fd, kPinAnswer);
  EXPECT_TRUE(inTime) << "opening the store waited for the PIN prompt";
  EXPECT_EQ(opened.get(), 1u);
  EXPECT_EQ(unlocked.get(), "");
}

// Two threads need the same token's key at once: the PIN is asked once, and the second
// thread uses the login that the first made.
TEST_F(TokenPinPrompt, SecondUserOfTheTokenWaitsForTheOpenPromptInsteadOfAskingAgain) {
  std::future<std::string> first = unlockAsync();
  int fd = waitForPrompt(fifo_);
  ASSERT_GE(fd, 0) << "the PIN prompt was never shown";
  std::future<std::string> second = unlockAsync();
  std::this_thread::sleep_for(200ms);  // the second thread reaches the token meanwhile
  answer(fd, kPinAnswer);
  EXPECT_EQ(first.get(), "");
  if (second.wait_for(30s) != std::future_status::ready) {
    // It opened a prompt of its own, which waits on the script: cancel it.
    ADD_FAILURE() << "the second thread asked for the PIN again";
    int other = waitForPrompt(fifo_);
    if (other >= 0) answer(other, "{\"dialog\":\"secret\",\"cancel\":true}\n");
  }
  EXPECT_EQ(second.get(), "");
}

// A reader waits while another process holds the store's lock for a change, and then reads
// the store as the change left it.
TEST(StoreReading, WaitsForAChangeInProgress) {
  const testcerts::Bytes first = testcerts::simpleCert("First", "01");
  cs::addCertificate("My", cs::StoreLocation::CurrentUser, first, {});
  const std::string dir = cs::storePath("My", cs::StoreLocation::CurrentUser);
  int fd = ::open((dir + "/lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);  // a writer in the middle of a change

  auto opened = std::async(std::launch::async, [] {
    return cs::Store::open("My", cs::StoreLocation::CurrentUser).certificates().size();
  });
  EXPECT_EQ(opened.wait_for(300ms), std::future_status::timeout) << "the store was read during a change";
  // The change lands (a second certificate, the index last) and the writer lets go.
  const testcerts::Bytes second = testcerts::simpleCert("Second", "02");
  const std::string thumb = cs::Certificate::decode(second).thumbprint();
  testsupport::writeFile(dir + "/" + thumb + ".cer", testcerts::str(second));
  testsupport::writeFile(dir + "/index", testsupport::readFile(dir + "/index") + thumb + "\n");
  ::close(fd);
  EXPECT_EQ(opened.get(), 2u);
}

}  // namespace
