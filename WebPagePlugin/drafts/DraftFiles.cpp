#include "WebPagePlugin/drafts/DraftFiles.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "WebPagePlugin/Settings.h"
#include "WebPagePlugin/json/JavaScriptSerializer.h"
#include "platform/win/errors.h"
#include "platform/win/paths.h"
#include "platform/win/text.h"
#include "platform/win/widestring.h"

namespace Kel::Bidhaven::WebPagePlugin {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

// "<what> \"<name>\": <the system's text>", the text without its line break.
FileError errnoError(const std::string& what, const std::string& name, int err, const fs::path& path = {}) {
  DWORD code = platform::win32ErrorFromErrno(err, path);
  std::string text = platform::utf16ToUtf8(platform::systemMessage(code));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (text.empty() || code == ERROR_GEN_FAILURE) text = std::strerror(err);
  return FileError(what + " \"" + name + "\": " + text, code);
}

// Closes a descriptor when it goes out of scope.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  // Closes now and reports the close's own failure (a delayed write error shows up there).
  int closeNow() {
    int r = ::close(fd);
    fd = -1;
    return r;
  }
};

// Reads everything from an open descriptor, but stops once more than `limit` bytes have come;
// false with errno set on a read failure.
template <class Container>
bool readAll(int fd, Container& out, std::uint64_t limit = NoDraftLimit) {
  struct stat st {};
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
    out.reserve(static_cast<size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(st.st_size), limit)));
  char buf[65536];
  while (out.size() <= limit) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    out.insert(out.end(), buf, buf + n);
  }
  return true;
}

