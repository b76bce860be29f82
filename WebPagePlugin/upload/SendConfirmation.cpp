#include "WebPagePlugin/upload/SendConfirmation.h"

#include <algorithm>
#include <cstdint>

#include "WebPagePlugin/drafts/DraftFiles.h"
#include "WebPagePlugin/fileops/FileOps.h"
#include "WebPagePlugin/json/JavaScriptSerializer.h"
#include "platform/ui/language.h"
#include "platform/win/paths.h"

namespace Kel::Bidhaven::WebPagePlugin {

namespace ui = platform::ui;

namespace {

// The native, normalised form of a valid attachment path; an invalid one as it is (it then
// matches only itself, and the upload refuses it anyway).
std::string comparable(std::string_view path) {
  try {
    CheckAttachmentPath(std::string(path));
    return AttachmentNativePath(path).lexically_normal().string();
  } catch (const std::exception&) {
    return std::string(path);
  }
}

}  // namespace

void ChosenFiles::Add(std::string_view path) {
  if (!path.empty()) paths_.insert(comparable(path));
}

void ChosenFiles::AddFromFileDialog(std::string_view attachmentJson) {
  const auto info = JavaScriptSerializer().Deserialize<Entities::AttachementInfo>(attachmentJson);
  if (info && info->Path) Add(*info->Path);
}

void ChosenFiles::AddFromDraft(std::string_view draftText) {
  std::optional<Entities::ProposalInfo> draft;
  try {
    draft = JavaScriptSerializer().Deserialize<Entities::ProposalInfo>(draftText);
  } catch (const JsonReadError&) {
    return;  // the page reads the draft itself; what it cannot be read as names no file
  }
  if (!draft || !draft->Attachments) return;
  for (const auto& attachment : *draft->Attachments)
    if (attachment && attachment->Path) Add(*attachment->Path);
}

bool ChosenFiles::Contains(std::string_view path) const { return paths_.count(comparable(path)) != 0; }

ui::Outgoing DescribeOutgoing(const std::string& host, const std::optional<Entities::ProposalInfo>& proposal,
                              const ChosenFiles& chosen) {
  ui::Outgoing outgoing{host, {}};
  if (!proposal || !proposal->Attachments) return outgoing;
  for (const auto& attachment : *proposal->Attachments) {
    if (!attachment) throw FileError("An attachment is null.", ERROR_INVALID_PARAMETER);
    CheckAttachmentPath(attachment->Path);
    const std::string& path = *attachment->Path;
    const std::int64_t size = AttachmentSize(path);
    // A file that is not there fails now with the file system's reason, as the build would,
    // instead of after the vendor has agreed.
    if (size < 0) fileops::Close(OpenAttachment(path).fd);
    outgoing.files.push_back(ui::OutgoingFile{std::string(platform::fileNamePart(std::string_view(path))), path,
                                              std::max<std::int64_t>(size, 0), chosen.Contains(path)});
  }
  return outgoing;
}

bool AgreeToSend(const Kel::Practices::Pki::Certificate& certificate, const ui::Outgoing& outgoing, HWND owner) {
  {
    ui::OutgoingScope scope(outgoing);
    try {
      certificate.unlockKey();
    } catch (const Kel::Practices::Pki::CryptographicException&) {
      if (scope.promptAnswer() == ui::Status::Cancelled) return false;
      throw;
    }
    // The prompt showed the summary and the vendor gave the secret.
    if (scope.promptAnswer()) return true;
  }
  // No prompt was due: the key was unlocked earlier in this process.
  const ui::SendConfirmationResult answer = ui::ConfirmSend(
      {owner, ui::tr("Bidhaven - Send the submission"),
       ui::tr("Your submission is about to be signed with your certificate and sent. Nothing is signed or sent "
              "unless you choose Send."),
       outgoing});
  switch (answer.status) {
    case ui::Status::Chosen: return true;
    case ui::Status::Cancelled: return false;
    case ui::Status::Failed: break;
  }
  throw HelperError("The submission cannot be confirmed, so nothing was signed or sent: " + answer.error);
}

}  // namespace Kel::Bidhaven::WebPagePlugin
