// What a file dialog does with the name it was given, on Windows: full paths with a drive or
// a server share, the characters Windows refuses in names, its length limits.
#include <windows.h>
#include <shlwapi.h>

#include <filesystem>

#include "platform/ui/internal.h"
#include "platform/ui/windows/wide.h"

namespace platform::ui::detail {

bool patternsMatch(const std::vector<std::string>& patterns, const std::string& fileName) {
  const std::wstring name = wide(fileName);
  for (const std::string& p : patterns) {
    // The dialogs' "*.*" has always meant every file, also one whose name has no dot.
    if (p == "*" || p == "*.*") return true;
    // One pattern at a time: a ';' inside it is part of the pattern, not a separator.
    if (PathMatchSpecExW(name.c_str(), wide(p).c_str(), PMSF_NORMAL) == S_OK) return true;
  }
  return false;
}

namespace {

FileAnswerCheck refuse(DWORD code, std::string text) {
  FileAnswerCheck c;
  c.refusal = {code, std::move(text)};
  return c;
}

bool hasExtension(const std::wstring& name) {
  size_t dot = name.rfind(L'.');
  return dot != std::wstring::npos && dot + 1 < name.size();
}

bool separator(wchar_t c) { return c == L'\\' || c == L'/'; }

// "C:\..." or "\\server\share\..."; "C:name" and "\name" depend on a current folder.
bool fullPath(const std::wstring& p) {
  const bool letter = p.size() >= 3 && ((p[0] >= L'A' && p[0] <= L'Z') || (p[0] >= L'a' && p[0] <= L'z'));
  if (letter && p[1] == L':' && separator(p[2])) return true;
  if (p.size() < 5 || !separator(p[0]) || !separator(p[1]) || separator(p[2])) return false;
  const size_t share = p.find_first_of(L"\\/", 2);
  return share != std::wstring::npos && share + 1 < p.size() && !separator(p[share + 1]);
}

// The path with "." and ".." resolved and one kind of separator. The C++ library reads no
// server in "\\server\share", so a share's prefix is kept as given and only what follows
// it is resolved (and can never climb above the share).
std::filesystem::path normalised(const std::wstring& whole) {
  namespace fs = std::filesystem;
  if (!separator(whole[0])) return fs::path(whole).lexically_normal();
  const size_t server = whole.find_first_of(L"\\/", 2);
  const size_t share = whole.find_first_of(L"\\/", server + 1);
  const std::wstring prefix = L"\\\\" + whole.substr(2, server - 2) + L"\\" +
                              whole.substr(server + 1, share == std::wstring::npos ? std::wstring::npos : share - server - 1);
  const std::wstring rest = share == std::wstring::npos ? L"\\" : whole.substr(share);
  return fs::path(prefix + fs::path(rest).lexically_normal().native());
}

DWORD attributes(const std::filesystem::path& p) { return GetFileAttributesW(p.c_str()); }

bool isDirectory(const std::filesystem::path& p) {
  const DWORD a = attributes(p);
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool fileExists(const std::filesystem::path& p) { return attributes(p) != INVALID_FILE_ATTRIBUTES; }

// The limits the common dialogs keep to: MAX_PATH in all, 255 characters a name.
bool tooLong(const std::filesystem::path& p) {
  if (p.native().size() >= MAX_PATH) return true;
  for (const auto& part : p.relative_path()) {
    if (part.native().size() > 255) return true;
  }
  return false;
}

}  // namespace

FileAnswerCheck checkFileAnswer(const FileDialogOptions& options, const std::string& answer) {
  namespace fs = std::filesystem;
  const std::string shown = "\"" + answer + "\"";
  if (answer.empty()) return refuse(ERROR_INVALID_NAME, "No file name was given.");
  for (unsigned char ch : answer) {
    if (ch < 0x20 || ch == 0x7F) {
      return refuse(ERROR_INVALID_NAME,
                    "The file name " + shown + " is not valid: it contains a control character.");
    }
  }
  const fs::path given = pathFromUtf8(answer);
  if (!fullPath(given.native())) {
    return refuse(ERROR_INVALID_NAME, "The file name " + shown + " is not a full path.");
  }
  // What follows the drive or the share's server: a ':' there cannot be part of a name.
  const std::wstring& whole = given.native();
  const std::wstring below = whole.substr(2);
  for (wchar_t ch : below) {
    if (ch == L'<' || ch == L'>' || ch == L':' || ch == L'"' || ch == L'|' || ch == L'?' || ch == L'*') {
      return refuse(ERROR_INVALID_NAME, "The file name " + shown +
                                            " is not valid: a name cannot contain any of < > : \" | ? *");
    }
  }
  fs::path path = normalised(given.native());
  const std::wstring name = path.filename().native();
  if (answer.back() == '\\' || answer.back() == '/' || name.empty() || name == L"." || name == L"..") {
    return refuse(ERROR_INVALID_NAME, "The file name " + shown + " does not name a file.");
  }

  std::string ext = options.defaultExtension;
  while (!ext.empty() && ext.front() == '.') ext.erase(ext.begin());
  if (!ext.empty() && !hasExtension(name)) {
    // "draft." takes the extension without doubling the dot.
    path.replace_filename(name + (name.back() == L'.' ? L"" : L".") + wide(ext));
  }
  if (tooLong(path)) {
    return refuse(ERROR_FILENAME_EXCED_RANGE, "The file name " + shown + " is too long.");
  }

  const std::string full = utf8FromPath(path);
  if (!isDirectory(path.parent_path())) {
    return refuse(ERROR_PATH_NOT_FOUND, "The folder \"" + utf8FromPath(path.parent_path()) + "\" does not exist.");
  }
  if (isDirectory(path)) {
    return refuse(ERROR_INVALID_NAME, "\"" + full + "\" is a folder, not a file.");
  }
  const bool present = fileExists(path);
  if (options.mustExist && !present) {
    return refuse(ERROR_FILE_NOT_FOUND, "The file \"" + full + "\" does not exist.");
  }
  FileAnswerCheck c;
  c.ok = true;
  c.path = full;
  c.confirmOverwrite = options.kind == FileDialogKind::Save && options.overwritePrompt && present;
  return c;
}

}  // namespace platform::ui::detail
