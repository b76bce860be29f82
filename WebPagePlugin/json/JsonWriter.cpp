// Serialize: compact JSON written by hand into one reserved string.
#include <charconv>
#include <cstring>

#include "WebPagePlugin/json/JavaScriptSerializer.h"
#include "WebPagePlugin/json/JsonFields.h"

namespace Kel::Bidhaven::WebPagePlugin {
namespace {

using namespace Entities;
using json::FieldInfo;
using json::Kind;
using json::RecordInfo;

// Byte classes for string writing: 0 copied as is, 1 escaped, 2 first byte of a UTF-8
// sequence that may be U+0085 (C2 85) or U+2028/U+2029 (E2 80 A8/A9).
struct EscapeTable {
  uint8_t cls[256];
  // Bytes not named here keep 0, UTF-8 continuation bytes among them, so class 2 is met only on a
  // lead byte.
  constexpr EscapeTable() : cls() {
    for (int c = 0; c < 0x20; ++c) cls[c] = 1;
    cls[static_cast<unsigned char>('"')] = 1;
    cls[static_cast<unsigned char>('\\')] = 1;
    cls[0xC2] = 2;
    cls[0xE2] = 2;
  }
};
constexpr EscapeTable kEscape;

// Copies in runs: run marks the first byte not yet written, and the stretch up to p is flushed
// when an escape is due and once more at the end. For a"b that gives a, then \", then b. The text
// is not checked for valid UTF-8.
void WriteString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  const auto* run = p;
  while (p != end) {
    uint8_t cls = kEscape.cls[*p];
    if (cls == 0) {
      ++p;
      continue;
    }
    // The escape for the character at p, or nullptr when it is copied after all.
    const char* esc = nullptr;
    size_t escLen = 2;
    size_t consumed = 1;
    char uesc[7];
    if (cls == 2) {
      // The length tests keep p[1] and p[2] inside the text when a sequence is cut off at its end.
      // U+2028 and U+2029 count as line terminators in JavaScript and could break a string literal
      // in older engines.
      if (*p == 0xC2 && end - p >= 2 && p[1] == 0x85) {
        esc = "\\u0085";
        escLen = 6;
        consumed = 2;
      } else if (*p == 0xE2 && end - p >= 3 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9)) {
        esc = p[2] == 0xA8 ? "\\u2028" : "\\u2029";
        escLen = 6;
        consumed = 3;
      } else {
        // Some other character: run stays where it is, so the byte goes out with its neighbours.
        ++p;
        continue;
      }
    } else {
      switch (*p) {
        case '"': esc = "\\\""; break;
        case '\\': esc = "\\\\"; break;
        case '\b': esc = "\\b"; break;
        case '\t': esc = "\\t"; break;
        case '\n': esc = "\\n"; break;
        case '\f': esc = "\\f"; break;
        case '\r': esc = "\\r"; break;
        default:
          std::memcpy(uesc, "\\u00", 4);
          uesc[4] = kHex[*p >> 4];
          uesc[5] = kHex[*p & 15];
          esc = uesc;
          escLen = 6;
      }
    }
    // The pending run must go out before the escape to keep the order; run then restarts behind
    // the consumed bytes.
    out.append(reinterpret_cast<const char*>(run), static_cast<size_t>(p - run));
    out.append(esc, escLen);
    p += consumed;
    run = p;
  }
  out.append(reinterpret_cast<const char*>(run), static_cast<size_t>(end - run));
  out.push_back('"');
}

template <class I>
void WriteInteger(std::string& out, I v) {
  // The longest int64 text, that of INT64_MIN, has 20 characters, so the conversion cannot run out
  // of room and its status is not checked.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<size_t>(r.ptr - buf));
}

// "\/Date(ms)\/" for UTC, "\/Date(ms+hhmm)\/" with the local offset on that date otherwise.
void WriteDateTime(std::string& out, const DateTime& d) {
  // The slashes are written as \/, which a JSON tokenizer turns into plain ones, so the reader
  // finds its "/Date(" prefix.
  out.append("\"\\/Date(", 8);
  if (d.Kind() == DateTimeKind::Utc) {
    WriteInteger(out, (d.Ticks() - DateTime::UnixEpochTicks) / DateTime::TicksPerMillisecond);
  } else {
    int32_t off = d.UtcOffsetSeconds();
    // The ticks are local time, so the offset is subtracted: with 7200 seconds, 12:00 becomes
    // 10:00 and +0200 is added as text.
    int64_t utc = d.Ticks() - off * DateTime::TicksPerSecond;
    // Kept within the calendar's range, so that what is written can be read back.
    if (utc < 0) utc = 0;
    if (utc > DateTime::MaxTicks) utc = DateTime::MaxTicks;
    WriteInteger(out, (utc - DateTime::UnixEpochTicks) / DateTime::TicksPerMillisecond);
    // The sign is written apart, so the digits come from the absolute value: for -12600, hh is 3,
    // mm is 210 % 60 = 30, and the suffix is -0330.
    int32_t a = off < 0 ? -off : off;
    int hh = a / 3600;
    int mm = a / 60 % 60;
    char z[5] = {off < 0 ? '-' : '+', static_cast<char>('0' + hh / 10), static_cast<char>('0' + hh % 10),
                 static_cast<char>('0' + mm / 10), static_cast<char>('0' + mm % 10)};
    out.append(z, 5);
  }
  out.append(")\\/\"", 4);
}

void WriteRecord(std::string& out, const RecordInfo& info, const void* rec);

