// The wire between the browser extension and this host: native-messaging frames and the JSON
// messages inside them.
//
// Frames: a 32-bit length in the machine's byte order, then that many bytes of UTF-8 JSON.
// - Requests (browser -> host) may be up to kMaxRequestBytes. A longer or zero length is a
//   framing error: its bytes are read and dropped (so the stream stays in step) and that
//   request is answered with an error; the host goes on. A frame cut short by the end of input
//   ends the input.
// - Replies (host -> browser) may be at most kMaxReplyBytes, the browsers' limit. A longer
//   reply (always one long text: a draft, a callback's JSON) sends that text ahead in "part"
//   messages; the reply follows at once with the text's last piece, "parts" (how many came
//   before) and "partsOf" (the member they belong to): joined in order, the parts and the
//   piece are the text. The text is escaped once, as in the reply: no text is carried as a
//   JSON string inside another. When the text deflates to well under its size, the parts and
//   the reply instead say "encoding": "deflate-base64", and each piece (which may be empty in
//   the reply) is a piece of the text itself, not escaped, deflated on its own (raw Deflate)
//   in base64: each inflated, in order, they join into the text.
//
// Requests: {"id": <integer>, "type": "call", "url": <sender address>, "method": <name>,
//            "args": [<string | number | boolean | null>, ...]}
//   "url" is what the browser reports for the sending page (the extension adds it; the page
//   never supplies it). Anything else (not JSON, not an object, unknown type, a field of the
//   wrong kind) is a Malformed request, answered with an error naming what was wrong and the
//   id when one was read before the fault (text with a lone surrogate still fails its call).
//   The request is read as it is parsed: an array or object anywhere but "args" itself stops
//   the parse before anything is built, so a frame takes little more than its own size.
// Replies: {"id": n, "type": "result", "value": <string | number | boolean | null>}
//          {"id": n, "type": "error", "message": <text>}        (id null when unknown)
//          {"type": "callback", "name": <dotted identifiers>, "json": <JSON text or "">}
//          {"type": "progress", "callback": <name>, "built": n, "sent": n, "total": n}
//            an upload under way: attachment bytes built into its package, package bytes sent,
//            the package's size (0 until it is built)
//          {"type": "part", "data": <text>}     a long text's piece, ahead of its reply
//          {"type": "part", "data": <base64>, "encoding": "deflate-base64"}   the same, packed
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace nmhost {

inline constexpr uint32_t kMaxRequestBytes = 64u * 1024 * 1024;
inline constexpr uint32_t kMaxReplyBytes = 1024u * 1024;
// The largest piece of a long reply's text in one "part" message.
inline constexpr uint32_t kReplyPartBytes = 128u * 1024;

// A value a page passes to a helper method or gets back from one.
using Value = std::variant<std::monostate, bool, double, std::string>;

struct CallRequest {
  int64_t id = 0;
  std::string url;
  std::string method;
  std::vector<Value> args;
};

struct MalformedRequest {
  std::optional<int64_t> id;
  std::string error;
};

using Request = std::variant<CallRequest, MalformedRequest>;

// Parses one frame's payload.
Request parseRequest(std::string_view payload);

// Reading frames from a byte source. `read` fills up to n bytes and returns how many (0 at the
// end of input, as read(2) does; a failure counts as the end).
class FrameReader {
 public:
  using ReadFn = std::function<size_t(char* buffer, size_t n)>;
  explicit FrameReader(ReadFn read, uint32_t maxBytes = kMaxRequestBytes) : read_(std::move(read)), max_(maxBytes) {}

  struct Frame {
    std::string payload;
    std::string error;  // set for a framing error (payload empty)
  };
  // The next frame, or nothing at the end of input.
  std::optional<Frame> next();

 private:
  bool readExactly(char* out, size_t n);
  bool skip(uint64_t n);

  ReadFn read_;
  uint32_t max_;
};

// The frame for one payload (length + bytes).
std::string frame(std::string_view payload);
// The frames that carry one reply (a flat object, as the functions below write them): one
// frame when it fits kMaxReplyBytes (or `limit`), else its long text's parts and then the
// reply; pieces never split a UTF-8 sequence or an escape. A reply that cannot be split so
// becomes an error message.
std::vector<std::string> replyFrames(std::string_view message, uint32_t limit = kMaxReplyBytes);
// The same frames, each handed on as soon as it is made.
void replyFrames(std::string_view message, uint32_t limit, const std::function<void(std::string)>& emit);

std::string resultMessage(int64_t id, const Value& value);
std::string errorMessage(std::optional<int64_t> id, std::string_view message);
std::string callbackMessage(std::string_view name, std::string_view json);
std::string progressMessage(std::string_view callback, uint64_t built, uint64_t sent, uint64_t total);

// A helper callback script "name(json)" or "name(json);" split into its parts: name is an
// identifier or a dotted path of identifiers, json is empty or one JSON text. Nothing for any
// other script.
struct CallbackScript {
  std::string name;
  std::string json;
};
std::optional<CallbackScript> parseCallbackScript(std::string_view script);
bool isIdentifierPath(std::string_view name);

}  // namespace nmhost
