// The name-to-bytes map that CreateZip writes and ExtractZip returns.
//
// Names are UTF-8 text, unique under exact comparison (so "a.pdf" and "A.pdf" are two
// entries); iteration follows insertion order, which is the order of entries in an archive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Compression/ZipErrors.h"

namespace Kel::Bidhaven::Compression {

using Bytes = std::vector<std::uint8_t>;

// The bytes of a text, for entries made from strings.
Bytes ToBytes(std::string_view text);

class EntryMap {
 public:
  using value_type = std::pair<std::string, Bytes>;
  using const_iterator = std::vector<value_type>::const_iterator;

  EntryMap() = default;
  // Adds the pairs in order; a repeated name throws DuplicateEntryError.
  EntryMap(std::initializer_list<value_type> entries);

  // Appends an entry; throws DuplicateEntryError (naming the entry) when the name is present.
  void Add(std::string name, Bytes content);
  // Replaces the content of a present name (keeping its place) or appends a new entry.
  void Set(std::string name, Bytes content);

  bool Contains(std::string_view name) const;
  // The content of an entry, or null when the name is absent.
  const Bytes* Find(std::string_view name) const;
  // The content of an entry; throws EntryNotFoundError (naming the entry) when absent.
  const Bytes& At(std::string_view name) const;

  std::size_t Count() const noexcept { return entries_.size(); }
  bool Empty() const noexcept { return entries_.empty(); }
  const_iterator begin() const noexcept { return entries_.begin(); }
  const_iterator end() const noexcept { return entries_.end(); }

  friend bool operator==(const EntryMap& a, const EntryMap& b) { return a.entries_ == b.entries_; }

 private:
  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };

  std::vector<value_type> entries_;
  std::unordered_map<std::string, std::size_t, NameHash, std::equal_to<>> index_;  // name -> position
};

}  // namespace Kel::Bidhaven::Compression
