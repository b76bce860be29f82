// Local files of the helper component, without any dialog: ".tender" drafts and the files a
// proposal attaches.
//
// Draft file: the UTF-8 byte-order mark EF BB BF, then the text as the page passed it (null
// and empty both give the three bytes alone). Reading honours any of the five byte-order
// marks (UTF-8, UTF-16 LE/BE, UTF-32 LE/BE; the UTF-32 LE mark wins over the UTF-16 LE one it
// starts with), reads a file without one as UTF-8, and turns every byte sequence that is not
// valid in its encoding into U+FFFD. Text comes back as UTF-8.
//
// Saving never loses the file it replaces: the new content goes to a temporary file in the
// same folder, is flushed to the disk, and only then renamed over the old file. A write that
// fails (no access, read-only, disk full, file-size limit) leaves the old file as it was and
// removes the temporary one. The temporary file is named ".<name>.<12 hex digits>.tmp" and its
// writer holds it until it has been renamed or removed: an exclusive advisory lock (flock) on
// Linux, a handle that shares no deleting on Windows, where the rename goes through that handle
// (see fileops/FileOps.h).
// A writer that was killed leaves its temporary file behind, unlocked: the next save of the same
// file removes every such temporary file of that name that no live process holds locked, so
// leftovers never pile up on a tight disk. One that is locked belongs to a save under way and
// stays.
//
// A draft file may be at most a set size (the DraftMaxMiB setting, see Settings.h): loading
// checks the file's size before reading anything and never reads past the limit; saving
// checks the size of what it would write before a dialog or a file is touched. Either fails
// with FileError ERROR_FILE_TOO_LARGE, naming the size, the limit and the setting.
//
// Attachment paths are Windows paths as the page has them ("C:\Offers\price.pdf") or native
// ones; drive letters go through the platform's drive mapping. A path is valid when it is not
// null, not empty, and holds no control character (NUL included); a Windows path (one with a
// drive letter or a backslash) also none of " < > |, which native names may hold.
//
// Failures throw FileError (a message naming the file, and the Win32 error code).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "Entities20/Entities.h"

namespace Kel::Bidhaven::WebPagePlugin {

class FileError : public std::runtime_error {
 public:
  FileError(const std::string& message, std::uint32_t win32Error)
      : std::runtime_error(message), win32Error_(win32Error) {}
  std::uint32_t Win32Error() const noexcept { return win32Error_; }

 private:
  std::uint32_t win32Error_;
};

// ---- Drafts ----

// The text of a draft file's bytes (see above).
std::string DecodeDraftText(std::string_view fileBytes);
// The bytes of a draft file holding `text`.
std::string EncodeDraftText(const Entities::Text& text);

// No limit on a draft's size.
inline constexpr std::uint64_t NoDraftLimit = UINT64_MAX;

// Reads the whole draft file at a native path; a file larger than maxFileBytes is refused.
std::string ReadDraftFile(const std::filesystem::path& path, std::uint64_t maxFileBytes = NoDraftLimit);
// Throws the too-large FileError unless a draft file holding `text` fits in maxFileBytes.
void CheckDraftTextSize(const Entities::Text& text, std::uint64_t maxFileBytes);
// Creates or replaces the draft file at a native path, safely (see above); a text whose file
// would be larger than maxFileBytes is refused before anything is written.
void WriteDraftFile(const std::filesystem::path& path, const Entities::Text& text,
                    std::uint64_t maxFileBytes = NoDraftLimit);

// Replaces the whole content of the file at a native path through a flushed temporary file
// in the same folder. A symbolic link stays in place and the file it names gets the content;
// a replaced file keeps its permission bits.
void ReplaceFileContent(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);
// The same with content too large to hold: `write` fills the open temporary file (a descriptor
// as fileops gives them) and returns 0, or the system's error that fails the replacement
// (fileops::SysError: errno on Linux, the Win32 error on Windows).
void ReplaceFileContent(const std::filesystem::path& path, const std::function<int(int fd)>& write);
// Removes the temporary files of `path` (see above) that no live process holds; returns how
// many were removed. Never throws; ReplaceFileContent calls it first.
size_t RemoveStaleTemporaryFiles(const std::filesystem::path& path);

// ---- Attachments ----

// Throws FileError (ERROR_INVALID_NAME; ERROR_INVALID_PARAMETER for null) unless `path` is a
// valid attachment path.
void CheckAttachmentPath(const Entities::Text& path);

// The native path of a valid attachment path.
std::filesystem::path AttachmentNativePath(std::string_view path);

// The length of the file at `path`, or -1 when no file is there: nothing at all, a folder,
// or a path that cannot be examined. The path must be valid.
std::int64_t AttachmentSize(std::string_view path);

// The whole content of the attachment at `path`; a missing or unreadable file (or a folder)
// throws FileError naming `path` as the page gave it.
std::vector<std::uint8_t> ReadAttachment(std::string_view path);

// An attachment opened for reading in pieces: the descriptor (the caller closes it with
// fileops::Close, and reads it with fileops::ReadSome) and the
// file's size when it was opened. Fails as ReadAttachment does.
struct OpenedAttachment {
  int fd = -1;
  std::uint64_t size = 0;
};
OpenedAttachment OpenAttachment(std::string_view path);
// The FileError of a read of the attachment at `path` that failed with the system's error `err`
// (fileops::SysError).
FileError AttachmentReadError(std::string_view path, int err);

// The refreshed JSON array of AttachementInfo: every Size set to AttachmentSize(Path), the
// rest written back as read. The whole call fails, with no result, when the text is not a
// JSON array of AttachementInfo (JsonReadError), is the literal null, has a null element, or
// has an element whose Path is not valid (FileError).
std::string RefreshAttachmentInfos(std::string_view attachmentInfosJson);

// The attachment record of a file just chosen in a dialog: its full path and its length.
// A file that cannot be examined (gone meanwhile, a folder) throws FileError.
Entities::AttachementInfo DescribeChosenFile(const std::string& path);

}  // namespace Kel::Bidhaven::WebPagePlugin
