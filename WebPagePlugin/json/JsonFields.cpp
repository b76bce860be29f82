/*
 * Describes the entity records as tables, so that JSON code can read and fill them through void
 * pointers without knowing their C++ types. FIELD turns a member pointer into a FieldInfo: its
 * name, its Kind and a function that finds the member in a record. RECORD_TABLE wraps a record's
 * fields and its type-erased operations in a RecordInfo, which RecordOf<R>() returns. A nested
 * record is reached through the RecordOf function stored in its field, so a walk goes from table
 * to table. Inner records are therefore specialized above the tables that refer to them.
 */
#include "WebPagePlugin/json/JsonFields.h"

namespace Kel::Bidhaven::WebPagePlugin::json {
namespace {

using namespace Entities;

// Left undefined, so that a template argument that is not a pointer to member fails to compile.
template <class M>
struct MemberTraits;
template <class R, class T>
struct MemberTraits<T R::*> {
  using Record = R;
  using Type = T;
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
// An optional array also satisfies IsOptional, so KindOf has to ask this narrower question first.
template <class T>
struct IsOptionalVector : std::false_type {};
template <class T>
struct IsOptionalVector<std::optional<RecordArray<T>>> : std::true_type {};

// Picks the Kind at compile time from the exact member type. The order matters at the end: arrays
// are tested before the fallback, which takes whatever optional is left for a record.
template <class T>
constexpr Kind KindOf() {
  if constexpr (std::is_same_v<T, Text>) return Kind::Text;
  else if constexpr (std::is_same_v<T, bool>) return Kind::Bool;
  else if constexpr (std::is_same_v<T, int32_t>) return Kind::Int32;
  else if constexpr (std::is_same_v<T, int64_t>) return Kind::Int64;
  else if constexpr (std::is_same_v<T, Decimal>) return Kind::Decimal;
  else if constexpr (std::is_same_v<T, DateTime>) return Kind::DateTime;
  else if constexpr (std::is_same_v<T, std::optional<bool>>) return Kind::OptBool;
  else if constexpr (std::is_same_v<T, std::optional<int32_t>>) return Kind::OptInt32;
  else if constexpr (std::is_same_v<T, std::optional<Decimal>>) return Kind::OptDecimal;
  else if constexpr (std::is_same_v<T, std::optional<DateTime>>) return Kind::OptDateTime;
  else if constexpr (std::is_enum_v<T>) {
    // One Kind covers all enumerations, so they must share one underlying type to be handled
    // alike.
    static_assert(std::is_same_v<std::underlying_type_t<T>, int32_t>);
    return Kind::Enum;
  } else if constexpr (IsOptionalVector<T>::value) return Kind::RecordArray;
  else {
    // This only proves that the type is an optional. A new optional scalar needs its own test
    // above, or it would be classed as a record.
    static_assert(IsOptional<T>::value, "no JSON form for this field type");
    return Kind::Record;
  }
}

// An enumeration without a specialization still compiles and gets a null enumInfo, so a new one
// needs its table, its EnumInfo and a specialization here, ahead of the first FIELD that uses it.
template <class E>
constexpr const EnumInfo* kEnum = nullptr;

// Names and numbers are written out by hand and nothing here compares them with the enumerations,
// so a change there has to be repeated.
constexpr EnumMember kApprovalType[] = {{"Proposal", 0}, {"Absatin", 1}};
constexpr EnumMember kPriorityProductTypes[] = {{"Unset", 0}, {"Services", 1}, {"Goods", 2}};
// Unset is -1 here and in kCitizenshipStatuses, where 0 is a real value (A, Citizen); in
// kPriorityProductTypes it is 0.
constexpr EnumMember kPriorityAreas[] = {{"Unset", -1}, {"A", 0}, {"B", 1}, {"Frontier", 2}, {"Jerusalem", 3}};
constexpr EnumMember kCitizenshipStatuses[] = {
    {"Unset", -1}, {"Citizen", 0}, {"PermanentResident", 1}, {"RegisteredCorporation", 2}};
constexpr EnumInfo kApprovalTypeInfo{"ApprovalType", kApprovalType};
constexpr EnumInfo kPriorityProductTypesInfo{"PriorityProductTypes", kPriorityProductTypes};
constexpr EnumInfo kPriorityAreasInfo{"PriorityAreas", kPriorityAreas};
constexpr EnumInfo kCitizenshipStatusesInfo{"CitizenshipStatuses", kCitizenshipStatuses};
template <>
constexpr const EnumInfo* kEnum<ApprovalType> = &kApprovalTypeInfo;
template <>
constexpr const EnumInfo* kEnum<PriorityProductTypes> = &kPriorityProductTypesInfo;
template <>
constexpr const EnumInfo* kEnum<PriorityAreas> = &kPriorityAreasInfo;
template <>
constexpr const EnumInfo* kEnum<CitizenshipStatuses> = &kCitizenshipStatusesInfo;

// The cast is unchecked: r must point to the very record type that declares M. The result points
// at the member itself, so for an optional member it is the optional, set or not, that the
// RecordInfo operations take.
template <auto M>
void* Access(void* r) {
  using R = typename MemberTraits<decltype(M)>::Record;
  return &(static_cast<R*>(r)->*M);
}

// The record type behind a Record or RecordArray field.
template <class T>
struct Inner {
  using type = void;
};
template <class T>
struct Inner<std::optional<T>> {
  using type = T;
};
// Both specializations match an optional array; this more specialized one wins and yields the
// element's record, so RecordArray<Item> gives Item.
template <class T>
struct Inner<std::optional<RecordArray<T>>> {
  using type = T;
};

template <auto M>
constexpr FieldInfo MakeField(std::string_view name, std::string_view quoted) {
  using T = typename MemberTraits<decltype(M)>::Type;
  constexpr Kind kind = KindOf<T>();
  FieldInfo f{name, quoted, kind, &Access<M>, nullptr, nullptr};
  if constexpr (kind == Kind::Enum) f.enumInfo = kEnum<T>;
  // Stores the function's address and does not call it: the address is a constant the constexpr
  // tables can hold, while the RecordInfo behind it is built at run time.
  if constexpr (kind == Kind::Record || kind == Kind::RecordArray) f.record = &RecordOf<typename Inner<T>::type>;
  return f;
}

// The member's own spelling becomes the JSON name, so renaming a member changes the JSON.
// FIELD(Item, Id) gives the name Id and the quoted form "Id": with the colon included.
#define FIELD(R, F) MakeField<&R::F>(#F, "\"" #F "\":")

// The operations take three kinds of pointer, and a mix-up is not detected. The functions emplace,
// reset and value want the std::optional<R>; emplaceArray, resetArray and arrayValue want the
// optional array; append, appendNull, size and element want the array itself, as emplaceArray or
// arrayValue returned it.
template <class R>
RecordInfo MakeRecord(std::string_view name, std::span<const FieldInfo> fields) {
  RecordInfo info{};
  info.name = name;
  info.fields = fields;
  // Replaces a value already there with a fresh record, so nothing of an earlier one is left in
  // it.
  info.emplace = [](void* opt) -> void* { return &static_cast<std::optional<R>*>(opt)->emplace(); };
  info.reset = [](void* opt) { static_cast<std::optional<R>*>(opt)->reset(); };
  info.value = [](const void* opt) -> const void* {
    auto* o = static_cast<const std::optional<R>*>(opt);
    return o->has_value() ? &**o : nullptr;
  };
  info.emplaceArray = [](void* opt) -> void* {
    return &static_cast<std::optional<RecordArray<R>>*>(opt)->emplace();
  };
  info.resetArray = [](void* opt) { static_cast<std::optional<RecordArray<R>>*>(opt)->reset(); };
  info.arrayValue = [](const void* opt) -> const void* {
    auto* o = static_cast<const std::optional<RecordArray<R>>*>(opt);
    return o->has_value() ? &**o : nullptr;
  };
  // Adds a null element, then fills it with a fresh record. The pointer returned holds only until
  // the next append, which may move the elements.
  info.append = [](void* vec) -> void* { return &static_cast<RecordArray<R>*>(vec)->emplace_back().emplace(); };
  info.appendNull = [](void* vec) { static_cast<RecordArray<R>*>(vec)->emplace_back(); };
  info.size = [](const void* vec) { return static_cast<const RecordArray<R>*>(vec)->size(); };
  // The index is not checked and must be below size; a null element gives a null pointer.
  info.element = [](const void* vec, size_t i) -> const void* {
    const std::optional<R>& e = (*static_cast<const RecordArray<R>*>(vec))[i];
    return e.has_value() ? &*e : nullptr;
  };
  return info;
}

// Each table lists its record's fields in declaration order, the order they are written in.

constexpr FieldInfo kTenderHeader[] = {
    FIELD(TenderHeader, Id),       FIELD(TenderHeader, Name),          FIELD(TenderHeader, Description),
    FIELD(TenderHeader, Currency), FIELD(TenderHeader, LastReplyDate), FIELD(TenderHeader, UpdatedAt),
};
constexpr FieldInfo kTenderIssuer[] = {
    FIELD(TenderIssuer, Organization),
    FIELD(TenderIssuer, Group),
    FIELD(TenderIssuer, Phone),
    FIELD(TenderIssuer, Email),
};

}  // namespace

// The RecordInfo is built on the first call, once even when threads race for it, and the reference
// stays good afterwards. Used outside the unnamed namespace, since a specialization must sit in a
// namespace that encloses its template.
#define RECORD_TABLE(R, table)                                    \
  template <>                                                     \
  const RecordInfo& RecordOf<R>() {                               \
    static const RecordInfo info = MakeRecord<R>(#R, table);      \
    return info;                                                  \
  }

RECORD_TABLE(TenderHeader, kTenderHeader)
RECORD_TABLE(TenderIssuer, kTenderIssuer)

namespace {
// Header is an optional TenderHeader, so its field gets Kind::Record and the address of
// RecordOf<TenderHeader>. That specialization has to be declared before this use, hence the
// alternating groups of tables and RECORD_TABLE lines.
constexpr FieldInfo kTender[] = {FIELD(Tender, Header), FIELD(Tender, Issuer)};
constexpr FieldInfo kVendor[] = {
    FIELD(Vendor, Id),     FIELD(Vendor, Number), FIELD(Vendor, Name), FIELD(Vendor, QualityLevels),
    FIELD(Vendor, Phone),  FIELD(Vendor, Email),
};
// A member missing from its table still compiles but is unknown to the JSON code, so a new member
// of a record needs a line in its table too.
constexpr FieldInfo kItem[] = {
    FIELD(Item, Id),
    FIELD(Item, CatalogNumber),
    FIELD(Item, Name),
    FIELD(Item, Description),
    FIELD(Item, MinimalPercent),
    FIELD(Item, RequiredQuantity),
    FIELD(Item, UnitOfMeasure),
    FIELD(Item, SupplyDate),
    FIELD(Item, SupplyLocation),
    FIELD(Item, QualityLevel),
    FIELD(Item, ProposedQuantity),
    FIELD(Item, ProposedPrice),
    FIELD(Item, Currency),
};
constexpr FieldInfo kSigner[] = {
    FIELD(Signer, CerificateSubject), FIELD(Signer, CerificateSerial), FIELD(Signer, Phone),
    FIELD(Signer, Email),             FIELD(Signer, Description),
};
// Path is a Text, so its entry is the name Path, Kind::Text and Access<&AttachementInfo::Path>,
// with no enumeration and no record.
constexpr FieldInfo kAttachementInfo[] = {FIELD(AttachementInfo, Path), FIELD(AttachementInfo, Size)};
constexpr FieldInfo kIsraeliProduct[] = {
    FIELD(IsraeliProduct, IsIsraeliProduct),
    FIELD(IsraeliProduct, MadeByRequestorDescription),
    FIELD(IsraeliProduct, MadeByRequestorPercent),
    FIELD(IsraeliProduct, MadeBySubContractorDescription),
    FIELD(IsraeliProduct, MadeBySubContractorPercent),
};
constexpr FieldInfo kFemaleOwnership[] = {FIELD(FemaleOwnership, IsFemaleOwnership)};
constexpr FieldInfo kItemSum[] = {FIELD(ItemSum, IsItemSum)};
constexpr FieldInfo kPriorityEmployeeNumbers[] = {
    FIELD(PriorityEmployeeNumbers, Total),    FIELD(PriorityEmployeeNumbers, A),
    FIELD(PriorityEmployeeNumbers, B),        FIELD(PriorityEmployeeNumbers, Frontier),
    FIELD(PriorityEmployeeNumbers, Jerusalem),
};
}  // namespace

RECORD_TABLE(Tender, kTender)
RECORD_TABLE(Vendor, kVendor)
RECORD_TABLE(Item, kItem)
RECORD_TABLE(Signer, kSigner)
RECORD_TABLE(AttachementInfo, kAttachementInfo)
RECORD_TABLE(IsraeliProduct, kIsraeliProduct)
RECORD_TABLE(FemaleOwnership, kFemaleOwnership)
RECORD_TABLE(ItemSum, kItemSum)
RECORD_TABLE(PriorityEmployeeNumbers, kPriorityEmployeeNumbers)

namespace {
constexpr FieldInfo kNationalPriority[] = {
    FIELD(NationalPriority, IsNationalPriority),
    FIELD(NationalPriority, ProductType),
    FIELD(NationalPriority, GoodsPlantArea),
    FIELD(NationalPriority, ServicesCitizenshipStatus),
    FIELD(NationalPriority, RequestorEmployeeNumbers),
    FIELD(NationalPriority, SubContractorEmployeeNumbers),
    FIELD(NationalPriority, WorkArea),
    FIELD(NationalPriority, WorkAreaPercentTotal),
    FIELD(NationalPriority, WorkAreaPercentRequestor),
    FIELD(NationalPriority, WorkAreaPercentSubContractor),
};
}  // namespace

RECORD_TABLE(NationalPriority, kNationalPriority)

namespace {
// The records nested here, such as Tender and Vendor, must have their RECORD_TABLE above this
// point; a new nested record goes there as well.
constexpr FieldInfo kProposalInfo[] = {
    FIELD(ProposalInfo, Tender),
    FIELD(ProposalInfo, Vendor),
    FIELD(ProposalInfo, Signer),
    FIELD(ProposalInfo, CreatedAt),
    FIELD(ProposalInfo, VatPercent),
    FIELD(ProposalInfo, Items),
    FIELD(ProposalInfo, Comment),
    FIELD(ProposalInfo, ContactPhone),
    FIELD(ProposalInfo, ContactEmail),
    FIELD(ProposalInfo, Attachments),
    FIELD(ProposalInfo, IsraeliProduct),
    FIELD(ProposalInfo, FemaleOwnership),
    FIELD(ProposalInfo, IsNationalPriorityApplicable),
    FIELD(ProposalInfo, NationalPriority),
    FIELD(ProposalInfo, ItemSum),
};
constexpr FieldInfo kAbstainInfo[] = {
    FIELD(AbstainInfo, TenderId), FIELD(AbstainInfo, VendorId),   FIELD(AbstainInfo, Remarks),
    FIELD(AbstainInfo, Reason),   FIELD(AbstainInfo, TenderName),
};
constexpr FieldInfo kApprovalInfo[] = {
    FIELD(ApprovalInfo, Id),   FIELD(ApprovalInfo, Xml),  FIELD(ApprovalInfo, Html),
    FIELD(ApprovalInfo, Json), FIELD(ApprovalInfo, Type),
};
constexpr FieldInfo kLoginDetails[] = {
    FIELD(LoginDetails, TenderId),
    FIELD(LoginDetails, VendorId),
    FIELD(LoginDetails, LoginTime),
    FIELD(LoginDetails, UserIP),
};
constexpr FieldInfo kProposition[] = {
    FIELD(Proposition, Id),         FIELD(Proposition, TenderId),
    FIELD(Proposition, VendorId),   FIELD(Proposition, SignerCerificateSubject),
    FIELD(Proposition, Total),      FIELD(Proposition, VatPercent),
    FIELD(Proposition, CreateAt),   FIELD(Proposition, UpdateAt),
    FIELD(Proposition, CompletedSuccessfuly), FIELD(Proposition, ExceptionData),
};
constexpr FieldInfo kErrorDetails[] = {
    FIELD(ErrorDetails, Message),
    FIELD(ErrorDetails, StackTrace),
    FIELD(ErrorDetails, Source),
};
}  // namespace

RECORD_TABLE(ProposalInfo, kProposalInfo)
RECORD_TABLE(AbstainInfo, kAbstainInfo)
RECORD_TABLE(ApprovalInfo, kApprovalInfo)
RECORD_TABLE(LoginDetails, kLoginDetails)
RECORD_TABLE(Proposition, kProposition)
RECORD_TABLE(ErrorDetails, kErrorDetails)

}  // namespace Kel::Bidhaven::WebPagePlugin::json
