// Deserialize: nlohmann's SAX reader tokenizes; this handler binds its events to the
// records through the field tables. The result is built in a local value and handed out
// only when the whole text was read.
#include <algorithm>
#include <charconv>
#include <iterator>

#include <nlohmann/json.hpp>

#include "WebPagePlugin/json/JavaScriptSerializer.h"
#include "WebPagePlugin/json/JsonFields.h"

namespace Kel::Bidhaven::WebPagePlugin {
namespace {

using namespace Entities;
using json::FieldInfo;
using json::Kind;
using json::RecordInfo;

// Feeds the tokenizer from memory and records how far it has read, so that faults found
// while binding values can be reported with their position.
struct TrackedInput {
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  const char* p;
  // Points at the reader's seen_. The tokenizer may copy its iterators, so each step reports the
  // position through this pointer to one shared place instead of keeping it in a copy.
  const char** seen;

  const char& operator*() const { return *p; }
  TrackedInput& operator++() {
    *seen = ++p;
    return *this;
  }
  TrackedInput operator++(int) {
    TrackedInput old = *this;
    ++*this;
    return old;
  }
  bool operator==(const TrackedInput& o) const { return p == o.p; }
};

// ASCII folding only: bytes outside A to Z are compared as they are, so the result depends on no
// locale. Adding 32 turns 'A' (65) into 'a' (97).
bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

bool IsWhite(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsWhite(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsWhite(s.back())) s.remove_suffix(1);
  return s;
}

// Decimal digits with an optional sign, as culture-neutral integer text.
bool ParseIntegerText(std::string_view s, int64_t& out) {
  // Surrounding blanks are dropped, but a blank between the sign and the digits fails the digit
  // test below.
  s = Trim(s);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  uint64_t m = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    // The largest m that passes is 1844674407370955160, and ten times that plus 9 still fits 64
    // bits, so the next line cannot wrap. Anything turned away here is already beyond the int64
    // range.
    if (m > (UINT64_MAX - 9) / 10) return false;
    m = m * 10 + static_cast<unsigned>(c - '0');
  }
  if (negative) {
    if (m > static_cast<uint64_t>(INT64_MAX) + 1) return false;
    // Negating in unsigned arithmetic also handles 9223372036854775808, the magnitude of
    // INT64_MIN, which has no positive int64 counterpart.
    out = static_cast<int64_t>(0 - m);
  } else {
    if (m > static_cast<uint64_t>(INT64_MAX)) return false;
    out = static_cast<int64_t>(m);
  }
  return true;
}

// "/Date(ms)/" or "/Date(ms+offset)/", the offset a sign and digits (the JSON escapes of the
// slashes are already gone).
// Returns false when the text has that prefix but is malformed or out of range.
bool ParseDateMarkup(std::string_view s, DateTime& out) {
  s.remove_prefix(6);  // "/Date("
  if (s.size() < 3 || s.substr(s.size() - 2) != ")/") return false;
  s.remove_suffix(2);
  size_t i = 0;
  if (i < s.size() && s[i] == '-') ++i;
  size_t digitsStart = i;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  // 18 digits always fit an int64, so from_chars below cannot overflow and its result needs no
  // check.
  if (i == digitsStart || i - digitsStart > 18) return false;
  int64_t ms = 0;
  // The range starts at the optional minus sign, which from_chars reads itself. For "-5+0200" it
  // covers "-5" and leaves the offset for the test below.
  std::from_chars(s.data(), s.data() + i, ms);
  bool hasOffset = false;
  if (i < s.size()) {
    // Any sign and digits: the offset's value is not used, so its width does not matter.
    if ((s[i] != '+' && s[i] != '-') || s.size() - i < 2) return false;
    for (size_t k = i + 1; k < s.size(); ++k)
      if (s[k] < '0' || s[k] > '9') return false;
    hasOffset = true;
  }
  DateTime utc;
  if (!DateTime::TryFromUnixMilliseconds(ms, utc)) return false;
  // The offset only says that the value was local; the machine's own zone applies.
  out = hasOffset ? utc.ToLocalTime() : utc;
  return true;
}

// Length of the well-formed UTF-8 sequence at the start of s, 0 when it is not one.
size_t Utf8Length(std::string_view s) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  // 80 to C1 and F5 to FF cannot begin a sequence: they are continuation bytes, overlong two-byte
  // leads, or leads beyond U+10FFFF.
  size_t n = c < 0x80 ? 1 : c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
  if (n == 0 || s.size() < n) return 0;
  for (size_t i = 1; i < n; ++i)
    if ((b(i) & 0xC0) != 0x80) return 0;
  if (c == 0xE0 && b(1) < 0xA0) return 0;   // overlong
  if (c == 0xED && b(1) > 0x9F) return 0;   // surrogate
  if (c == 0xF0 && b(1) < 0x90) return 0;   // overlong
  if (c == 0xF4 && b(1) > 0x8F) return 0;   // beyond U+10FFFF
  return n;
}

