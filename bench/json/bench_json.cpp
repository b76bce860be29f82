// Reading and writing a ProposalInfo of 10,000 items (about 5 MB of JSON), next to
// nlohmann's DOM parse and dump of the very same text.
#include <benchmark/benchmark.h>

#include <string>

#include <nlohmann/json.hpp>

#include "WebPagePlugin/JavaScriptSerializer.h"

using namespace Kel::Bidhaven::Entities;
using namespace Kel::Bidhaven::WebPagePlugin;

namespace {

constexpr int kItems = 10000;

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
    it.Id = std::to_string(100000 + i);
    it.CatalogNumber = "CAT-" + std::to_string(700000 + i * 7);
    it.Name = "Office chair model " + std::to_string(i % 250);
    it.Description = "Ergonomic chair with adjustable arms, lumbar support and a \"mesh\" back; colour: "
                     "\xD7\xA9\xD7\x97\xD7\x95\xD7\xA8; delivery assembled, warranty 5 years. Line " + std::to_string(i);
    it.MinimalPercent = Decimal::Parse("12.50");
    it.RequiredQuantity = Decimal(i % 100 + 1);
    it.UnitOfMeasure = "unit";
    it.SupplyDate = DateTime(DateTime(2024, 9, 1, 8, 0, 0, 0, DateTimeKind::Local).Ticks() +
                                 (i % 300) * DateTime::TicksPerDay,
                             DateTimeKind::Local);
    it.SupplyLocation = "Central warehouse, 7 Industry St., Jerusalem";
    it.QualityLevel = "A";
    it.ProposedQuantity = Decimal::Parse("100.00");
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

const ProposalInfo& Proposal() {
  static const ProposalInfo p = MakeProposal();
  return p;
}

const std::string& JsonText() {
  static const std::string t = JavaScriptSerializer().Serialize(Proposal());
  return t;
}

void BM_SerializerRead(benchmark::State& state) {
  JavaScriptSerializer js;
  for (auto _ : state) {
    auto p = js.Deserialize<ProposalInfo>(JsonText());
    benchmark::DoNotOptimize(p);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * JsonText().size()));
}

void BM_NlohmannParse(benchmark::State& state) {
  for (auto _ : state) {
    auto dom = nlohmann::json::parse(JsonText());
    benchmark::DoNotOptimize(dom);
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

void BM_NlohmannDump(benchmark::State& state) {
  const nlohmann::json dom = nlohmann::json::parse(JsonText());
  for (auto _ : state) {
    std::string s = dom.dump();
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * JsonText().size()));
}

BENCHMARK(BM_SerializerRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NlohmannParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SerializerWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NlohmannDump)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Every read must give back what was written, or the timings compare different work.
  JavaScriptSerializer js;
  if (js.Serialize(*js.Deserialize<ProposalInfo>(JsonText())) != JsonText()) return 1;
  benchmark::AddCustomContext("json_bytes", std::to_string(JsonText().size()));
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
