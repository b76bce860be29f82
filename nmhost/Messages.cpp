#include "nmhost/Messages.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include <libdeflate.h>
#include <nlohmann/json.hpp>

namespace nmhost {

using nlohmann::json;

namespace {

MalformedRequest malformed(std::optional<int64_t> id, std::string error) { return {id, std::move(error)}; }

bool identifierStart(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '$';
}
bool identifierPart(char c) { return identifierStart(c) || (c >= '0' && c <= '9'); }

// Texts in replies may carry whatever the helper produced: invalid UTF-8 is replaced, never
// thrown at the browser.
std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

json toJson(const Value& v) {
  return std::visit(
      [](const auto& x) -> json {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>)
          return nullptr;
        else
          return x;
      },
      v);
}

}  // namespace

namespace {

// Reads a request as it is parsed, keeping only what a call holds: nothing is built for a frame
// that is not a call (an object or array anywhere but "args" stops the parse at once), so a
// request takes little more than its own size.
class RequestReader final : public nlohmann::json_sax<json> {
 public:
  bool null() override { return scalar(std::monostate{}); }
  bool boolean(bool v) override { return scalar(v); }
  bool number_integer(number_integer_t v) override {
    if (depth_ == 1 && key_ == "id") return id = v, true;
    return scalar(static_cast<double>(v));
  }
  bool number_unsigned(number_unsigned_t v) override {
    if (depth_ == 1 && key_ == "id" && v <= static_cast<uint64_t>(INT64_MAX)) return id = static_cast<int64_t>(v), true;
    return scalar(static_cast<double>(v));
  }
  bool number_float(number_float_t v, const string_t&) override { return scalar(v); }
  bool string(string_t& v) override {
    if (depth_ == 1) {
      if (key_ == "type") type = std::move(v);
      else if (key_ == "url") url = std::move(v);
      else if (key_ == "method") method = std::move(v);
      else other();
      return true;
    }
    return scalar(std::move(v));
  }
  bool binary(binary_t&) override { return stop("The message is not JSON"); }
  bool start_object(std::size_t) override {
    if (depth_ == 0) return ++depth_, true;
    if (depth_ == 1 && key_ == "args") return stop("The call's \"args\" is not an array");
    return stop(inArgs() ? "A call argument is an object or an array; pass it as JSON text"
                         : "The message holds an object or an array other than \"args\"");
  }
  bool end_object() override { return --depth_, true; }
  bool start_array(std::size_t) override {
    if (depth_ == 0) return stop("The message is not a JSON object");
    if (depth_ == 1 && key_ == "args") {
      args.emplace();
      args->clear();
      return ++depth_, true;
    }
    return stop(inArgs() ? "A call argument is an object or an array; pass it as JSON text"
                         : "The message holds an object or an array other than \"args\"");
  }
  bool end_array() override { return --depth_, true; }
  bool key(string_t& k) override {
    key_ = std::move(k);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    if (error.empty()) error = "The message is not JSON";
    return false;
  }

  std::optional<int64_t> id;
  std::optional<std::string> type, url, method;
  std::optional<std::vector<Value>> args;
  bool argsOfWrongKind = false;
  std::string error;  // set when the parse stopped

 private:
  bool inArgs() const { return depth_ == 2; }
  void other() {
    if (key_ == "id") id.reset();
    if (key_ == "args") argsOfWrongKind = true;
    if (key_ == "type") type.reset();
    if (key_ == "url") url.reset();
    if (key_ == "method") method.reset();
  }
  // Built in place: a Value passed through here by value trips GCC's maybe-uninitialized
  // warning at -O2.
  template <class T>
  bool scalar(T&& v) {
    if (depth_ == 2) {
      args->emplace_back(std::in_place_type<std::decay_t<T>>, std::forward<T>(v));
    } else if (depth_ == 1) {
      other();
    } else {
      return stop("The message is not a JSON object");
    }
    return true;
  }
  bool stop(const char* why) {
    error = why;
    return false;
  }

  int depth_ = 0;
  std::string key_;
};

}  // namespace