bool writeAll(int fd, const std::uint8_t* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Opens a regular file for reading; a folder fails with EISDIR. O_NONBLOCK keeps a named pipe
// from holding the call; it changes nothing for a regular file.
int openRegularFile(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return -1;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    int err = S_ISDIR(st.st_mode) ? EISDIR : (errno != 0 ? errno : EINVAL);
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

std::string randomSuffix() {
  unsigned char raw[6];
  if (getrandom(raw, sizeof raw, 0) != static_cast<ssize_t>(sizeof raw)) {
    // Uniqueness only matters against other writers; O_EXCL catches a clash anyway.
    static std::atomic<unsigned> counter{0};
    unsigned v = ++counter ^ static_cast<unsigned>(getpid());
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

// Removes one temporary file unless a live writer holds its lock. The lock is taken without
// waiting and kept until the file is gone, so a writer that created the file a moment ago and
// has not locked it yet finds its lock refused or its file unlinked, and starts again.
bool removeIfUnheld(const fs::path& file) {
  // NFS takes an exclusive flock only on a descriptor open for writing; a read-only one does
  // elsewhere (a file whose mode forbids writing).
  int raw = ::open(file.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (raw < 0) raw = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (raw < 0) return false;
  Fd fd(raw);
  struct stat opened {}, now {};
  if (::fstat(fd.fd, &opened) != 0 || !S_ISREG(opened.st_mode)) return false;
  if (::flock(fd.fd, LOCK_EX | LOCK_NB) != 0) return false;  // a save under way
  // Still the file that was locked, not one put in its place meanwhile.
  if (::lstat(file.c_str(), &now) != 0 || now.st_ino != opened.st_ino || now.st_dev != opened.st_dev) return false;
  return ::unlink(file.c_str()) == 0;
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
  Fd fd(openRegularFile(path));
  if (fd.fd < 0) throw errnoError("Could not open the draft", path.string(), errno, path);
  struct stat st {};
  if (::fstat(fd.fd, &st) != 0) throw errnoError("Could not read the draft", path.string(), errno, path);
  // Refused by its size before a byte is read; the read stops past the limit too, should the
  // file grow meanwhile.
  if (static_cast<std::uint64_t>(st.st_size) > maxFileBytes)
    throw draftTooLarge(path.string(), static_cast<std::uint64_t>(st.st_size), false, maxFileBytes);
  std::string bytes;
  if (!readAll(fd.fd, bytes, maxFileBytes)) throw errnoError("Could not read the draft", path.string(), errno, path);
  if (bytes.size() > maxFileBytes) throw draftTooLarge(path.string(), maxFileBytes, true, maxFileBytes);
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
  ReplaceFileContent(path, [bytes](int fd) { return writeAll(fd, bytes.data(), bytes.size()) ? 0 : errno; });
}

void ReplaceFileContent(const fs::path& path, const std::function<int(int fd)>& write) {
  const std::string shown = path.string();
  fs::path target = path;
  std::error_code ec;
  // Replace the file a link names, not the link.
  if (fs::is_symlink(target, ec)) {
    fs::path resolved = fs::canonical(target, ec);
    if (!ec) target = resolved;
  }
  fs::path folder = target.parent_path();
  if (folder.empty()) folder = ".";

  struct stat old {};
  bool replacing = ::stat(target.c_str(), &old) == 0;
  if (replacing && S_ISDIR(old.st_mode)) throw errnoError("Could not write", shown, EISDIR);
  // The old file must be writable for us to replace it, as it would be for writing in place.
  if (replacing && ::access(target.c_str(), W_OK) != 0) throw errnoError("Could not write", shown, errno, target);

  // Leftovers of killed saves go first: on a tight disk they could make this save fail.
  RemoveStaleTemporaryFiles(target);

  fs::path temp;
  int raw = -1;
  for (int attempt = 0; attempt < 100 && raw < 0; ++attempt) {
    temp = folder / ("." + target.filename().string() + "." + randomSuffix() + ".tmp");
    raw = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (raw < 0) {
      if (errno != EEXIST) break;
      continue;
    }
    // Held from here until renamed or removed, so that no other save takes it for a leftover.
    // Another save's cleaning may have taken it in the moment before: its lock is refused, or
    // the file is gone; it is that save's to remove, and this one starts again. A file system
    // without locks leaves the file unheld, which cleaning then leaves alone too.
    struct stat st {};
    const bool refused = ::flock(raw, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    if (refused || (::fstat(raw, &st) == 0 && st.st_nlink == 0)) {
      ::close(raw);
      raw = -1;
      errno = EEXIST;
    }
  }
  if (raw < 0) throw errnoError("Could not write", shown, errno, target);

  Fd fd(raw);
  Fd lock(-1);  // a second descriptor of the temporary file, keeping its lock past closing fd
  auto fail = [&](int err) {
    ::unlink(temp.c_str());  // while still locked
    if (fd.fd >= 0) fd.closeNow();
    return errnoError("Could not write", shown, err, target);
  };
  if (replacing && ::fchmod(fd.fd, old.st_mode & 07777) != 0) throw fail(errno);
  if (int err = write(fd.fd); err != 0) throw fail(err);
  if (::fsync(fd.fd) != 0) throw fail(errno);
  lock.fd = ::fcntl(fd.fd, F_DUPFD_CLOEXEC, 0);
  if (fd.closeNow() != 0) throw fail(errno);
  if (::rename(temp.c_str(), target.c_str()) != 0) throw fail(errno);

  // The rename itself reaches the disk with the folder; a failure here loses nothing.
  int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    ::fsync(dirFd);
    ::close(dirFd);
  }
}

size_t RemoveStaleTemporaryFiles(const fs::path& path) {
  size_t removed = 0;
  try {
    fs::path folder = path.parent_path();
    if (folder.empty()) folder = ".";
    const std::string name = path.filename().string();
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      if (isTemporaryFileOf(it->path().filename().string(), name) && removeIfUnheld(it->path())) ++removed;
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

std::int64_t AttachmentSize(std::string_view path) {
  struct stat st {};
  fs::path native = AttachmentNativePath(path);
  if (::stat(native.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return static_cast<std::int64_t>(st.st_size);
}

std::vector<std::uint8_t> ReadAttachment(std::string_view path) {
  Fd fd(OpenAttachment(path).fd);
  std::vector<std::uint8_t> bytes;
  if (!readAll(fd.fd, bytes)) throw AttachmentReadError(path, errno);
  return bytes;
}

OpenedAttachment OpenAttachment(std::string_view path) {
  fs::path native = AttachmentNativePath(path);
  Fd fd(openRegularFile(native));
  struct stat st {};
  if (fd.fd < 0 || ::fstat(fd.fd, &st) != 0) throw AttachmentReadError(path, errno);
  OpenedAttachment opened{fd.fd, static_cast<std::uint64_t>(st.st_size)};
  fd.fd = -1;
  return opened;
}

FileError AttachmentReadError(std::string_view path, int err) {
  return errnoError("Could not read the attachment", std::string(path), err, AttachmentNativePath(path));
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
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw errnoError("Could not examine", path, errno, path);
  if (!S_ISREG(st.st_mode)) throw errnoError("Could not examine", path, EISDIR);
  return Entities::AttachementInfo{path, static_cast<std::int64_t>(st.st_size)};
}

}  // namespace Kel::Bidhaven::WebPagePlugin
