// spdlog carries the records; the line layout (LineFormatter) and the rolling file with its
// archive rules (RollingFileSink) are ours, since spdlog's rotating sink neither numbers
// archives by sequence nor coordinates several processes.
#include "WebPagePlugin/log/Logging.h"

#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <ctime>
#include <iostream>
#include <mutex>
#include <map>
#include <set>
#include <stdexcept>
#include <system_error>

#include "WebPagePlugin/Settings.h"
#include "WebPagePlugin/fileops/FileOps.h"
#include "platform/win/locations.h"
#include "platform/win/modules.h"

namespace Kel::Bidhaven::WebPagePlugin {

namespace fs = std::filesystem;

namespace {

// Gives the level names that LineFormatter prints. They match the spellings parseLevel accepts for
// minLevel; a value outside the six prints as "Off".
const char* levelName(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace: return "Trace";
    case spdlog::level::debug: return "Debug";
    case spdlog::level::info: return "Info";
    case spdlog::level::warn: return "Warn";
    case spdlog::level::err: return "Error";
    case spdlog::level::critical: return "Fatal";
    default: return "Off";
  }
}

// Maps our levels onto spdlog's, for the threshold in loggerFor and for each record in
// Logger::Write.
spdlog::level::level_enum toSpd(LogLevel level) {
  switch (level) {
    case LogLevel::Trace: return spdlog::level::trace;
    case LogLevel::Debug: return spdlog::level::debug;
    case LogLevel::Info: return spdlog::level::info;
    case LogLevel::Warn: return spdlog::level::warn;
    case LogLevel::Error: return spdlog::level::err;
    case LogLevel::Fatal: return spdlog::level::critical;
  }
  // Reached only by a value outside the enum, which is then treated as Info.
  return spdlog::level::info;
}

// Right-aligned in `width`, or cut to the first `width` characters.
std::string fitted(std::string text, size_t width) {
  // Cutting keeps the leading characters: in width 5, 1234567 becomes "12345", while 42 becomes
  // three spaces and "42".
  if (text.size() > width) return text.substr(0, width);
  return std::string(width - text.size(), ' ') + text;
}

// Turns one record into one CRLF-ended line. It keeps no state between calls, so clone() can
// simply make a new one.
class LineFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    const auto since = msg.time.time_since_epoch();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
    // Whole seconds are taken off first, so what remains is below one second: 980000 microseconds
    // / 100 gives 9800, printed as ".9800". The %04 padding keeps small fractions such as 0042 in
    // place.
    const long long tenthsOfMs =
        std::chrono::duration_cast<std::chrono::microseconds>(since - secs).count() / 100;
    const std::time_t t = static_cast<std::time_t>(secs.count());
    std::tm local{};
    fileops::LocalTime(t, local);
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d.%04lld", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, tenthsOfMs);
    std::string line = stamp;
    line += ' ';
    line += levelName(msg.level);
    line += " [";
    line += fitted(std::to_string(fileops::ProcessId()), 5);
    line += '/';
    line += fitted(std::to_string(msg.thread_id), 3);
    line += "] ";
    std::string_view logger(msg.logger_name.data(), msg.logger_name.size());
    // "Kel.Bidhaven.WebPagePlugin.BidhavenHelper" prints as "BidhavenHelper"; a name without a dot
    // prints whole.
    if (const auto dot = logger.rfind('.'); dot != std::string_view::npos) logger.remove_prefix(dot + 1);
    line += logger;
    line += ' ';
    // Logger::Write passes the calling function's name here through source_loc. Without a name the
    // two separating spaces still stand, so the field is empty rather than missing.
    if (msg.source.funcname != nullptr) line += msg.source.funcname;
    line += ' ';
    // The payload is the message, a space, then the failure part (empty without a failure).
    line.append(msg.payload.data(), msg.payload.size());
    line += "\r\n";
    dest.append(line.data(), line.data() + line.size());
  }
  std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<LineFormatter>(); }
};