Request parseRequest(std::string_view payload) {
  RequestReader r;
  // The id is kept even when the rest is wrong (invalid text, a lone surrogate), so that the
  // page's call gets its error instead of waiting for an answer that can never name it.
  const bool parsed = json::sax_parse(payload.begin(), payload.end(), &r, nlohmann::detail::input_format_t::json, true);
  if (!parsed) {
    if (r.error.empty()) r.error = "The message is not JSON";
    return malformed(r.id, r.error);
  }
  if (!r.id) return malformed(std::nullopt, "The message has no integer \"id\"");
  if (!r.type) return malformed(r.id, "The message has no \"type\"");
  if (*r.type != "call") return malformed(r.id, "Unknown message type \"" + *r.type + "\"");
  CallRequest call;
  call.id = *r.id;
  if (!r.url) return malformed(r.id, "The call has no sender \"url\"");
  call.url = std::move(*r.url);
  if (!r.method || r.method->empty()) return malformed(r.id, "The call names no \"method\"");
  call.method = std::move(*r.method);
  if (r.argsOfWrongKind) return malformed(r.id, "The call's \"args\" is not an array");
  if (r.args) call.args = std::move(*r.args);
  return call;
}

bool FrameReader::readExactly(char* out, size_t n) {
  while (n > 0) {
    size_t got = read_(out, n);
    if (got == 0) return false;
    out += got;
    n -= got;
  }
  return true;
}

bool FrameReader::skip(uint64_t n) {
  char buffer[65536];
  while (n > 0) {
    size_t want = n < sizeof buffer ? static_cast<size_t>(n) : sizeof buffer;
    if (!readExactly(buffer, want)) return false;
    n -= want;
  }
  return true;
}

std::optional<FrameReader::Frame> FrameReader::next() {
  uint32_t length = 0;
  if (!readExactly(reinterpret_cast<char*>(&length), sizeof length)) return std::nullopt;
  Frame f;
  if (length == 0) {
    f.error = "An empty message";
    return f;
  }
  if (length > max_) {
    if (!skip(length)) return std::nullopt;
    f.error = "The request is larger than " + std::to_string(max_ / (1024 * 1024)) + " MiB (" +
              std::to_string(length) + " bytes)";
    return f;
  }
  f.payload.resize(length);
  if (!readExactly(f.payload.data(), length)) return std::nullopt;
  return f;
}

std::string frame(std::string_view payload) {
  uint32_t length = static_cast<uint32_t>(payload.size());
  std::string out(sizeof length, '\0');
  std::memcpy(out.data(), &length, sizeof length);
  out.append(payload);
  return out;
}

namespace {

constexpr size_t npos = std::string_view::npos;

// The index just past the string literal whose opening quote is at `at`, or npos.
size_t skipString(std::string_view s, size_t at) {
  for (size_t i = at + 1; i < s.size(); ++i) {
    if (s[i] == '\\')
      ++i;
    else if (s[i] == '"')
      return i + 1;
  }
  return npos;
}

// Where a reply's longest string value lies in its text (the escaped characters between its
// quotes) and the member's key as written. Replies are flat objects written without spaces;
// anything else gives nothing.
struct LongText {
  size_t begin = 0, end = 0;
  std::string_view key;
  std::string_view id = "null";
};

std::optional<LongText> longestText(std::string_view m) {
  if (m.size() < 2 || m.front() != '{' || m.back() != '}') return std::nullopt;
  LongText best;
  bool found = false;
  size_t i = 1;
  while (i < m.size() - 1) {
    if (m[i] != '"') return std::nullopt;
    const size_t keyEnd = skipString(m, i);
    if (keyEnd == npos || keyEnd >= m.size() || m[keyEnd] != ':') return std::nullopt;
    const std::string_view key = m.substr(i + 1, keyEnd - i - 2);
    const size_t v = keyEnd + 1;
    size_t vEnd;
    if (v < m.size() && m[v] == '"') {
      vEnd = skipString(m, v);
      if (vEnd == npos) return std::nullopt;
      if (!found || vEnd - v - 2 > best.end - best.begin) {
        best.begin = v + 1;
        best.end = vEnd - 1;
        best.key = key;
        found = true;
      }
    } else {
      vEnd = m.find_first_of(",}", v);  // a number, true, false or null
      if (vEnd == npos || vEnd == v || m[v] == '{' || m[v] == '[') return std::nullopt;
      if (key == "id") best.id = m.substr(v, vEnd - v);
    }
    i = vEnd;
    if (i < m.size() - 1) {
      if (m[i] != ',') return std::nullopt;
      ++i;
    }
  }
  if (!found) return std::nullopt;
  return best;
}

// The end of the longest run of whole characters and escapes of escaped text [at, end) that
// fits `capacity` bytes: a piece is itself a valid JSON string body. The text is this file's
// own writing: UTF-8, escapes of two bytes or six ("\u001f"), no other backslash.
size_t cutEscaped(std::string_view s, size_t at, size_t end, size_t capacity) {
  size_t cut = std::min(end, at + capacity);
  if (cut == end) return end;
  // Not inside a UTF-8 sequence: back up to its first byte.
  while (cut > at && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  // Not inside an escape: only the last backslash of the five bytes before the cut can start
  // one that the cut would split, and it starts one when it stands at an even place in its run
  // of backslashes (the others close "\\" pairs).
  for (size_t q = cut; q > at && q + 5 >= cut;) {
    --q;
    if (s[q] != '\\') continue;
    size_t run = q;
    while (run > at && s[run - 1] == '\\') --run;
    if ((q - run) % 2 == 0 && q + (s[q + 1] == 'u' ? 6 : 2) > cut) cut = q;
    break;
  }
  return cut;
}

}  // namespace

namespace {

constexpr std::string_view kPartHead = R"({"type":"part","data":")";
constexpr std::string_view kPartTail = R"("})";
constexpr std::string_view kPackedPartTail = R"(","encoding":"deflate-base64"})";
constexpr std::string_view kPacked = R"(,"encoding":"deflate-base64")";

