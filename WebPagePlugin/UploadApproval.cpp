// The approval upload of the helper component: find the vendor's certificate, build, sign and
// check the submission package, and send it to the tender site with the same certificate as
// TLS client certificate. The page hears the outcome through its callback: at once, inside
// this call, when anything fails before the upload starts (the dispatch layer logs the
// failure and calls back); otherwise from the upload's worker thread when it has finished.
//
// The destination is the page's own origin (scheme, host and port) or the trusted site over
// https, checked before anything is read or signed, and so is every redirect hop: otherwise
// a page could send the vendor's signed files (and any file it names as an attachment) to any
// listener, and the site could bounce them to any service on the vendor's own machine.
//
// Before the key signs, the vendor is shown the destination host and the files with their
// sizes (upload/SendConfirmation.h) and may cancel: then nothing is built, signed or sent, and
// the page hears SubmissionCancelledMessage.
#include <atomic>
#include <chrono>
#include <memory>

#include "WebPagePlugin/BidhavenHelper.h"
#include "WebPagePlugin/Settings.h"
#include "WebPagePlugin/json/JavaScriptSerializer.h"
#include "WebPagePlugin/origin/OriginRule.h"
#include "WebPagePlugin/upload/SendConfirmation.h"
#include "WebPagePlugin/upload/SubmissionPackage.h"
#include "WebPagePlugin/upload/WebClientEx.h"
#include "platform/win/text.h"

