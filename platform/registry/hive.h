// One hive file (SQLite) and the key/value storage in it. Internal to platform/registry.
//
// Layout: keys(id, parent, name, fold, written) with a unique (parent, fold) index, and
// vals(key, name, fold, type, data) keyed by (key, fold). `fold` is the case-folded UTF-8 name
// that lookups compare, `name` the name as created. Key 1 is the hive's root. Ids are never
// reused (AUTOINCREMENT), so a handle to a deleted key cannot land on a newer one.
#pragma once

#include <sqlite3.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/win/wintypes.h"

namespace platform::registry::detail {

// A failed registry step: the Win32 code the call returns and what went wrong, for
// diagnostics (naming the hive file where there is one).
struct Failure {
  DWORD code;
  std::string detail;
};

// The thread's description of its last failed call.
void setLastDetail(std::string detail);
const std::string& lastDetail();

constexpr int64_t kRootKey = 1;

struct KeyRow {
  int64_t id = 0;
  std::string name;  // UTF-8, as created
  std::string fold;
  int64_t written = 0;  // FILETIME ticks
};

struct ValueRow {
  std::string name;  // UTF-8, as created
  std::string fold;
  DWORD type = 0;
  std::string data;  // raw bytes
};

class Hive;

// A statement prepared once per connection; reset when this wrapper goes.
class Stmt {
 public:
  Stmt(const Hive& hive, sqlite3_stmt* s) : hive_(hive), s_(s) {}
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt();
  Stmt& bind(int i, int64_t v);
  Stmt& bind(int i, const std::string& text);
  Stmt& bindBlob(int i, const std::string& bytes);
  // Steps once: true while a row is there; throws Failure on an error.
  bool step();
  int64_t int64(int col) const;
  std::string text(int col) const;
  std::string blob(int col) const;

 private:
  const Hive& hive_;
  sqlite3_stmt* s_;
};

class Hive {
 public:
  enum class Kind { Machine, User };
  explicit Hive(Kind kind) : kind_(kind) {}
  Hive(const Hive&) = delete;
  Hive& operator=(const Hive&) = delete;

  std::filesystem::path path() const;
  // Makes the connection current for reading. A missing (or never initialised) file is an
  // empty hive: present() is then false. Throws Failure on a bad or unreadable file.
  void openForRead();
  // Makes the connection current for writing, creating the file when missing.
  void openForWrite();
  bool present() const { return db_ != nullptr && initialised_; }
  // Changes whenever the file behind the hive is replaced, so handles to keys of an old file
  // report their key as deleted.
  uint64_t epoch() const { return epoch_; }
  void setBusyTimeoutMs(int ms);

  Stmt prepare(const char* sql);
  void exec(const char* sql);
  const std::string& name() const { return display_; }

  // Key and value primitives; the caller holds a transaction for writes.
  bool keyAlive(int64_t id);
  int64_t child(int64_t parent, const std::string& fold);
  int64_t createChild(int64_t parent, const std::string& name, const std::string& fold);
  std::vector<KeyRow> children(int64_t id);
  bool hasChildren(int64_t id);
  std::optional<KeyRow> key(int64_t id);
  std::optional<ValueRow> value(int64_t key, const std::string& fold);
  std::vector<ValueRow> values(int64_t key);
  void setValue(int64_t key, const std::string& name, const std::string& fold, DWORD type, const std::string& data);
  bool deleteValue(int64_t key, const std::string& fold);
  // Deletes the key's subkeys and values, and the key itself when `self`.
  void deleteTree(int64_t id, bool self);
  void touch(int64_t id);

  // Throws the Failure that an SQLite result code stands for.
  [[noreturn]] void fail(int rc, const std::string& what) const;

 private:
  friend class WriteTxn;
  void close();
  void connect(bool readOnly);
  void checkLayout(bool forWrite);
  void initialise();

  Kind kind_;
  sqlite3* db_ = nullptr;
  bool readOnly_ = false;
  bool initialised_ = false;  // the file holds our tables
  pid_t owner_ = 0;           // process that opened db_ (a forked child must not use it)
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  uint64_t epoch_ = 0;
  int busyMs_ = 5000;
  std::string display_;
  std::map<const char*, sqlite3_stmt*> cache_;
};

// BEGIN IMMEDIATE ... COMMIT; rolls back unless committed.
class WriteTxn {
 public:
  explicit WriteTxn(Hive& hive);
  WriteTxn(const WriteTxn&) = delete;
  WriteTxn& operator=(const WriteTxn&) = delete;
  ~WriteTxn();
  void commit();

 private:
  Hive& hive_;
  bool open_ = false;
};

// Current time as FILETIME ticks (100 ns since 1601-01-01 UTC).
int64_t nowFiletime();

// Follows `parts` from `from` as far as keys exist: the id reached and how many parts it took.
int64_t walk(Hive& hive, int64_t from, const std::vector<std::u16string>& parts, size_t& depth);
// The key `parts` below `from`, 0 when it is not there.
int64_t find(Hive& hive, int64_t from, const std::vector<std::u16string>& parts);

}  // namespace platform::registry::detail