// Error messages travel on as text (to logs and, inside ErrorDetails, to the page), so they
// must be valid UTF-8 even where they quote the bytes at fault: those become U+FFFD.
std::string ValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    size_t n = Utf8Length(s);
    // One byte is given up at a time, so that reading resumes at the next possible character. A
    // three-byte sequence cut after two bytes therefore yields two replacement marks.
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      n = 1;
    } else {
      out.append(s.substr(0, n));
    }
    s.remove_prefix(n);
  }
  return out;
}

// A value quoted in a message: at most about 40 bytes, cut at a character boundary.
std::string Quote(std::string_view s) {
  constexpr size_t kMax = 40;
  // The loop below steps back while the first byte left out is a continuation byte. With a
  // three-byte character at offsets 39 to 41, the cut moves from 40 to 39 and the whole character
  // is dropped.
  size_t cut = std::min(s.size(), kMax);
  while (cut < s.size() && cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return "\"" + ValidUtf8(s.substr(0, cut)) + (cut < s.size() ? "...\"" : "\"");
}

std::string_view TypeWord(const FieldInfo& f) {
  switch (f.kind) {
    case Kind::Text: return "text";
    case Kind::Bool: case Kind::OptBool: return "bool";
    case Kind::Int32: case Kind::OptInt32: return "int32";
    case Kind::Int64: return "int64";
    case Kind::Decimal: case Kind::OptDecimal: return "decimal";
    case Kind::DateTime: case Kind::OptDateTime: return "date-time";
    case Kind::Enum: return f.enumInfo->typeName;
    case Kind::Record: return f.record().name;
    case Kind::RecordArray: return "array";
  }
  return "value";
}

// SAX handler with a stack of open objects and arrays. key() picks the field and stores it in
// pending_ and pendingTarget_; the next value event converts its token and writes it there, or
// start_object and start_array push a frame for it. Values of unknown members are passed over by
// way of skipNext_ and skipDepth_. Each event returns true to go on; false stops the tokenizer,
// with the reason left in error_ for Run to throw.
class Reader {
 public:
  using number_integer_t = int64_t;
  using number_unsigned_t = uint64_t;
  using number_float_t = double;
  using string_t = std::string;
  using binary_t = nlohmann::json::binary_t;

  // The root is presented as a pending field, so the outermost value takes the same path as a
  // member's value. The reader keeps only a pointer to root and a view of the text, so both must
  // outlive it.
  Reader(std::string_view text, const FieldInfo& root, void* rootTarget) : text_(text), seen_(text.data()) {
    stack_.reserve(16);
    pending_ = &root;
    pendingTarget_ = rootTarget;
  }

  // Runs the tokenizer; throws JsonReadError on any fault.
  void Run() {
    TrackedInput first{text_.data(), &seen_};
    TrackedInput last{text_.data() + text_.size(), &seen_};
    // Strict mode makes text after the root value an error; comments in the text are skipped like
    // white space.
    bool ok = nlohmann::json::sax_parse(first, last, this, nlohmann::json::input_format_t::json,
                                        /*strict=*/true, /*ignore_comments=*/true);
    if (!ok) {
      size_t line, column;
      // errorOffset_ is set for syntax faults. For values that could not be bound it is still 0,
      // and the last position read serves instead.
      LineColumn(errorOffset_ ? errorOffset_ : static_cast<size_t>(seen_ - text_.data()), line, column);
      throw JsonReadError(error_ + " (line " + std::to_string(line) + ", position " + std::to_string(column) + ")",
                          line, column);
    }
  }

  // SAX events.
  bool null() {
    // Skipping() comes first in the scalar events: it uses up skipNext_, and for an unknown member
    // pending_ does not name the field this value belongs to.
    if (Skipping()) return true;
    if (InArray()) {
      // A null element (a deleted array slot) is kept as one.
      Frame& a = stack_.back();
      ++a.count;
      a.record->appendNull(a.target);
      return true;
    }
    switch (pending_->kind) {
      case Kind::Text: *static_cast<Text*>(pendingTarget_) = std::nullopt; return true;
      case Kind::OptBool: *static_cast<std::optional<bool>*>(pendingTarget_) = std::nullopt; return true;
      case Kind::OptInt32: *static_cast<std::optional<int32_t>*>(pendingTarget_) = std::nullopt; return true;
      case Kind::OptDecimal: *static_cast<std::optional<Decimal>*>(pendingTarget_) = std::nullopt; return true;
      case Kind::OptDateTime: *static_cast<std::optional<DateTime>*>(pendingTarget_) = std::nullopt; return true;
      case Kind::Record:
      case Kind::RecordArray:
        ResetRecord();
        return true;
      default:
        return Fail("null is not allowed for " + std::string(TypeWord(*pending_)));
    }
  }

  bool boolean(bool v) {
    if (Skipping()) return true;
    if (InArray()) return WrongElement("true or false");
    switch (pending_->kind) {
      case Kind::Bool: *static_cast<bool*>(pendingTarget_) = v; return true;
      case Kind::OptBool: *static_cast<std::optional<bool>*>(pendingTarget_) = v; return true;
      default: return Mismatch(v ? "true" : "false");
    }
  }

  bool number_integer(int64_t v) {
    if (Skipping()) return true;
    if (InArray()) return WrongElement("a number");
    return SetInteger(v, nullptr);
  }

  bool number_unsigned(uint64_t v) {
    if (Skipping()) return true;
    if (InArray()) return WrongElement("a number");
    // An integer above the int64 range may still fit a decimal field, so its digits are handed on
    // as text: 9223372036854775808 can be read as a decimal but is refused for an int64.
    if (v > static_cast<uint64_t>(INT64_MAX)) {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, v);
      return number_float(0, std::string(buf, r.ptr));
    }
    return SetInteger(static_cast<int64_t>(v), nullptr);
  }

  // Numbers with a fraction or exponent, and integers too large for 64 bits; s is the
  // token's own text, read exactly.
  bool number_float(double, const std::string& s) {
    if (Skipping()) return true;
    if (InArray()) return WrongElement("a number");
    switch (pending_->kind) {
      case Kind::Decimal:
      case Kind::OptDecimal:
      case Kind::Int32:
      case Kind::OptInt32:
      case Kind::Int64:
      case Kind::Enum: {
        Decimal d;
        auto st = Decimal::TryParseJsonNumber(s, d);
        bool isDecimal = pending_->kind == Kind::Decimal || pending_->kind == Kind::OptDecimal;
        const char* range = pending_->kind == Kind::Int64 ? "int64" : "int32";
        if (st == DecimalParseStatus::OutOfRange) {
          if (isDecimal) return Fail("the number " + Quote(s) + " does not fit a decimal (28 significant digits at most)");
          return Fail("the number " + Quote(s) + " is outside the " + range + " range");
        }
        if (st != DecimalParseStatus::Ok) return Fail("the number " + Quote(s) + " cannot be read");
        if (pending_->kind == Kind::Decimal) {
          *static_cast<Decimal*>(pendingTarget_) = d;
          return true;
        }
        if (pending_->kind == Kind::OptDecimal) {
          *static_cast<std::optional<Decimal>*>(pendingTarget_) = d;
          return true;
        }
        int64_t i;
        // A fraction or exponent is accepted as long as the value is whole: 5.0 can fill an int32,
        // 5.5 cannot.
        if (!d.IsInteger()) return Fail("the number " + Quote(s) + " is not a whole " + std::string(TypeWord(*pending_)));
        if (!d.TryToInt64(i)) return Fail("the number " + Quote(s) + " is outside the " + range + " range");
        return SetInteger(i, &s);
      }
      default:
        return Mismatch("a number");
    }
  }

  // Converts by the field's kind, not by how the text looks. Empty text stands for null in the
  // nullable bool, int32 and date-time kinds; this is tested before trimming, so a string of
  // blanks does not take that branch.
  bool string(std::string& v) {
    if (Skipping()) return true;
    if (InArray()) return WrongElement("a string");
    void* t = pendingTarget_;
    switch (pending_->kind) {
      case Kind::Text:
        *static_cast<Text*>(t) = std::move(v);
        return true;
      case Kind::Bool:
      case Kind::OptBool: {
        if (v.empty() && pending_->kind == Kind::OptBool) {
          *static_cast<std::optional<bool>*>(t) = std::nullopt;
          return true;
        }
        std::string_view s = Trim(v);
        bool b;
        if (EqualsIgnoreCase(s, "true")) b = true;
        else if (EqualsIgnoreCase(s, "false")) b = false;
        else return Fail("the string " + Quote(v) + " is not true or false");
        if (pending_->kind == Kind::Bool) *static_cast<bool*>(t) = b;
        else *static_cast<std::optional<bool>*>(t) = b;
        return true;
      }
      case Kind::Int32:
      case Kind::OptInt32:
      case Kind::Int64: {
        if (v.empty() && pending_->kind == Kind::OptInt32) {
          *static_cast<std::optional<int32_t>*>(t) = std::nullopt;
          return true;
        }
        int64_t i;
        // The text must be a plain integer after trimming: " 42 " is read as 42, while "42.0" is
        // refused although the number 42.0 is accepted.
        if (!ParseIntegerText(v, i))
          return Fail("the string " + Quote(v) + " is not an " + std::string(TypeWord(*pending_)) + " number");
        return SetInteger(i, &v);
      }
      case Kind::Decimal:
      case Kind::OptDecimal: {
        Decimal d;
        auto st = Decimal::TryParseInvariant(v, d);
        if (st == DecimalParseStatus::OutOfRange)
          return Fail("the string " + Quote(v) + " does not fit a decimal (28 significant digits at most)");
        if (st != DecimalParseStatus::Ok) return Fail("the string " + Quote(v) + " is not a decimal number");
        if (pending_->kind == Kind::Decimal) *static_cast<Decimal*>(t) = d;
        else *static_cast<std::optional<Decimal>*>(t) = d;
        return true;
      }
      case Kind::DateTime:
      case Kind::OptDateTime: {
        if (v.empty() && pending_->kind == Kind::OptDateTime) {
          *static_cast<std::optional<DateTime>*>(t) = std::nullopt;
          return true;
        }
        DateTime d;
        // The prefix decides the format for good: malformed markup is not tried again as ordinary
        // date text.
        bool ok = v.starts_with("/Date(") ? ParseDateMarkup(v, d) : DateTime::TryParseInvariant(v, d);
        if (!ok) return Fail("the string " + Quote(v) + " is not a date-time between the years 1 and 9999");
        if (pending_->kind == Kind::DateTime) *static_cast<DateTime*>(t) = d;
        else *static_cast<std::optional<DateTime>*>(t) = d;
        return true;
      }
      case Kind::Enum: {
        std::string_view s = Trim(v);
        // Names are tried before digits. A number is checked against the int32 range only, so it
        // need not belong to a listed member.
        for (const auto& m : pending_->enumInfo->members) {
          if (EqualsIgnoreCase(s, m.name)) {
            *static_cast<int32_t*>(t) = m.value;
            return true;
          }
        }
        int64_t i;
        if (ParseIntegerText(s, i)) return SetInteger(i, &v);
        return Fail("the string " + Quote(v) + " is not a member of " + std::string(pending_->enumInfo->typeName));
      }
      default:
        return Mismatch("a string");
    }
  }

  bool binary(binary_t&) { return Fail("binary values are not JSON"); }

  bool start_object(size_t) {
    // Enter must run first: it checks the depth and starts a skip where the member is unknown, in
    // which case no frame is pushed.
    if (!Enter()) return false;
    if (skipDepth_ > 0) return true;
    if (InArray()) {
      Frame& a = stack_.back();
      ++a.count;
      // The new frame holds a pointer into the array. It stays usable because this frame is popped
      // before the next element is appended and the storage can move.
      stack_.push_back(Frame{a.record, a.record->append(a.target), nullptr, nullptr, 0, false});
      return true;
    }
    if (pending_->kind != Kind::Record) return Mismatch("an object");
    const RecordInfo& info = pending_->record();
    // A member given twice: the later object replaces the earlier one whole.
    void* rec = info.emplace(pendingTarget_);
    stack_.push_back(Frame{&info, rec, pending_, nullptr, 0, false});
    return true;
  }

  bool key(std::string& name) {
    if (skipDepth_ > 0) return true;
    Frame& f = stack_.back();
    const FieldInfo* match = nullptr;
    // An exact match wins over one that differs in case, even when the latter comes earlier in the
    // table; hence two passes.
    for (const FieldInfo& fi : f.record->fields) {
      if (fi.name == name) {
        match = &fi;
        break;
      }
    }
    if (match == nullptr) {
      for (const FieldInfo& fi : f.record->fields) {
        if (EqualsIgnoreCase(fi.name, name)) {
          match = &fi;
          break;
        }
      }
    }
    // Without a match pending_ keeps its old field; the flag makes the next value pass without
    // using it.
    skipNext_ = match == nullptr;
    f.member = match;
    if (match != nullptr) {
      pending_ = match;
      pendingTarget_ = match->In(f.target);
    }
    return true;
  }

  bool end_object() { return Leave(); }

  bool start_array(size_t) {
    if (!Enter()) return false;
    if (skipDepth_ > 0) return true;
    if (InArray()) return WrongElement("an array");
    if (pending_->kind != Kind::RecordArray) return Mismatch("an array");
    const RecordInfo& info = pending_->record();
    void* vec = info.emplaceArray(pendingTarget_);
    stack_.push_back(Frame{&info, vec, pending_, nullptr, 0, true});
    return true;
  }

  bool end_array() { return Leave(); }

  bool parse_error(size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    // nlohmann's text is "[json.exception.<id>] parse error at line L, column C: <what>";
    // keep <what> and give the position in our own words.
    std::string_view what = ex.what();
    if (auto p = what.find("] "); p != std::string_view::npos) what.remove_prefix(p + 2);
    // Not every message has these words: a number too large for a double is reported as an
    // overflow and has no position to cut off.
    if (what.starts_with("parse error")) {
      if (auto p = what.find(": "); p != std::string_view::npos) what.remove_prefix(p + 2);
    }
    // The cut may split a character, so ValidUtf8 runs after it.
    if (what.size() > 200) what = what.substr(0, 200);
    error_ = "Invalid JSON: " + ValidUtf8(what);
    errorOffset_ = position;
    return false;
  }

 private:
  struct Frame {
    const RecordInfo* record;  // the object's record type, or the array's element type
    void* target;              // the record, or the std::vector
    const FieldInfo* field;    // the field this object or array fills
    const FieldInfo* member;   // object: field named by the latest key (null when unknown)
    size_t count;              // array: elements begun so far
    bool isArray;
  };

  bool InArray() const { return !stack_.empty() && stack_.back().isArray; }

  // True when the current value belongs to an unknown member and is passed over whole.
  bool Skipping() {
    if (skipDepth_ > 0) return true;
    // An unknown member with a scalar value: clearing the flag ends the skip with this one value.
    // If x is unknown and Name is a field, {"x":1,"Name":"a"} drops 1 and reads "a".
    if (skipNext_ && !InArray()) {
      skipNext_ = false;
      return true;
    }
    return false;
  }

  bool Enter() {
    // Skipped levels count too, so an unknown member cannot nest deeper than a known one. The test
    // runs before the level is opened, so exactly MaxDepth levels are allowed.
    if (stack_.size() + static_cast<size_t>(skipDepth_) >= static_cast<size_t>(JavaScriptSerializer::MaxDepth))
      return Fail("nesting is deeper than " + std::to_string(JavaScriptSerializer::MaxDepth) + " levels");
    // The outermost skipped container uses up skipNext_; from there the depth alone keeps the skip
    // going. For an unknown member with the value {"y":[1]} it goes 1, 2, 1, 0.
    if (skipDepth_ > 0 || (skipNext_ && !InArray())) {
      skipNext_ = false;
      ++skipDepth_;
    }
    return true;
  }

  bool Leave() {
    if (skipDepth_ > 0) {
      --skipDepth_;
      return true;
    }
    // pending_ is not restored. In an object the next key sets it again, and in an array the frame
    // decides what comes next.
    stack_.pop_back();
    skipNext_ = false;
    return true;
  }

  void ResetRecord() {
    const RecordInfo& info = pending_->record();
    if (pending_->kind == Kind::Record) info.reset(pendingTarget_);
    else info.resetArray(pendingTarget_);
  }

  // Last step for the integer tokens, whole numbers from number_float and integer strings. text is
  // the number as written, or null when v itself is to be shown.
  bool SetInteger(int64_t v, const std::string* text) {
    void* t = pendingTarget_;
    auto range = [&](const char* word) {
      return Fail("the number " + (text ? Quote(*text) : std::to_string(v)) + " is outside the " + word + " range");
    };
    switch (pending_->kind) {
      case Kind::Int32:
      case Kind::OptInt32:
      case Kind::Enum:
        if (v < INT32_MIN || v > INT32_MAX) return range("int32");
        if (pending_->kind == Kind::OptInt32) *static_cast<std::optional<int32_t>*>(t) = static_cast<int32_t>(v);
        else *static_cast<int32_t*>(t) = static_cast<int32_t>(v);
        return true;
      case Kind::Int64:
        *static_cast<int64_t*>(t) = v;
        return true;
      case Kind::Decimal:
        *static_cast<Decimal*>(t) = Decimal(v);
        return true;
      case Kind::OptDecimal:
        *static_cast<std::optional<Decimal>*>(t) = Decimal(v);
        return true;
      default:
        return Mismatch("a number");
    }
  }

  bool Mismatch(const std::string& found) {
    return Fail("expected " + std::string(pending_->kind == Kind::RecordArray ? "an array" : TypeWord(*pending_)) +
                (pending_->kind == Kind::Record ? " object" : "") + ", found " + found);
  }

  bool WrongElement(const std::string& found) {
    // Counts the refused element so that Path shows its index: for a third element the count goes
    // from 2 to 3 and the path ends in [2].
    ++stack_.back().count;
    return Fail("array elements must be " + std::string(stack_.back().record->name) + " objects or null, found " +
                found);
  }

  // Where the current value goes, as Record.Field[index].Field.
  std::string Path() const {
    // The first frame gives the type name; then each array adds the index of its latest element
    // and each object its latest member. An empty stack gives an empty path.
    std::string p;
    for (size_t i = 0; i < stack_.size(); ++i) {
      const Frame& f = stack_[i];
      if (i == 0) p = f.record->name;
      if (f.isArray) {
        if (f.count > 0) p += "[" + std::to_string(f.count - 1) + "]";
      } else if (f.member != nullptr) {
        p += ".";
        p += f.member->name;
      }
    }
    return p;
  }

  bool Fail(const std::string& what) {
    std::string path = Path();
    error_ = path.empty() ? what : "Cannot read " + path + ": " + what;
    return false;
  }

  void LineColumn(size_t offset, size_t& line, size_t& column) const {
    // offset counts the bytes read up to and including the one at fault.
    size_t at = std::min(offset > 0 ? offset - 1 : 0, text_.size());
    line = 1 + static_cast<size_t>(std::count(text_.begin(), text_.begin() + static_cast<ptrdiff_t>(at), '\n'));
    // The search starts before at, so a newline at fault counts as the end of its own line. At 0
    // there is nothing before it, and the next line sets the start to 0 whatever was found.
    size_t lineStart = text_.rfind('\n', at == 0 ? std::string_view::npos : at - 1);
    lineStart = (lineStart == std::string_view::npos || at == 0) ? 0 : lineStart + 1;
    column = at - lineStart + 1;
  }

  std::string_view text_;
  const char* seen_;
  std::vector<Frame> stack_;
  const FieldInfo* pending_;  // the field the next value fills
  void* pendingTarget_;       // ... in the current record
  bool skipNext_ = false;     // the next value belongs to an unknown member
  int skipDepth_ = 0;         // nesting inside a skipped value
  std::string error_;
  size_t errorOffset_ = 0;
};

