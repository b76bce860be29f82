// The platform-independent part of WebClientEx: the method check, the worker thread, the count
// of uploads in flight and the log record of each upload.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <mutex>
#include <thread>

#include "WebPagePlugin/log/Logging.h"
#include "WebPagePlugin/upload/WebClientDetail.h"

namespace Kel::Bidhaven::WebPagePlugin {
namespace webclient {

// The unsigned char parameter matters: std::tolower is undefined for the negative values that a
// plain char can hold.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Whole minutes are shown as minutes, everything else as seconds with fractions cut off: 300,000
// ms gives "5 minutes", 90,000 ms "90 seconds" and 1,500 ms "1 second".
std::string durationText(std::chrono::milliseconds d) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  if (s >= 60 && s % 60 == 0) return std::to_string(s / 60) + (s == 60 ? " minute" : " minutes");
  return std::to_string(s) + (s == 1 ? " second" : " seconds");
}

// Used for the limit in the message for an answer that is too long: 65,536 gives "64 KiB", 1,500
// gives "1500 bytes".
std::string sizeText(size_t bytes) {
  if (bytes % 1024 == 0) return std::to_string(bytes / 1024) + " KiB";
  return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
}

// " and asks to try again after 120 seconds (Retry-After)" from the value of an answer's
// Retry-After header (seconds or an HTTP date), or nothing when it is not one of those.
std::string retryAfterText(const std::string& value) {
  if (value.empty() || value.size() > 40) return {};
  if (std::all_of(value.begin(), value.end(), [](unsigned char ch) { return std::isdigit(ch) != 0; })) {
    return " and asks to try again after " + value + (value == "1" ? " second" : " seconds") + " (Retry-After)";
  }
  // An HTTP date ("Fri, 18 Dec 2026 15:00:00 GMT"): letters, digits, spaces, ',' and ':'.
  if (std::all_of(value.begin(), value.end(),
                  [](unsigned char ch) { return std::isalnum(ch) != 0 || ch == ' ' || ch == ',' || ch == ':'; }))
    return " and asks to try again after " + value + " (Retry-After)";
  return {};
}

// The start of an answer on one log line: at most kAnswerLogged bytes, cut on a character
// boundary, invalid UTF-8 as U+FFFD, control characters written as \r, \n, \t or \xNN.
namespace {
std::string answerExcerpt(const std::string& answer) {
  const std::string text = validUtf8(answer);
  std::string out;
  size_t i = 0;
  for (; i < text.size() && out.size() < kAnswerLogged; ++i) {
    const unsigned char ch = static_cast<unsigned char>(text[i]);
    if (ch == '\r') out += "\\r";
    else if (ch == '\n') out += "\\n";
    else if (ch == '\t') out += "\\t";
    else if (ch < 0x20 || ch == 0x7F) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", ch);
      out += hex;
    } else {
      out += static_cast<char>(ch);
    }
  }
  while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) out += text[i++];
  return i < text.size() ? out + "..." : out;
}
}  // namespace

void logOutcome(const std::string& host, const std::string& finalHost, int hops, long status, std::uint64_t sent,
                std::uint64_t size, const std::string& answer, const UploadResult& result,
                std::chrono::steady_clock::duration took) {
  // Part of the helper component: its records go under the component's logger.
  static Logger* const log = new Logger("Kel.Bidhaven.WebPagePlugin.BidhavenHelper");
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.2f",
                std::chrono::duration_cast<std::chrono::duration<double>>(took).count());
  const auto* failed = std::get_if<TransferFailure>(&result);
  std::string text = "Upload to " + host;
  if (hops > 1) text += " (" + std::to_string(hops - 1) + (hops == 2 ? " redirect" : " redirects") + ", last to " + finalHost + ")";
  text += failed ? " failed in " : " done in ";
  text += std::string(seconds) + " s: " + (status > 0 ? "HTTP " + std::to_string(status) : "no HTTP status") +
          ", sent " + std::to_string(sent) + " of " + std::to_string(size) + " bytes";
  if (!failed) {
    log->Write(LogLevel::Info, "UploadData", text);
    return;
  }
  text += ". " + failed->Message;
  if (status >= 400) text += " Answer: \"" + answerExcerpt(answer) + "\"";
  log->Write(LogLevel::Error, "UploadData", text);
}

bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace webclient