std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  std::string out((n + 2) / 3 * 4, '=');
  for (size_t i = 0, o = 0; i < n; i += 3, o += 4) {
    const uint32_t v = (uint32_t{in[i]} << 16) | (i + 1 < n ? uint32_t{in[i + 1]} << 8 : 0) | (i + 2 < n ? in[i + 2] : 0);
    out[o] = kAlphabet[v >> 18];
    out[o + 1] = kAlphabet[(v >> 12) & 63];
    if (i + 1 < n) out[o + 2] = kAlphabet[(v >> 6) & 63];
    if (i + 2 < n) out[o + 3] = kAlphabet[v & 63];
  }
  return out;
}

unsigned hexDigit(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
  return 16;
}

// The text an escaped text of this file's own writing stands for (the escapes of two bytes,
// and "\u00XX" for control characters); nothing for anything else, which then goes as it is.
std::optional<std::string> unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const size_t plain = s.find('\\', i);
    out.append(s.substr(i, plain == npos ? npos : plain - i));
    if (plain == npos) break;
    i = plain + 1;
    if (i >= s.size()) return std::nullopt;
    const char e = s[i++];
    switch (e) {
      case '"': case '\\': case '/': out += e; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        if (i + 4 > s.size() || s[i] != '0' || s[i + 1] != '0') return std::nullopt;
        const unsigned high = hexDigit(s[i + 2]), low = hexDigit(s[i + 3]);
        if (high > 7 || low > 15) return std::nullopt;
        out += static_cast<char>(high << 4 | low);
        i += 4;
        break;
      }
      default: return std::nullopt;
    }
  }
  return out;
}

// The end of the longest run of whole UTF-8 characters of `s` from `at` that is at most `n` bytes.
size_t cutUtf8(std::string_view s, size_t at, size_t n) {
  size_t cut = std::min(s.size(), at + n);
  if (cut == s.size()) return cut;
  while (cut > at && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return cut;
}

class Packer {
 public:
  Packer() : c_(libdeflate_alloc_compressor(1)) {}
  ~Packer() { libdeflate_free_compressor(c_); }
  Packer(const Packer&) = delete;
  Packer& operator=(const Packer&) = delete;

  // `text` deflated in base64 if that takes at most `room` bytes.
  std::optional<std::string> pack(std::string_view text, size_t room) {
    if (!c_ || room < 4) return std::nullopt;
    buffer_.resize(std::min(libdeflate_deflate_compress_bound(c_, text.size()), room / 4 * 3));
    const size_t n = libdeflate_deflate_compress(c_, text.data(), text.size(), buffer_.data(), buffer_.size());
    if (n == 0 && !text.empty()) return std::nullopt;
    return base64(std::string_view(buffer_.data(), n));
  }

 private:
  libdeflate_compressor* c_;
  std::string buffer_;
};

}  // namespace

