// Reading and writing a ProposalInfo of 10,000 items (about 5 MB of JSON): JavaScriptSerializer
// against nlohmann's own typed conversion of the very same records (from_json / to_json of
// each record, below), so that both sides do the same work: text to records and records to
// text.
#include <benchmark/benchmark.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "WebPagePlugin/json/JavaScriptSerializer.h"

using namespace Kel::Bidhaven::Entities;
using namespace Kel::Bidhaven::WebPagePlugin;

namespace {

constexpr int kItems = 10000;

// Each value follows from the loop index or is a literal, so every run builds the same records and
// timings of different runs can be compared.
ProposalInfo MakeProposal() {
  ProposalInfo p;
  p.Tender.emplace();
  p.Tender->Header = TenderHeader{4711, "Office furniture 2024", "Chairs, desks and cabinets for the regional offices",
                                  "ILS", DateTime(2024, 7, 1, 12, 0, 0, 0, DateTimeKind::Local),
                                  DateTime(2024, 1, 15, 8, 30, 0, 0, DateTimeKind::Utc)};
  p.Tender->Issuer = TenderIssuer{"Ministry of Finance", "Procurement", "02-5555555", "tenders@example.org"};
  p.Vendor = Vendor{77, "513456789", "Acme Office Ltd", "A,B", "03-1234567", "sales@acme.example"};
  p.Signer = Signer{"CN=Dana Levi, O=Acme Office Ltd", "0A1B2C3D", "050-1234567", "dana@acme.example", std::nullopt};
  p.CreatedAt = DateTime(2024, 3, 5, 14, 30, 0, 0, DateTimeKind::Local);
  p.VatPercent = Decimal::Parse("17.00");
  p.Items.emplace();
  p.Items->reserve(kItems);
  for (int i = 0; i < kItems; ++i) {
    Item it;
    // Ids run from 100000 to 109999 and catalogue numbers from 700000 to 769993, so both keep six
    // digits for every item.
    it.Id = std::to_string(100000 + i);
    it.CatalogNumber = "CAT-" + std::to_string(700000 + i * 7);
    it.Name = "Office chair model " + std::to_string(i % 250);
    // The text holds quotes, which JSON must escape, and four two-byte UTF-8 letters, so string
    // handling is not measured on plain ASCII alone.
    it.Description = "Ergonomic chair with adjustable arms, lumbar support and a \"mesh\" back; colour: "
                     "\xD7\xA9\xD7\x97\xD7\x95\xD7\xA8; delivery assembled, warranty 5 years. Line " + std::to_string(i);
    it.MinimalPercent = Decimal::Parse("12.50");
    it.RequiredQuantity = Decimal(i % 100 + 1);
    it.UnitOfMeasure = "unit";
    // Whole days are added as ticks to 1 September 2024, 08:00, and the dates start over after 300
    // items: i = 299 gives 27 June 2025, i = 300 gives 1 September again.
    it.SupplyDate = DateTime(DateTime(2024, 9, 1, 8, 0, 0, 0, DateTimeKind::Local).Ticks() +
                                 (i % 300) * DateTime::TicksPerDay,
                             DateTimeKind::Local);
    it.SupplyLocation = "Central warehouse, 7 Industry St., Jerusalem";
    it.QualityLevel = "A";
    it.ProposedQuantity = Decimal::Parse("100.00");
    // Starting the fraction at 10 keeps it at two digits (10 to 99): i = 0 gives 1000.10 and i =
    // 977 gives 1000.77.
    it.ProposedPrice = Decimal::Parse(std::to_string(1000 + i % 977) + "." + std::to_string(10 + i % 90));
    it.Currency = "ILS";
    p.Items->push_back(std::move(it));
  }
  p.Comment = "Prices include delivery.\nValid for 90 days.";
  p.ContactPhone = "050-1234567";
  p.ContactEmail = "dana@acme.example";
  p.Attachments = RecordArray<AttachementInfo>{AttachementInfo{"C:\\Offers\\price.pdf", 48213},
                                               AttachementInfo{"C:\\Offers\\catalog.pdf", 1203311}};
  p.IsraeliProduct = IsraeliProduct{true, "frames and upholstery", Decimal(60), "mechanisms", Decimal(40)};
  p.FemaleOwnership = FemaleOwnership{false};
  p.NationalPriority.emplace();
  p.NationalPriority->WorkAreaPercentTotal = Decimal(100);
  p.ItemSum = ItemSum{true};
  return p;
}

}  // namespace

