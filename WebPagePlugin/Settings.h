// The helper component's settings: a text file installed beside its library, which no page can
// change.
//
// File "Kel.Bidhaven.WebPagePlugin.settings" in the machine's settings folder /etc/bidhaven
// (the deployment's copy, kept across repairs and upgrades), or when none is there the default
// shipped in the folder of the component's library (both under the machine root when
// BIDHAVEN_ROOT is set, so each test machine has its own). Lines
// "key = value"; '#' starts a comment line; blank lines are skipped. Keys:
//   TrustedDomain = tenders.example    the tender site's domain (see OriginRule.h)
//   UploadConnectMinutes = 1           how long an upload may take to connect (TLS included)
//   UploadStallMinutes = 5             how long an upload may move no byte either way
//   UploadAnswerMaxKiB = 64            the longest answer of the site that is read, in KiB
//   DraftMaxMiB = 64                   the largest draft file that is saved or loaded, in MiB
//   LoopbackPorts = 8443, 9000         the ports on which pages of this machine (http or https
//                                      on a loopback address) may use the helper
// The upload limits are decimal numbers of minutes above 0 (0.05 is 3 seconds); an upload has
// no limit on its whole duration, since a large package on a slow line may take long. The
// answer limit is a whole number from 1 to 65536: the site answers with an approval's Id, so
// anything longer fails the upload rather than being held in memory. The draft limit is a whole
// number from 1 to 1024: a draft is held in memory several times over on its way to the page,
// so a huge one would exhaust the browser's host long before it is useful.
// LoopbackPorts lists port numbers from 1 to 65535, separated by commas and/or spaces; an empty
// value lists none. Without it no loopback http or https page is accepted: any local program
// may serve pages there, so the administrator names the ones that serve tender pages.
// A file without TrustedDomain leaves it empty: only loopback pages on listed ports and local
// files are accepted. A missing file is read as empty; a malformed line or an unknown key makes
// the whole file unreadable (the same, with the reason logged by the caller): local files only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace Kel::Bidhaven::WebPagePlugin {

// Reads "key = value" lines (keys and values trimmed of spaces and tabs). Throws
// std::runtime_error naming the file and line for a line without '=' or an empty key, and for
// a file that cannot be read (a missing file included).
std::vector<std::pair<std::string, std::string>> ReadKeyValueFile(const std::filesystem::path& file);

struct HelperSettings {
  std::string TrustedDomain;
  double UploadConnectMinutes = 1;
  double UploadStallMinutes = 5;
  size_t UploadAnswerMaxKiB = 64;
  size_t DraftMaxMiB = 64;
  std::vector<std::uint16_t> LoopbackPorts;

  static constexpr const char* FileName = "Kel.Bidhaven.WebPagePlugin.settings";
  // Where the component reads its settings from.
  static std::filesystem::path Location();
  // Reads a settings file (throws std::runtime_error for an unreadable or malformed file).
  static HelperSettings ReadFrom(const std::filesystem::path& file);
};

}  // namespace Kel::Bidhaven::WebPagePlugin
