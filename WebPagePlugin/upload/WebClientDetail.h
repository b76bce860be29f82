// Pieces of WebClientEx shared by its platform transfers (libcurl on Linux, WinHTTP on
// Windows); not part of the client's interface.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "WebPagePlugin/upload/WebClientEx.h"

namespace Kel::Bidhaven::WebPagePlugin {

// What is logged of an upload, gathered hop by hop.
struct WebClientEx::Outcome {
  std::string host;       // host:port of the address given
  std::string finalHost;  // of the last hop
  int hops = 0;
  long status = 0;        // the last hop's HTTP status; 0 when none came
  std::uint64_t sent = 0;  // body bytes sent on the last hop
  std::uint64_t size = 0;
  std::string answer;      // the last hop's answer as read
};

namespace webclient {

// How much of an error answer the log shows, in bytes.
constexpr size_t kAnswerLogged = 200;

std::string lower(std::string s);
std::string durationText(std::chrono::milliseconds d);  // "5 minutes", "30 seconds"
std::string sizeText(size_t bytes);                     // "64 KiB", "10 bytes"
std::string retryAfterText(const std::string& value);
bool isRedirect(long status);
void logOutcome(const std::string& host, const std::string& finalHost, int hops, long status, std::uint64_t sent,
                std::uint64_t size, const std::string& answer, const UploadResult& result,
                std::chrono::steady_clock::duration took);

// Each platform's transfer gives these.
// "host:port" of an address, for the log (no path: it may carry a token).
std::string hostAndPort(const std::string& address);
// The text with every invalid UTF-8 sequence as U+FFFD.
std::string validUtf8(const std::string& text);
// Releases the crypto library's state of a worker thread before the upload counts as finished.
void endWorkerThread();

}  // namespace webclient
}  // namespace Kel::Bidhaven::WebPagePlugin
