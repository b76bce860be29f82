#include "platform/registry/hive.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

#include "platform/registry/names.h"
#include "platform/registry/registry.h"
#include "platform/win/locations.h"

namespace fs = std::filesystem;

namespace platform::registry::detail {
namespace {

// "BHRG": marks the file as one of our hives; user_version is the layout's version. The
// stored `fold` columns depend on the case-folding table: changing that table needs a new
// layout version that re-folds the names.
constexpr int kApplicationId = 0x42485247;
constexpr int kLayoutVersion = 1;

constexpr const char* kSchema = R"sql(
CREATE TABLE keys(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  parent INTEGER,             -- NULL only for the root key
  name TEXT NOT NULL,
  fold TEXT NOT NULL,
  written INTEGER NOT NULL);
CREATE UNIQUE INDEX keys_by_parent ON keys(parent, fold);
CREATE TABLE vals(
  key INTEGER NOT NULL,
  name TEXT NOT NULL,
  fold TEXT NOT NULL,
  type INTEGER NOT NULL,
  data BLOB NOT NULL,
  PRIMARY KEY(key, fold)) WITHOUT ROWID;
)sql";

thread_local std::string t_lastDetail;

DWORD codeForErrno(int err, DWORD otherwise) {
  switch (err) {
    case EACCES:
    case EPERM:
    case EROFS:
      return ERROR_ACCESS_DENIED;
    case ENOSPC:
    case EDQUOT:
      return ERROR_DISK_FULL;
    default:
      return otherwise;
  }
}

// Creates the missing folders of `dir` with exactly `mode` (whatever the umask); folders
// that exist are left as they are.
void makeFolders(const fs::path& dir, mode_t mode, const fs::path& hive) {
  std::vector<fs::path> missing;
  for (fs::path d = dir; !d.empty() && d != d.root_path(); d = d.parent_path()) {
    struct stat st{};
    if (::stat(d.c_str(), &st) == 0) break;
    missing.push_back(d);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), mode) != 0 && errno != EEXIST) {
      int err = errno;
      throw Failure{codeForErrno(err, ERROR_CANTWRITE), "registry hive " + hive.string() + ": cannot create folder " +
                                                            it->string() + ": " + std::strerror(err)};
    }
    ::chmod(it->c_str(), mode);
  }
}

}  // namespace

void setLastDetail(std::string detail) { t_lastDetail = std::move(detail); }
const std::string& lastDetail() { return t_lastDetail; }

int64_t nowFiletime() {
  using namespace std::chrono;
  constexpr int64_t kUnixEpochAsFiletime = 116444736000000000;
  auto ticks = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count() / 100;
  return kUnixEpochAsFiletime + ticks;
}

// ---- Stmt ----

Stmt::~Stmt() {
  sqlite3_reset(s_);
  sqlite3_clear_bindings(s_);
}

Stmt& Stmt::bind(int i, int64_t v) {
  sqlite3_bind_int64(s_, i, v);
  return *this;
}

