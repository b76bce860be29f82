// The approval upload as a program, for whole-process timing and peak memory
// (bench/upload/run.sh): the helper's own path without COM.
//   uploadbench import CERT.pem KEY.pem PASSPHRASE
//       puts the certificate with its key (encrypted) into the current user's "My"
//   uploadbench upload DIR URL SERIAL PASSPHRASE
//       a Proposal whose attachments are every file below DIR (sorted), read from JSON as the
//       page sends it; the certificate found by serial number; BuildPackage, ValidatePackage,
//       then WebClientEx uploads the package file to URL with the certificate as TLS client
//       certificate. Prints the site's answer; exit status 0 when it is the approval's Id.
//       The bytes read, written and sent go to stderr at the end.
#include <openssl/pem.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <iostream>
#include <string>
#include <vector>

#include "Pki/PkiUtils.h"
#include "WebPagePlugin/json/JavaScriptSerializer.h"
#include "WebPagePlugin/upload/SubmissionPackage.h"
#include "WebPagePlugin/upload/WebClientEx.h"

namespace fs = std::filesystem;
namespace cs = platform::certstore;
using namespace Kel::Bidhaven;
using namespace Kel::Bidhaven::WebPagePlugin;

namespace {

constexpr const char* kId = "A-2026-0042";

// The passphrase prompt of the key file, answered by the platform's scripted dialogs.
void answerPassphrase(const std::string& passphrase) {
  const fs::path script = fs::temp_directory_path() / ("uploadbench-" + std::to_string(getpid()) + ".jsonl");
  FILE* f = fopen(script.c_str(), "w");
  fprintf(f, "{\"dialog\":\"secret\",\"answer\":\"%s\"}\n", passphrase.c_str());
  fclose(f);
  setenv("BIDHAVEN_UI", "scripted", 1);
  setenv("BIDHAVEN_UI_SCRIPT", script.c_str(), 1);
}

int Import(const char* certPem, const char* keyPem, const std::string& passphrase) {
  FILE* f = fopen(certPem, "r");
  X509* x = f ? PEM_read_X509(f, nullptr, nullptr, nullptr) : nullptr;
  if (f) fclose(f);
  f = fopen(keyPem, "r");
  EVP_PKEY* k = f ? PEM_read_PrivateKey(f, nullptr, nullptr, nullptr) : nullptr;
  if (f) fclose(f);
  if (x == nullptr || k == nullptr) {
    std::cerr << "uploadbench: cannot read the certificate or key\n";
    return 2;
  }
  unsigned char* der = nullptr;
  int n = i2d_X509(x, &der);
  cs::Bytes bytes(der, der + n);
  OPENSSL_free(der);
  cs::addCertificate("My", cs::StoreLocation::CurrentUser, bytes,
                     {cs::KeyKind::EncryptedFile, cs::encryptPrivateKey(k, passphrase), {}});
  X509_free(x);
  EVP_PKEY_free(k);
  return 0;
}

int Upload(const fs::path& dir, const std::string& url, const std::string& serial, const std::string& passphrase) {
  answerPassphrase(passphrase);
  std::vector<std::string> paths;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) paths.push_back(fs::absolute(e.path()).string());
  std::sort(paths.begin(), paths.end());

  // The page's JSON, as UploadApproval receives it.
  const JavaScriptSerializer json;
  Entities::ProposalInfo proposal;
  Entities::TenderHeader header;
  header.Id = 42;
  header.Name = "Bench tender";
  proposal.Tender.emplace();
  proposal.Tender->Header = header;
  proposal.Attachments.emplace();
  for (const auto& p : paths) {
    Entities::AttachementInfo a;
    a.Path = p;
    a.Size = static_cast<int64_t>(fs::file_size(p));
    proposal.Attachments->push_back(a);
  }
  Entities::ApprovalInfo approvalIn;
  approvalIn.Id = kId;
  approvalIn.Xml = "<approval/>";
  approvalIn.Html = "<p>approval</p>";
  approvalIn.Json = json.Serialize(proposal);
  approvalIn.Type = Entities::ApprovalType::Proposal;
  const std::string approvalJson = json.Serialize(approvalIn);

  const auto approval = json.Deserialize<Entities::ApprovalInfo>(approvalJson);
  const auto readProposal = json.Deserialize<Entities::ProposalInfo>(*approval->Json);
  const auto certificate = Kel::Practices::Pki::PkiUtils::FindCertificate(serial, "My", cs::StoreLocation::CurrentUser);
  if (!certificate) {
    std::cerr << "uploadbench: Certificate not found.\n";
    return 2;
  }
  PackageOptions options;
  options.progress = std::make_shared<Compression::TransferProgress>();
  std::shared_ptr<PackageFile> package =
      SubmissionPackage::BuildPackage(*approval, *certificate, readProposal, std::nullopt, options);
  SubmissionPackage::ValidatePackage(*package);
  std::cerr << "package: " << package->Size() << " bytes\n";

  const auto clientCertificate = *certificate;
  auto client = std::make_shared<WebClientEx>(
      [clientCertificate](WebRequest& r) { r.ClientCertificates().push_back(clientCertificate); });
  std::promise<UploadResult> done;
  client->UploadDataCompleted = [&done](UploadResult r) { done.set_value(std::move(r)); };
  client->UploadDataAsync(AbsoluteUrl::Parse(url), "POST", std::move(package));
  client.reset();
  UploadResult result = done.get_future().get();
  WebClientEx::WaitForUploads(std::chrono::seconds(10));
  const auto counts = options.progress->Now();
  std::cerr << "progress: read " << counts.read << ", written " << counts.written << ", sent " << counts.sent
            << " bytes\n";
  if (const auto* f = std::get_if<TransferFailure>(&result)) {
    std::cerr << "uploadbench: " << f->Message << "\n";
    return 1;
  }
  const std::string& answer = std::get<WebResponse>(result).Body;
  std::cout << answer << "\n";
  return answer == kId ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const std::string cmd = argc > 1 ? argv[1] : "";
    if (cmd == "import" && argc == 5) return Import(argv[2], argv[3], argv[4]);
    if (cmd == "upload" && argc == 6) return Upload(argv[2], argv[3], argv[4], argv[5]);
    std::cerr << "usage: uploadbench import CERT.pem KEY.pem PASSPHRASE | upload DIR URL SERIAL PASSPHRASE\n";
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "uploadbench: " << e.what() << "\n";
    return 1;
  }
}
