// HKEY_CLASSES_ROOT: HKCU\Software\Classes over HKLM\Software\Classes. A key seen through it
// is merged: it has a row in the user's hive, in the machine's, or both. Reads see the user's
// first (its subkeys and values where both hives have one of that name); a new key goes to the
// user's hive when the deepest existing part of its path is there. Internal to
// platform/registry.
//
// The look-ups here serve every view: an unmerged key simply has a row in one hive only.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry/hive.h"
#include "platform/registry/keys.h"

namespace platform::registry::detail {

// Software\Classes, below each hive's root.
std::vector<std::u16string> classesPrefix();
// The Software\Classes row of a hive, 0 when there is none (or no hive file).
int64_t classesRow(Hive& hive);

// The hives a view is read from, first one first.
std::vector<int> readOrder(const View& v);
// The hive that RegCreateKeyExW makes the subkey `parts` of `base` in.
int createSide(State& st, const View& base, const std::vector<std::u16string>& parts);

// The subkey `parts` of `base` as a view (rows in whichever hives have it); false if none.
bool findSubkey(State& st, const View& base, const std::vector<std::u16string>& parts, View& found);
// Finds the subkey `parts` of a view for deletion: the user's row first below
// HKEY_CLASSES_ROOT. Returns false when there is none.
bool findForDelete(State& st, const View& v, const std::vector<std::u16string>& parts, int& side, int64_t& id);
// The value `name` of a view, looked up the way reads see it.
std::optional<ValueRow> lookupValue(State& st, const View& v, std::u16string_view name);

// Subkeys of a view, by folded name; the user's spelling where both hives have one.
std::vector<KeyRow> subkeys(State& st, const View& v);
// Values of a view, by folded name; the user's value where both hives have one.
std::vector<ValueRow> valuesOf(State& st, const View& v);

}  // namespace platform::registry::detail