Stmt& Stmt::bind(int i, const std::string& text) {
  sqlite3_bind_text(s_, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  return *this;
}

Stmt& Stmt::bindBlob(int i, const std::string& bytes) {
  sqlite3_bind_blob(s_, i, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
  return *this;
}

bool Stmt::step() {
  int rc = sqlite3_step(s_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  hive_.fail(rc, "cannot be read or written");
}

int64_t Stmt::int64(int col) const { return sqlite3_column_int64(s_, col); }

std::string Stmt::text(int col) const {
  const unsigned char* p = sqlite3_column_text(s_, col);
  int n = sqlite3_column_bytes(s_, col);
  return p ? std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n)) : std::string();
}

std::string Stmt::blob(int col) const {
  const void* p = sqlite3_column_blob(s_, col);
  int n = sqlite3_column_bytes(s_, col);
  return p ? std::string(static_cast<const char*>(p), static_cast<size_t>(n)) : std::string();
}

// ---- Hive ----

fs::path Hive::path() const {
  return kind_ == Kind::Machine ? platform::registry::machineHivePath() : platform::registry::userHivePath();
}

void Hive::setBusyTimeoutMs(int ms) {
  busyMs_ = ms;
  if (db_ != nullptr) sqlite3_busy_timeout(db_, ms);
}

void Hive::fail(int rc, const std::string& what) const {
  int primary = rc & 0xFF;
  std::string msg = (db_ != nullptr) ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
  DWORD code = ERROR_REGISTRY_IO_FAILED;
  std::string text = what + ": " + msg;
  switch (primary) {
    case SQLITE_NOTADB:
      code = ERROR_BADDB;
      text = "not a registry hive (" + msg + ")";
      break;
    case SQLITE_CORRUPT:
      code = ERROR_REGISTRY_CORRUPT;
      text = "corrupt (" + msg + ")";
      break;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      code = ERROR_SHARING_VIOLATION;
      text = "locked by another process for more than " + std::to_string(busyMs_) + " ms";
      break;
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH:
      code = ERROR_ACCESS_DENIED;
      text = "read-only for this user (" + msg + ")";
      break;
    case SQLITE_CANTOPEN: {
      int err = (db_ != nullptr) ? sqlite3_system_errno(db_) : 0;
      code = codeForErrno(err, ERROR_CANTOPEN);
      text = "cannot be opened (" + msg + (err != 0 ? std::string(": ") + std::strerror(err) : std::string()) + ")";
      break;
    }
    case SQLITE_FULL:
      code = ERROR_DISK_FULL;
      break;
    case SQLITE_NOMEM:
      code = ERROR_NOT_ENOUGH_MEMORY;
      break;
    case SQLITE_IOERR: {
      int err = (db_ != nullptr) ? sqlite3_system_errno(db_) : 0;
      code = codeForErrno(err, ERROR_REGISTRY_IO_FAILED);
      break;
    }
    default:
      break;
  }
  throw Failure{code, "registry hive " + display_ + ": " + text};
}

void Hive::close() {
  for (auto& [sql, s] : cache_) sqlite3_finalize(s);
  cache_.clear();
  if (db_ != nullptr) sqlite3_close_v2(db_);
  db_ = nullptr;
  initialised_ = false;
  readOnly_ = false;
}

void Hive::connect(bool readOnly) {
  display_ = path().string();
  int flags = (readOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE) | SQLITE_OPEN_FULLMUTEX;
  int rc = sqlite3_open_v2(display_.c_str(), &db_, flags, nullptr);
  owner_ = getpid();
  if (rc != SQLITE_OK) {
    try {
      fail(rc, "cannot be opened");
    } catch (...) {
      close();
      throw;
    }
  }
  readOnly_ = readOnly || sqlite3_db_readonly(db_, "main") == 1;
  sqlite3_extended_result_codes(db_, 1);
  sqlite3_busy_timeout(db_, busyMs_);
  // Keep the -wal and -shm files when the last connection closes: a user who may only read
  // the machine hive cannot create them, and needs them to read a WAL database.
  int persist = 1;
  sqlite3_file_control(db_, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
  // A commit is on disk before the call returns: a power loss does not undo a registration.
  sqlite3_exec(db_, "PRAGMA synchronous=FULL", nullptr, nullptr, nullptr);
}

void Hive::exec(const char* sql) {
  char* err = nullptr;
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &err);
  sqlite3_free(err);
  if (rc != SQLITE_OK) fail(rc, "statement failed");
}

Stmt Hive::prepare(const char* sql) {
  auto it = cache_.find(sql);
  if (it != cache_.end()) return Stmt(*this, it->second);
  sqlite3_stmt* s = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr);
  if (rc != SQLITE_OK) {
    // A statement of ours that does not compile means the tables are not ours.
    if ((rc & 0xFF) == SQLITE_ERROR) {
      throw Failure{ERROR_REGISTRY_CORRUPT,
                    "registry hive " + display_ + ": unexpected layout (" + sqlite3_errmsg(db_) + ")"};
    }
    fail(rc, "cannot read");
  }
  cache_.emplace(sql, s);
  return Stmt(*this, s);
}

