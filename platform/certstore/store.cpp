// The file-backed stores: one folder per store, an index that fixes the enumeration order,
// and per certificate its DER file with an optional key file or PKCS#11 URI beside it.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>

#include "platform/certstore/internal.h"
#include "platform/win/locations.h"

namespace fs = std::filesystem;

namespace platform::certstore {
namespace {

constexpr char kIndexHeader[] = "bidhaven-certstore 1";
constexpr char kIndexName[] = "index";
constexpr char kLockName[] = "lock";

// A name that passes is one folder directly under the stores root: a slash is not in the allowed
// set and a leading dot is refused. "My Certs" passes, while "../My", "a/b" and ".hidden" are
// turned down.
bool validName(std::string_view name) {
  if (name.empty() || name.size() > 64 || name.front() == '.' || name.front() == ' ') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-' || c == ' ';
  });
}

bool iequals(std::string_view a, std::string_view b) {
  // The sizes are compared first because this form of std::equal reads as many characters from b
  // as a has. The casts matter too: std::tolower is undefined for a negative char.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Lower-case hex is refused because thumbprints are compared as exact strings and serve as file
// names. A line that passes cannot hold a path separator, so it can be joined to the store folder.
bool isThumbprint(const std::string& s) {
  return s.size() == 40 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
         });
}

fs::path storesRoot(StoreLocation location) {
  return location == StoreLocation::LocalMachine ? machineStateDir() / "certstores" : userDataDir() / "certstores";
}

void checkName(std::string_view name) {
  if (!validName(name))
    throw Error(HRESULT_FROM_WIN32(ERROR_INVALID_NAME), "\"" + std::string(name) + "\" is not a valid store name");
}

// Store names are case-insensitive, as on Windows: "my" opens "My".
fs::path findStoreDir(std::string_view name, StoreLocation location) {
  // The exact spelling is tried before the scan, so with folders "My" and "MY" side by side each
  // is still reachable by its own name. An empty path means no match, which includes a missing
  // root: the error_code overloads end the loop instead of throwing.
  fs::path root = storesRoot(location);
  fs::path exact = root / std::string(name);
  std::error_code ec;
  if (fs::is_directory(exact, ec)) return exact;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_directory(ec) && iequals(it->path().filename().string(), name)) return it->path();
  return {};
}

[[noreturn]] void fileError(const fs::path& p, const std::string& what) {
  throw Error(CRYPT_E_FILE_ERROR, "The certificate store file " + p.string() + " " + what);
}

// Reads a whole file; nullopt-like empty flag when it does not exist.
bool readFile(const fs::path& p, std::string& out) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    // A missing file is the one failure reported by the return value. Others, such as denied
    // access or a symbolic link refused by O_NOFOLLOW, throw, so an unreadable index is not taken
    // for an empty store.
    if (errno == ENOENT) return false;
    fileError(p, std::string("cannot be read: ") + std::strerror(errno));
  }
  out.clear();
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is saved first because close may overwrite it.
      int err = errno;
      ::close(fd);
      fileError(p, std::string("cannot be read: ") + std::strerror(err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return true;
}

// Writes a file readable by the user only, replacing it atomically.
void writeFileAtomic(const fs::path& p, const std::string& bytes) {
  // The temporary file lies beside its target, as rename is atomic within one file system. Its
  // name is fixed, so two writers of the same file would collide: callers hold the exclusive
  // StoreLock.
  fs::path tmp = p;
  tmp += ".tmp";
  // The mode given to open counts only when the file is created. The fchmod after it also covers a
  // .tmp left by an interrupted write, whose old content O_TRUNC discards.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) fileError(tmp, std::string("cannot be written: ") + std::strerror(errno));
  ::fchmod(fd, 0600);
  size_t done = 0;
  // write may take fewer bytes than asked, so the loop goes on from the first byte not yet
  // written.
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      fileError(tmp, std::string("cannot be written: ") + std::strerror(err));
    }
    done += static_cast<size_t>(n);
  }
  // The bytes are flushed before the rename, so that after a crash the final name does not refer
  // to data that never reached the disk.
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    fileError(tmp, std::string("cannot be written: ") + std::strerror(err));
  }
  if (::rename(tmp.c_str(), p.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    fileError(p, std::string("cannot be replaced: ") + std::strerror(err));
  }
}

