// bidhaven-check: what stands between a vendor and a working helper on this computer, each
// finding a line "ok / problem / how to fix" (a note is advice that is not a fault).
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace check {

enum class Status { Ok, Note, Problem };

struct Line {
  std::string area;  // "files", "registrations", "browsers", "host", "certificates", "site", "proxy", "space"
  Status status = Status::Ok;
  std::string text;
  std::string fix;  // empty for ok
  // Set when --fix can mend it (only what the package owns: manifests, registrations):
  // returns "" when repaired, else why not.
  std::function<std::string()> repair;
};

struct Options {
  std::string site;  // --site URL, "" for none
};

std::vector<Line> runChecks(const Options& options);

// Runs the repairs of the lines that have one; one line each on what was done.
std::vector<std::string> repairAll(const std::vector<Line>& lines);

size_t problemCount(const std::vector<Line>& lines);
std::string reportText(const std::vector<Line>& lines);
std::string reportJson(const std::vector<Line>& lines);

// Writes a support bundle (a .tar.gz): the report, the helper's logs and versions. Returns the
// names of what it holds, with their sizes; throws std::runtime_error when it cannot.
std::vector<std::string> writeBundle(const std::string& file, const std::vector<Line>& lines);

// dpkg-query with these arguments on this machine's package database; its output and status.
std::string dpkgQuery(const std::string& arguments, int& status);

}  // namespace check
