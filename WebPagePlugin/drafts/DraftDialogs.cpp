/*
 * Runs the modal file and certificate dialogs and turns each answer into file work or a text for
 * the caller. The load, save and attachment calls fill in their options and go through one helper,
 * which adds the owner window and starting folder, shows the dialog and sorts out its result. The
 * last folders are the only state kept between calls, shared by the threads that show dialogs and
 * guarded by one mutex. Null means cancelled all the way up, while failures travel as exceptions.
 */
#include "WebPagePlugin/drafts/DraftDialogs.h"

#include <filesystem>
#include <mutex>

#include "Pki/PkiUtils.h"
#include "WebPagePlugin/drafts/DraftFiles.h"
#include "WebPagePlugin/json/JavaScriptSerializer.h"
#include "platform/ui/ui.h"
#include "platform/win/window.h"

namespace Kel::Bidhaven::WebPagePlugin {

namespace ui = platform::ui;

namespace {

// The values index g_lastFolder, so a new kind needs a larger array there.
enum class FileKind { Draft, Attachment };

// The folder last chosen in for each kind of file; dialogs run on page threads, hence the lock.
std::mutex g_foldersMutex;
std::string g_lastFolder[2];  // guarded by g_foldersMutex; by FileKind

// Returns a copy, so the lock is released before the modal dialog opens and a dialog left open
// blocks no other thread.
std::string lastFolder(FileKind kind) {
  std::lock_guard lock(g_foldersMutex);
  return g_lastFolder[static_cast<int>(kind)];
}

void rememberFolder(FileKind kind, const std::string& chosenFile) {
  std::lock_guard lock(g_foldersMutex);
  g_lastFolder[static_cast<int>(kind)] = std::filesystem::path(chosenFile).parent_path().string();
}

// The chosen full path; null when the user cancelled.
Entities::Text showFileDialog(ui::FileDialogOptions options, FileKind kind) {
  options.owner = GetActiveWindow();
  options.folder = lastFolder(kind);
  ui::FileDialogResult result = ui::ShowFileDialog(options);
  switch (result.status) {
    case ui::Status::Chosen:
      // Remembered before the caller touches the file, so the folder sticks even when the read or
      // write then fails.
      rememberFolder(kind, result.path);
      return result.path;
    case ui::Status::Cancelled: return std::nullopt;
    case ui::Status::Failed: break;
  }
  throw DialogError(result.error.empty() ? ui::lastError() : result.error);
}

}  // namespace

Entities::Text LoadProposalWithDialog(std::uint64_t maxFileBytes) {
  ui::FileDialogOptions options;
  options.kind = ui::FileDialogKind::Open;
  options.title = "Load a Saved Tender Draft";
  options.filter = DraftFilter;
  options.mustExist = true;
  Entities::Text path = showFileDialog(options, FileKind::Draft);
  if (!path) return std::nullopt;
  return ReadDraftFile(*path, maxFileBytes);
}

Entities::Text SaveDraftWithDialog(const Entities::Text& proppsalJson, std::uint64_t maxFileBytes) {
  // Nobody is asked where to put a draft that would be refused anyway.
  CheckDraftTextSize(proppsalJson, maxFileBytes);
  ui::FileDialogOptions options;
  options.kind = ui::FileDialogKind::Save;
  options.title = "Save a Tender Draft";
  options.filter = DraftFilter;
  options.defaultExtension = "tender";
  options.overwritePrompt = true;
  options.suggestedName = SuggestedDraftName(proppsalJson);
  Entities::Text path = showFileDialog(options, FileKind::Draft);
  if (!path) return std::nullopt;
  // Throws on failure, so a returned path means the draft has been written.
  WriteDraftFile(*path, proppsalJson, maxFileBytes);
  return path;
}

Entities::Text OpenFileWithDialog(const Entities::Text& title, const Entities::Text& filter) {
  ui::FileDialogOptions options;
  options.kind = ui::FileDialogKind::Open;
  options.title = title.value_or("");
  options.filter = filter.value_or("");
  options.mustExist = true;
  Entities::Text path = showFileDialog(options, FileKind::Attachment);
  if (!path) return std::nullopt;
  return JavaScriptSerializer().Serialize(DescribeChosenFile(*path));
}

std::string SuggestedDraftName(const Entities::Text& proppsalJson) {
  if (!proppsalJson || proppsalJson->empty()) return {};
  std::optional<Entities::ProposalInfo> proposal;
  try {
    proposal = JavaScriptSerializer().Deserialize<Entities::ProposalInfo>(*proppsalJson);
  } catch (const std::exception&) {
    return {};  // the draft text is saved as it is, whatever it holds; it just names nothing
  }
  if (!proposal || !proposal->Tender || !proposal->Tender->Header) return {};
  const Entities::TenderHeader& tender = *proposal->Tender->Header;
  std::string name;
  // An Id of 0 counts as no number; the name then starts with the tender's name.
  if (tender.Id != 0) name = "Tender " + std::to_string(tender.Id);
  auto add = [&](const Entities::Text& part) {
    if (!part || part->empty()) return;
    if (!name.empty()) name += " - ";
    name += *part;
  };
  add(tender.Name);
  // Tested before the vendor is added: a vendor alone names no draft.
  if (name.empty()) return {};
  if (proposal->Vendor) add(proposal->Vendor->Name);
  // One file name in any folder: no separators, control characters or characters that other
  // systems refuse; no leading dot (a hidden file); a length any file system takes.
  std::string clean;
  // The unsigned type matters: as negative chars, UTF-8 bytes from 0x80 up would pass for control
  // characters and be blanked. "Road/Bridge" becomes "Road Bridge".
  for (unsigned char c : name) {
    bool bad = c < 0x20 || c == 0x7F || std::string_view("/\\:*?\"<>|").find(static_cast<char>(c)) != std::string_view::npos;
    clean += bad ? ' ' : static_cast<char>(c);
  }
  while (!clean.empty() && (clean.front() == ' ' || clean.front() == '.')) clean.erase(0, 1);
  // The limit counts bytes, so the cut may split a UTF-8 character. Continuation bytes (10xxxxxx)
  // are dropped from the end, then the lead byte they belonged to. If byte 120 is the first half
  // of a two-byte letter, 119 bytes remain; a name ending in plain ASCII there keeps all 120.
  if (clean.size() > 120) {
    clean.resize(120);
    while (!clean.empty() && (static_cast<unsigned char>(clean.back()) & 0xC0) == 0x80) clean.pop_back();
    if (!clean.empty() && static_cast<unsigned char>(clean.back()) >= 0xC0) clean.pop_back();
  }
  while (!clean.empty() && (clean.back() == ' ' || clean.back() == '.')) clean.pop_back();
  // A name made only of dots, spaces or replaced characters has been trimmed to nothing and gives
  // no suggestion, rather than a bare ".tender".
  return clean.empty() ? std::string() : clean + ".tender";
}

void ForgetDialogFolders() {
  std::lock_guard lock(g_foldersMutex);
  for (std::string& f : g_lastFolder) f.clear();
}

Entities::Text SelectCertificateWithDialog() {
  auto certificate = Kel::Practices::Pki::PkiUtils::PropmptForCertificate("My", platform::certstore::StoreLocation::CurrentUser);
  if (!certificate) return std::nullopt;
  return certificate->serialNumber();
}

}  // namespace Kel::Bidhaven::WebPagePlugin