// nlohmann's typed conversion of the records, as a program built on nlohmann would write it:
// every field by name, null for null, enumerations as integers, dates as the same
// "/Date(ms+hhmm)/" text. nlohmann has no exact decimal type, so decimals travel as JSON
// numbers through a double and are read back exactly from its shortest text.
namespace Kel::Bidhaven::Entities {

// The field's type picks the overload. An optional RecordArray fits all three forms of put, and
// partial ordering takes the most specialized one; other optionals take the optional form, and the
// rest land here. get is chosen the same way.
template <class T>
void put(nlohmann::json& j, const char* name, const T& v);
template <class T>
void get(const nlohmann::json& j, const char* name, T& v);

void to_json(nlohmann::json& j, const Decimal& d) { j = std::strtod(d.ToString().c_str(), nullptr); }
// Without a format argument, to_chars writes the shortest text that reads back as the same double,
// so 1000.10 returns as 1000.1 and not as a long binary expansion. That text is at most 24
// characters, so it fits the buffer. No terminator is written, so the length comes from r.ptr.
void from_json(const nlohmann::json& j, Decimal& d) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, j.get<double>());
  if (Decimal::TryParseJsonNumber(std::string_view(buf, static_cast<size_t>(r.ptr - buf)), d) !=
      DecimalParseStatus::Ok) {
    throw std::invalid_argument("decimal");
  }
}

// The milliseconds give the instant, and the offset is added only when the kind is not Utc. 15
// January 2024 08:30 UTC becomes /Date(1705307400000)/, while 5 March 2024 14:30 at two hours
// ahead of UTC becomes /Date(1709641800000+0200)/.
void to_json(nlohmann::json& j, const DateTime& d) {
  char buf[48];
  int n = std::snprintf(buf, sizeof buf, "/Date(%lld", static_cast<long long>(d.ToUnixMilliseconds()));
  if (d.Kind() != DateTimeKind::Utc) {
    const int32_t off = d.UtcOffsetSeconds() / 60;
    // The sign is printed on its own, so hours and minutes must come from the absolute value: -210
    // minutes gives -0330, where dividing the negative number would print --3-30.
    const int32_t a = off < 0 ? -off : off;
    // snprintf returns the length without the terminator, so writing at buf + n replaces that
    // terminator and continues the text.
    n += std::snprintf(buf + n, sizeof buf - static_cast<size_t>(n), "%c%02d%02d", off < 0 ? '-' : '+', a / 60, a % 60);
  }
  std::snprintf(buf + n, sizeof buf - static_cast<size_t>(n), ")/");
  j = buf;
}
void from_json(const nlohmann::json& j, DateTime& d) {
  // get_ref throws when the JSON value is not a string, so a null or a number never reaches the
  // parsing below.
  const std::string& s = j.get_ref<const std::string&>();
  if (!s.starts_with("/Date(")) throw std::invalid_argument("date");
  int64_t ms = 0;
  // Skips the six characters of the prefix checked above. from_chars accepts a leading minus, so
  // dates before 1970 can be read too.
  const char* first = s.data() + 6;
  auto r = std::from_chars(first, s.data() + s.size(), ms);
  if (r.ec != std::errc() || !DateTime::TryFromUnixMilliseconds(ms, d)) throw std::invalid_argument("date");
  // The milliseconds already fix the instant, so the offset digits are not applied; a sign only
  // tells that the date was not written as UTC. Reading *r.ptr is valid even at the end of the
  // string, where std::string keeps a null character.
  if (*r.ptr == '+' || *r.ptr == '-') d = d.ToLocalTime();
}

template <class T>
void put(nlohmann::json& j, const char* name, const T& v) {
  if constexpr (std::is_enum_v<T>) {
    j[name] = static_cast<int32_t>(v);
  } else {
    j[name] = v;
  }
}
// An empty optional still writes its key, with null. A present value goes back through put, so an
// optional enumeration is also written as an integer.
template <class T>
void put(nlohmann::json& j, const char* name, const std::optional<T>& v) {
  if (v) put(j, name, *v);
  else j[name] = nullptr;
}
// A missing array becomes null and an empty one becomes [], so the two stay distinct. An element
// without a record is written as null, which keeps the positions of those after it.
template <class T>
void put(nlohmann::json& j, const char* name, const std::optional<RecordArray<T>>& v) {
  if (!v) {
    j[name] = nullptr;
    return;
  }
  nlohmann::json a = nlohmann::json::array();
  for (const auto& e : *v) {
    if (e) a.push_back(*e);
    else a.push_back(nullptr);
  }
  j[name] = std::move(a);
}

