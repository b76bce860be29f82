// Failures of the ZIP utility. Every failure is a ZipError with a message that says what went
// wrong and, where there is one, names the entry; callers that only report can catch ZipError.
#pragma once

#include <stdexcept>
#include <string>

namespace Kel::Bidhaven::Compression {

class ZipError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An archive that cannot be read: damaged, truncated, or using a feature we do not read
// (encryption, compression methods other than stored and Deflate, split archives).
class ZipFormatError : public ZipError {
 public:
  using ZipError::ZipError;
};

// Entries that do not fit a ZIP archive without ZIP64: too many entries, or an entry or
// archive that would reach 4 GiB. Raised before anything is written.
class ZipLimitError : public ZipError {
 public:
  using ZipError::ZipError;
};

// An entry name that cannot be written: empty, or equal to another entry's name once both
// are in the ANSI code page.
class ZipNameError : public ZipError {
 public:
  using ZipError::ZipError;
};

// The stream given to a stream overload failed to read or write.
class ZipIoError : public ZipError {
 public:
  using ZipError::ZipError;
};

// An entry's source gave more or fewer bytes than the entry's declared size: a file that
// changed while it was being read.
class ZipSourceError : public ZipError {
 public:
  using ZipError::ZipError;
};

// Adding a name that the entry map already holds.
class DuplicateEntryError : public ZipError {
 public:
  explicit DuplicateEntryError(const std::string& name)
      : ZipError("an entry named \"" + name + "\" is already present"), name_(name) {}
  const std::string& Name() const noexcept { return name_; }

 private:
  std::string name_;
};

// Looking up a name that the entry map does not hold.
class EntryNotFoundError : public ZipError {
 public:
  explicit EntryNotFoundError(const std::string& name)
      : ZipError("there is no entry named \"" + name + "\""), name_(name) {}
  const std::string& Name() const noexcept { return name_; }

 private:
  std::string name_;
};

}  // namespace Kel::Bidhaven::Compression
