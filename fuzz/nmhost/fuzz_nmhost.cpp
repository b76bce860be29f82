// Any byte stream from the browser in: frames read with a small limit, each payload parsed as
// a request and, as the host would, answered; never a crash. Also checks what the host relies
// on: a framing error carries no payload, every reply frame fits the limit and a split reply
// is whole once its parts are joined (and inflated, when they travel packed), and a callback
// script that is accepted is rebuilt from its parts; a result's text comes back as it went, and
// a page pattern never matches an address with user info.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include <libdeflate.h>
#include <nlohmann/json.hpp>

#include "nmhost/Messages.h"
#include "nmhost/Pages.h"

using namespace nmhost;

namespace {

// A packed piece back to its text; aborts when it is not one.
std::string unpack(const std::string& base64) {
  static const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string bytes;
  uint32_t bits = 0;
  int count = 0;
  for (char c : base64) {
    if (c == '=') break;
    const size_t v = kAlphabet.find(c);
    if (v == std::string::npos) std::abort();
    bits = bits << 6 | static_cast<uint32_t>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      bytes += static_cast<char>((bits >> count) & 0xFF);
    }
  }
  std::string text(bytes.size() * 1032 + 16, '\0');
  size_t got = 0;
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  const auto r = libdeflate_deflate_decompress(d, bytes.data(), bytes.size(), text.data(), text.size(), &got);
  libdeflate_free_decompressor(d);
  if (r != LIBDEFLATE_SUCCESS) std::abort();
  text.resize(got);
  return text;
}

// The reply as the page rebuilds it from its frames.
nlohmann::json rejoin(const std::vector<std::string>& frames) {
  std::string joined;
  for (size_t i = 0; i + 1 < frames.size(); ++i) {
    auto part = nlohmann::json::parse(frames[i].substr(4));
    const std::string data = part.at("data");
    joined += part.contains("encoding") ? unpack(data) : data;
  }
  auto reply = nlohmann::json::parse(frames.back().substr(4));
  if (!reply.contains("partsOf")) return reply;
  const std::string key = reply.at("partsOf");
  if (reply.at("parts") != frames.size() - 1) std::abort();
  const std::string piece = reply.at(key);
  reply[key] = joined + (reply.contains("encoding") ? unpack(piece) : piece);
  reply.erase("parts");
  reply.erase("partsOf");
  reply.erase("encoding");
  return reply;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t at = 0;
  FrameReader reader(
      [&](char* out, size_t n) {
        size_t k = std::min(n, input.size() - at);
        std::memcpy(out, input.data() + at, k);
        at += k;
        return k;
      },
      4096);
  while (auto f = reader.next()) {
    if (!f->error.empty() && !f->payload.empty()) std::abort();
    Request r = parseRequest(f->payload);
    std::string reply;
    if (const auto* call = std::get_if<CallRequest>(&r)) {
      reply = resultMessage(call->id, call->args.empty() ? Value{} : call->args.front());
    } else {
      reply = errorMessage(std::get<MalformedRequest>(r).id, std::get<MalformedRequest>(r).error);
    }
    // The result's text is written without the JSON library: it must still be the JSON of it.
    if (const auto* call = std::get_if<CallRequest>(&r); call && !call->args.empty()) {
      const auto back = nlohmann::json::parse(reply, nullptr, false);
      if (back.is_discarded()) std::abort();
      if (const auto* text = std::get_if<std::string>(&call->args.front()); text && back["value"] != *text) std::abort();
    }
    // The payload as a page pattern and an address (split at the first newline): never a
    // match for an address with a user name or password.
    if (const size_t nl = f->payload.find('\n'); nl != std::string::npos) {
      const std::string_view pattern = std::string_view(f->payload).substr(0, nl);
      const std::string_view address = std::string_view(f->payload).substr(nl + 1);
      const size_t authority = address.find("://");
      const size_t authorityEnd = authority == std::string_view::npos ? authority : address.find_first_of("/?#", authority + 3);
      const bool userInfo = authority != std::string_view::npos &&
                            address.substr(authority + 3, authorityEnd == std::string_view::npos ? std::string_view::npos
                                                                                                 : authorityEnd - authority - 3)
                                    .find('@') != std::string_view::npos;
      if (patternMatches(pattern, address) && userInfo) std::abort();
    }
    if (reply.size() > 512) {
      // Parts ahead, then the reply with its text's last piece: nothing added or lost between
      // them but the escaped envelope of each part and the reply's two counting members (when
      // the text does not travel deflated, which makes it smaller).
      const auto frames = replyFrames(reply, 512);
      size_t carried = 0;
      for (const auto& frame : frames) {
        if (frame.size() - 4 > 512) std::abort();
        carried += frame.size() - 4;
      }
      const size_t envelopes = (frames.size() - 1) * std::string_view(R"({"type":"part","data":""})").size();
      const bool refused = frames.size() == 1 && frame(reply) != frames[0];
      const bool packed = frames.back().find(R"(,"encoding":"deflate-base64"})") != std::string::npos;
      if (!refused && !packed && carried - envelopes < reply.size()) std::abort();
      // Packed or not, the page gets the reply back whole.
      if (!refused && rejoin(frames) != nlohmann::json::parse(reply)) std::abort();
    }
    // The payload taken as a callback script from the helper.
    if (auto cb = parseCallbackScript(f->payload)) {
      if (!isIdentifierPath(cb->name)) std::abort();
      std::string rebuilt = cb->name + "(" + cb->json + ")";
      auto again = parseCallbackScript(rebuilt);
      if (!again || again->name != cb->name || again->json != cb->json) std::abort();
    }
  }
  return 0;
}
