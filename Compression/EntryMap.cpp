/*
 * Entries live in a vector that gives the order, while a hash index maps each name to its position
 * there; every lookup by name goes through the index, so the two must always change together.
 */
#include "Compression/EntryMap.h"

namespace Kel::Bidhaven::Compression {

Bytes ToBytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

EntryMap::EntryMap(std::initializer_list<value_type> entries) {
  for (const auto& [name, content] : entries) Add(name, content);
}

void EntryMap::Add(std::string name, Bytes content) {
  if (index_.find(name) != index_.end()) throw DuplicateEntryError(name);
  entries_.emplace_back(name, std::move(content));
  // A failed index insertion takes the appended entry back out, or iteration would show a name
  // that lookups miss.
  try {
    index_.emplace(std::move(name), entries_.size() - 1);
  } catch (...) {
    entries_.pop_back();
    throw;
  }
}

void EntryMap::Set(std::string name, Bytes content) {
  auto it = index_.find(name);
  if (it != index_.end()) {
    // The position in the index stays valid, since only the bytes are swapped.
    entries_[it->second].second = std::move(content);
    return;
  }
  Add(std::move(name), std::move(content));
}

bool EntryMap::Contains(std::string_view name) const { return index_.find(name) != index_.end(); }

const Bytes* EntryMap::Find(std::string_view name) const {
  auto it = index_.find(name);
  return it == index_.end() ? nullptr : &entries_[it->second].second;
}

const Bytes& EntryMap::At(std::string_view name) const {
  const Bytes* content = Find(name);
  if (content == nullptr) throw EntryNotFoundError(std::string(name));
  return *content;
}

}  // namespace Kel::Bidhaven::Compression
