// The helper's Logger for the upload client's tests: records are kept in memory, so a test
// reads the record each upload writes.
#include "recording_log.h"

#include <mutex>

#include "WebPagePlugin/log/Logging.h"

namespace {
std::mutex mutex;
std::vector<testlog::Record> kept;  // guarded by mutex

const char* levelName(Kel::Bidhaven::WebPagePlugin::LogLevel level) {
  using L = Kel::Bidhaven::WebPagePlugin::LogLevel;
  switch (level) {
    case L::Trace: return "Trace";
    case L::Debug: return "Debug";
    case L::Info: return "Info";
    case L::Warn: return "Warn";
    case L::Error: return "Error";
    case L::Fatal: return "Fatal";
  }
  return "?";
}
}  // namespace

namespace testlog {
std::vector<Record> records() {
  std::lock_guard lock(mutex);
  return kept;
}
void clear() {
  std::lock_guard lock(mutex);
  kept.clear();
}
}  // namespace testlog

namespace Kel::Bidhaven::WebPagePlugin {
Logger::Logger(std::string fullName) : name_(std::move(fullName)) {}
Logger::~Logger() = default;
void Logger::Write(LogLevel level, std::string_view callsite, std::string_view message, const Failure*) noexcept {
  std::lock_guard lock(mutex);
  kept.push_back({levelName(level), std::string(callsite), std::string(message)});
}
}  // namespace Kel::Bidhaven::WebPagePlugin
