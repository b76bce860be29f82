// The dialog steps of the page's draft, attachment and certificate operations, without COM:
// each shows its dialog modally on the calling thread (the page thread), owned by that
// thread's active window, and does the file work of DraftFiles.h with the answer.
//
// Each file dialog opens in the folder last used for its kind of file in this process
// (drafts: the load and save dialogs; attachments: the page's file dialog), else in the user's
// documents folder.
//
// A cancelled dialog (also a declined overwrite) gives null and is not a failure. A dialog
// that cannot be shown or refuses its settings (a filter that is not "description|patterns")
// throws DialogError with the dialog's reason; file failures throw FileError.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "Entities20/Entities.h"
#include "WebPagePlugin/drafts/DraftFiles.h"

namespace Kel::Bidhaven::WebPagePlugin {

class DialogError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The filter of the draft dialogs.
inline constexpr const char* DraftFilter = "Tender Files (*.tender)|*.tender|All Files (*.*)|*.*";

// "Load a Saved Tender Draft": the text of the chosen draft, unparsed. A file larger than
// maxFileBytes is refused unread (see DraftFiles.h).
Entities::Text LoadProposalWithDialog(std::uint64_t maxFileBytes = NoDraftLimit);

// "Save a Tender Draft" (extension "tender" added to a bare name, replacing a file asked
// first): writes the draft safely and returns the full path written. The dialog suggests
// SuggestedDraftName(proppsalJson). A text whose file would be larger than maxFileBytes is
// refused before the dialog shows.
Entities::Text SaveDraftWithDialog(const Entities::Text& proppsalJson,
                                   std::uint64_t maxFileBytes = NoDraftLimit);

// A file name for a draft from the tender and vendor the draft names: "Tender 12 - Road
// works - Acme Ltd.tender"; empty when the text is not a proposal that names its tender.
// Characters a file name cannot hold become spaces.
std::string SuggestedDraftName(const Entities::Text& proppsalJson);

// Forgets the folders last used (a new session).
void ForgetDialogFolders();

// A file-open dialog with the page's title and filter (null as empty): the JSON of the
// chosen file's AttachementInfo.
Entities::Text OpenFileWithDialog(const Entities::Text& title, const Entities::Text& filter);

// The certificate picker over the current user's personal store ("My"): the chosen
// certificate's serial number text. The caller decides whether the page may ask.
Entities::Text SelectCertificateWithDialog();

}  // namespace Kel::Bidhaven::WebPagePlugin