// The file target. Every record: lock the folder (other processes too), archive when the record
// would pass the limit, append the record with one write, unlock.
//
// A record goes in whole or not at all: a write that stops short (a full disk, a file-size
// limit) is cut back to where it began. Records that could not be written are counted, and the
// next record this process writes is preceded by one saying how many were lost and why. A
// line left unfinished by anything else (a writer killed mid-write) is ended before the next
// record, so records are never glued together.
class RollingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Splits the archive name around its group of # signs. "Bidhaven.{#####}.log" has '{' at 9 and
  // '}' at 15, which gives prefix "Bidhaven.", suffix ".log" and 15 - 9 - 1 = 5 digits. The
  // positions are not checked here, so the name must hold such a group, and its first '#' must be
  // the first in the whole name.
  explicit RollingFileSink(LogSettings settings) : settings_(std::move(settings)) {
    const auto hashes = settings_.ArchiveFileName.find('#');
    const auto open = settings_.ArchiveFileName.rfind('{', hashes);
    const auto close = settings_.ArchiveFileName.find('}', hashes);
    prefix_ = settings_.ArchiveFileName.substr(0, open);
    suffix_ = settings_.ArchiveFileName.substr(close + 1);
    digits_ = close - open - 1;
  }

  fs::path logFile() const { return settings_.Folder / fileops::PathFromUtf8(settings_.FileName); }

 protected:
  // base_sink calls this with its mutex held, so threads of this process take turns; FolderLock
  // adds the exclusion between processes.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    // The loss notice and the record share one buffer and so one append: either both reach the
    // file or neither does, and the count is not cleared before its notice is written.
    if (lost_ > 0) formatter_->format(lossNotice(msg), buf);
    formatter_->format(msg, buf);
    std::error_code ec;
    // The error is not examined here. The folder has to exist before FolderLock and the append can
    // work in it, and it is their results that decide whether the record counts as lost.
    fs::create_directories(settings_.Folder, ec);
    int err;
    {
      // The inner block releases the folder lock before the loss bookkeeping, which concerns this
      // process alone.
      const fileops::FolderLock lock(settings_.Folder);
      if (lock.Error() != 0) {
        noteLoss(lock.Error());
        return;
      }
      err = writeLocked(buf.data(), buf.size());
    }
    if (err != 0) {
      noteLoss(err);
    } else {
      // A successful append also carried any pending notice, so counting starts again from zero.
      lost_ = 0;
    }
  }
  // Nothing is held back between records, because sink_it_ appends each one before it returns.
  void flush_() override {}

 private:
  // Counts one record per failed call, however many were lost before it. Only the latest error is
  // kept, so the notice gives the total with the most recent reason.
  void noteLoss(fileops::SysError err) {
    ++lost_;
    lostReason_ = err;
  }

  // "Warn ... 3 log records were lost: ..." in the layout of the record it goes before.
  spdlog::details::log_msg lossNotice(const spdlog::details::log_msg& next) {
    // The text lives in a member because log_msg only refers to its payload; a local string would
    // be gone before sink_it_ formats the returned message. The closing space stands where an
    // ordinary record has the space before its empty failure part.
    notice_ = std::to_string(lost_) + (lost_ == 1 ? " log record was" : " log records were") +
              " lost: the log could not be written (" + fileops::ReasonOf(lostReason_) + ") ";
    spdlog::details::log_msg m(spdlog::source_loc(nullptr, 0, "Write"), next.logger_name, spdlog::level::warn,
                               spdlog::string_view_t(notice_));
    // Takes the time and thread of the record that follows, so that both lines read as one event.
    m.time = next.time;
    m.thread_id = next.thread_id;
    return m;
  }

  // Appends the bytes whole, archiving first when they would pass the limit; 0, or the error
  // of what failed, with nothing of them left in the file.
  fileops::SysError writeLocked(const char* data, size_t size) {
    // The size is read afresh for each record, since another process may have appended to or
    // archived the file since the last one.
    const fs::path path = logFile();
    const std::int64_t now = fileops::RegularFileSize(path);
    // With a limit of 81920 and 81900 bytes present, a 20-byte record still fits (81920 is not
    // above the limit) and a 21-byte one archives first. An empty or absent file is not archived,
    // so a record larger than the limit goes into a file of its own. Testing now > 0 first also
    // keeps a negative size from becoming huge in the unsigned cast.
    if (now > 0 && static_cast<std::uint64_t>(now) + size > settings_.ArchiveAboveSize) archive(path);
    return fileops::AppendWhole(path, data, size);
  }

  // Sequence numbers of the archives present.
  std::set<unsigned long> archives() const {
    // An ordered set, because archive() takes the highest number from its end and the lowest from
    // its start.
    std::set<unsigned long> numbers;
    std::error_code ec;
    // The error_code forms keep a directory problem from throwing out of the sink; the scan then
    // ends with the numbers collected so far.
    for (fs::directory_iterator it(settings_.Folder, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = fileops::Utf8Of(it->path().filename());
      // Must come before the compares and the substr below: it ensures that prefix and suffix
      // cannot overlap and that the size subtractions do not wrap around.
      if (name.size() < prefix_.size() + suffix_.size() + digits_) continue;
      if (name.compare(0, prefix_.size(), prefix_) != 0) continue;
      if (name.compare(name.size() - suffix_.size(), suffix_.size(), suffix_) != 0) continue;
      const std::string middle = name.substr(prefix_.size(), name.size() - prefix_.size() - suffix_.size());
      // More digits than the pattern asks for are accepted, since number 100000 outgrows five
      // places. The upper bound of 9 keeps stoul within range even where unsigned long has 32
      // bits.
      if (middle.size() < digits_ || middle.size() > 9 ||
          !std::all_of(middle.begin(), middle.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        continue;
      }
      numbers.insert(std::stoul(middle));
    }
    return numbers;
  }

  // Pads with zeros to the pattern's width: 7 becomes "00007" with five digits, and 123456 is
  // written out in full.
  fs::path archivePath(unsigned long number) const {
    std::string digits = std::to_string(number);
    if (digits.size() < digits_) digits.insert(0, digits_ - digits.size(), '0');
    return settings_.Folder / fileops::PathFromUtf8(prefix_ + digits + suffix_);
  }

  void archive(const fs::path& path) {
    auto numbers = archives();
    // One above the highest number, so gaps are not filled: with 3, 4 and 7 present the next is 8.
    // Higher numbers are therefore newer, which lets the loop below delete from the low end.
    const unsigned long next = numbers.empty() ? 0 : *numbers.rbegin() + 1;
    std::error_code ec;
    fs::rename(path, archivePath(next), ec);
    // When the rename fails nothing is deleted, and writeLocked goes on appending to the current
    // file, beyond its limit if need be.
    if (ec) return;
    numbers.insert(next);
    // With a maximum of 20 and archives 0 to 19 present, the new number 20 makes 21 entries and
    // number 0 is deleted. A number leaves the set even if its file could not be removed, so the
    // loop ends. A maximum of 0 deletes the new archive too.
    while (numbers.size() > settings_.MaxArchiveFiles) {
      fs::remove(archivePath(*numbers.begin()), ec);
      numbers.erase(numbers.begin());
    }
  }

  const LogSettings settings_;
  std::string prefix_, suffix_;
  size_t digits_ = 0;
  // Guarded by the sink's mutex: records of this process not written since the last one that was.
  unsigned long long lost_ = 0;
  fileops::SysError lostReason_ = 0;
  // Backs the payload of the message that lossNotice returns, and must stay unchanged until that
  // message is formatted.
  std::string notice_;
};

// The process-wide state. started with a null sink means that start-up was tried and failed; it is
// not tried again, though Logging::Install can still supply a sink.
struct Configuration {
  std::mutex mutex;
  bool started = false;                      // guarded by mutex
  std::shared_ptr<RollingFileSink> sink;     // guarded by mutex; null: records go nowhere
  LogLevel minLevel = LogLevel::Info;        // guarded by mutex
};

Configuration& configuration() {
  static Configuration* c = new Configuration;  // lives past every logger, also at exit
  return *c;
}

// Ignores case, so "info" and "INFO" both give Info.
LogLevel parseLevel(const std::string& v) {
  static const std::pair<const char*, LogLevel> levels[] = {
      {"Trace", LogLevel::Trace}, {"Debug", LogLevel::Debug}, {"Info", LogLevel::Info},
      {"Warn", LogLevel::Warn},   {"Error", LogLevel::Error}, {"Fatal", LogLevel::Fatal}};
  for (const auto& [name, level] : levels) {
    if (strcasecmp(name, v.c_str()) == 0) return level;
  }
  throw std::runtime_error("unknown level \"" + v + "\"");
}

// Log and archive names are appended to the log folder, so anything that could lead out of it is
// refused: separators of either platform, "." and "..".
bool plainFileName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find_first_of("/\\") == std::string::npos;
}