void replyFrames(std::string_view message, uint32_t limit, const std::function<void(std::string)>& emit) {
  if (message.size() <= limit) return emit(frame(message));
  // The reply's long text goes ahead in "part" messages; the reply itself follows with what is
  // left of that text and says how many parts come before it and which member they belong to.
  const auto text = longestText(message);
  const size_t rest = text ? message.size() - (text->end - text->begin) : message.size();
  // Parts smaller than the browsers' limit: Chromium takes a message in a time that grows
  // faster than its size (a 5 MB draft took twice as long in 1 MiB parts as in 128 KiB ones).
  const size_t envelope = kPartHead.size() + kPackedPartTail.size();
  const size_t partRoom = std::min<size_t>(kReplyPartBytes, limit > envelope + 8 ? limit - envelope : 0);
  // Room in the reply for the text's last piece beside ,"parts":<n>,"partsOf":"<key>" and the
  // encoding.
  const size_t extra = text ? text->key.size() + 40 + kPacked.size() : 0;
  const size_t tailRoom = std::min(partRoom, text && limit > rest + extra ? limit - rest - extra : size_t{0});
  if (!text || partRoom < 8 || tailRoom < 8) {
    // Not one of this host's replies (they are small but for one text): say so to the page.
    std::optional<int64_t> id;
    if (text && text->id != "null") id = std::strtoll(std::string(text->id).c_str(), nullptr, 10);
    return emit(frame(errorMessage(id, "A reply was too large to deliver (" + std::to_string(message.size()) +
                                           " bytes)")));
  }
  const std::string_view escaped = message.substr(text->begin, text->end - text->begin);
  size_t parts = 0;
  auto finish = [&](std::string_view piece, bool packed) {
    std::string last;
    last.reserve(rest + piece.size() + extra + 24);
    last.append(message.substr(0, text->begin))
        .append(piece)
        .append(message.substr(text->end, message.size() - text->end - 1))
        .append(",\"parts\":")
        .append(std::to_string(parts))
        .append(",\"partsOf\":\"")
        .append(text->key)
        .append("\"")
        .append(packed ? kPacked : std::string_view())
        .append("}");
    emit(frame(last));
  };

  // The browsers pass a host's messages on at some 10-15 MB/s, so text that deflates well
  // travels deflated: each piece of the text deflated on its own, in base64, so that the page
  // can inflate each part as it comes while the next ones are still on their way. Each part
  // goes out as soon as it is packed.
  if (const auto raw = partRoom >= 64 ? unescape(escaped) : std::nullopt) {
    Packer packer;
    const std::string_view all = *raw;
    // How much text to try in the next piece: at first four parts' worth, then what the pieces
    // so far say fills nine tenths of a part.
    size_t take = partRoom * 4;
    // The next piece from `at`; unless it `must` be had, nothing when even text of three
    // quarters of a part does not pack into one (text that does not deflate).
    auto next = [&](size_t at, size_t& cut, bool must) -> std::optional<std::string> {
      for (;;) {
        cut = cutUtf8(all, at, take);
        if (cut == at) cut = cutUtf8(all, at, 4);  // one character: always fits
        if (auto piece = packer.pack(all.substr(at, cut - at), partRoom)) {
          if (!piece->empty())
            take = std::clamp<size_t>((cut - at) * (partRoom / 10 * 9) / piece->size(), partRoom / 4 * 3, partRoom * 16);
          return piece;
        }
        if (take <= partRoom / 4 * 3 && !must) return std::nullopt;
        take = std::max(take / 3 * 2, must ? size_t{4} : partRoom / 4 * 3);
      }
    };
    size_t cut = 0;
    std::optional<std::string> piece = next(0, cut, false);
    // Worth it only when the text shrinks to three quarters or less.
    if (piece && piece->size() <= cut / 4 * 3) {
      for (;;) {
        if (cut == all.size() && piece->size() <= tailRoom) return finish(*piece, true);
        emit(frame(std::string(kPartHead) + *piece + std::string(kPackedPartTail)));
        ++parts;
        if (cut == all.size()) return finish("", true);
        // A stretch that does not deflate after one that did goes in smaller pieces.
        piece = next(cut, cut, true);
      }
    }
  }

  // As it is: pieces of the escaped text, each escaped once as in the reply.
  size_t at = 0;
  while (escaped.size() - at > tailRoom) {
    const size_t cut = cutEscaped(escaped, at, escaped.size(), partRoom);
    if (cut == at) break;  // cannot happen for a well-formed reply; the last piece then takes the rest
    emit(frame(std::string(kPartHead) + std::string(escaped.substr(at, cut - at)) + std::string(kPartTail)));
    ++parts;
    at = cut;
  }
  finish(escaped.substr(at), false);
}

