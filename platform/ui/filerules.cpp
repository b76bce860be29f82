// What a file dialog does with the name it was given, whichever backend asked for it.
#include <fnmatch.h>
#include <limits.h>
#include <sys/stat.h>

#include <filesystem>

#include "platform/ui/internal.h"

namespace platform::ui::detail {

// Matches file names against dialog patterns and decides whether a typed path can be used.
// checkFileAnswer goes from checks on the text alone to checks on the disk, and stops at the first
// refusal with a code and a message. On success it returns the normalized path, completed with the
// default extension, and says whether an overwrite must be confirmed.
bool patternsMatch(const std::vector<std::string>& patterns, const std::string& fileName) {
  for (const std::string& p : patterns) {
    // The dialogs' "*.*" has always meant every file, also one whose name has no dot.
    if (p == "*" || p == "*.*") return true;
    // Case is ignored and a backslash in a pattern is an ordinary character.
    if (fnmatch(p.c_str(), fileName.c_str(), FNM_CASEFOLD | FNM_NOESCAPE) == 0) return true;
  }
  return false;
}

namespace {

FileAnswerCheck refuse(DWORD code, std::string text) {
  FileAnswerCheck c;
  c.refusal = {code, std::move(text)};
  return c;
}

// A dot at the very end does not count, so "draft." has no extension, while ".profile" has one.
bool hasExtension(const std::string& name) {
  size_t dot = name.rfind('.');
  return dot != std::string::npos && dot + 1 < name.size();
}

// Follows symbolic links; a failed stat counts as no directory.
bool isDirectory(const std::string& p) {
  struct stat st {};
  return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists(const std::string& p) {
  struct stat st {};
  return stat(p.c_str(), &st) == 0;
}

// The name's length limits of the file system: NAME_MAX per component, PATH_MAX in all.
bool tooLong(const std::filesystem::path& p) {
  // PATH_MAX includes the terminating NUL, hence >=, while NAME_MAX does not. Both count bytes,
  // not characters.
  if (p.native().size() >= PATH_MAX) return true;
  for (const auto& part : p) {
    if (part.native().size() > NAME_MAX) return true;
  }
  return false;
}

}  // namespace

FileAnswerCheck checkFileAnswer(const FileDialogOptions& options, const std::string& answer) {
  namespace fs = std::filesystem;
  const std::string shown = "\"" + answer + "\"";
  if (answer.empty()) return refuse(ERROR_INVALID_NAME, "No file name was given.");
  // The bytes must be unsigned: where char is signed, UTF-8 bytes from 0x80 up would be negative
  // and refused as control characters.
  for (unsigned char ch : answer) {
    if (ch < 0x20 || ch == 0x7F) {
      return refuse(ERROR_INVALID_NAME,
                    "The file name " + shown + " is not valid: it contains a control character.");
    }
  }
  if (answer.front() != '/') {
    return refuse(ERROR_INVALID_NAME, "The file name " + shown + " is not a full path.");
  }
  // Works on the text only: "/a/./b/../c.txt" becomes "/a/c.txt", and "/a/b/.." becomes "/a/",
  // whose empty file name is refused below.
  fs::path path = fs::path(answer).lexically_normal();
  std::string name = path.filename().string();
  if (answer.back() == '/' || name.empty() || name == "." || name == "..") {
    return refuse(ERROR_INVALID_NAME, "The file name " + shown + " does not name a file.");
  }

  std::string ext = options.defaultExtension;
  while (!ext.empty() && ext.front() == '.') ext.erase(ext.begin());
  if (!ext.empty() && !hasExtension(name)) {
    // "draft." takes the extension without doubling the dot.
    path.replace_filename(name + (name.back() == '.' ? "" : ".") + ext);
  }
  // Checked after the extension is added, since that can exceed the limit: 253 bytes plus ".txt"
  // make 257.
  if (tooLong(path)) {
    return refuse(ERROR_FILENAME_EXCED_RANGE, "The file name " + shown + " is too long.");
  }

  const std::string full = path.string();
  const std::string folder = path.parent_path().string();
  // The folder is tested before the file, so a missing folder gets its own code instead of
  // ERROR_FILE_NOT_FOUND.
  if (!isDirectory(folder)) {
    return refuse(ERROR_PATH_NOT_FOUND, "The folder \"" + folder + "\" does not exist.");
  }
  if (isDirectory(full)) {
    return refuse(ERROR_INVALID_NAME, "\"" + full + "\" is a folder, not a file.");
  }
  const bool present = exists(full);
  if (options.mustExist && !present) {
    return refuse(ERROR_FILE_NOT_FOUND, "The file \"" + full + "\" does not exist.");
  }
  FileAnswerCheck c;
  c.ok = true;
  c.path = full;
  // Nothing is asked here; the caller gets the flag.
  c.confirmOverwrite =
      options.kind == FileDialogKind::Save && options.overwritePrompt && present;
  return c;
}

}  // namespace platform::ui::detail