// The caller holds c.mutex. started is set before the file is read, so a faulty configuration is
// reported once and not read again at each use of a logger.
void startLocked(Configuration& c, const fs::path& file) {
  c.started = true;
  if (c.sink) return;  // a configuration in force stays
  try {
    // If this throws, the sink stays null and the level keeps its default.
    const LogSettings settings = ReadLogConfiguration(file);
    c.sink = std::make_shared<RollingFileSink>(settings);
    c.sink->set_formatter(std::make_unique<LineFormatter>());
    c.minLevel = settings.MinLevel;
  } catch (const std::exception& e) {
    std::cout << "Logging is not configured: " << e.what() << std::endl;
  }
}

// Takes the configuration mutex itself, and that mutex is not recursive, so callers must not hold
// it. CurrentLogFile and loggerFor therefore call this before they lock.
void ensureStarted() {
  Configuration& c = configuration();
  std::lock_guard lock(c.mutex);
  // The deployment's copy in the machine's settings folder first, else the one shipped beside us.
  if (!c.started) {
    // The function's own address identifies the library it was loaded from, which is the folder
    // that holds the shipped file.
    startLocked(c, platform::settingsFile(std::string(Logging::ConfigFileName),
                                          platform::moduleFolderOf(reinterpret_cast<const void*>(&ensureStarted))));
  }
}

}  // namespace

