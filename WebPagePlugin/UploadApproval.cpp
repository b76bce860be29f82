// The approval upload of the helper component.
#include "WebPagePlugin/BidhavenHelper.h"

namespace Kel::Bidhaven::WebPagePlugin {

void BidhavenHelper::UploadApproval(const Entities::Text&, const Entities::Text&, const Entities::Text&,
                                    const Entities::Text&, const Entities::Text&) {
  throw HelperError("UploadApproval is not available");
}

}  // namespace Kel::Bidhaven::WebPagePlugin