template <class T>
struct IsRecordArray : std::false_type {};
template <class R>
struct IsRecordArray<RecordArray<R>> : std::true_type {};

}  // namespace

// An empty result means that the text was null; faults are thrown by Run.
template <class T>
std::optional<T> JavaScriptSerializer::Deserialize(std::string_view text) const {
  std::optional<T> result;
  FieldInfo root{};
  if constexpr (IsRecordArray<T>::value) {
    root.kind = Kind::RecordArray;
    // The first value_type is the nullable element, the second the record inside it.
    root.record = &json::RecordOf<typename T::value_type::value_type>;
  } else {
    root.kind = Kind::Record;
    root.record = &json::RecordOf<T>;
  }
  Reader reader(text, root, &result);
  reader.Run();
  return result;
}

// The template body is visible here only, so each type to be read needs an explicit instantiation,
// both alone and as an array.
#define BIDHAVEN_JSON_DESERIALIZE(R)                                                                        \
  template std::optional<R> JavaScriptSerializer::Deserialize<R>(std::string_view) const;                   \
  template std::optional<RecordArray<R>> JavaScriptSerializer::Deserialize<RecordArray<R>>(std::string_view) \
      const;
BIDHAVEN_JSON_RECORDS(BIDHAVEN_JSON_DESERIALIZE)

}  // namespace Kel::Bidhaven::WebPagePlugin