// A key that is not in the object leaves v untouched. The generated from_json resets the whole
// record first, so such a field ends up with its default value.
template <class T>
void get(const nlohmann::json& j, const char* name, T& v) {
  auto it = j.find(name);
  if (it == j.end()) return;
  if constexpr (std::is_enum_v<T>) {
    v = static_cast<T>(it->template get<int32_t>());
  } else {
    it->get_to(v);
  }
}
template <class T>
void get(const nlohmann::json& j, const char* name, std::optional<T>& v) {
  auto it = j.find(name);
  if (it == j.end()) return;
  // Null clears the optional. Otherwise nlohmann converts the value itself, including an
  // enumeration from its integer.
  if (it->is_null()) v.reset();
  else v = it->template get<T>();
}
template <class T>
void get(const nlohmann::json& j, const char* name, std::optional<RecordArray<T>>& v) {
  auto it = j.find(name);
  if (it == j.end()) return;
  if (it->is_null()) {
    v.reset();
    return;
  }
  // emplace replaces any array already there, so elements are not appended to old ones. Null
  // elements are added back as empty ones, mirroring put.
  auto& a = v.emplace();
  a.reserve(it->size());
  for (const auto& e : *it) {
    if (e.is_null()) a.emplace_back();
    else a.push_back(e.template get<T>());
  }
}

// Defines both conversions of record R from one list of members, so writing and reading cannot
// disagree about the names. nlohmann finds them by argument-dependent lookup, which is why they
// stand in the records' namespace. A member left out of the list is neither written nor read on
// this side.
#define NL_FIELDS(R, ...)                                        \
  void to_json(nlohmann::json& j, const R& r) {                  \
    j = nlohmann::json::object();                                \
    NL_APPLY(put, __VA_ARGS__)                                   \
  }                                                              \
  void from_json(const nlohmann::json& j, R& r) {                \
    r = R{};                                                     \
    NL_APPLY(get, __VA_ARGS__)                                   \
  }
// Relies on the names j and r of the generated functions: NL_ONE(put, Phone) becomes put(j,
// "Phone", r.Phone);
#define NL_ONE(op, f) op(j, #f, r.f);
#define NL_APPLY(op, ...) NL_EACH(op, __VA_ARGS__)
// Up to 15 fields (ProposalInfo has 15).
#define NL_EACH(op, ...) NL_GET(__VA_ARGS__, NL15, NL14, NL13, NL12, NL11, NL10, NL9, NL8, NL7, NL6, NL5, NL4, NL3, NL2, NL1)(op, __VA_ARGS__)
// Yields its sixteenth argument. The field names push the NL15 to NL1 list to the right, so two
// fields bring NL2 to that place and fifteen bring NL15. A longer record needs a further NLn
// macro, its entry in NL_EACH and one more placeholder here.
#define NL_GET(_1, _2, _3, _4, _5, _6, _7, _8, _9, _10, _11, _12, _13, _14, _15, N, ...) N
// A macro cannot expand itself again, so there is one per count: each handles the first field and
// passes the rest to the next lower one.
#define NL1(op, a) NL_ONE(op, a)
#define NL2(op, a, ...) NL_ONE(op, a) NL1(op, __VA_ARGS__)
#define NL3(op, a, ...) NL_ONE(op, a) NL2(op, __VA_ARGS__)
#define NL4(op, a, ...) NL_ONE(op, a) NL3(op, __VA_ARGS__)
#define NL5(op, a, ...) NL_ONE(op, a) NL4(op, __VA_ARGS__)
#define NL6(op, a, ...) NL_ONE(op, a) NL5(op, __VA_ARGS__)
#define NL7(op, a, ...) NL_ONE(op, a) NL6(op, __VA_ARGS__)
#define NL8(op, a, ...) NL_ONE(op, a) NL7(op, __VA_ARGS__)
#define NL9(op, a, ...) NL_ONE(op, a) NL8(op, __VA_ARGS__)
#define NL10(op, a, ...) NL_ONE(op, a) NL9(op, __VA_ARGS__)
#define NL11(op, a, ...) NL_ONE(op, a) NL10(op, __VA_ARGS__)
#define NL12(op, a, ...) NL_ONE(op, a) NL11(op, __VA_ARGS__)
#define NL13(op, a, ...) NL_ONE(op, a) NL12(op, __VA_ARGS__)
#define NL14(op, a, ...) NL_ONE(op, a) NL13(op, __VA_ARGS__)
#define NL15(op, a, ...) NL_ONE(op, a) NL14(op, __VA_ARGS__)

// Each name serves as both member and JSON key, so the spelling must match the record exactly. The
// order does not affect the text, because nlohmann::json keeps object keys sorted.
NL_FIELDS(TenderHeader, Id, Name, Description, Currency, LastReplyDate, UpdatedAt)
NL_FIELDS(TenderIssuer, Organization, Group, Phone, Email)
NL_FIELDS(Tender, Header, Issuer)
NL_FIELDS(Vendor, Id, Number, Name, QualityLevels, Phone, Email)
NL_FIELDS(Item, Id, CatalogNumber, Name, Description, MinimalPercent, RequiredQuantity, UnitOfMeasure, SupplyDate,
          SupplyLocation, QualityLevel, ProposedQuantity, ProposedPrice, Currency)
