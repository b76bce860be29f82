// Draft, attachment and certificate-choice operations of the helper component.
#include "WebPagePlugin/BidhavenHelper.h"

namespace Kel::Bidhaven::WebPagePlugin {

Entities::Text BidhavenHelper::SelectCertificate() { throw HelperError("SelectCertificate is not available"); }

Entities::Text BidhavenHelper::LoadProposal() { throw HelperError("LoadProposal is not available"); }

Entities::Text BidhavenHelper::SaveDraft(const Entities::Text&) { throw HelperError("SaveDraft is not available"); }

Entities::Text BidhavenHelper::UpdateAttachmentInfos(const Entities::Text&) {
  throw HelperError("UpdateAttachmentInfos is not available");
}

Entities::Text BidhavenHelper::OpenFileDialog(const Entities::Text&, const Entities::Text&) {
  throw HelperError("OpenFileDialog is not available");
}

}  // namespace Kel::Bidhaven::WebPagePlugin