std::vector<std::string> replyFrames(std::string_view message, uint32_t limit) {
  std::vector<std::string> out;
  replyFrames(message, limit, [&](std::string f) { out.push_back(std::move(f)); });
  return out;
}

namespace {

// The length of the well-formed UTF-8 sequence at s[i], or 0 (a byte that starts none).
size_t utf8Sequence(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
  const unsigned c = b(0);
  const auto tail = [&](size_t k) { return (b(k) & 0xC0) == 0x80; };
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return tail(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    const unsigned lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;  // no overlong, no surrogate
    return b(1) >= lo && b(1) <= hi && tail(2) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    const unsigned lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
    return b(1) >= lo && b(1) <= hi && tail(2) && tail(3) ? 4 : 0;
  }
  return 0;
}

// `text` as the body of a JSON string, written as the JSON library writes its replies: the
// two-byte escapes, "\u00xx" for other control characters, invalid UTF-8 replaced by U+FFFD.
// Written straight into `out`: a long text is never held as a JSON value besides.
void appendEscaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  size_t i = 0;
  while (i < text.size()) {
    size_t plain = i;
    while (plain < text.size()) {
      const unsigned char c = static_cast<unsigned char>(text[plain]);
      if (c < 0x20 || c == '"' || c == '\\') break;
      if (c < 0x80) {
        ++plain;
        continue;
      }
      const size_t n = utf8Sequence(text, plain);
      if (n == 0) break;
      plain += n;
    }
    out.append(text.substr(i, plain - i));
    i = plain;
    if (i == text.size()) break;
    const unsigned char c = static_cast<unsigned char>(text[i++]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += "\xEF\xBF\xBD";  // U+FFFD for a byte that starts no character
        }
    }
  }
}

}  // namespace

std::string resultMessage(int64_t id, const Value& value) {
  const auto* text = std::get_if<std::string>(&value);
  if (!text) return dump(json{{"id", id}, {"type", "result"}, {"value", toJson(value)}});
  // A long text (a draft) goes into the reply without a JSON value of it: the reply is the
  // only copy made.
  std::string out;
  out.reserve(text->size() + text->size() / 16 + 64);
  out.append("{\"id\":").append(std::to_string(id)).append(",\"type\":\"result\",\"value\":\"");
  appendEscaped(out, *text);
  out.append("\"}");
  return out;
}

std::string errorMessage(std::optional<int64_t> id, std::string_view message) {
  return dump(json{{"id", id ? json(*id) : json(nullptr)}, {"type", "error"}, {"message", std::string(message)}});
}

std::string callbackMessage(std::string_view name, std::string_view json) {
  return dump(nlohmann::json{{"type", "callback"}, {"name", std::string(name)}, {"json", std::string(json)}});
}

std::string progressMessage(std::string_view callback, uint64_t built, uint64_t sent, uint64_t total) {
  return dump(json{
      {"type", "progress"}, {"callback", std::string(callback)}, {"built", built}, {"sent", sent}, {"total", total}});
}

bool isIdentifierPath(std::string_view name) {
  bool atStart = true;
  for (char c : name) {
    if (atStart) {
      if (!identifierStart(c)) return false;
      atStart = false;
    } else if (c == '.') {
      atStart = true;
    } else if (!identifierPart(c)) {
      return false;
    }
  }
  return !atStart;
}

std::optional<CallbackScript> parseCallbackScript(std::string_view script) {
  if (!script.empty() && script.back() == ';') script.remove_suffix(1);
  size_t open = script.find('(');
  if (open == std::string_view::npos || script.empty() || script.back() != ')') return std::nullopt;
  std::string_view name = script.substr(0, open);
  std::string_view argument = script.substr(open + 1, script.size() - open - 2);
  if (!isIdentifierPath(name)) return std::nullopt;
  if (!argument.empty() && !json::accept(argument.begin(), argument.end())) return std::nullopt;
  return CallbackScript{std::string(name), std::string(argument)};
}

}  // namespace nmhost