void makePrivateDir(const fs::path& p) {
  std::error_code ec;
  if (fs::is_directory(p, ec)) return;
  // Missing parents are created first, each with mode 0700; the comparison with p ends the
  // recursion at the root folder. Folders that exist already keep their mode.
  if (p.has_parent_path() && p.parent_path() != p) makePrivateDir(p.parent_path());
  // EEXIST is accepted because another process may create the folder between the check above and
  // this call.
  if (::mkdir(p.c_str(), 0700) != 0 && errno != EEXIST)
    throw Error(CRYPT_E_FILE_ERROR, "The folder " + p.string() + " cannot be created: " + std::strerror(errno));
}

// The thumbprints of the index in order. A line that is not a thumbprint fails the read for
// writers (which rewrite the index) and is left out with a warning for readers.
std::vector<std::string> readIndex(const fs::path& dir, std::vector<std::string>* warnings = nullptr) {
  std::string text;
  fs::path p = dir / kIndexName;
  // A store folder without an index counts as empty. An index that exists must begin with the
  // exact header, so a zero-length file is an error for readers and writers alike.
  if (!readFile(p, text)) return {};
  std::istringstream in(text);
  std::string line;
  if (!std::getline(in, line) || line != kIndexHeader) fileError(p, "is not a certificate store index");
  std::vector<std::string> out;
  for (int lineNo = 2; std::getline(in, line); ++lineNo) {
    if (line.empty()) continue;
    if (!isThumbprint(line)) {
      // A writer must not skip the line: it would then write the index back without it and lose
      // the entry for good.
      if (warnings == nullptr) fileError(p, "is damaged");
      warnings->push_back("The certificate store file " + p.string() + " is damaged at line " +
                          std::to_string(lineNo) + "; that entry is left out");
      continue;
    }
    out.push_back(line);
  }
  return out;
}

void writeIndex(const fs::path& dir, const std::vector<std::string>& entries) {
  std::string text = std::string(kIndexHeader) + "\n";
  for (const std::string& t : entries) text += t + "\n";
  writeFileAtomic(dir / kIndexName, text);
}

// Serialises changes of one store between processes (exclusive), and keeps readers from
// seeing half a change (shared). A reader never creates the lock file: a store without one
// has never been written, so there is nothing to wait for.
class StoreLock {
 public:
  enum class Mode { Shared, Exclusive };

  StoreLock(const fs::path& dir, Mode mode) {
    fs::path p = dir / kLockName;
    fd_ = mode == Mode::Exclusive ? ::open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600)
                                  : ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd_ < 0) {
      // fd_ stays -1 here, so the object exists without holding a lock and the destructor has
      // nothing to close.
      if (mode == Mode::Shared && errno == ENOENT) return;
      fileError(p, std::string("cannot be opened: ") + std::strerror(errno));
    }
    const int op = mode == Mode::Exclusive ? LOCK_EX : LOCK_SH;
    // flock blocks until the lock is granted; a signal can cut the wait short, and then it is
    // asked for again.
    while (::flock(fd_, op) != 0 && errno == EINTR) {
    }
  }
  ~StoreLock() {
    // Closing the descriptor gives up the lock. The lock file itself stays, since after an unlink
    // two processes could hold locks on different files of the same name.
    if (fd_ >= 0) ::close(fd_);
  }
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;

 private:
  int fd_ = -1;
};