NL_FIELDS(Signer, CerificateSubject, CerificateSerial, Phone, Email, Description)
NL_FIELDS(AttachementInfo, Path, Size)
NL_FIELDS(IsraeliProduct, IsIsraeliProduct, MadeByRequestorDescription, MadeByRequestorPercent,
          MadeBySubContractorDescription, MadeBySubContractorPercent)
NL_FIELDS(FemaleOwnership, IsFemaleOwnership)
NL_FIELDS(ItemSum, IsItemSum)
NL_FIELDS(PriorityEmployeeNumbers, Total, A, B, Frontier, Jerusalem)
NL_FIELDS(NationalPriority, IsNationalPriority, ProductType, GoodsPlantArea, ServicesCitizenshipStatus,
          RequestorEmployeeNumbers, SubContractorEmployeeNumbers, WorkArea, WorkAreaPercentTotal,
          WorkAreaPercentRequestor, WorkAreaPercentSubContractor)
NL_FIELDS(ProposalInfo, Tender, Vendor, Signer, CreatedAt, VatPercent, Items, Comment, ContactPhone, ContactEmail,
          Attachments, IsraeliProduct, FemaleOwnership, IsNationalPriorityApplicable, NationalPriority, ItemSum)

}  // namespace Kel::Bidhaven::Entities

namespace {

// Built on first use and then shared. The checks in main call it before the benchmarks run, so
// building the records is not timed.
const ProposalInfo& Proposal() {
  static const ProposalInfo p = MakeProposal();
  return p;
}

// Both readers parse this same text, and its size is the byte count for all four benchmarks.
const std::string& JsonText() {
  static const std::string t = JavaScriptSerializer().Serialize(Proposal());
  return t;
}

void BM_SerializerRead(benchmark::State& state) {
  JavaScriptSerializer js;
  for (auto _ : state) {
    auto p = js.Deserialize<ProposalInfo>(JsonText());
    // Keeps the compiler from dropping a result that is not used otherwise. Destroying the records
    // at the end of each pass is part of the measured time.
    benchmark::DoNotOptimize(p);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * JsonText().size()));
}

void BM_NlohmannTypedRead(benchmark::State& state) {
  for (auto _ : state) {
    // Two steps are timed: parsing the text into a JSON tree, then converting that tree into
    // records.
    auto p = nlohmann::json::parse(JsonText()).get<ProposalInfo>();
    benchmark::DoNotOptimize(p);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * JsonText().size()));
}

void BM_SerializerWrite(benchmark::State& state) {
  JavaScriptSerializer js;
  for (auto _ : state) {
    std::string s = js.Serialize(Proposal());
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * JsonText().size()));
}

void BM_NlohmannTypedWrite(benchmark::State& state) {
  for (auto _ : state) {
    // Builds a full JSON tree from the records through the to_json functions, then prints it
    // without indentation.
    std::string s = nlohmann::json(Proposal()).dump();
    benchmark::DoNotOptimize(s);
  }
  // Counts the shared text and not s, whose length can differ because decimals lose trailing zeros
  // here. Both writers are thus rated over the same number of bytes.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * JsonText().size()));
}

// These lines only register the functions; they run when main calls RunSpecifiedBenchmarks.
BENCHMARK(BM_SerializerRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NlohmannTypedRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SerializerWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NlohmannTypedWrite)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Both sides must read back the records that were written, or the timings compare
  // different work.
  JavaScriptSerializer js;
  // Compares texts, not records, so a change in how a value is written is caught as well. This
  // first call also builds the shared records and text.
  if (js.Serialize(*js.Deserialize<ProposalInfo>(JsonText())) != JsonText()) {
    std::fprintf(stderr, "bench_json: the serializer does not read back what it wrote\n");
    return 1;
  }
  // (Records compare decimals by value: a decimal that went through a double keeps its value,
  // not its trailing zeros.)
  const ProposalInfo ours = *js.Deserialize<ProposalInfo>(JsonText());
  // Checks both directions: nlohmann reads the serializer's text, and the serializer reads
  // nlohmann's text. Each must give the same records as the serializer's own round trip.
  if (nlohmann::json::parse(JsonText()).get<ProposalInfo>() != ours ||
      *js.Deserialize<ProposalInfo>(nlohmann::json(Proposal()).dump()) != ours) {
    std::fprintf(stderr, "bench_json: nlohmann's typed conversion does not give the same records\n");
    return 1;
  }
  // Puts the text size into the context of the report, next to the timings.
  benchmark::AddCustomContext("json_bytes", std::to_string(JsonText().size()));
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
