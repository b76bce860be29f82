// Draft, attachment and certificate-choice operations of the helper component. The frame has
// passed the origin gate before these run, reports what they throw, and returns null for it.
#include "WebPagePlugin/BidhavenHelper.h"
#include "WebPagePlugin/Settings.h"
#include "WebPagePlugin/drafts/DraftDialogs.h"
#include "WebPagePlugin/drafts/DraftFiles.h"
#include "WebPagePlugin/origin/OriginRule.h"

namespace Kel::Bidhaven::WebPagePlugin {

namespace {
// The largest draft file, read at each call: an administrator's change applies at once.
std::uint64_t draftLimitBytes() {
  HelperSettings settings;
  try {
    settings = HelperSettings::ReadFrom(HelperSettings::Location());
  } catch (const std::exception&) {
    // Without a readable settings file the default holds (PluginInit has logged why).
  }
  return static_cast<std::uint64_t>(settings.DraftMaxMiB) * 1024 * 1024;
}
}  // namespace

Entities::Text BidhavenHelper::SelectCertificate() {
  // Read now, not at PluginInit: the page may have moved on since. Only pages of this machine
  // may choose; the tender site's own pages pass the serial number themselves.
  const Entities::Text location = GetLocation();
  if (!location) throw HelperError("The page has no location");
  const OriginDecision decision = CheckOrigin(*location, OriginPolicy{{}, Policy().loopbackPorts});
  switch (decision.verdict) {
    case OriginVerdict::Accepted: return SelectCertificateWithDialog();
    case OriginVerdict::Refused: return std::nullopt;
    case OriginVerdict::NotAbsolute: break;
  }
  throw HelperError(decision.error);
}

// What the vendor opens or chooses here is remembered, so that the upload's summary can mark
// any other file the page puts in the package.
Entities::Text BidhavenHelper::LoadProposal() {
  Entities::Text draft = LoadProposalWithDialog(draftLimitBytes());
  if (draft) chosenFiles_.AddFromDraft(*draft);
  return draft;
}

Entities::Text BidhavenHelper::SaveDraft(const Entities::Text& proppsalJson) {
  return SaveDraftWithDialog(proppsalJson, draftLimitBytes());
}

Entities::Text BidhavenHelper::UpdateAttachmentInfos(const Entities::Text& attachmentInfosJson) {
  if (!attachmentInfosJson) throw HelperError("The attachment list is null.");
  return RefreshAttachmentInfos(*attachmentInfosJson);
}

Entities::Text BidhavenHelper::OpenFileDialog(const Entities::Text& title, const Entities::Text& filter) {
  Entities::Text chosen = OpenFileWithDialog(title, filter);
  if (chosen) chosenFiles_.AddFromFileDialog(*chosen);
  return chosen;
}

}  // namespace Kel::Bidhaven::WebPagePlugin
