// The helper component's log: one process-wide configuration, one logger per class, records
// written as lines to a rolling file.
//
// Start-up (once per process, on the first use of a logger or of Logging::Start*):
//   1. a configuration already in force (Logging::Install) stays;
//   2. otherwise "nlog.config" is read from the machine's settings folder (/etc/bidhaven, see
//      platform::settingsFile), or when none is there from the folder of the component's own
//      library file, where the package ships the default;
//   3. when that fails, the reason goes to standard output and records go nowhere; the
//      component keeps working.
//
// nlog.config is a text file of "key = value" lines ('#' starts a comment line, blank lines are
// skipped); every key is required, unknown keys make the file invalid:
//   format = bidhaven-log 1
//   folder = %LOCALAPPDATA%\Kel.Bidhaven\log   (a native absolute path, or %LOCALAPPDATA% + rest)
//   file = Bidhaven.log
//   encoding = utf-8                 (only value: UTF-8 without byte-order mark)
//   lineEnding = CRLF                (only value)
//   archiveAboveSize = 81920         (bytes; archive before a write would pass it)
//   archiveFileName = Bidhaven.{#####}.log   (the #s: digits of the sequence number)
//   archiveNumbering = Sequence      (only value: highest number present + 1, 0 first)
//   maxArchiveFiles = 20             (the lowest numbers are deleted beyond it)
//   minLevel = Info                  (Trace, Debug, Info, Warn, Error or Fatal)
//   loggers = *                      (only value: every logger)
//   reloadOnChange = false           (only value: read once per process)
//
// Line layout (fields separated by one space, line ends CRLF):
//   2011-08-14 10:34:47.9800 Info [12345/678] BidhavenHelper PluginInit Initialized with 5 
// local time with four fractional digits (tenths of milliseconds); the level name; process id
// right-aligned in 5 and thread id in 3 (longer ids cut to their first 5 or 3 characters); the
// logger's name after its last '.'; the calling function's name; the message; then the
// attached failure's message, type name and trace separated by CRLF, or nothing (so a line
// without a failure ends with a space).
//
// Writing is safe from many threads and from several processes sharing the log: each record is
// one write of whole lines under an exclusive lock on the log folder (flock on Linux, a session
// mutex named after the folder on Windows: fileops::FolderLock), and archiving
// happens under the same lock, so no line is torn or interleaved and no log is archived twice.
// A record goes in whole or not at all: one that does not fit (a full disk) is cut back out,
// and the next record this process writes follows a Warn record "N log records were lost: the
// log could not be written (reason)". The component's work goes on either way.
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "Entities20/Entities.h"
#include "WebPagePlugin/HelperError.h"

namespace spdlog {
class logger;
}

namespace Kel::Bidhaven::WebPagePlugin {

enum class LogLevel { Trace, Debug, Info, Warn, Error, Fatal };

struct LogSettings {
  std::filesystem::path Folder;
  std::string FileName = "Bidhaven.log";
  std::string ArchiveFileName = "Bidhaven.{#####}.log";
  std::uint64_t ArchiveAboveSize = 81920;
  unsigned MaxArchiveFiles = 20;
  LogLevel MinLevel = LogLevel::Info;
};

// Reads a configuration file of the form above. Throws std::runtime_error naming the file and
// the fault.
LogSettings ReadLogConfiguration(const std::filesystem::path& file);

namespace Logging {
// The configuration file's name, looked for in the settings folder, then beside the library.
inline constexpr std::string_view ConfigFileName = "nlog.config";

// Puts settings in force unless a configuration already is; false when one was.
bool Install(const LogSettings& settings);
// Runs start-up once for the process (later calls do nothing): steps 1 to 3 above with the
// component's own folder, or with `configFolder` when given.
void Start();
void StartFrom(const std::filesystem::path& configFolder);
// The log file in force, when records go somewhere.
std::optional<std::filesystem::path> CurrentLogFile();
}  // namespace Logging

// One named logger ("Kel.Bidhaven.WebPagePlugin.BidhavenHelper"). Thread-safe. The calling
// function's name comes from the call site.
class Logger {
 public:
  explicit Logger(std::string fullName);
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  const std::string& Name() const noexcept { return name_; }

  void Info(std::string_view message, CallSite where = CallSite::Current());
  void Warn(std::string_view message, CallSite where = CallSite::Current());
  void Error(std::string_view message, CallSite where = CallSite::Current());
  void Debug(std::string_view message, CallSite where = CallSite::Current());

  // One record; `callsite` is printed as the calling method's name. Never throws.
  void Write(LogLevel level, std::string_view callsite, std::string_view message,
             const Failure* failure = nullptr) noexcept;

 private:
  std::string name_;
  std::shared_ptr<spdlog::logger> impl_;
};

// "Error" from "void Kel::...::BidhavenHelper::Error(int)": the bare name of a function.
std::string BareFunctionName(std::string_view prettyName);

// Replaces {0}, {1}, ... in pattern by args; "{{" and "}}" stand for braces. A placeholder
// without an argument stays as written. Never throws on content.
std::string FormatPattern(std::string_view pattern, const std::vector<std::string>& args);

inline std::string ToLogText(std::string_view s) { return std::string(s); }
inline std::string ToLogText(const std::string& s) { return s; }
inline std::string ToLogText(const char* s) { return s ? std::string(s) : std::string(); }
inline std::string ToLogText(const Entities::Text& s) { return s ? *s : std::string(); }
template <class T>
  requires std::is_arithmetic_v<T>
std::string ToLogText(T v) {
  if constexpr (std::is_same_v<T, bool>) {
    return v ? "True" : "False";
  } else {
    return std::to_string(v);
  }
}

// Records with an attached failure and numbered placeholders; the record's method name is the
// routine's own (Warn, Error, Info, Debug).
namespace NLogExtensions {
template <class... A>
void Warn(Logger& log, const Failure& failure, std::string_view pattern, const A&... args) {
  log.Write(LogLevel::Warn, "Warn", FormatPattern(pattern, {ToLogText(args)...}), &failure);
}
template <class... A>
void Error(Logger& log, const Failure& failure, std::string_view pattern, const A&... args) {
  log.Write(LogLevel::Error, "Error", FormatPattern(pattern, {ToLogText(args)...}), &failure);
}
template <class... A>
void Info(Logger& log, const Failure& failure, std::string_view pattern, const A&... args) {
  log.Write(LogLevel::Info, "Info", FormatPattern(pattern, {ToLogText(args)...}), &failure);
}
template <class... A>
void Debug(Logger& log, const Failure& failure, std::string_view pattern, const A&... args) {
  log.Write(LogLevel::Debug, "Debug", FormatPattern(pattern, {ToLogText(args)...}), &failure);
}
}  // namespace NLogExtensions

}  // namespace Kel::Bidhaven::WebPagePlugin
