#include "WebPagePlugin/drafts/DraftFiles.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "WebPagePlugin/Settings.h"
#include "WebPagePlugin/fileops/FileOps.h"
#include "WebPagePlugin/json/JavaScriptSerializer.h"
#include "platform/win/paths.h"
#include "platform/win/text.h"
#include "platform/win/widestring.h"

namespace Kel::Bidhaven::WebPagePlugin {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

using fileops::SysError;

// "<what> \"<name>\": <the system's text>", the text without its line break.
FileError systemError(const std::string& what, const std::string& name, SysError err, const fs::path& path = {}) {
  return FileError(what + " \"" + name + "\": " + fileops::MessageOf(err, path), fileops::Win32Code(err, path));
}

// Closes a descriptor when it goes out of scope.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { fileops::Close(fd); }
};

// Reads everything from an open descriptor, but stops once more than `limit` bytes have come;
// the error of a read that failed, or 0.
template <class Container>
SysError readAll(int fd, Container& out, std::uint64_t limit = NoDraftLimit) {
  if (const std::int64_t size = fileops::SizeOf(fd); size > 0)
    out.reserve(static_cast<size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(size), limit)));
  char buf[65536];
  while (out.size() <= limit) {
    SysError err = 0;
    const std::int64_t n = fileops::ReadSome(fd, buf, sizeof buf, err);
    if (n == 0) return 0;
    if (n < 0) return err;
    out.insert(out.end(), buf, buf + n);
  }
  return 0;
}

std::string randomSuffix() {
  unsigned char raw[6];
  if (!fileops::RandomBytes(raw, sizeof raw)) {
    // Uniqueness only matters against other writers; creating the file exclusively catches a
    // clash anyway.
    static std::atomic<unsigned> counter{0};
    unsigned v = ++counter ^ static_cast<unsigned>(fileops::ProcessId());
    std::memcpy(raw, &v, sizeof v);
    raw[4] = raw[5] = 0;
  }
  static const char hex[] = "0123456789abcdef";
  std::string s;
  for (unsigned char c : raw) {
    s += hex[c >> 4];
    s += hex[c & 15];
  }
  return s;
}

// UTF-16 from code units of `width` bytes (2: UTF-16, 4: UTF-32). A short tail, and UTF-32
// values that are surrogates or beyond U+10FFFF, become U+FFFD; lone UTF-16 surrogates are
// left for the conversion to UTF-8 to replace.
platform::WideString decodeUnits(std::string_view bytes, size_t width, bool bigEndian) {
  platform::WideString out;
  out.reserve(bytes.size() / width + 1);
  size_t i = 0;
  for (; i + width <= bytes.size(); i += width) {
    std::uint32_t v = 0;
    for (size_t k = 0; k < width; ++k) v = (v << 8) | static_cast<unsigned char>(bytes[i + (bigEndian ? k : width - 1 - k)]);
    if (width == 2 || v < 0xD800 || (v > 0xDFFF && v < 0x10000)) {
      out += static_cast<WCHAR>(v);
    } else if (v >= 0x10000 && v <= 0x10FFFF) {
      v -= 0x10000;
      out += static_cast<WCHAR>(0xD800 + (v >> 10));
      out += static_cast<WCHAR>(0xDC00 + (v & 0x3FF));
    } else {
      out += OLESTR('\uFFFD');
    }
  }
  if (i < bytes.size()) out += OLESTR('\uFFFD');
  return out;
}

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

constexpr std::uint64_t kMiB = 1024 * 1024;

