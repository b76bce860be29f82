// The merged view of HKEY_CLASSES_ROOT (classes_root.h): which hive a key is read from,
// written to and created in, and its subkeys and values from both hives.
#include "platform/registry/classes_root.h"

#include <utility>

#include "platform/registry/names.h"

namespace platform::registry::detail {

namespace {

// Merges two lists sorted by folded name; on equal names the first list's row wins.
template <class Row>
std::vector<Row> mergeByFold(std::vector<Row> first, std::vector<Row> second) {
  std::vector<Row> out;
  out.reserve(first.size() + second.size());
  size_t i = 0, j = 0;
  while (i < first.size() || j < second.size()) {
    if (j == second.size() || (i < first.size() && first[i].fold <= second[j].fold)) {
      if (j < second.size() && first[i].fold == second[j].fold) ++j;
      out.push_back(std::move(first[i++]));
    } else {
      out.push_back(std::move(second[j++]));
    }
  }
  return out;
}

// The rows `list` gives in each hive of a view, merged by folded name.
template <class Row>
std::vector<Row> mergedRows(State& st, const View& v, std::vector<Row> (Hive::*list)(int64_t)) {
  std::vector<Row> lists[2];
  for (int s : {kMachine, kUser}) {
    if (v.id[s] != 0) lists[s] = (st.hive(s).*list)(v.id[s]);
  }
  return mergeByFold(std::move(lists[kUser]), std::move(lists[kMachine]));
}

}  // namespace

std::vector<std::u16string> classesPrefix() { return {u"Software", u"Classes"}; }

int64_t classesRow(Hive& hive) {
  hive.openForRead();
  return hive.present() ? find(hive, kRootKey, classesPrefix()) : 0;
}

std::vector<int> readOrder(const View& v) {
  if (!v.merged) return {v.single};
  return {kUser, kMachine};
}

// Which hive the key goes to: an unmerged key's own; below HKEY_CLASSES_ROOT, the user's
// when the deepest existing part of the path is there, else the machine's (new top-level
// classes go to the machine, as on Windows).
int createSide(State& st, const View& base, const std::vector<std::u16string>& parts) {
  int target = base.single;
  if (base.merged) {
    long depth[2] = {-1, -1};
    for (int s : {kMachine, kUser}) {
      if (base.id[s] == 0) continue;
      size_t d = 0;
      walk(st.hive(s), base.id[s], parts, d);
      depth[s] = static_cast<long>(d);
    }
    long minUser = base.classesRoot ? 1 : 0;
    target = (depth[kUser] >= minUser && depth[kUser] >= depth[kMachine]) ? kUser : kMachine;
  }
  return target;
}

bool findSubkey(State& st, const View& base, const std::vector<std::u16string>& parts, View& found) {
  found = View{};
  found.merged = base.merged;
  bool any = false;
  for (int s : {kMachine, kUser}) {
    if (base.id[s] == 0) continue;
    int64_t id = find(st.hive(s), base.id[s], parts);
    if (id != 0) {
      found.id[s] = id;
      found.single = s;
      any = true;
    }
  }
  return any;
}

bool findForDelete(State& st, const View& v, const std::vector<std::u16string>& parts, int& side, int64_t& id) {
  for (int s : readOrder(v)) {
    if (v.id[s] == 0) continue;
    int64_t found = find(st.hive(s), v.id[s], parts);
    if (found != 0) {
      side = s;
      id = found;
      return true;
    }
  }
  return false;
}

std::optional<ValueRow> lookupValue(State& st, const View& v, std::u16string_view name) {
  std::string fold = foldedUtf8(name);
  for (int s : readOrder(v)) {
    if (v.id[s] == 0) continue;
    if (auto row = st.hive(s).value(v.id[s], fold)) return row;
  }
  return std::nullopt;
}

std::vector<KeyRow> subkeys(State& st, const View& v) { return mergedRows(st, v, &Hive::children); }

std::vector<ValueRow> valuesOf(State& st, const View& v) { return mergedRows(st, v, &Hive::values); }

}  // namespace platform::registry::detail