void Hive::checkLayout(bool forWrite) {
  // One statement, so one snapshot: read apart, another process's initialisation could
  // commit in between and the file would look like somebody else's database.
  int64_t app = 0, version = 0, objects = 0;
  {
    Stmt s = prepare(
        "SELECT (SELECT application_id FROM pragma_application_id),"
        " (SELECT user_version FROM pragma_user_version),"
        " (SELECT count(*) FROM sqlite_master)");
    if (s.step()) {
      app = s.int64(0);
      version = s.int64(1);
      objects = s.int64(2);
    }
  }
  if (app == kApplicationId && version == kLayoutVersion) {
    // Compiling these proves the tables and columns we use are there.
    prepare("SELECT id, parent, name, fold, written FROM keys WHERE id = ?1");
    prepare("SELECT key, name, fold, type, data FROM vals WHERE key = ?1");
    initialised_ = true;
    return;
  }
  if (app == 0 && version == 0 && objects == 0) {
    // An empty file: created by a process that stopped before writing the layout.
    initialised_ = false;
    if (forWrite) initialise();
    return;
  }
  throw Failure{ERROR_REGISTRY_CORRUPT, "registry hive " + display_ + ": not a registry hive of this layout (application id " +
                                            std::to_string(app) + ", version " + std::to_string(version) + ")"};
}