// "64 MiB", "200.5 MiB (210239488 bytes)", "900 bytes".
std::string sizeText(std::uint64_t bytes) {
  if (bytes >= kMiB && bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  if (bytes < kMiB) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
  char mib[32];
  std::snprintf(mib, sizeof mib, "%.1f", static_cast<double>(bytes) / static_cast<double>(kMiB));
  return std::string(mib) + " MiB (" + std::to_string(bytes) + " bytes)";
}

// The refusal of a draft past the limit; `name` empty for a text not yet saved anywhere.
FileError draftTooLarge(const std::string& name, std::uint64_t size, bool atLeast, std::uint64_t limit) {
  return FileError("The draft" + (name.empty() ? std::string() : " \"" + name + "\"") + " is " +
                       (atLeast ? "more than " : "") + sizeText(size) + "; a draft may be at most " + sizeText(limit) +
                       " (setting DraftMaxMiB in " + HelperSettings::FileName + ").",
                   ERROR_FILE_TOO_LARGE);
}

// The name of a temporary file of `target`'s: ".<target name>.<12 hex digits>.tmp".
bool isTemporaryFileOf(const std::string& name, const std::string& targetName) {
  const std::string prefix = "." + targetName + ".";
  constexpr std::string_view suffix = ".tmp";
  if (name.size() != prefix.size() + 12 + suffix.size() || !startsWith(name, prefix) ||
      name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
    return false;
  return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()),
                     name.end() - static_cast<std::ptrdiff_t>(suffix.size()),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

// ---- Drafts ----

std::string DecodeDraftText(std::string_view b) {
  using namespace std::string_view_literals;
  // The UTF-32 LE mark begins with the UTF-16 LE one, so it is tested first.
  if (startsWith(b, "\xFF\xFE\x00\x00"sv)) return platform::utf16ToUtf8(decodeUnits(b.substr(4), 4, false));
  if (startsWith(b, "\x00\x00\xFE\xFF"sv)) return platform::utf16ToUtf8(decodeUnits(b.substr(4), 4, true));
  if (startsWith(b, "\xFF\xFE"sv)) return platform::utf16ToUtf8(decodeUnits(b.substr(2), 2, false));
  if (startsWith(b, "\xFE\xFF"sv)) return platform::utf16ToUtf8(decodeUnits(b.substr(2), 2, true));
  if (startsWith(b, kUtf8Bom)) b.remove_prefix(kUtf8Bom.size());
  // Through UTF-16 so that invalid sequences become U+FFFD by the platform's one rule.
  return platform::utf16ToUtf8(platform::utf8ToUtf16(b));
}

std::string EncodeDraftText(const Entities::Text& text) {
  std::string bytes(kUtf8Bom);
  if (text) bytes += *text;
  return bytes;
}

std::string ReadDraftFile(const fs::path& path, std::uint64_t maxFileBytes) {
  const std::string shown = fileops::Utf8Of(path);
  SysError err = 0;
  Fd fd(fileops::OpenRegularFile(path, err));
  if (fd.fd < 0) throw systemError("Could not open the draft", shown, err, path);
  const std::int64_t size = fileops::SizeOf(fd.fd);
  if (size < 0) throw systemError("Could not read the draft", shown, fileops::LastError(), path);
  // Refused by its size before a byte is read; the read stops past the limit too, should the
  // file grow meanwhile.
  if (static_cast<std::uint64_t>(size) > maxFileBytes)
    throw draftTooLarge(shown, static_cast<std::uint64_t>(size), false, maxFileBytes);
  std::string bytes;
  if (const SysError e = readAll(fd.fd, bytes, maxFileBytes); e != 0) throw systemError("Could not read the draft", shown, e, path);
  if (bytes.size() > maxFileBytes) throw draftTooLarge(shown, maxFileBytes, true, maxFileBytes);
  return DecodeDraftText(bytes);
}

void CheckDraftTextSize(const Entities::Text& text, std::uint64_t maxFileBytes) {
  const std::uint64_t size = kUtf8Bom.size() + (text ? text->size() : 0);
  if (size > maxFileBytes) throw draftTooLarge({}, size, false, maxFileBytes);
}

void WriteDraftFile(const fs::path& path, const Entities::Text& text, std::uint64_t maxFileBytes) {
  CheckDraftTextSize(text, maxFileBytes);
  std::string bytes = EncodeDraftText(text);
  ReplaceFileContent(path, {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

void ReplaceFileContent(const fs::path& path, std::span<const std::uint8_t> bytes) {
  ReplaceFileContent(path, [bytes](int fd) { return fileops::WriteAll(fd, bytes.data(), bytes.size()); });
}

void ReplaceFileContent(const fs::path& path, const std::function<int(int fd)>& write) {
  const std::string shown = fileops::Utf8Of(path);
  fs::path target = path;
  std::error_code ec;
  // Replace the file a link names, not the link.
  if (fs::is_symlink(target, ec)) {
    fs::path resolved = fs::canonical(target, ec);
    if (!ec) target = resolved;
  }
  fs::path folder = target.parent_path();
  if (folder.empty()) folder = ".";

  fileops::ReplaceTarget old;
  if (const SysError err = fileops::CheckReplaceable(target, old); err != 0)
    throw systemError("Could not write", shown, err, target);

  // Leftovers of killed saves go first: on a tight disk they could make this save fail.
  RemoveStaleTemporaryFiles(target);

  const std::string name = fileops::Utf8Of(target.filename());
  SysError err = 0;
  auto temp = fileops::TemporaryFile::Create(
      [&] { return folder / fileops::PathFromUtf8("." + name + "." + randomSuffix() + ".tmp"); }, old, err);
  if (!temp) throw systemError("Could not write", shown, err, target);
  if (SysError e = write(temp->Fd()); e != 0) {
    temp->Discard();
    throw systemError("Could not write", shown, e, target);
  }
  if (SysError e = temp->Commit(target); e != 0) throw systemError("Could not write", shown, e, target);
}

size_t RemoveStaleTemporaryFiles(const fs::path& path) {
  size_t removed = 0;
  try {
    fs::path folder = path.parent_path();
    if (folder.empty()) folder = ".";
    const std::string name = fileops::Utf8Of(path.filename());
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      if (isTemporaryFileOf(fileops::Utf8Of(it->path().filename()), name) && fileops::RemoveIfUnheld(it->path())) ++removed;
    }
  } catch (...) {
    // Cleaning is a courtesy: the save goes on without it.
  }
  return removed;
}

// ---- Attachments ----

namespace {

// A path in Windows form: a drive letter ("C:...") or a backslash anywhere.
bool IsWindowsPath(std::string_view path) {
  return path.find('\\') != std::string_view::npos ||
         (path.size() >= 2 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':');
}

}  // namespace

void CheckAttachmentPath(const Entities::Text& path) {
  if (!path) throw FileError("An attachment has no path (Path is null).", ERROR_INVALID_PARAMETER);
  if (path->empty()) throw FileError("An attachment path is empty.", ERROR_INVALID_NAME);
  // Windows refuses " < > | in its names; a native name may hold them (the file dialog
  // returns such names), so only a Windows path is held to that rule.
  const bool windows = IsWindowsPath(*path);
  for (unsigned char c : *path) {
    if (c < 0x20 || (windows && (c == '"' || c == '<' || c == '>' || c == '|'))) {
      throw FileError("The attachment path \"" + *path + "\" is not valid: it holds an illegal character.",
                      ERROR_INVALID_NAME);
    }
  }
}

fs::path AttachmentNativePath(std::string_view path) { return platform::toNativePath(path); }

std::int64_t AttachmentSize(std::string_view path) { return fileops::RegularFileSize(AttachmentNativePath(path)); }

std::vector<std::uint8_t> ReadAttachment(std::string_view path) {
  Fd fd(OpenAttachment(path).fd);
  std::vector<std::uint8_t> bytes;
  if (const SysError err = readAll(fd.fd, bytes); err != 0) throw AttachmentReadError(path, err);
  return bytes;
}

OpenedAttachment OpenAttachment(std::string_view path) {
  fs::path native = AttachmentNativePath(path);
  SysError err = 0;
  Fd fd(fileops::OpenRegularFile(native, err));
  if (fd.fd < 0) throw AttachmentReadError(path, err);
  const std::int64_t size = fileops::SizeOf(fd.fd);
  if (size < 0) throw AttachmentReadError(path, fileops::LastError());
  OpenedAttachment opened{fd.fd, static_cast<std::uint64_t>(size)};
  fd.fd = -1;
  return opened;
}

FileError AttachmentReadError(std::string_view path, fileops::SysError err) {
  return systemError("Could not read the attachment", std::string(path), err, AttachmentNativePath(path));
}

std::string RefreshAttachmentInfos(std::string_view json) {
  JavaScriptSerializer serializer;
  auto infos = serializer.Deserialize<Entities::RecordArray<Entities::AttachementInfo>>(json);
  if (!infos) throw FileError("The attachment list is null.", ERROR_INVALID_PARAMETER);
  // Every element is checked before any file is looked at: no partial result.
  for (const auto& info : *infos) {
    if (!info) throw FileError("An attachment is null.", ERROR_INVALID_PARAMETER);
    CheckAttachmentPath(info->Path);
  }
  for (auto& info : *infos) info->Size = AttachmentSize(*info->Path);
  return serializer.Serialize(*infos);
}

Entities::AttachementInfo DescribeChosenFile(const std::string& path) {
  const fs::path native = fileops::PathFromUtf8(path);
  SysError err = 0;
  const std::int64_t size = fileops::RegularFileSize(native, &err);
  if (size < 0) throw systemError("Could not examine", path, err, native);
  return Entities::AttachementInfo{path, size};
}

}  // namespace Kel::Bidhaven::WebPagePlugin
