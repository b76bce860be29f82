/*
 * Puts the user's choice of a file or certificate between a script method and the work on it. The
 * file functions fill a FileDialogOptions, pass it to showFileDialog and go on only with a path;
 * reading, writing and describing the file is left to the draft file functions. A cancelled choice
 * is handed back as null, while a file dialog that fails raises DialogError.
 */
#include "WebPagePlugin/DraftDialogs.h"

#include "Pki/PkiUtils.h"
#include "WebPagePlugin/DraftFiles.h"
#include "WebPagePlugin/JavaScriptSerializer.h"
#include "platform/ui/ui.h"
#include "platform/win/window.h"

namespace Kel::Bidhaven::WebPagePlugin {

namespace ui = platform::ui;

namespace {

// The chosen full path; null when the user cancelled.
Entities::Text showFileDialog(ui::FileDialogOptions options) {
  options.owner = GetActiveWindow();
  ui::FileDialogResult result = ui::ShowFileDialog(options);
  switch (result.status) {
    case ui::Status::Chosen: return result.path;
    case ui::Status::Cancelled: return std::nullopt;
    case ui::Status::Failed: break;
  }
  // Reached only when the dialog failed, since the cases for a choice and a cancel return. The
  // result's own error text is preferred; ui::lastError() stands in when it is empty.
  throw DialogError(result.error.empty() ? ui::lastError() : result.error);
}

}  // namespace

Entities::Text LoadProposalWithDialog() {
  ui::FileDialogOptions options;
  options.kind = ui::FileDialogKind::Open;
  options.title = "Load a Saved Tender Draft";
  options.filter = DraftFilter;
  options.mustExist = true;
  Entities::Text path = showFileDialog(options);
  if (!path) return std::nullopt;
  return ReadDraftFile(*path);
}

Entities::Text SaveDraftWithDialog(const Entities::Text& proppsalJson) {
  ui::FileDialogOptions options;
  options.kind = ui::FileDialogKind::Save;
  options.title = "Save a Tender Draft";
  options.filter = DraftFilter;
  options.defaultExtension = "tender";
  options.overwritePrompt = true;
  Entities::Text path = showFileDialog(options);
  if (!path) return std::nullopt;
  WriteDraftFile(*path, proppsalJson);
  // The path is returned only after WriteDraftFile has come back, so an exception from it leaves
  // the caller without a path.
  return path;
}

Entities::Text OpenFileWithDialog(const Entities::Text& title, const Entities::Text& filter) {
  ui::FileDialogOptions options;
  options.kind = ui::FileDialogKind::Open;
  options.title = title.value_or("");
  options.filter = filter.value_or("");
  options.mustExist = true;
  Entities::Text path = showFileDialog(options);
  if (!path) return std::nullopt;
  return JavaScriptSerializer().Serialize(DescribeChosenFile(*path));
}

Entities::Text SelectCertificateWithDialog() {
  auto certificate = Kel::Practices::Pki::PkiUtils::PropmptForCertificate("My", platform::certstore::StoreLocation::CurrentUser);
  if (!certificate) return std::nullopt;
  return certificate->serialNumber();
}

}  // namespace Kel::Bidhaven::WebPagePlugin