void Hive::initialise() {
  if (readOnly_) throw Failure{ERROR_ACCESS_DENIED, "registry hive " + display_ + ": read-only for this user"};
  // Two processes may find the same new, empty file at once. Switching it to WAL needs an
  // exclusive lock that SQLite does not wait for, so the loser would fail its first write:
  // one initialiser at a time (flock is separate from SQLite's own fcntl locks).
  struct InitLock {
    int fd = -1;
    ~InitLock() {
      if (fd >= 0) ::close(fd);  // releases the flock
    }
  } lock;
  lock.fd = ::open(display_.c_str(), O_RDONLY | O_CLOEXEC);
  if (lock.fd >= 0) {
    while (::flock(lock.fd, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  // A reader may still hold a shared lock for a moment: retry within the busy timeout.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(busyMs_);
  for (;;) {
    int rc = sqlite3_exec(db_, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK) break;
    if ((rc & 0xFF) != SQLITE_BUSY && (rc & 0xFF) != SQLITE_LOCKED) fail(rc, "statement failed");
    if (std::chrono::steady_clock::now() >= deadline) fail(rc, "statement failed");
    ::usleep(2000);
  }
  WriteTxn txn(*this);
  int64_t objects = 0;
  {
    Stmt s = prepare("SELECT count(*) FROM sqlite_master");
    if (s.step()) objects = s.int64(0);
  }
  if (objects != 0) {  // another process was first
    txn.commit();
    checkLayout(false);
    return;
  }
  exec(kSchema);
  exec(("PRAGMA application_id=" + std::to_string(kApplicationId)).c_str());
  exec(("PRAGMA user_version=" + std::to_string(kLayoutVersion)).c_str());
  prepare("INSERT INTO keys(id, parent, name, fold, written) VALUES(?1, NULL, '', '', ?2)")
      .bind(1, kRootKey)
      .bind(2, nowFiletime())
      .step();
  txn.commit();
  initialised_ = true;
}

void Hive::openForRead() {
  if (db_ != nullptr && owner_ != getpid()) {
    // Inherited across fork: SQLite connections must not be used (or closed) by the child.
    db_ = nullptr;
    cache_.clear();
    initialised_ = false;
  }
  fs::path p = path();
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0) {
    int err = errno;
    close();
    if (err == ENOENT || err == ENOTDIR) {  // no hive (any more): an empty one
      if (dev_ != 0 || ino_ != 0) {
        // Keys of the vanished file are gone, even if a new file reuses its inode number.
        ++epoch_;
        dev_ = 0;
        ino_ = 0;
      }
      return;
    }
    throw Failure{codeForErrno(err, ERROR_CANTOPEN), "registry hive " + p.string() + ": " + std::strerror(err)};
  }
  if (db_ != nullptr && st.st_dev == dev_ && st.st_ino == ino_ && display_ == p.string()) {
    if (!initialised_) {
      try {
        checkLayout(false);
      } catch (...) {
        close();
        throw;
      }
    }
    return;
  }
  close();
  if (st.st_dev != dev_ || st.st_ino != ino_) ++epoch_;
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  try {
    connect(::access(p.c_str(), W_OK) != 0);
    checkLayout(false);
  } catch (...) {
    close();
    throw;
  }
}

void Hive::openForWrite() {
  fs::path p = path();
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0 && errno == ENOENT) {
    // The user's hive is private to the user; the machine hive is readable by everyone.
    const mode_t mode = kind_ == Kind::User ? 0600 : 0644;
    makeFolders(p.parent_path(), kind_ == Kind::User ? 0700 : 0755, p);
    int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0) {
      ::fchmod(fd, mode);  // exactly, whatever the umask
      ::close(fd);
    } else if (errno != EEXIST) {
      int err = errno;
      throw Failure{codeForErrno(err, ERROR_CANTWRITE), "registry hive " + p.string() + ": cannot create: " + std::strerror(err)};
    }
  }
  openForRead();
  if (db_ == nullptr) {
    throw Failure{ERROR_CANTOPEN, "registry hive " + p.string() + ": vanished while being opened"};
  }
  if (readOnly_) {
    if (::access(p.c_str(), W_OK) != 0) {
      throw Failure{ERROR_ACCESS_DENIED, "registry hive " + p.string() + ": read-only for this user"};
    }
    close();  // it became writable: reconnect read-write
    connect(false);
    checkLayout(true);
  }
  if (!initialised_) {
    try {
      initialise();
    } catch (...) {
      close();
      throw;
    }
  }
}

// ---- keys and values ----

bool Hive::keyAlive(int64_t id) {
  Stmt s = prepare("SELECT 1 FROM keys WHERE id = ?1");
  return s.bind(1, id).step();
}

int64_t Hive::child(int64_t parent, const std::string& fold) {
  Stmt s = prepare("SELECT id FROM keys WHERE parent = ?1 AND fold = ?2");
  s.bind(1, parent).bind(2, fold);
  return s.step() ? s.int64(0) : 0;
}

int64_t Hive::createChild(int64_t parent, const std::string& name, const std::string& fold) {
  prepare("INSERT INTO keys(parent, name, fold, written) VALUES(?1, ?2, ?3, ?4)")
      .bind(1, parent)
      .bind(2, name)
      .bind(3, fold)
      .bind(4, nowFiletime())
      .step();
  return sqlite3_last_insert_rowid(db_);
}

std::vector<KeyRow> Hive::children(int64_t id) {
  std::vector<KeyRow> out;
  Stmt s = prepare("SELECT id, name, fold, written FROM keys WHERE parent = ?1 ORDER BY fold");
  s.bind(1, id);
  while (s.step()) out.push_back(KeyRow{s.int64(0), s.text(1), s.text(2), s.int64(3)});
  return out;
}

bool Hive::hasChildren(int64_t id) {
  Stmt s = prepare("SELECT 1 FROM keys WHERE parent = ?1 LIMIT 1");
  return s.bind(1, id).step();
}