namespace {
using namespace webclient;

// Uploads in flight in this process (WaitForUploads).
struct InFlight {
  std::mutex mutex;
  std::condition_variable changed;
  int count = 0;  // guarded by mutex
};
InFlight& inFlight() {
  static InFlight* f = new InFlight;  // never destroyed: detached workers may finish late
  return *f;
}

// Every character that HTTP's tchar allows (RFC 9110, section 5.6.2).
bool isTokenChar(unsigned char c) {
  // The view excludes the literal's terminating zero, so a NUL byte inside a method is not found
  // here and is refused.
  return std::isalnum(c) != 0 || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// The method as it can be shown in a message: control and non-ASCII bytes as \xNN.
std::string printable(std::string_view text) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  // Reading the bytes as unsigned keeps c >> 4 between 0 and 15, a valid index into digits; a line
  // feed comes out as \x0A.
  for (unsigned char c : text) {
    if (c >= 0x20 && c < 0x7F) {
      out.push_back(static_cast<char>(c));
    } else {
      out += "\\x";
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 0x0F]);
    }
  }
  return out;
}

}  // namespace

int WebClientEx::UploadsInFlight() {
  InFlight& f = inFlight();
  std::lock_guard lock(f.mutex);
  return f.count;
}

bool WebClientEx::WaitForUploads(std::chrono::milliseconds timeout) {
  InFlight& f = inFlight();
  std::unique_lock lock(f.mutex);
  // The condition is tested under the mutex before any waiting, so a count of 0 returns at once.
  // Uploads started during the wait are waited for too.
  return f.changed.wait_for(lock, timeout, [&] { return f.count == 0; });
}

std::size_t BytesBody::Read(std::uint64_t offset, std::uint8_t* buffer, std::size_t n) {
  // Testing the offset first keeps the subtraction below from wrapping. For a body of 10 bytes, a
  // read of 4 at offset 8 gives 2 bytes, and the next one at offset 10 gives 0.
  if (offset >= bytes_->size()) return 0;
  n = static_cast<std::size_t>(std::min<std::uint64_t>(n, bytes_->size() - offset));
  std::copy_n(bytes_->data() + offset, n, buffer);
  return n;
}

void WebClientEx::CheckMethod(std::string_view method) {
  // Needs its own test, since all_of is true for an empty range.
  if (method.empty()) throw InvalidMethodException("The HTTP method is empty; a method is a word such as POST.");
  if (!std::all_of(method.begin(), method.end(), [](char c) { return isTokenChar(static_cast<unsigned char>(c)); }))
    throw InvalidMethodException("The HTTP method \"" + printable(method) +
                                 "\" is not valid: a method has only letters, digits and !#$%&'*+-.^_`|~.");
}

void WebClientEx::UploadDataAsync(const AbsoluteUrl& url, const std::string& method,
                                  std::shared_ptr<const Bytes> data) {
  UploadDataAsync(url, method, std::make_shared<BytesBody>(std::move(data)));
}

UploadResult WebClientEx::UploadData(const AbsoluteUrl& url, const std::string& method, const Bytes& data) {
  // The bytes outlive the call; the body only borrows them.
  BytesBody body(std::shared_ptr<const Bytes>(&data, [](const Bytes*) {}));
  return UploadData(url, method, body);
}
void WebClientEx::UploadDataAsync(const AbsoluteUrl& url, const std::string& method,
                                  std::shared_ptr<RequestBody> data) {
  CheckMethod(method);
  if (started_) throw std::logic_error("a WebClientEx uploads once");
  started_ = true;
  {
    InFlight& f = inFlight();
    std::lock_guard lock(f.mutex);
    ++f.count;
  }
  try {
    std::thread([self = shared_from_this(), url, method, data = std::move(data)]() mutable {
      UploadResult result;
      try {
        result = self->UploadData(url, method, *data);
      } catch (const std::exception& e) {
        result = TransferFailure{std::string("The upload failed. (") + e.what() + ")"};
      }
      if (self->UploadDataCompleted) {
        try {
          self->UploadDataCompleted(std::move(result));
        } catch (...) {
          // The handler reports its own failures; nothing can be told from here.
        }
      }
      self.reset();
      data.reset();
      endWorkerThread();
      InFlight& f = inFlight();
      std::lock_guard lock(f.mutex);
      --f.count;
      f.changed.notify_all();
    }).detach();
  } catch (...) {
    InFlight& f = inFlight();
    std::lock_guard lock(f.mutex);
    --f.count;
    f.changed.notify_all();
    throw;
  }
}

UploadResult WebClientEx::UploadData(const AbsoluteUrl& url, const std::string& method, RequestBody& data) {
  CheckMethod(method);  // nothing is built for a method that could carry a request line
  const auto start = std::chrono::steady_clock::now();
  Outcome outcome;
  outcome.size = data.Size();
  outcome.host = hostAndPort(url.Text);
  UploadResult result = Transfer(url, method, data, outcome);
  logOutcome(outcome.host, outcome.finalHost, outcome.hops, outcome.status, outcome.sent, outcome.size, outcome.answer,
             result, std::chrono::steady_clock::now() - start);
  return result;
}

}  // namespace Kel::Bidhaven::WebPagePlugin