// Builds one certificate from its files. Problems are thrown with the file named, and Store::open
// turns them into a warning, so one bad entry does not hide the others.
std::shared_ptr<Certificate::Context> loadEntry(const fs::path& dir, const std::string& thumb) {
  fs::path cerPath = dir / (thumb + ".cer");
  std::string der;
  if (!readFile(cerPath, der)) fileError(cerPath, "is missing");
  std::shared_ptr<Certificate::Context> ctx;
  try {
    ctx = newContext(reinterpret_cast<const uint8_t*>(der.data()), der.size());
  } catch (const Error&) {
    fileError(cerPath, "is damaged: it does not hold a certificate");
  }
  // The thumbprint is computed from the content, so a file that was renamed or swapped is not
  // listed under another certificate's name.
  if (Access::make(ctx).thumbprint() != thumb) fileError(cerPath, "is damaged: its content does not match its name");
  std::string keyText;
  // The .key file wins when both exist, which can happen if addCertificate stops between writing
  // one and removing the other. The line end that addCertificate puts after a URI is stripped
  // below, so that it does not become part of the key reference.
  if (readFile(dir / (thumb + ".key"), keyText)) {
    ctx->keyKind = KeyKind::EncryptedFile;
    ctx->keyData = std::move(keyText);
  } else if (readFile(dir / (thumb + ".p11"), keyText)) {
    while (!keyText.empty() && (keyText.back() == '\n' || keyText.back() == '\r')) keyText.pop_back();
    ctx->keyKind = KeyKind::Token;
    ctx->keyData = std::move(keyText);
  }
  return ctx;
}

std::mutex g_sinkMutex;
WarningSink g_sink;  // guarded by g_sinkMutex; empty: standard error

void warn(const std::string& message) {
  WarningSink sink;
  {
    // The sink is copied under the mutex and called after it is released, so a sink that itself
    // calls setWarningSink does not deadlock.
    std::lock_guard lock(g_sinkMutex);
    sink = g_sink;
  }
  if (sink) sink(message);
  else std::fprintf(stderr, "certificate store warning: %s\n", message.c_str());
}

}  // namespace

void setWarningSink(WarningSink sink) {
  std::lock_guard lock(g_sinkMutex);
  g_sink = std::move(sink);
}

// Also answers for a store that does not exist yet, with the folder it would get. If "My" exists,
// "my" yields the path of "My", so addCertificate does not create a second folder.
std::string storePath(std::string_view name, StoreLocation location) {
  checkName(name);
  fs::path found = findStoreDir(name, location);
  return (found.empty() ? storesRoot(location) / std::string(name) : found).string();
}

Store Store::open(std::string_view name, StoreLocation location) {
  checkName(name);
  fs::path dir = findStoreDir(name, location);
  // The user's "My" store may lack a folder, because it also lists token certificates: someone who
  // has never imported a file still gets those. Any other missing store is an error.
  bool personal = location == StoreLocation::CurrentUser && iequals(name, "My");
  if (dir.empty() && !personal)
    throw Error(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND),
                "The certificate store \"" + std::string(name) + "\" does not exist");
  Store store;
  std::set<std::string> seen;
  if (!dir.empty()) {
    // The shared lock covers the index and the entry files together, so a certificate is not
    // removed between the two reads. It is released before warnings are sent and tokens are
    // listed.
    StoreLock lock(dir, StoreLock::Mode::Shared);
    for (const std::string& thumb : readIndex(dir, &store.warnings_)) {
      // An index that repeats a thumbprint yields one certificate, at its first position.
      if (!seen.insert(thumb).second) continue;
      try {
        store.certs_.push_back(Access::make(loadEntry(dir, thumb)));
      } catch (const Error& e) {
        store.warnings_.push_back(std::string(e.what()) + "; that certificate is left out");
      }
    }
  }
  for (const std::string& w : store.warnings_) warn(w);
  if (personal) {
    // Token certificates follow the file entries, and because seen already holds the file
    // thumbprints, the file entry is the one kept.
    for (TokenCertificate& t : tokenCertificates()) {
      // A token certificate that was also imported as a file entry is listed once.
      if (seen.insert(t.certificate.thumbprint()).second) store.certs_.push_back(std::move(t.certificate));
    }
  }
  return store;
}

