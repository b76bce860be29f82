// Reading the package tools' status lines into the progress page's fraction and step.
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "setup/PackageTool.h"

namespace {

using setup::Progress;
using setup::StatusParser;

struct StatusCase {
  const char* name;
  std::vector<std::string> lines;  // fed in order; the last one is judged
  // nullopt: the last line must yield no progress at all.
  std::optional<Progress> expected;
};

// GoogleTest finds this by argument-dependent lookup and prints a failing case by its name, so it
// has to stay in the namespace of StatusCase.
void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }

class StatusLines : public ::testing::TestWithParam<StatusCase> {};

// Each case gets a fresh parser, because the parser remembers the current action between lines:
// "installed" after "configure" gives 1.0, but alone it gives nothing. Results of the earlier
// lines are overwritten unchecked.
TEST_P(StatusLines, GiveFractionAndStep) {
  const StatusCase& c = GetParam();
  StatusParser parser;
  std::optional<Progress> got;
  for (const std::string& line : c.lines) got = parser.feed(line);
  // This has to stop the test on a mismatch, since the lines below dereference both values.
  ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.lines.back();
  if (!got) return;
  EXPECT_DOUBLE_EQ(got->fraction, c.expected->fraction);
  EXPECT_EQ(got->step, c.expected->step);
}

// A plain pointer, so the cases wrap the literal before it in std::string; two pointers cannot be
// joined with +.
const char* kPkg = "aldmere-bidhaven-client-components";

INSTANTIATE_TEST_SUITE_P(
    Tools, StatusLines,
    ::testing::Values(
        // apt, as -o APT::Status-Fd writes it (older and newer forms of the package field).
        StatusCase{"apt_plain", {"pmstatus:aldmere-bidhaven-client-components:20:Preparing aldmere-bidhaven-client-components"},
                   Progress{0.2, "Preparing aldmere-bidhaven-client-components"}},
        StatusCase{"apt_arch_and_decimals",
                   {"pmstatus:aldmere-bidhaven-client-components:amd64:66.6667:Configuring aldmere-bidhaven-client-components (amd64)"},
                   Progress{0.666667, "Configuring aldmere-bidhaven-client-components (amd64)"}},
        StatusCase{"apt_text_with_colons", {"pmstatus:dpkg-exec:0:Running dpkg: step 1"}, Progress{0, "Running dpkg: step 1"}},
        StatusCase{"apt_no_percent", {"pmstatus:pkg:Installing"}, std::nullopt},
        StatusCase{"apt_error_line", {"pmerror:/tmp/x.deb:0:trying to overwrite '/opt/x'"}, std::nullopt},
        // dpkg --status-fd: the action, then the package's states.
        StatusCase{"dpkg_install", {std::string("processing: install: ") + kPkg},
                   Progress{0.05, std::string("Unpacking ") + kPkg}},
        StatusCase{"dpkg_unpacked",
                   {std::string("processing: install: ") + kPkg, std::string("status: ") + kPkg + ": half-installed",
                    std::string("status: ") + kPkg + ": unpacked"},
                   Progress{0.5, std::string("Unpacked ") + kPkg}},
        StatusCase{"dpkg_configure", {std::string("processing: configure: ") + kPkg + ":amd64"},
                   Progress{0.55, std::string("Configuring ") + kPkg + ":amd64"}},
        StatusCase{"dpkg_installed",
                   {std::string("processing: configure: ") + kPkg, std::string("status: ") + kPkg + ": half-configured",
                    std::string("status: ") + kPkg + ": installed"},
                   Progress{1.0, std::string("Installed ") + kPkg}},
        // The same states mean the other way round while removing.
        StatusCase{"dpkg_state_before_any_action", {std::string("status: ") + kPkg + ": installed"}, std::nullopt},
        StatusCase{"dpkg_remove_half_installed",
                   {std::string("processing: remove: ") + kPkg, std::string("status: ") + kPkg + ": half-installed"},
                   Progress{0.5, std::string("Removing the files of ") + kPkg}},
        StatusCase{"dpkg_removed",
                   {std::string("processing: remove: ") + kPkg, std::string("status: ") + kPkg + ": config-files"},
                   Progress{1.0, std::string("Removed ") + kPkg}},
        StatusCase{"dpkg_purge_keeps_going",
                   {std::string("processing: purge: ") + kPkg, std::string("status: ") + kPkg + ": config-files"},
                   Progress{0.9, std::string("Removed ") + kPkg}},
        StatusCase{"dpkg_conffile_prompt", {std::string("status: /etc/bidhaven/a.json : conffile-prompt : 'x' 'y' 1 1 ")},
                   std::nullopt},
        StatusCase{"other_output", {"Selecting previously unselected package x."}, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
