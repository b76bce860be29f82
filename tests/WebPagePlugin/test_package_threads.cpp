// Packages built on several threads at once share nothing: each validates, and diagnostic
// copies of the same name replace each other whole, never torn.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "Compression/CompressionUtils.h"
#include "WebPagePlugin/upload/SubmissionPackage.h"
#include "dialog_script.h"
#include "test_support.h"
#include "testcerts.h"

using namespace Kel::Bidhaven;
using namespace Kel::Bidhaven::WebPagePlugin;
namespace cs = platform::certstore;
namespace fs = std::filesystem;

namespace {

TEST(PackageThreads, PackagesBuiltAtOnceAreEachWholeAndValid) {
  testcerts::useOwnSoftHsm(testsupport::freshDir("softhsm"));
  fs::path drive = testsupport::freshDir("drive-d"), logs = drive / "logs";
  fs::create_directories(logs);
  setenv("BIDHAVEN_DRIVES", ("d=" + drive.string()).c_str(), 1);
  testcerts::Key key = testcerts::rsaKey();
  Bytes der = testcerts::simpleCert("Signer", "1234", key);
  cs::addCertificate("My", cs::StoreLocation::CurrentUser, der,
                     {cs::KeyKind::EncryptedFile, cs::encryptPrivateKey(key.get(), "pass"), {}});
  dialogscript::secrets({"pass"});
  auto certificate = Pki::PkiUtils::FindCertificate("1234", "My", cs::StoreLocation::CurrentUser);
  ASSERT_TRUE(certificate);

  auto build = [&](int n) {
    Entities::ApprovalInfo a;
    a.Id = std::to_string(n % 2);  // two threads share each package name
    a.Html = std::string(20000 + n, 'h');
    a.Xml = "<x/>";
    a.Json = "{}";
    a.Type = Entities::ApprovalType::Absatin;
    Entities::AbstainInfo abstain;
    abstain.TenderId = 9;
    return SubmissionPackage::CreateExteranlZip(a, *certificate, std::nullopt, abstain);
  };
  build(0);  // unlocks the key once, on this thread

  constexpr int kThreads = 4;
  std::vector<Bytes> packages(kThreads);
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int n = 0; n < kThreads; ++n) {
    threads.emplace_back([&, n] {
      try {
        for (int round = 0; round < 3; ++round) {
          packages[n] = build(n);
          SubmissionPackage::ValidateZip(packages[n]);
        }
      } catch (const std::exception& e) {
        failures[n] = e.what();
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int n = 0; n < kThreads; ++n) EXPECT_EQ(failures[n], "") << n;

  // Each copy is one whole package of its name, whichever thread wrote it last.
  for (const char* name : {"0_9.zip", "1_9.zip"}) {
    std::string copy = testsupport::readFile(logs / name);
    Bytes bytes(copy.begin(), copy.end());
    EXPECT_NO_THROW(SubmissionPackage::ValidateZip(bytes)) << name;
  }
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(logs)) left.push_back(e.path().filename().string());
  EXPECT_EQ(left.size(), 2u);  // no temporary file left behind
}

}  // namespace
