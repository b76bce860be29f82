// Marker annotations that declare constraints on record fields. They are documentation of
// the model: they store nothing in a record and nothing in the system evaluates them, so a
// record that breaks them is read, kept and written unchanged.
//
// FieldAnnotations<&Record::Field>::type names the markers declared on a field.
#pragma once

#include <cstdint>

namespace Kel::Bidhaven::Entities {

struct RequiredAttribute {};

template <int32_t Minimum, int32_t Maximum>
struct RangeAttribute {
  static constexpr int32_t minimum = Minimum;
  static constexpr int32_t maximum = Maximum;
};

template <int32_t MaximumLength>
struct StringLengthAttribute {
  static constexpr int32_t maximumLength = MaximumLength;
};

template <class... Markers>
struct AnnotationList {};

template <auto Field>
struct FieldAnnotations {
  using type = AnnotationList<>;
};

}  // namespace Kel::Bidhaven::Entities

// Declares the markers of one field; use inside namespace Kel::Bidhaven::Entities.
#define BIDHAVEN_ANNOTATE(field, ...)    \
  template <>                            \
  struct FieldAnnotations<field> {       \
    using type = AnnotationList<__VA_ARGS__>; \
  }
