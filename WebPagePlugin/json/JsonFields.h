// Internal: one table per record type that binds JSON members to the record's fields. The
// writer and the reader both walk these tables, so a record's JSON form is defined once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <vector>

#include "Entities20/Entities.h"
#include "WebPagePlugin/CallbackResult.h"

namespace Kel::Bidhaven::WebPagePlugin::json {

enum class Kind : uint8_t {
  Text,
  Bool,
  Int32,
  Int64,
  Decimal,
  DateTime,
  OptBool,
  OptInt32,
  OptDecimal,
  OptDateTime,
  Enum,
  Record,       // std::optional<R>
  RecordArray,  // std::optional<Entities::RecordArray<R>>
};

struct EnumMember {
  std::string_view name;
  int32_t value;
};

struct EnumInfo {
  std::string_view typeName;
  std::span<const EnumMember> members;
};

struct RecordInfo;

struct FieldInfo {
  std::string_view name;
  std::string_view quotedName;  // "Name": as written
  Kind kind;
  void* (*access)(void* record);        // the field inside a record
  const EnumInfo* enumInfo;             // Kind::Enum
  const RecordInfo& (*record)();        // Kind::Record, Kind::RecordArray

  void* In(void* r) const { return access(r); }
  const void* In(const void* r) const { return access(const_cast<void*>(r)); }
};

struct RecordInfo {
  std::string_view name;
  std::span<const FieldInfo> fields;
  // On a std::optional<R>:
  void* (*emplace)(void* opt);            // a fresh R in it, returned
  void (*reset)(void* opt);               // to null
  const void* (*value)(const void* opt);  // the R, or nullptr
  // On a std::optional<Entities::RecordArray<R>>:
  void* (*emplaceArray)(void* opt);             // a fresh empty array in it, returned
  void (*resetArray)(void* opt);                // to null
  const void* (*arrayValue)(const void* opt);   // the array, or nullptr
  // On an Entities::RecordArray<R>:
  void* (*append)(void* vec);                   // a fresh R at the end, returned
  void (*appendNull)(void* vec);                // a null element at the end
  size_t (*size)(const void* vec);
  const void* (*element)(const void* vec, size_t i);  // the R at i, or nullptr when null
};

// Defined for every record of the model and for ErrorDetails.
template <class R>
const RecordInfo& RecordOf();

#define BIDHAVEN_JSON_RECORDS(X) \
  X(Entities::TenderHeader)      \
  X(Entities::TenderIssuer)      \
  X(Entities::Tender)            \
  X(Entities::Vendor)            \
  X(Entities::Item)              \
  X(Entities::Signer)            \
  X(Entities::AttachementInfo)   \
  X(Entities::IsraeliProduct)    \
  X(Entities::FemaleOwnership)   \
  X(Entities::ItemSum)           \
  X(Entities::PriorityEmployeeNumbers) \
  X(Entities::NationalPriority)  \
  X(Entities::ProposalInfo)      \
  X(Entities::AbstainInfo)       \
  X(Entities::ApprovalInfo)      \
  X(Entities::LoginDetails)      \
  X(Entities::Proposition)

#define BIDHAVEN_JSON_DECLARE(R) \
  template <>                    \
  const RecordInfo& RecordOf<R>();
BIDHAVEN_JSON_RECORDS(BIDHAVEN_JSON_DECLARE)
BIDHAVEN_JSON_DECLARE(ErrorDetails)
#undef BIDHAVEN_JSON_DECLARE

}  // namespace Kel::Bidhaven::WebPagePlugin::json
