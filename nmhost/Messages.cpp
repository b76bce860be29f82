#include "nmhost/Messages.h"

#include <cmath>
#include <cstring>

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

Request parseRequest(std::string_view payload) {
  json j = json::parse(payload.begin(), payload.end(), nullptr, false);
  if (j.is_discarded()) return malformed(std::nullopt, "The message is not JSON");
  if (!j.is_object()) return malformed(std::nullopt, "The message is not a JSON object");
  std::optional<int64_t> id;
  auto idField = j.find("id");
  if (idField != j.end() && idField->is_number_integer()) id = idField->get<int64_t>();
  if (!id) return malformed(std::nullopt, "The message has no integer \"id\"");
  auto type = j.find("type");
  if (type == j.end() || !type->is_string()) return malformed(id, "The message has no \"type\"");
  if (*type != "call") return malformed(id, "Unknown message type \"" + type->get<std::string>() + "\"");
  CallRequest call;
  call.id = *id;
  auto url = j.find("url");
  if (url == j.end() || !url->is_string()) return malformed(id, "The call has no sender \"url\"");
  call.url = url->get<std::string>();
  auto method = j.find("method");
  if (method == j.end() || !method->is_string() || method->get_ref<const std::string&>().empty())
    return malformed(id, "The call names no \"method\"");
  call.method = method->get<std::string>();
  auto args = j.find("args");
  if (args != j.end()) {
    if (!args->is_array()) return malformed(id, "The call's \"args\" is not an array");
    for (const auto& a : *args) {
      if (a.is_null())
        call.args.emplace_back(std::monostate{});
      else if (a.is_boolean())
        call.args.emplace_back(a.get<bool>());
      else if (a.is_number())
        call.args.emplace_back(a.get<double>());
      else if (a.is_string())
        call.args.emplace_back(a.get<std::string>());
      else
        return malformed(id, "A call argument is an object or an array; pass it as JSON text");
    }
  }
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

std::vector<std::string> replyFrames(std::string_view message, uint32_t limit) {
  if (message.size() <= limit) return {frame(message)};
  // Each piece is escaped into a JSON string; a control byte grows to six ("\u0001"), so a
  // piece of a seventh of the limit always fits with room for the envelope.
  size_t piece = limit / 7;
  if (piece < 8) piece = 8;
  std::vector<std::string> out;
  size_t at = 0;
  while (at < message.size()) {
    size_t end = std::min(message.size(), at + piece);
    // Back up to the start of a UTF-8 sequence so that each piece is valid text.
    while (end < message.size() && end > at && (static_cast<unsigned char>(message[end]) & 0xC0) == 0x80) --end;
    if (end == at) end = std::min(message.size(), at + piece);  // not UTF-8 at all: cut anyway
    json chunk = {{"type", "chunk"}, {"data", std::string(message.substr(at, end - at))}, {"last", end == message.size()}};
    out.push_back(frame(dump(chunk)));
    at = end;
  }
  return out;
}

std::string resultMessage(int64_t id, const Value& value) {
  return dump(json{{"id", id}, {"type", "result"}, {"value", toJson(value)}});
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