void WriteArray(std::string& out, const RecordInfo& info, const void* vec) {
  size_t n = info.size(vec);
  out.push_back('[');
  for (size_t i = 0; i < n; ++i) {
    if (i != 0) out.push_back(',');
    // A null element is written as null to keep the index of those after it; the reader restores
    // it with appendNull.
    if (const void* el = info.element(vec, i)) WriteRecord(out, info, el);
    else out.append("null", 4);
  }
  out.push_back(']');
}

void WriteField(std::string& out, const FieldInfo& f, const void* p) {
  // The kind alone tells what p points to, so a table entry whose kind differs from the field's
  // type would be read as the wrong type.
  switch (f.kind) {
    case Kind::Text: {
      auto& v = *static_cast<const Text*>(p);
      if (v) WriteString(out, *v);
      else out.append("null", 4);
      return;
    }
    case Kind::Bool:
      if (*static_cast<const bool*>(p)) out.append("true", 4);
      else out.append("false", 5);
      return;
    case Kind::Int32:
      WriteInteger(out, *static_cast<const int32_t*>(p));
      return;
    case Kind::Int64:
      WriteInteger(out, *static_cast<const int64_t*>(p));
      return;
    case Kind::Decimal:
      static_cast<const Decimal*>(p)->AppendTo(out, true);
      return;
    case Kind::DateTime:
      WriteDateTime(out, *static_cast<const DateTime*>(p));
      return;
    case Kind::OptBool: {
      auto& v = *static_cast<const std::optional<bool>*>(p);
      if (!v) out.append("null", 4);
      else if (*v) out.append("true", 4);
      else out.append("false", 5);
      return;
    }
    case Kind::OptInt32: {
      auto& v = *static_cast<const std::optional<int32_t>*>(p);
      if (v) WriteInteger(out, *v);
      else out.append("null", 4);
      return;
    }
    case Kind::OptDecimal: {
      auto& v = *static_cast<const std::optional<Decimal>*>(p);
      if (v) v->AppendTo(out, true);
      else out.append("null", 4);
      return;
    }
    case Kind::OptDateTime: {
      auto& v = *static_cast<const std::optional<DateTime>*>(p);
      if (v) WriteDateTime(out, *v);
      else out.append("null", 4);
      return;
    }
    case Kind::Enum:
      // Every enumeration of the model has a 32-bit underlying type.
      WriteInteger(out, *static_cast<const int32_t*>(p));
      return;
    case Kind::Record: {
      const RecordInfo& info = f.record();
      if (const void* v = info.value(p)) WriteRecord(out, info, v);
      else out.append("null", 4);
      return;
    }
    case Kind::RecordArray: {
      const RecordInfo& info = f.record();
      if (const void* v = info.arrayValue(p)) WriteArray(out, info, v);
      else out.append("null", 4);
      return;
    }
  }
}

void WriteRecord(std::string& out, const RecordInfo& info, const void* rec) {
  // The opening brace is written with the first field, so a table needs at least one; later fields
  // get a comma.
  char sep = '{';
  for (const FieldInfo& f : info.fields) {
    out.push_back(sep);
    sep = ',';
    out.append(f.quotedName);
    WriteField(out, f, f.In(rec));
  }
  out.push_back('}');
}

template <class T>
struct IsRecordArray : std::false_type {};
template <class R>
struct IsRecordArray<RecordArray<R>> : std::true_type {};

// Room for the usual text, so that large proposals are written without regrowing.
size_t Estimate(const ProposalInfo& p) {
  // A guess that affects speed, not the result. Ten items and two attachments reserve 2048 + 6000
  // + 320 = 8368 bytes.
  return 2048 + (p.Items ? p.Items->size() * 600 : 0) + (p.Attachments ? p.Attachments->size() * 160 : 0);
}
template <class T>
size_t Estimate(const T&) {
  return 512;
}
template <class R>
size_t Estimate(const RecordArray<R>& v) {
  return 64 + v.size() * 160;
}

}  // namespace

template <class T>
std::string JavaScriptSerializer::Serialize(const T& value) const {
  std::string out;
  out.reserve(Estimate(value));
  if constexpr (std::is_same_v<T, CallbackResult>) {
    // CallbackResult is written by hand, without a field table. Text goes out as an escaped JSON
    // string even when it holds JSON itself: a success with the text ok gives
    // {"success":true,"data":"ok"}.
    out.append(value.success ? "{\"success\":true,\"data\":" : "{\"success\":false,\"data\":");
    if (auto* details = std::get_if<ErrorDetails>(&value.data)) {
      WriteRecord(out, json::RecordOf<ErrorDetails>(), details);
    } else {
      auto& text = std::get<Text>(value.data);
      if (text) WriteString(out, *text);
      else out.append("null", 4);
    }
    out.push_back('}');
  } else if constexpr (IsRecordArray<T>::value) {
    WriteArray(out, json::RecordOf<typename T::value_type::value_type>(), &value);
  } else {
    WriteRecord(out, json::RecordOf<T>(), &value);
  }
  return out;
}

// ErrorDetails is added to the list below because it is written here but not among the types that
// are read; CallbackResult is instantiated by itself, without an array form.
#define BIDHAVEN_JSON_SERIALIZE(R)                                                                      \
  template std::string JavaScriptSerializer::Serialize<R>(const R&) const;                              \
  template std::string JavaScriptSerializer::Serialize<RecordArray<R>>(const RecordArray<R>&) const;
BIDHAVEN_JSON_RECORDS(BIDHAVEN_JSON_SERIALIZE)
BIDHAVEN_JSON_SERIALIZE(ErrorDetails)
template std::string JavaScriptSerializer::Serialize<CallbackResult>(const CallbackResult&) const;

}  // namespace Kel::Bidhaven::WebPagePlugin
