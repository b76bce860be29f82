// The one place where records become JSON text and back.
//
// Serialize writes compact JSON: every field in declaration order, null for null text,
// records, arrays and empty optionals, enumerations as integers, decimals always with a
// fractional part, date-times as "\/Date(ms+hhmm)\/" (no offset for UTC values).
//
// Deserialize reads one JSON value of the wanted type (comments are allowed anywhere as
// white space). Member names match exactly, else case-insensitively; unknown members are
// skipped; a later duplicate wins; missing fields keep their zero value. It returns nothing
// for the literal null and throws JsonReadError for anything it cannot read, never
// returning a record in part. Nesting is limited to MaxDepth levels.
//
// Serialize: every record of Entities20, a RecordArray of one (null elements written as
// null), ErrorDetails and CallbackResult. Deserialize: every record of Entities20 and a
// RecordArray of one (a null element read as a null element).
#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "Entities20/Entities.h"
#include "WebPagePlugin/CallbackResult.h"

namespace Kel::Bidhaven::WebPagePlugin {

class JsonReadError : public std::runtime_error {
 public:
  JsonReadError(const std::string& message, size_t line, size_t column)
      : std::runtime_error(message), line_(line), column_(column) {}
  // 1-based position of the fault (column in bytes); 0 when not known.
  size_t Line() const { return line_; }
  size_t Column() const { return column_; }

 private:
  size_t line_;
  size_t column_;
};

class JavaScriptSerializer {
 public:
  static constexpr int MaxDepth = 64;

  template <class T>
  std::string Serialize(const T& value) const;

  template <class T>
  std::string Serialize(const std::optional<T>& value) const {
    return value ? Serialize(*value) : std::string("null");
  }

  template <class T>
  std::optional<T> Deserialize(std::string_view json) const;
};

}  // namespace Kel::Bidhaven::WebPagePlugin
