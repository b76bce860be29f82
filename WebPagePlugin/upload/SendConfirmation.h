// What the vendor agrees to before the key signs a submission: the host it goes to and the
// files it carries, with their sizes; a file the vendor did not choose in this page (through
// its file dialog, or as an attachment of a draft opened through its draft dialog) is marked,
// so a page cannot slip a file of its own choosing into the package unseen.
//
// The key is unlocked first, inside a platform::ui::OutgoingScope: when its passphrase or PIN
// is due, that prompt shows the summary and giving the secret is the consent; when the key was
// unlocked earlier in the process, a send confirmation ("Send" / "Cancel") shows it instead.
// Either way the vendor answers once, and nothing is built, signed or sent before then.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "Entities20/Entities.h"
#include "WebPagePlugin/upload/ChosenFiles.h"
#include "Pki/PkiUtils.h"
#include "WebPagePlugin/HelperError.h"
#include "platform/ui/ui.h"

namespace Kel::Bidhaven::WebPagePlugin {

// What the page hears when the vendor cancels.
inline constexpr std::string_view SubmissionCancelledMessage =
    "The submission was cancelled; nothing was signed or sent.";

// The vendor cancelled at the prompt or the confirmation: not a fault, logged at Info.
class SubmissionCancelled : public HelperError {
 public:
  using HelperError::HelperError;
};

// The summary of an upload to `host`: every attachment of `proposal` (none for an abstention)
// with its size now and whether the vendor chose it here. An attachment that is null, whose
// path is not valid or that cannot be opened throws FileError, as building the package would.
platform::ui::Outgoing DescribeOutgoing(const std::string& host, const std::optional<Entities::ProposalInfo>& proposal,
                                        const ChosenFiles& chosen);

// Asks the vendor as described above. True: go on (the key is then unlocked); false: the
// vendor cancelled. A key that cannot be unlocked throws its CryptographicException; a
// confirmation that cannot be shown throws HelperError (nothing is sent without consent).
bool AgreeToSend(const Kel::Practices::Pki::Certificate& certificate, const platform::ui::Outgoing& outgoing,
                 HWND owner);

}  // namespace Kel::Bidhaven::WebPagePlugin