std::optional<KeyRow> Hive::key(int64_t id) {
  Stmt s = prepare("SELECT id, name, fold, written FROM keys WHERE id = ?1");
  s.bind(1, id);
  if (!s.step()) return std::nullopt;
  return KeyRow{s.int64(0), s.text(1), s.text(2), s.int64(3)};
}

std::optional<ValueRow> Hive::value(int64_t key, const std::string& fold) {
  Stmt s = prepare("SELECT name, type, data FROM vals WHERE key = ?1 AND fold = ?2");
  s.bind(1, key).bind(2, fold);
  if (!s.step()) return std::nullopt;
  return ValueRow{s.text(0), fold, static_cast<DWORD>(s.int64(1)), s.blob(2)};
}

std::vector<ValueRow> Hive::values(int64_t key) {
  std::vector<ValueRow> out;
  Stmt s = prepare("SELECT name, fold, type, data FROM vals WHERE key = ?1 ORDER BY fold");
  s.bind(1, key);
  while (s.step()) out.push_back(ValueRow{s.text(0), s.text(1), static_cast<DWORD>(s.int64(2)), s.blob(3)});
  return out;
}

void Hive::setValue(int64_t key, const std::string& name, const std::string& fold, DWORD type,
                    const std::string& data) {
  // An existing value keeps the case of its name, as on Windows.
  prepare(
      "INSERT INTO vals(key, name, fold, type, data) VALUES(?1, ?2, ?3, ?4, ?5) "
      "ON CONFLICT(key, fold) DO UPDATE SET type = excluded.type, data = excluded.data")
      .bind(1, key)
      .bind(2, name)
      .bind(3, fold)
      .bind(4, static_cast<int64_t>(type))
      .bindBlob(5, data)
      .step();
  touch(key);
}

bool Hive::deleteValue(int64_t key, const std::string& fold) {
  prepare("DELETE FROM vals WHERE key = ?1 AND fold = ?2").bind(1, key).bind(2, fold).step();
  if (sqlite3_changes(db_) == 0) return false;
  touch(key);
  return true;
}

void Hive::deleteTree(int64_t id, bool self) {
  prepare(
      "WITH RECURSIVE sub(id) AS (SELECT ?1 UNION ALL SELECT k.id FROM keys k JOIN sub ON k.parent = sub.id) "
      "DELETE FROM vals WHERE key IN sub")
      .bind(1, id)
      .step();
  prepare(
      "WITH RECURSIVE sub(id) AS (SELECT ?1 UNION ALL SELECT k.id FROM keys k JOIN sub ON k.parent = sub.id) "
      "DELETE FROM keys WHERE id IN sub AND id <> ?2")
      .bind(1, id)
      .bind(2, self ? int64_t{-1} : id)
      .step();
  if (!self) touch(id);
}

void Hive::touch(int64_t id) {
  prepare("UPDATE keys SET written = ?2 WHERE id = ?1").bind(1, id).bind(2, nowFiletime()).step();
}

// ---- WriteTxn ----

WriteTxn::WriteTxn(Hive& hive) : hive_(hive) {
  hive_.exec("BEGIN IMMEDIATE");
  open_ = true;
}

WriteTxn::~WriteTxn() {
  if (open_) sqlite3_exec(hive_.db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

void WriteTxn::commit() {
  hive_.exec("COMMIT");
  open_ = false;
}

// ---- paths ----

int64_t walk(Hive& hive, int64_t from, const std::vector<std::u16string>& parts, size_t& depth) {
  int64_t id = from;
  depth = 0;
  for (const auto& p : parts) {
    int64_t c = hive.child(id, foldedUtf8(p));
    if (c == 0) break;
    id = c;
    ++depth;
  }
  return id;
}

int64_t find(Hive& hive, int64_t from, const std::vector<std::u16string>& parts) {
  size_t depth = 0;
  int64_t id = walk(hive, from, parts, depth);
  return depth == parts.size() ? id : 0;
}

}  // namespace platform::registry::detail
