// Any byte stream from the browser in: frames read with a small limit, each payload parsed as
// a request and, as the host would, answered; never a crash. Also checks what the host relies
// on: a framing error carries no payload, every reply frame fits the limit and a split reply
// is whole once its parts are joined, and a callback script that is accepted is rebuilt from
// its parts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "nmhost/Messages.h"

using namespace nmhost;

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