LogSettings ReadLogConfiguration(const fs::path& file) {
  const auto fail = [&](const std::string& why) -> std::runtime_error {
    return std::runtime_error(fileops::Utf8Of(file) + ": " + why);
  };
  std::map<std::string, std::string> values;
  for (auto& [key, value] : ReadKeyValueFile(file)) {
    if (!values.emplace(key, value).second) throw fail("\"" + key + "\" given twice");
  }
  // Removes each key as it is read, so whatever is left in the map at the end is a setting that
  // nothing asked for.
  const auto take = [&](const char* key) {
    auto it = values.find(key);
    if (it == values.end()) throw fail(std::string("missing \"") + key + "\"");
    std::string v = it->second;
    values.erase(it);
    return v;
  };
  const auto expect = [&](const char* key, const char* only) {
    const std::string v = take(key);
    if (strcasecmp(v.c_str(), only) != 0) throw fail(std::string("\"") + key + "\" must be " + only);
  };
  const auto number = [&](const char* key) -> std::uint64_t {
    const std::string v = take(key);
    // The empty test is needed because all_of accepts an empty string. At most 12 digits keeps
    // stoull from overflowing.
    if (v.empty() || v.size() > 12 || !std::all_of(v.begin(), v.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) {
      throw fail(std::string("\"") + key + "\" is not a number");
    }
    return std::stoull(v);
  };

  LogSettings s;
  expect("format", "bidhaven-log 1");
  expect("encoding", "utf-8");
  expect("lineEnding", "CRLF");
  expect("archiveNumbering", "Sequence");
  expect("loggers", "*");
  expect("reloadOnChange", "false");
  std::string folder = take("folder");
  constexpr std::string_view localAppData = "%LOCALAPPDATA%";
  // The variable is recognised in any case, but only at the start of the value. The remainder
  // keeps its leading separator, so "%LOCALAPPDATA%\Kel.Bidhaven\log" becomes the user data folder
  // followed by "\Kel.Bidhaven\log".
  if (folder.size() >= localAppData.size() && strncasecmp(folder.c_str(), localAppData.data(), localAppData.size()) == 0) {
    folder = fileops::Utf8Of(platform::userDataHome()) + folder.substr(localAppData.size());
  }
  // Runs after the substitution and before the path is built, because a backslash does not
  // separate folders on Linux.
  std::replace(folder.begin(), folder.end(), '\\', '/');
  s.Folder = fileops::PathFromUtf8(folder).lexically_normal();
  if (!s.Folder.is_absolute()) throw fail("\"folder\" must be an absolute path or start with %LOCALAPPDATA%");
  s.FileName = take("file");
  if (!plainFileName(s.FileName)) throw fail("\"file\" must be a plain file name");
  s.ArchiveFileName = take("archiveFileName");
  const auto open = s.ArchiveFileName.find("{#");
  const auto close = s.ArchiveFileName.find('}', open == std::string::npos ? 0 : open);
  // The npos tests come before the arithmetic that relies on both positions. Only # signs may
  // stand between the braces: "{##a#}" fails because the first other character is not the '}'. The
  // limit of 9 digits matches the longest number archives() reads.
  if (!plainFileName(s.ArchiveFileName) || open == std::string::npos || close == std::string::npos ||
      s.ArchiveFileName.find_first_not_of('#', open + 1) != close || close - open - 1 > 9) {
    throw fail("\"archiveFileName\" must be a plain file name with {#####}");
  }
  s.ArchiveAboveSize = number("archiveAboveSize");
  const auto maxArchives = number("maxArchiveFiles");
  // The bound also makes the narrowing to unsigned below lossless.
  if (maxArchives > 100000) throw fail("\"maxArchiveFiles\" is too large");
  s.MaxArchiveFiles = static_cast<unsigned>(maxArchives);
  try {
    s.MinLevel = parseLevel(take("minLevel"));
  } catch (const std::runtime_error& e) {
    throw fail(e.what());
  }
  // Has to stay after the last take(), or settings not yet read would be reported as unknown.
  if (!values.empty()) throw fail("unknown setting \"" + values.begin()->first + "\"");
  return s;
}

bool Logging::Install(const LogSettings& settings) {
  Configuration& c = configuration();
  std::lock_guard lock(c.mutex);
  // Tests the sink and not started, so settings can still be installed after a start-up that
  // failed. A Logger that has already written keeps the sink and level it received then.
  if (c.sink) return false;
  c.sink = std::make_shared<RollingFileSink>(settings);
  c.sink->set_formatter(std::make_unique<LineFormatter>());
  c.minLevel = settings.MinLevel;
  c.started = true;
  return true;
}

void Logging::Start() { ensureStarted(); }

void Logging::StartFrom(const fs::path& configFolder) {
  Configuration& c = configuration();
  std::lock_guard lock(c.mutex);
  // Has no effect once start-up has run, even if that start-up failed or used another folder.
  if (!c.started) startLocked(c, configFolder / Logging::ConfigFileName);
}

std::optional<fs::path> Logging::CurrentLogFile() {
  // Asking for the file therefore starts logging if nothing has done so yet.
  ensureStarted();
  Configuration& c = configuration();
  std::lock_guard lock(c.mutex);
  if (!c.sink) return std::nullopt;
  return c.sink->logFile();
}

Logger::Logger(std::string fullName) : name_(std::move(fullName)) {}

Logger::~Logger() = default;

namespace {
// Builds the spdlog logger on first use, so constructing a Logger reads no configuration. Locks
// are taken in the order m, then the configuration mutex; keep that order to avoid a deadlock. The
// shared_ptr is returned by value, so the caller logs without holding m.
std::shared_ptr<spdlog::logger> loggerFor(const std::string& name, std::shared_ptr<spdlog::logger>& slot,
                                         std::mutex& m) {
  std::lock_guard lock(m);
  if (!slot) {
    ensureStarted();
    Configuration& c = configuration();
    std::lock_guard clock(c.mutex);
    if (c.sink) {
      slot = std::make_shared<spdlog::logger>(name, c.sink);
    } else {
      slot = std::make_shared<spdlog::logger>(name);  // no sink: records go nowhere
    }
    // The threshold is copied once, when the logger is built.
    slot->set_level(toSpd(c.minLevel));
  }
  return slot;
}
std::mutex g_loggerSlotMutex;  // guards every Logger::impl_
}  // namespace

void Logger::Write(LogLevel level, std::string_view callsite, std::string_view message,
                   const Failure* failure) noexcept {
  try {
    const auto impl = loggerFor(name_, impl_, g_loggerSlotMutex);
    // Filtered records leave before any text is put together.
    if (!impl->should_log(toSpd(level))) return;
    std::string text(message);
    text += ' ';
    if (failure != nullptr) {
      text += failure->Message;
      text += "\r\n";
      text += failure->TypeName;
      text += "\r\n";
      if (failure->StackTrace) text += *failure->StackTrace;
    }
    // source_loc keeps a plain char pointer, while a string_view need not end in a NUL. This copy
    // supplies the terminator and outlives the log call.
    const std::string site(callsite);
    // Passed as a ready string and not as a format pattern, so braces in a message are printed as
    // they are.
    impl->log(spdlog::source_loc(nullptr, 0, site.c_str()), toSpd(level), spdlog::string_view_t(text));
  } catch (...) {
    // A record that cannot be written is dropped; logging never fails the caller.
  }
}

void Logger::Info(std::string_view message, CallSite where) {
  Write(LogLevel::Info, BareFunctionName(where.function), message);
}
void Logger::Warn(std::string_view message, CallSite where) {
  Write(LogLevel::Warn, BareFunctionName(where.function), message);
}
void Logger::Error(std::string_view message, CallSite where) {
  Write(LogLevel::Error, BareFunctionName(where.function), message);
}
void Logger::Debug(std::string_view message, CallSite where) {
  Write(LogLevel::Debug, BareFunctionName(where.function), message);
}

std::string BareFunctionName(std::string_view pretty) {
  // Cut the parameter list (the first '(' outside a template argument list), then keep what
  // follows the last "::" or space.
  int angle = 0;
  // Without a parameter list the whole text is kept for the cuts below.
  size_t end = pretty.size();
  for (size_t i = 0; i < pretty.size(); ++i) {
    if (pretty[i] == '<') ++angle;
    if (pretty[i] == '>' && angle > 0) --angle;
    // Parentheses inside template arguments do not count: in "std::function<void(int)>
    // A::Make(int)" the cut falls at the second '('.
    if (pretty[i] == '(' && angle == 0) {
      end = i;
      break;
    }
  }
  std::string_view head = pretty.substr(0, end);
  if (const auto colons = head.rfind("::"); colons != std::string_view::npos) head.remove_prefix(colons + 2);
  // The second cut serves free functions with a qualified return type: "std::string f(int)" is
  // first cut to "string f" and then to "f".
  if (const auto space = head.rfind(' '); space != std::string_view::npos) head.remove_prefix(space + 1);
  return std::string(head);
}

std::string FormatPattern(std::string_view pattern, const std::vector<std::string>& args) {
  std::string out;
  out.reserve(pattern.size());
  for (size_t i = 0; i < pattern.size(); ++i) {
    const char ch = pattern[i];
    // Doubled braces are tested before placeholders, so "{{0}}" gives "{0}" and not an argument.
    if ((ch == '{' || ch == '}') && i + 1 < pattern.size() && pattern[i + 1] == ch) {
      out += ch;
      ++i;
      continue;
    }
    if (ch == '{') {
      size_t j = i + 1;
      size_t index = 0;
      // Reads at most six digits, so index cannot overflow.
      while (j < pattern.size() && j - i <= 6 && pattern[j] >= '0' && pattern[j] <= '9') {
        index = index * 10 + static_cast<size_t>(pattern[j] - '0');
        ++j;
      }
      // Requires at least one digit, a closing brace and an existing argument. Otherwise only the
      // '{' is copied and the following characters go through the loop as ordinary text, so "{}"
      // stays "{}".
      if (j > i + 1 && j < pattern.size() && pattern[j] == '}' && index < args.size()) {
        out += args[index];
        // Moves to the '}', which the loop's ++i then steps over. The inserted text is not scanned
        // again, so braces inside an argument stay as they are.
        i = j;
        continue;
      }
    }
    out += ch;
  }
  return out;
}

}  // namespace Kel::Bidhaven::WebPagePlugin