std::string addCertificate(std::string_view storeName, StoreLocation location, const Bytes& der, const NewKey& key) {
  checkName(storeName);
  Certificate cert = Certificate::decode(der);
  std::string thumb = cert.thumbprint();
  // This is a search for the PEM label, not a parse of the key: "BEGIN PRIVATE KEY" is refused
  // before anything is written.
  if (key.kind == KeyKind::EncryptedFile && key.encryptedPkcs8Pem.find("ENCRYPTED PRIVATE KEY") == std::string::npos)
    throw Error(E_INVALIDARG, "Only encrypted private keys are stored");
  if (key.kind == KeyKind::Token && key.tokenUri.rfind("pkcs11:", 0) != 0)
    throw Error(E_INVALIDARG, "A token key reference must be a pkcs11: URI");

  fs::path dir = storePath(storeName, location);
  makePrivateDir(dir);
  StoreLock lock(dir, StoreLock::Mode::Exclusive);
  // Read without a warnings list, so a damaged index stops the change before any certificate or
  // key file is touched.
  std::vector<std::string> index = readIndex(dir);
  // The files are written before the index names them. A stop in between leaves files that no
  // index entry lists, rather than an entry without its certificate.
  writeFileAtomic(dir / (thumb + ".cer"), std::string(cert.der().begin(), cert.der().end()));
  std::error_code ec;
  // One key form replaces the other. With neither kind given, existing key files stay, so adding a
  // certificate again without a key keeps the key it had.
  if (key.kind == KeyKind::EncryptedFile) {
    writeFileAtomic(dir / (thumb + ".key"), key.encryptedPkcs8Pem);
    fs::remove(dir / (thumb + ".p11"), ec);
  } else if (key.kind == KeyKind::Token) {
    writeFileAtomic(dir / (thumb + ".p11"), key.tokenUri + "\n");
    fs::remove(dir / (thumb + ".key"), ec);
  }
  // A certificate already listed keeps its place in the enumeration order.
  if (std::find(index.begin(), index.end(), thumb) == index.end()) {
    index.push_back(thumb);
    writeIndex(dir, index);
  }
  return thumb;
}

bool removeCertificate(std::string_view storeName, StoreLocation location, const std::string& thumbprint) {
  checkName(storeName);
  fs::path dir = findStoreDir(storeName, location);
  if (dir.empty())
    throw Error(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND),
                "The certificate store \"" + std::string(storeName) + "\" does not exist");
  StoreLock lock(dir, StoreLock::Mode::Exclusive);
  std::vector<std::string> index = readIndex(dir);
  // The match is exact, so a lower-case thumbprint returns false. File names below are therefore
  // built from a string that passed isThumbprint in readIndex, not from arbitrary caller input.
  auto it = std::find(index.begin(), index.end(), thumbprint);
  if (it == index.end()) return false;
  index.erase(it);
  // The reverse of the order in addCertificate: the entry leaves the index before its files go, so
  // an interruption leaves unlisted files at worst.
  writeIndex(dir, index);
  std::error_code ec;
  for (const char* ext : {".cer", ".key", ".p11"}) fs::remove(dir / (thumbprint + ext), ec);
  return true;
}

std::vector<std::string> storeIndex(std::string_view storeName, StoreLocation location) {
  checkName(storeName);
  fs::path dir = findStoreDir(storeName, location);
  if (dir.empty())
    throw Error(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND),
                "The certificate store \"" + std::string(storeName) + "\" does not exist");
  // No lock is taken: the index is replaced by rename, so this reads either the old list or the
  // new one whole. A damaged line throws here.
  return readIndex(dir);
}

}  // namespace platform::certstore
