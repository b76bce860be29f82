// The tender records that pages and the helper component exchange as JSON. Records are
// plain value holders: public fields in declaration order (the order they are written in),
// every field at its zero value on creation, no validation. Text, sub-records, arrays and
// array elements are nullable and owned; nothing is shared between records. Field names are the JSON
// member names and keep their exact spelling (AttachementInfo, CerificateSubject, ...).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Entities20/Annotations.h"
#include "Entities20/DateTime.h"
#include "Entities20/Decimal.h"
#include "Entities20/Enums.h"

namespace Kel::Bidhaven::Entities {

// Nullable UTF-8 text.
using Text = std::optional<std::string>;

// The elements of an array of records. Each element may be null, as a page's deleted array
// slot is; the array field itself is a std::optional of this.
template <class R>
using RecordArray = std::vector<std::optional<R>>;

struct TenderHeader {
  int32_t Id = 0;
  Text Name;
  Text Description;
  Text Currency;
  DateTime LastReplyDate;
  DateTime UpdatedAt;
  bool operator==(const TenderHeader&) const = default;
};

struct TenderIssuer {
  Text Organization;
  Text Group;
  Text Phone;
  Text Email;
  bool operator==(const TenderIssuer&) const = default;
};

struct Tender {
  std::optional<TenderHeader> Header;
  std::optional<TenderIssuer> Issuer;
  bool operator==(const Tender&) const = default;
};

struct Vendor {
  int32_t Id = 0;
  Text Number;
  Text Name;
  Text QualityLevels;
  Text Phone;
  Text Email;
  bool operator==(const Vendor&) const = default;
};

struct Item {
  Text Id;
  Text CatalogNumber;
  Text Name;
  Text Description;
  Decimal MinimalPercent;
  Decimal RequiredQuantity;
  Text UnitOfMeasure;
  std::optional<DateTime> SupplyDate;
  Text SupplyLocation;
  Text QualityLevel;
  Decimal ProposedQuantity;
  Decimal ProposedPrice;
  Text Currency;
  bool operator==(const Item&) const = default;
};

struct Signer {
  Text CerificateSubject;
  Text CerificateSerial;
  Text Phone;
  Text Email;
  Text Description;
  bool operator==(const Signer&) const = default;
};

struct AttachementInfo {
  Text Path;
  int64_t Size = 0;  // -1 when the file does not exist
  bool operator==(const AttachementInfo&) const = default;
};

struct IsraeliProduct {
  bool IsIsraeliProduct = false;
  Text MadeByRequestorDescription;
  std::optional<Decimal> MadeByRequestorPercent;
  Text MadeBySubContractorDescription;
  std::optional<Decimal> MadeBySubContractorPercent;
  bool operator==(const IsraeliProduct&) const = default;
};

struct FemaleOwnership {
  bool IsFemaleOwnership = false;
  bool operator==(const FemaleOwnership&) const = default;
};

struct ItemSum {
  bool IsItemSum = false;
  bool operator==(const ItemSum&) const = default;
};

struct PriorityEmployeeNumbers {
  std::optional<int32_t> Total;
  std::optional<int32_t> A;
  std::optional<int32_t> B;
  std::optional<int32_t> Frontier;
  std::optional<int32_t> Jerusalem;
  bool operator==(const PriorityEmployeeNumbers&) const = default;
};

struct NationalPriority {
  bool IsNationalPriority = false;
  PriorityProductTypes ProductType{};
  PriorityAreas GoodsPlantArea{};
  CitizenshipStatuses ServicesCitizenshipStatus{};
  std::optional<PriorityEmployeeNumbers> RequestorEmployeeNumbers;
  std::optional<PriorityEmployeeNumbers> SubContractorEmployeeNumbers;
  PriorityAreas WorkArea{};
  std::optional<Decimal> WorkAreaPercentTotal;
  std::optional<Decimal> WorkAreaPercentRequestor;
  std::optional<Decimal> WorkAreaPercentSubContractor;
  bool operator==(const NationalPriority&) const = default;
};

// Several fields share their type's name, so the types are named with their namespace.
struct ProposalInfo {
  std::optional<Entities::Tender> Tender;
  std::optional<Entities::Vendor> Vendor;
  std::optional<Entities::Signer> Signer;
  DateTime CreatedAt;
  Decimal VatPercent;
  std::optional<RecordArray<Item>> Items;
  Text Comment;
  Text ContactPhone;
  Text ContactEmail;
  std::optional<RecordArray<AttachementInfo>> Attachments;
  std::optional<Entities::IsraeliProduct> IsraeliProduct;
  std::optional<Entities::FemaleOwnership> FemaleOwnership;
  bool IsNationalPriorityApplicable = false;
  std::optional<Entities::NationalPriority> NationalPriority;
  std::optional<Entities::ItemSum> ItemSum;
  bool operator==(const ProposalInfo&) const = default;
};

struct AbstainInfo {
  int32_t TenderId = 0;
  int32_t VendorId = 0;
  Text Remarks;
  Text Reason;
  Text TenderName;
  bool operator==(const AbstainInfo&) const = default;
};

struct ApprovalInfo {
  Text Id;
  Text Xml;
  Text Html;
  Text Json;  // JSON text of a ProposalInfo (Type Proposal) or of an AbstainInfo
  ApprovalType Type{};
  bool operator==(const ApprovalInfo&) const = default;
};

// Part of the model; the helper component neither reads nor writes it.
struct LoginDetails {
  int32_t TenderId = 0;
  int32_t VendorId = 0;
  DateTime LoginTime;
  Text UserIP;
  bool operator==(const LoginDetails&) const = default;
};

// Part of the model; the helper component neither reads nor writes it.
struct Proposition {
  Text Id;
  int32_t TenderId = 0;
  int32_t VendorId = 0;
  Text SignerCerificateSubject;
  Decimal Total;
  Decimal VatPercent;
  DateTime CreateAt;
  DateTime UpdateAt;
  std::optional<bool> CompletedSuccessfuly;
  Text ExceptionData;
  bool operator==(const Proposition&) const = default;
};

// Declared constraints (documentation only, see Annotations.h).
BIDHAVEN_ANNOTATE(&ProposalInfo::Items, RequiredAttribute);
BIDHAVEN_ANNOTATE(&ProposalInfo::Comment, StringLengthAttribute<500>);
BIDHAVEN_ANNOTATE(&ProposalInfo::ContactPhone, RequiredAttribute);
BIDHAVEN_ANNOTATE(&IsraeliProduct::MadeByRequestorDescription, StringLengthAttribute<500>, RequiredAttribute);
BIDHAVEN_ANNOTATE(&IsraeliProduct::MadeByRequestorPercent, RequiredAttribute, RangeAttribute<0, 100>);
BIDHAVEN_ANNOTATE(&IsraeliProduct::MadeBySubContractorDescription, StringLengthAttribute<500>);
BIDHAVEN_ANNOTATE(&IsraeliProduct::MadeBySubContractorPercent, RangeAttribute<0, 100>);
BIDHAVEN_ANNOTATE(&NationalPriority::WorkArea, RequiredAttribute);
BIDHAVEN_ANNOTATE(&NationalPriority::WorkAreaPercentTotal, RequiredAttribute, RangeAttribute<0, 100>);
BIDHAVEN_ANNOTATE(&NationalPriority::WorkAreaPercentRequestor, RangeAttribute<0, 100>);
BIDHAVEN_ANNOTATE(&NationalPriority::WorkAreaPercentSubContractor, RangeAttribute<0, 100>);
BIDHAVEN_ANNOTATE(&PriorityEmployeeNumbers::Total, RequiredAttribute, RangeAttribute<0, 2147483647>);
BIDHAVEN_ANNOTATE(&PriorityEmployeeNumbers::A, RangeAttribute<0, 2147483647>);
BIDHAVEN_ANNOTATE(&PriorityEmployeeNumbers::B, RangeAttribute<0, 2147483647>);
BIDHAVEN_ANNOTATE(&PriorityEmployeeNumbers::Frontier, RangeAttribute<0, 2147483647>);
BIDHAVEN_ANNOTATE(&PriorityEmployeeNumbers::Jerusalem, RangeAttribute<0, 2147483647>);

}  // namespace Kel::Bidhaven::Entities
