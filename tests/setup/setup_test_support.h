// Helpers of the installation tests: a private machine's package database, dialog scripts and
// transcripts, waiting for files.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "test_support.h"

namespace setuptest {

// Gives the private machine root a dpkg database that knows, of the real machine's packages,
// those the package file depends on (their libraries are the real machine's), so dpkg checks
// the package's prerequisites there as it would on the machine. `without` is left out.
void preparePackageDatabase(const std::filesystem::path& package, const std::string& without = "");

// The package of this build under another version (and without the install folder's file
// `drop`, and with its program `broken` replaced by one that always fails; `failingCall`
// "TOOL=N": the program TOOL fails on its Nth call only).
std::filesystem::path buildPackage(const std::string& version, const std::string& drop = "",
                                   const std::string& broken = "", const std::string& failingCall = "");

// An XPI of this build's extension as addons.mozilla.org's signing leaves it (the signature
// files are stand-ins: only Firefox checks them). `change` spoils it: "unsigned" (no
// signature), "another-id" (another extension's id), "another-version" (a file differs),
// "not-a-zip".
std::filesystem::path makeXpi(const std::string& change = "");
// The package built again from this build's files with `xpi` as the Firefox extension; the
// output of package.py goes to `output`.
std::filesystem::path buildPackageWithXpi(const std::filesystem::path& xpi, testsupport::RunResult* output = nullptr);
// The package built again from this build's files with package.py's `options` (shell words).
std::filesystem::path buildPackageWith(const std::string& options, testsupport::RunResult* output = nullptr);

// dpkg on the private root, with maintainer scripts run outside a chroot.
testsupport::RunResult dpkg(const std::string& arguments);
// The installed version of the product, or "" when it is not installed.
std::string installedVersion();

// Dialog answers for the scripted backend, and what the dialogs showed.
void useDialogScript(const std::vector<std::string>& lines);
std::vector<nlohmann::json> transcript();

std::string shellQuote(const std::string& s);

// Runs the plug-in scenario page in a browser stand-in ("npbrowser", "iebrowser") against
// what is installed in the private root, and expects the page to create the helper and save
// and load a draft through it.
void expectScenarioPageWorks(const std::string& browser);

// Waits up to `limit` for a file to appear.
bool waitForFile(const std::filesystem::path& p, std::chrono::seconds limit = std::chrono::seconds(30));

inline const char* kProduct = "Aldmere - Bidhaven (Client Components)";
inline const char* kPackage = "aldmere-bidhaven-client-components";

}  // namespace setuptest
