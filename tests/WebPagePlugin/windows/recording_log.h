// The upload client's log records, kept by the test in place of the helper's rolling file.
#pragma once

#include <string>
#include <vector>

namespace testlog {
struct Record {
  std::string level;
  std::string callsite;
  std::string message;
};
std::vector<Record> records();
void clear();
}  // namespace testlog
