// A token's PIN prompt waits for the user without holding up the rest of the process.
#include <gtest/gtest.h>
#include <fcntl.h>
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

TEST(TokenPinPrompt, StoreOpensWhileThePinPromptWaits) {
  testcerts::useOwnSoftHsm(testsupport::freshDir("softhsm"));
  testcerts::Key key = testcerts::rsaKey();
  std::string log;
  ASSERT_TRUE(testcerts::makeToken("Vendor Card", "4321", testcerts::simpleCert("Card Holder", "0A11", key), key.get(),
                                   "42", log))
      << log;
  // The dialog script is a FIFO: the prompt waits on it until the test answers.
  const std::string fifo = (testsupport::freshDir("ui") / "script").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  setenv("BIDHAVEN_UI", "scripted", 1);
  setenv("BIDHAVEN_UI_SCRIPT", fifo.c_str(), 1);

  cs::Store my = cs::Store::open("My", cs::StoreLocation::CurrentUser);
  ASSERT_EQ(my.certificates().size(), 1u);
  const cs::Certificate cert = my.certificates()[0];
  ASSERT_EQ(cert.keyKind(), cs::KeyKind::Token);

  std::string unlockError;
  bool unlocked = false;
  std::thread signer([&] {
    try {
      EVP_PKEY_free(cert.acquirePrivateKey());
      unlocked = true;
    } catch (const cs::Error& e) {
      unlockError = e.what();
    }
  });
  int fd = waitForPrompt(fifo);
  EXPECT_GE(fd, 0) << "the PIN prompt was never shown";

  // The prompt is open; another thread lists the personal store (tokens included) meanwhile.
  auto opened = std::async(std::launch::async, [] {
    return cs::Store::open("My", cs::StoreLocation::CurrentUser).certificates().size();
  });
  const bool inTime = opened.wait_for(30s) == std::future_status::ready;

  const std::string answer = "{\"dialog\":\"secret\",\"answer\":\"4321\"}\n";
  if (fd >= 0) {
    EXPECT_EQ(::write(fd, answer.data(), answer.size()), static_cast<ssize_t>(answer.size()));
    ::close(fd);
  }
  signer.join();
  EXPECT_TRUE(inTime) << "opening the store waited for the PIN prompt";
  EXPECT_EQ(opened.get(), 1u);
  EXPECT_TRUE(unlocked) << unlockError;
}

}  // namespace