namespace Kel::Bidhaven::WebPagePlugin {
namespace {

using Kel::Practices::Pki::PkiUtils;
using Kel::Practices::Pki::StoreLocation;

std::chrono::milliseconds fromMinutes(double minutes) {
  return std::chrono::milliseconds(static_cast<long long>(minutes * 60'000));
}

WebClientOptions uploadOptions(const ParsedLocation& page, const OriginPolicy& policy) {
  HelperSettings settings;
  try {
    settings = HelperSettings::ReadFrom(HelperSettings::Location());
  } catch (const std::exception&) {
    // Without a readable settings file the limits keep their defaults (PluginInit has
    // already logged why the file could not be read).
  }
  WebClientOptions o;
  o.ConnectTimeout = fromMinutes(settings.UploadConnectMinutes);
  o.StallTimeout = fromMinutes(settings.UploadStallMinutes);
  o.MaxAnswerBytes = settings.UploadAnswerMaxKiB * 1024;
  o.HopAllowed = [page, policy](std::string_view hop) {
    ParsedLocation next;
    std::string error;
    return ParseLocation(hop, next, error) && UploadDestinationAllowed(page, next, policy);
  };
  return o;
}

// The site's answer as text: UTF-8, invalid sequences as U+FFFD, a byte-order mark kept.
std::string decodeAnswer(const std::string& body) { return platform::utf16ToUtf8(platform::utf8ToUtf16(body)); }

constexpr std::string_view PageGoneMessage = "The page was closed before its package was complete; nothing was sent.";

}  // namespace

void BidhavenHelper::UploadApproval(const Entities::Text& url, const Entities::Text& method,
                                    const Entities::Text& certificateSerialNumber, const Entities::Text& approvalJson,
                                    const Entities::Text& completedJsCallback) {
  // The destination first: nothing is read or signed for an address outside the site.
  ParsedLocation destination;
  std::string error;
  if (!ParseLocation(url.value_or(""), destination, error)) throw HelperError(error);
  // The page as it is now (an unparsable location has no origin to upload to).
  ParsedLocation page;
  if (const Entities::Text location = GetLocation(); !location || !ParseLocation(*location, page, error)) page = {};
  if (!UploadDestinationAllowed(page, destination, Policy()))
    throw HelperError("Approvals are uploaded only to the page's own site or to the tender site, not to " +
                      (destination.host.empty() ? *url : destination.host) + ".");
  // Only null means POST; an empty method is as invalid as one that could carry a request line.
  const std::string httpMethod = method.value_or("POST");
  WebClientEx::CheckMethod(httpMethod);

  Entities::Text serial = certificateSerialNumber;
  // As the page would call it: a failing dialog is reported on its own (message box, Error
  // "SelectCertificate") and counts as no choice, so the page hears of the missing serial.
  if (!serial || serial->empty())
    serial = RunOperation("SelectCertificate", [this] { return SelectCertificate(); });
  if (!serial || serial->empty())
    throw HelperError("Value cannot be null. (Parameter 'certificateSerialNumber')");

  const auto certificate = PkiUtils::FindCertificate(*serial, "My", StoreLocation::CurrentUser);
  if (!certificate) {
    Log().Warn("UploadApproval - Certificate not found");
    throw HelperError("Certificate not found.");
  }

  const JavaScriptSerializer serializer;
  const auto approval = serializer.Deserialize<Entities::ApprovalInfo>(approvalJson.value_or("null"));
  if (!approval) throw HelperError("Value cannot be null. (Parameter 'approvalJson')");
  std::optional<Entities::ProposalInfo> proposal;
  std::optional<Entities::AbstainInfo> abstain;
  if (approval->Type == Entities::ApprovalType::Proposal)
    proposal = serializer.Deserialize<Entities::ProposalInfo>(approval->Json.value_or("null"));
  else
    abstain = serializer.Deserialize<Entities::AbstainInfo>(approval->Json.value_or("null"));

  // The vendor sees where the package goes and what it carries before the key signs it.
  if (!AgreeToSend(*certificate, DescribeOutgoing(AbsoluteUrl::Parse(*url).Host, proposal, chosenFiles_),
                   OwnerWindow()))
    throw SubmissionCancelled(std::string(SubmissionCancelledMessage));

  // Built in temporary files and sent from there: memory stays small whatever the attachments.
  PackageOptions packageOptions;
  packageOptions.stop = pageGone_.get_token();
  auto packageBytes = std::make_shared<std::atomic<std::uint64_t>>(0);
  platform::com::ComPtr<IUploadProgressSink> sink;
  {
    std::lock_guard lock(sinkMutex_);
    sink = progressSink_;
  }
  // Progress goes to a host that asked for it (the plug-ins never do).
  if (sink) {
    packageOptions.progress = std::make_shared<Compression::TransferProgress>(
        [sink, packageBytes, callback = platform::utf8ToUtf16(completedJsCallback.value_or(""))](
            const Compression::TransferProgress::Counts& c) {
          sink->Progress(callback.c_str(), c.read, c.sent, packageBytes->load());
        });
  }
  std::shared_ptr<PackageFile> package;
  try {
    package = SubmissionPackage::BuildPackage(*approval, *certificate, proposal, abstain, packageOptions);
  } catch (const Compression::ZipStoppedError&) {
    throw HelperError(std::string(PageGoneMessage));
  }
  SubmissionPackage::ValidatePackage(*package);
  packageBytes->store(package->Size());
  // A page that went while its package was checked gets nothing sent either.
  if (pageGone_.stop_requested()) throw HelperError(std::string(PageGoneMessage));

  const Kel::Practices::Pki::Certificate clientCertificate = *certificate;
  auto client = std::make_shared<WebClientEx>(
      [clientCertificate](WebRequest& request) { request.ClientCertificates().push_back(clientCertificate); },
      uploadOptions(page, Policy()));
  // The completion holds this object, so that its callback can still be tried (and, after
  // PluginTerm, dropped and logged) whenever the transfer ends.
  platform::com::ComPtr<BidhavenHelper> self(this);
  client->UploadDataCompleted = [self, callback = completedJsCallback, id = approval->Id](UploadResult result) {
    if (const auto* failed = std::get_if<TransferFailure>(&result)) {
      self->RaiseJsCallback(callback, Failure::Make(failed->Message, "WebClientEx.UploadData"));
      return;
    }
    const std::string answer = decodeAnswer(std::get<WebResponse>(result).Body);
    if (!id || answer != *id) {
      // Not raised anywhere: no trace and no component.
      self->RaiseJsCallback(callback, CallbackResult{false, ErrorDetails{answer, std::nullopt, std::nullopt}});
      return;
    }
    self->RaiseJsCallback(callback, CallbackResult{true, *id});
  };

  const AbsoluteUrl target = AbsoluteUrl::Parse(*url);
  client->UploadDataAsync(target, httpMethod, std::move(package));
}

}  // namespace Kel::Bidhaven::WebPagePlugin
