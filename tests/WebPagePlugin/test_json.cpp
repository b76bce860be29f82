// The JSON form of the tender records: byte-exact writing, the reading rules, errors.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>

#include "WebPagePlugin/json/JavaScriptSerializer.h"
#include "test_support.h"

using namespace Kel::Bidhaven::Entities;
using namespace Kel::Bidhaven::WebPagePlugin;

namespace {

// Checks the JSON serializer in both directions by comparing whole texts, record values and error
// messages. Most tests walk a table of cases through the shared serializer, with SCOPED_TRACE
// naming the failing row, and ReadError turns a reading failure into its message so that it can be
// compared. Local dates depend on the process time zone, which is global state: a zone set here
// stays in force for the tests that follow. A test whose expected text or value depends on the
// zone must therefore set it before building, reading or writing dates.
void SetZone(const char* tz) {
  setenv("TZ", tz, 1);
  tzset();
}

const JavaScriptSerializer js;

// A proposal with every member set, nested records, arrays and every kind of value.
ProposalInfo RichProposal() {
  // The dates are wall times of fixed kinds, so the text written for this record depends on the
  // zone in force at the time of writing. ContactEmail and several nested members are left empty
  // so that null is written at different depths. A change here has to be made in kRichJerusalem
  // too, and the round-trip test uses the same record.
  ProposalInfo p;
  p.Tender.emplace();
  // The two dates differ in kind on purpose: 12:00 local on 1 July is written as 1719824400000
  // with +0300, while the UTC one is written without any offset.
  p.Tender->Header = TenderHeader{4711,
                                  "Office chairs",
                                  "Chairs \"ergonomic\"",
                                  "ILS",
                                  DateTime(2024, 7, 1, 12, 0, 0, 0, DateTimeKind::Local),
                                  DateTime(2024, 1, 15, 8, 30, 0, 0, DateTimeKind::Utc)};
  p.Tender->Issuer = TenderIssuer{"Ministry", "Supply", "02-5555555", "tenders@example.org"};
  p.Vendor = Vendor{77, "513", "Acme Ltd", "A", std::nullopt, "sales@acme.example"};
  p.Signer = Signer{"CN=Dana", "0A1B", std::nullopt, std::nullopt, std::nullopt};
  p.CreatedAt = DateTime(2024, 3, 5, 14, 30, 0, 0, DateTimeKind::Local);
  p.VatPercent = Decimal(17);
  Item chair;
  chair.Id = "1";
  chair.CatalogNumber = "C-1";
  chair.Name = "Chair";
  chair.MinimalPercent = Decimal::Parse("10.5");
  chair.RequiredQuantity = Decimal(100);
  chair.UnitOfMeasure = "unit";
  chair.SupplyDate = DateTime(2024, 9, 1, 0, 0, 0, 0, DateTimeKind::Local);
  chair.SupplyLocation = "Jerusalem";
  chair.QualityLevel = "A";
  // A parsed decimal keeps its written scale, so this comes out as 100.00, whereas Decimal(100) in
  // RequiredQuantity comes out as 100.0.
  chair.ProposedQuantity = Decimal::Parse("100.00");
  chair.ProposedPrice = Decimal::Parse("1234.50");
  chair.Currency = "ILS";
  Item empty;
  empty.Id = "2";
  // The second item has nothing but an Id and shows the defaults: decimals are written as 0.0,
  // texts and the supply date as null.
  p.Items = RecordArray<Item>{chair, empty};
  p.Comment = "Line1\nLine2";
  p.ContactPhone = "050-1234567";
  // One path has backslashes, which are doubled when written, and one has forward slashes, which
  // are not escaped.
  p.Attachments = RecordArray<AttachementInfo>{AttachementInfo{"C:\\Offers\\price.pdf", 48213}, AttachementInfo{"D:/x/missing.doc", -1}};
  p.IsraeliProduct = IsraeliProduct{true, "frames", Decimal(60), std::nullopt, std::nullopt};
  p.FemaleOwnership = FemaleOwnership{true};
  p.IsNationalPriorityApplicable = true;
  NationalPriority np;
  np.IsNationalPriority = true;
  np.ProductType = PriorityProductTypes::Goods;
  np.GoodsPlantArea = PriorityAreas::Frontier;
  // Enumerations are written as numbers. Unset is -1 here, while Goods and Frontier are both 2 in
  // their own enumerations.
  np.ServicesCitizenshipStatus = CitizenshipStatuses::Unset;
  // The values go by position: Total 10, A empty, B 3, Frontier 7, Jerusalem 0. The empty A and
  // the zero Jerusalem must stay distinct, as null and 0.
  np.RequestorEmployeeNumbers = PriorityEmployeeNumbers{10, std::nullopt, 3, 7, 0};
  np.WorkArea = PriorityAreas::Jerusalem;
  np.WorkAreaPercentTotal = Decimal(100);
  np.WorkAreaPercentRequestor = Decimal::Parse("75.5");
  p.NationalPriority = np;
  p.ItemSum = ItemSum{false};
  return p;
}

// RichProposal() as written in Asia/Jerusalem (+0200 in March, +0300 in summer).
const char* const kRichJerusalem =
    R"json({"Tender":{"Header":{"Id":4711,"Name":"Office chairs","Description":"Chairs \"ergonomic\"",)json"
    R"json("Currency":"ILS","LastReplyDate":"\/Date(1719824400000+0300)\/","UpdatedAt":"\/Date(1705307400000)\/"},)json"
    R"json("Issuer":{"Organization":"Ministry","Group":"Supply","Phone":"02-5555555","Email":"tenders@example.org"}},)json"
    R"json("Vendor":{"Id":77,"Number":"513","Name":"Acme Ltd","QualityLevels":"A","Phone":null,)json"
    R"json("Email":"sales@acme.example"},)json"
    R"json("Signer":{"CerificateSubject":"CN=Dana","CerificateSerial":"0A1B","Phone":null,"Email":null,)json"
    R"json("Description":null},)json"
    R"json("CreatedAt":"\/Date(1709641800000+0200)\/","VatPercent":17.0,)json"
    R"json("Items":[{"Id":"1","CatalogNumber":"C-1","Name":"Chair","Description":null,"MinimalPercent":10.5,)json"
    R"json("RequiredQuantity":100.0,"UnitOfMeasure":"unit","SupplyDate":"\/Date(1725138000000+0300)\/",)json"
    R"json("SupplyLocation":"Jerusalem","QualityLevel":"A","ProposedQuantity":100.00,"ProposedPrice":1234.50,)json"
    R"json("Currency":"ILS"},)json"
    R"json({"Id":"2","CatalogNumber":null,"Name":null,"Description":null,"MinimalPercent":0.0,)json"
    R"json("RequiredQuantity":0.0,"UnitOfMeasure":null,"SupplyDate":null,"SupplyLocation":null,)json"
    R"json("QualityLevel":null,"ProposedQuantity":0.0,"ProposedPrice":0.0,"Currency":null}],)json"
    R"json("Comment":"Line1\nLine2","ContactPhone":"050-1234567","ContactEmail":null,)json"
    R"json("Attachments":[{"Path":"C:\\Offers\\price.pdf","Size":48213},{"Path":"D:/x/missing.doc","Size":-1}],)json"
    R"json("IsraeliProduct":{"IsIsraeliProduct":true,"MadeByRequestorDescription":"frames",)json"
    R"json("MadeByRequestorPercent":60.0,"MadeBySubContractorDescription":null,"MadeBySubContractorPercent":null},)json"
    R"json("FemaleOwnership":{"IsFemaleOwnership":true},"IsNationalPriorityApplicable":true,)json"
    R"json("NationalPriority":{"IsNationalPriority":true,"ProductType":2,"GoodsPlantArea":2,)json"
    R"json("ServicesCitizenshipStatus":-1,"RequestorEmployeeNumbers":{"Total":10,"A":null,"B":3,"Frontier":7,)json"
    R"json("Jerusalem":0},"SubContractorEmployeeNumbers":null,"WorkArea":3,"WorkAreaPercentTotal":100.0,)json"
    R"json("WorkAreaPercentRequestor":75.5,"WorkAreaPercentSubContractor":null},)json"
    R"json("ItemSum":{"IsItemSum":false}})json";

// The message of the error that reading json as the named type raises ("" when it reads).
std::string ReadError(const std::string& type, const std::string& json) {
  // Deserialize is a template, so the type named in a table row is mapped to a call here; a row
  // with a new type needs a new branch. An unknown name is recorded as a test failure and then
  // returns "" as if the text had been read. Exceptions other than JsonReadError are not caught
  // and fail the test that called.
  try {
    if (type == "AttachementInfo[]") js.Deserialize<RecordArray<AttachementInfo>>(json);
    else if (type == "ApprovalInfo") js.Deserialize<ApprovalInfo>(json);
    else if (type == "AbstainInfo") js.Deserialize<AbstainInfo>(json);
    else if (type == "ProposalInfo") js.Deserialize<ProposalInfo>(json);
    else ADD_FAILURE() << "unknown type " << type;
  } catch (const JsonReadError& e) {
    return e.what();
  }
  return "";
}

}  // namespace

TEST(JsonWrite, CallbackTexts) {
  // The data member takes two shapes: plain text on success and an object with three members on
  // failure. Missing details are written as null instead of being left out, so the page finds the
  // same members each time.
  EXPECT_EQ(js.Serialize(CallbackResult{true, Text("17")}), R"({"success":true,"data":"17"})");
  EXPECT_EQ(js.Serialize(CallbackResult{false, ErrorDetails{"ERROR", std::nullopt, std::nullopt}}),
            R"({"success":false,"data":{"Message":"ERROR","StackTrace":null,"Source":null}})");
  EXPECT_EQ(js.Serialize(CallbackResult{false, ErrorDetails{"Certificate not found", "at UploadApproval",
                                                            "Kel.Bidhaven.WebPagePlugin"}}),
            R"({"success":false,"data":{"Message":"Certificate not found","StackTrace":"at UploadApproval",)"
            R"("Source":"Kel.Bidhaven.WebPagePlugin"}})");
}

TEST(JsonWrite, FreshProposalListsAllFifteenMembersInOrder) {
  // The default date is the first instant of year 1. It carries no UTC mark and so is written like
  // a local one, with an offset. Under UTC that offset is +0000 and the number is exactly
  // -62135596800000.
  SetZone("UTC");
  EXPECT_EQ(js.Serialize(ProposalInfo{}),
            R"json({"Tender":null,"Vendor":null,"Signer":null,"CreatedAt":"\/Date(-62135596800000+0000)\/",)json"
            R"json("VatPercent":0.0,"Items":null,"Comment":null,"ContactPhone":null,"ContactEmail":null,)json"
            R"json("Attachments":null,"IsraeliProduct":null,"FemaleOwnership":null,)json"
            R"json("IsNationalPriorityApplicable":false,"NationalPriority":null,"ItemSum":null})json");
  EXPECT_EQ(js.Serialize(std::optional<ProposalInfo>()), "null");
}

TEST(JsonWrite, RichProposalByteExact) {
  // The expected text holds this zone's offsets: 14:30 on 5 March at +0200 is 12:30 UTC, hence
  // 1709641800000+0200.
  SetZone("Asia/Jerusalem");
  EXPECT_EQ(js.Serialize(RichProposal()), kRichJerusalem);
}

TEST(JsonWrite, AttachmentsDoubleBackslashesAndKeepMinusOne) {
  RecordArray<AttachementInfo> list{AttachementInfo{"C:\\Offers\\price.pdf", 48213}, AttachementInfo{"C:\\Offers\\gone.pdf", -1}};
  EXPECT_EQ(js.Serialize(list),
            R"([{"Path":"C:\\Offers\\price.pdf","Size":48213},{"Path":"C:\\Offers\\gone.pdf","Size":-1}])");
  // An empty array is written as [], not as null, which is kept for an absent one.
  EXPECT_EQ(js.Serialize(RecordArray<AttachementInfo>{}), "[]");
  EXPECT_EQ(js.Serialize(AttachementInfo{}), R"({"Path":null,"Size":0})");
}

TEST(JsonWrite, EscapesExactlyTheListedCharacters) {
  struct Case {
    std::string text;
    std::string written;
  };
  // The left side is the raw text, the right side the exact JSON including its quotes. The row
  // with \0 gives its length, since the text would otherwise end at the first character.
  const Case cases[] = {
      {"a\tb", R"("a\tb")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"C:\\dir", R"("C:\\dir")"},
      {"\b\f\n\r", R"("\b\f\n\r")"},
      {"\v", R"("\u000b")"},
      {std::string("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\xC2\x85", R"("\u0085")"},                  // U+0085
      {"\xE2\x80\xA8|\xE2\x80\xA9", R"("\u2028|\u2029")"},
      {"a/b 'c' \x7f", "\"a/b 'c' \x7f\""},         // slash, apostrophe and DEL as they are
      {"\xC2\xA0\xE2\x80\xA7\xE2\x82\xAC", "\"\xC2\xA0\xE2\x80\xA7\xE2\x82\xAC\""},  // U+00A0 U+2027 €
      {"\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D", "\"\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D\""},  // Hebrew, raw UTF-8
      {"\xC2", "\"\xC2\""},                          // a cut-off sequence is copied
      {"", R"("")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.written);
    // The text travels as the Path of a record, so quoting is tested where a page would meet it,
    // with another member following.
    std::string json = js.Serialize(AttachementInfo{c.text, 1});
    EXPECT_EQ(json, R"({"Path":)" + c.written + R"(,"Size":1})");
    // The lone \xC2 is copied when written but is not valid UTF-8, and the reader rejects such
    // text, so only the other rows are read back.
    if (c.text != "\xC2") {
      auto back = js.Deserialize<RecordArray<AttachementInfo>>("[" + json + "]");
      ASSERT_TRUE(back && back->size() == 1);
      EXPECT_EQ((*back)[0]->Path, c.text);
    }
  }
}

TEST(JsonWrite, DecimalsAlwaysCarryAFraction) {
  // Each text is read into ProposedPrice and written again, so both directions take part. An
  // exponent is worked into the digits: 1.5e3 becomes 1500.0 and 0.0001e2 becomes 0.01. A scale
  // already present is kept, as in 12.50, and ".0" is added only to a whole number. The row with
  // 28 digits would lose its end if the value passed through a double.
  struct Case {
    const char* member;  // JSON text read into ProposedPrice
    const char* written;
  };
  const Case cases[] = {
      {"5", "5.0"},           {"12.50", "12.50"},       {"\"1,234.50\"", "1234.50"},
      {"1.5e3", "1500.0"},    {"125E-2", "1.25"},       {"-0.5", "-0.5"},
      {"\" 7 \"", "7.0"},     {"0.0001e2", "0.01"},     {"12345678901234567890123456.78", "12345678901234567890123456.78"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.member);
    auto p = js.Deserialize<ProposalInfo>(std::string(R"({"Items":[{"ProposedPrice":)") + c.member + "}]}");
    ASSERT_TRUE(p && p->Items && p->Items->size() == 1);
    std::string json = js.Serialize((*p->Items)[0]);
    // The comma after the number belongs to the search: without it "5.0" would also be found in
    // "5.00".
    EXPECT_NE(json.find(std::string("\"ProposedPrice\":") + c.written + ","), std::string::npos) << json;
  }
}

// A date, the zone in force while it is written, and the exact JSON string, outer quotes and
// escaped slashes included.
struct DateWriteCase {
  const char* zone;
  DateTime value;
  const char* written;
};

// The number counts milliseconds in UTC, and the offset only accompanies it. In Jerusalem, 14:00
// local on 5 March and 12:00 UTC both give 1709640000000; the local one adds +0200. The offset is
// the one valid on that date, so New York writes -0400 in July and -0500 in January. Values built
// without a kind are treated like local ones. One second before 1970 gives -1000. In the last row,
// subtracting the zone's early offset of 5:53 would fall before year 1, so the number stays at the
// calendar's start.
TEST(JsonWrite, DatesAsMillisecondsWithTheLocalOffsetOfThatDate) {
  const DateTime noonUtc(2024, 3, 5, 12, 0, 0, 0, DateTimeKind::Utc);
  const DateWriteCase cases[] = {
      {"Asia/Jerusalem", noonUtc, R"("\/Date(1709640000000)\/")"},
      {"Asia/Jerusalem", DateTime(2024, 3, 5, 14, 0, 0, 0, DateTimeKind::Local), R"("\/Date(1709640000000+0200)\/")"},
      {"Asia/Jerusalem", DateTime(2024, 7, 1, 19, 0), R"("\/Date(1719849600000+0300)\/")"},
      {"Asia/Jerusalem", DateTime(1969, 12, 31, 23, 59, 59, 0, DateTimeKind::Utc), R"("\/Date(-1000)\/")"},
      {"America/New_York", noonUtc, R"("\/Date(1709640000000)\/")"},
      {"America/New_York", DateTime(2024, 3, 5, 7, 0, 0, 0, DateTimeKind::Local), R"("\/Date(1709640000000-0500)\/")"},
      {"America/New_York", DateTime(2024, 7, 1, 12, 0), R"("\/Date(1719849600000-0400)\/")"},
      {"America/New_York", DateTime(2024, 1, 15, 12, 0), R"("\/Date(1705338000000-0500)\/")"},
      {"Asia/Kolkata", DateTime(2024, 7, 1, 21, 30, 0, 0, DateTimeKind::Local), R"("\/Date(1719849600000+0530)\/")"},
      // The earliest value in a zone east of UTC stays within the calendar when written.
      {"Asia/Kolkata", DateTime(), R"("\/Date(-62135596800000+0553)\/")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + c.value.ToString());
    // The zone has to be set before Serialize, which works out the offset while writing. The zones
    // alternate between rows, so a cached offset would show up here.
    SetZone(c.zone);
    LoginDetails l;
    l.LoginTime = c.value;
    EXPECT_EQ(js.Serialize(l), std::string(R"({"TenderId":0,"VendorId":0,"LoginTime":)") + c.written +
                                   R"(,"UserIP":null})");
  }
}

TEST(JsonRead, DateFormsUnderTwoZones) {
  for (const char* zone : {"Asia/Jerusalem", "America/New_York"}) {
    SCOPED_TRACE(zone);
    // The expected values below call ToLocalTime, which depends on the zone, so the table is built
    // inside the loop after this call.
    SetZone(zone);
    const DateTime epochUtc(DateTime::UnixEpochTicks, DateTimeKind::Utc);
    const DateTime noonUtc(2024, 3, 5, 12, 0, 0, 0, DateTimeKind::Utc);
    struct Case {
      const char* text;
      DateTime expected;
    };
    // The rows for -0800, +3, -05 and +000330 all give the same local time, since the milliseconds
    // alone fix the instant. The largest number ends in 999 milliseconds, which leaves 9999 ticks
    // up to MaxTicks. A time ending in Z is converted to local, whereas one without a zone is
    // taken as it stands.
    const Case cases[] = {
        {R"("\/Date(0)\/")", epochUtc},
        {R"("/Date(0)/")", epochUtc},
        // An offset marks the value local; the machine's own zone gives the wall time.
        {R"("\/Date(0+0000)\/")", epochUtc.ToLocalTime()},
        {R"("\/Date(1709640000000-0800)\/")", noonUtc.ToLocalTime()},
        // Any sign and digits make an offset; its width and value play no part.
        {R"("\/Date(1709640000000+3)\/")", noonUtc.ToLocalTime()},
        {R"("\/Date(1709640000000-05)\/")", noonUtc.ToLocalTime()},
        {R"("\/Date(1709640000000+000330)\/")", noonUtc.ToLocalTime()},
        {R"("\/Date(-62135596800000)\/")", DateTime(0, DateTimeKind::Utc)},
        {R"("\/Date(253402300799999)\/")", DateTime(DateTime::MaxTicks - 9999, DateTimeKind::Utc)},
        {R"("2024-03-05T12:00:00Z")", noonUtc.ToLocalTime()},
        {R"("2024-03-05T14:30:00")", DateTime(2024, 3, 5, 14, 30)},
        {R"("03/05/2024 14:30:00")", DateTime(2024, 3, 5, 14, 30)},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.text);
      auto p = js.Deserialize<ProposalInfo>(std::string(R"({"CreatedAt":)") + c.text + "}");
      ASSERT_TRUE(p);
      EXPECT_EQ(p->CreatedAt, c.expected) << p->CreatedAt.ToString();
    }
    // Even +0000 gives a local value and not a UTC one: the presence of an offset decides the
    // kind, not its amount.
    EXPECT_EQ(js.Deserialize<ProposalInfo>(R"({"CreatedAt":"\/Date(0+0000)\/"})")->CreatedAt.Kind(),
              DateTimeKind::Local);
  }
}

TEST(JsonRead, AttachmentArrays) {
  // Member names are matched without regard to case, so "path" and "SIZE" fill Path and Size.
  auto a = js.Deserialize<RecordArray<AttachementInfo>>(R"([{"path":"a.pdf","SIZE":5}])");
  ASSERT_TRUE(a && a->size() == 1);
  EXPECT_EQ((*a)[0], (AttachementInfo{"a.pdf", 5}));

  // An empty array and null are told apart: the first gives a result holding no elements, the
  // second gives no result. White space and comments around the value do not change that.
  a = js.Deserialize<RecordArray<AttachementInfo>>(" [ ] ");
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->empty());
  EXPECT_FALSE(js.Deserialize<RecordArray<AttachementInfo>>("null"));
  EXPECT_FALSE(js.Deserialize<RecordArray<AttachementInfo>>("null // nothing chosen\n"));

  // Unknown members are skipped whole, with whatever they hold, and reading goes on.
  a = js.Deserialize<RecordArray<AttachementInfo>>(
      R"([{"Extra":{"a":[1,{"b":[]}],"c":null},"Path":"p","More":[[{"x":1}],2,"s"],"Size":"7","Last":true}])");
  ASSERT_TRUE(a && a->size() == 1);
  EXPECT_EQ((*a)[0], (AttachementInfo{"p", 7}));

  // The later of two members wins, also when one matched only without regard to case.
  a = js.Deserialize<RecordArray<AttachementInfo>>(R"([{"Size":1,"Size":2,"Path":"exact","path":"later"},{}])");
  ASSERT_TRUE(a && a->size() == 2);
  EXPECT_EQ((*a)[0], (AttachementInfo{"later", 2}));
  EXPECT_EQ((*a)[1], AttachementInfo{});
}

// A null element (a page's deleted array slot) is kept where it stands and written back as
// null, in a top-level array as in an array member.
TEST(JsonRead, NullArrayElementsAreKeptAndWrittenBack) {
  // Two levels can be empty here: a itself, when the whole text is null, and each element, when
  // its slot is null. "[null]" is therefore an array of size 1 whose element is empty.
  auto a = js.Deserialize<RecordArray<AttachementInfo>>("[null]");
  ASSERT_TRUE(a && a->size() == 1);
  EXPECT_FALSE((*a)[0]);
  EXPECT_EQ(js.Serialize(*a), "[null]");

  a = js.Deserialize<RecordArray<AttachementInfo>>(R"([null,{"Path":"b.pdf","Size":2},null])");
  ASSERT_TRUE(a && a->size() == 3);
  EXPECT_EQ(*a, (RecordArray<AttachementInfo>{std::nullopt, AttachementInfo{"b.pdf", 2}, std::nullopt}));
  EXPECT_EQ(js.Serialize(*a), R"([null,{"Path":"b.pdf","Size":2},null])");

  auto p = js.Deserialize<ProposalInfo>(R"({"Items":[{"Id":"1"},null],"Attachments":[null]})");
  ASSERT_TRUE(p && p->Items && p->Items->size() == 2 && p->Attachments && p->Attachments->size() == 1);
  EXPECT_EQ((*p->Items)[0]->Id, "1");
  EXPECT_FALSE((*p->Items)[1]);
  EXPECT_FALSE((*p->Attachments)[0]);
  const std::string written = js.Serialize(*p);
  // Currency is an item's last member, so this text shows the null directly after the first item
  // and before the array closes, in its original place.
  EXPECT_NE(written.find(R"("Currency":null},null],"Comment")"), std::string::npos) << written;
  EXPECT_NE(written.find(R"("Attachments":[null],)"), std::string::npos) << written;
  auto back = js.Deserialize<ProposalInfo>(written);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Items, p->Items);
  EXPECT_EQ(back->Attachments, p->Attachments);
}

TEST(JsonRead, ApprovalTypeForms) {
  // A member's name in any case, a whole number and a numeric string with blanks around it are all
  // accepted. 1.0 and 1e0 count as whole, while 1.5 is an error in the table further down. Numbers
  // need not name a member: 7 and -3 are kept as they are. The spelling "Absatin" is the one the
  // reader knows; "Abstain" is rejected there.
  struct Case {
    const char* type;
    int32_t value;
  };
  const Case cases[] = {
      {R"("Absatin")", 1}, {R"("absatin")", 1}, {R"("ABSATIN")", 1}, {"1", 1},     {"7", 7},
      {R"("7")", 7},       {R"(" 1 ")", 1},     {R"("Proposal")", 0}, {"0", 0},     {"-3", -3},
      {"1.0", 1},          {"1e0", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    auto a = js.Deserialize<ApprovalInfo>(std::string(R"({"Id":"9","TYPE":)") + c.type + "}");
    ASSERT_TRUE(a);
    EXPECT_EQ(static_cast<int32_t>(a->Type), c.value);
  }
  // 7 names no member and is written back as 7.
  EXPECT_EQ(js.Serialize(*js.Deserialize<ApprovalInfo>(R"({"Type":7})")),
            R"({"Id":null,"Xml":null,"Html":null,"Json":null,"Type":7})");
}

TEST(JsonRead, ProposalEdgeCases) {
  struct Case {
    const char* name;
    const char* json;
    // Each row brings its own checks. An ASSERT inside a check leaves only that function, so the
    // loop goes on with the next row.
    std::function<void(const ProposalInfo&)> check;
  };
  const Case cases[] = {
      {"empty string and null give no supply date",
       R"({"Items":[{"SupplyDate":""},{"SupplyDate":null},{"SupplyDate":"2024-09-01"}]})",
       [](const ProposalInfo& p) {
         ASSERT_EQ(p.Items->size(), 3u);
         EXPECT_FALSE((*p.Items)[0]->SupplyDate);
         EXPECT_FALSE((*p.Items)[1]->SupplyDate);
         EXPECT_EQ((*p.Items)[2]->SupplyDate, DateTime(2024, 9, 1));
       }},
      {"empty national priority holds A, Citizen and Unset", R"({"NationalPriority":{}})",
       [](const ProposalInfo& p) {
         // Members missing from the object do not all become Unset: the areas come out as A and
         // the citizenship as Citizen, while the product type comes out as Unset.
         EXPECT_EQ(p.NationalPriority->GoodsPlantArea, PriorityAreas::A);
         EXPECT_EQ(p.NationalPriority->WorkArea, PriorityAreas::A);
         EXPECT_EQ(p.NationalPriority->ServicesCitizenshipStatus, CitizenshipStatuses::Citizen);
         EXPECT_EQ(p.NationalPriority->ProductType, PriorityProductTypes::Unset);
       }},
      {"enum names in any case, numbers and numeric strings",
       R"({"NationalPriority":{"GoodsPlantArea":"frontier","WorkArea":"-1","ProductType":"GOODS",)"
       R"("ServicesCitizenshipStatus":12}})",
       [](const ProposalInfo& p) {
         EXPECT_EQ(p.NationalPriority->GoodsPlantArea, PriorityAreas::Frontier);
         // The string "-1" is read as a number and gives Unset, the same value that is written as
         // -1. The 12 names no member and is kept.
         EXPECT_EQ(p.NationalPriority->WorkArea, PriorityAreas::Unset);
         EXPECT_EQ(p.NationalPriority->ProductType, PriorityProductTypes::Goods);
         EXPECT_EQ(static_cast<int32_t>(p.NationalPriority->ServicesCitizenshipStatus), 12);
       }},
      {"optional int32 and bool from empty strings, strings converted",
       R"({"NationalPriority":{"RequestorEmployeeNumbers":{"Total":"","A":"12","B":null,"Frontier":-4}},)"
       R"("IsNationalPriorityApplicable":"TRUE","IsraeliProduct":{"MadeByRequestorPercent":null,)"
       R"("MadeBySubContractorPercent":"12.5","IsIsraeliProduct":" false "}})",
       [](const ProposalInfo& p) {
         auto& n = *p.NationalPriority->RequestorEmployeeNumbers;
         // An empty string clears an optional int32. For a required int32, and for an optional
         // decimal, the same empty string is an error, as the error table shows.
         EXPECT_FALSE(n.Total);
         EXPECT_EQ(n.A, 12);
         EXPECT_FALSE(n.B);
         EXPECT_EQ(n.Frontier, -4);
         EXPECT_TRUE(p.IsNationalPriorityApplicable);
         EXPECT_FALSE(p.IsraeliProduct->MadeByRequestorPercent);
         EXPECT_EQ(p.IsraeliProduct->MadeBySubContractorPercent->ToString(), "12.5");
       }},
      {"a string with separators into a decimal", R"({"Items":[{"ProposedPrice":"1,234.50"}],"VatPercent":"17"})",
       [](const ProposalInfo& p) {
         EXPECT_EQ((*p.Items)[0]->ProposedPrice.ToString(), "1234.50");
         EXPECT_EQ(p.VatPercent, Decimal(17));
       }},
      {"a later object or array replaces the earlier whole",
       R"({"Tender":{"Header":{"Id":1}},"Tender":{"Issuer":{}},"Items":[{},{}],"items":[{"Id":"x"}]})",
       [](const ProposalInfo& p) {
         // The second Tender holds nothing but an Issuer, so a merge would have kept the first
         // one's Header. In the same way, "items" with one element replaces "Items" with two,
         // although the names differ in case.
         EXPECT_FALSE(p.Tender->Header);
         EXPECT_TRUE(p.Tender->Issuer);
         ASSERT_EQ(p.Items->size(), 1u);
         EXPECT_EQ((*p.Items)[0]->Id, "x");
       }},
      {"null clears text, records and arrays",
       R"({"Comment":"x","Comment":null,"Tender":null,"Items":null,"Attachments":[],"Signer":{"Phone":""}})",
       [](const ProposalInfo& p) {
         // A later null clears a value that was already read. An empty string is different:
         // Signer.Phone stays present as empty text, and an empty array stays present without
         // elements.
         EXPECT_FALSE(p.Comment);
         EXPECT_FALSE(p.Tender);
         EXPECT_FALSE(p.Items);
         EXPECT_TRUE(p.Attachments && p.Attachments->empty());
         EXPECT_EQ(p.Signer->Phone, "");
       }},
      {"comments around and inside", "/* draft */ {\"Comment\": // note\n \"x\"} // saved\n/* end */ ",
       [](const ProposalInfo& p) { EXPECT_EQ(p.Comment, "x"); }},
      {"constraints are not enforced",
       R"({"IsraeliProduct":{"MadeByRequestorPercent":150},"NationalPriority":{"RequestorEmployeeNumbers":{"A":-5}}})",
       [](const ProposalInfo& p) {
         EXPECT_EQ(*p.IsraeliProduct->MadeByRequestorPercent, Decimal(150));
         EXPECT_EQ(p.NationalPriority->RequestorEmployeeNumbers->A, -5);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<ProposalInfo> p;
    // Reading is asserted not to throw, so an error is reported under the row's name and ends the
    // test before the result is used.
    ASSERT_NO_THROW(p = js.Deserialize<ProposalInfo>(c.json));
    ASSERT_TRUE(p);
    c.check(*p);
  }
  EXPECT_FALSE(js.Deserialize<ProposalInfo>(" null "));
}

TEST(JsonRead, NestingUpToTheLimit) {
  // The object is level 1 and each bracket adds one more, so nested(64) has 63 brackets inside the
  // object. It is valid JSON at any depth, which leaves the limit as the single reason to fail.
  auto nested = [](int levels) {  // levels counts the top-level object
    return "{\"Unknown\":" + std::string(static_cast<size_t>(levels - 1), '[') +
           std::string(static_cast<size_t>(levels - 1), ']') + "}";
  };
  // The brackets sit under a member no record knows, so depth is counted inside skipped values
  // too. MaxDepth levels are still read, and one more is refused.
  EXPECT_EQ(ReadError("ProposalInfo", nested(JavaScriptSerializer::MaxDepth)), "");
  EXPECT_NE(ReadError("ProposalInfo", nested(JavaScriptSerializer::MaxDepth + 1)).find("nesting is deeper than 64"),
            std::string::npos);
  // None of these 100000 brackets is closed, yet the message has to speak of nesting: the limit
  // must stop the reading before the end of the text is reached, and before the depth can exhaust
  // the stack.
  EXPECT_NE(ReadError("ProposalInfo", "{\"Unknown\":" + std::string(100000, '[')).find("nesting"), std::string::npos);
}

// One text that must be rejected. type has to be a name that ReadError knows, and message is a
// part of the error text that tells this fault from others. json is a std::string and not a
// pointer, because one row holds a zero character.
struct ErrorCase {
  const char* type;
  std::string json;
  const char* message;  // part of the expected message
};

// GoogleTest finds this function by argument-dependent lookup, so it must stay in the namespace of
// ErrorCase. Without it, a failing row would be shown as raw bytes.
void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.type << " " << c.json; }

class JsonReadErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(JsonReadErrors, NameTheFault) {
  const ErrorCase& c = GetParam();
  std::string message = ReadError(c.type, c.json);
  // An empty message means that the text was read. Stopping here reports that plainly, before the
  // searches below fail with nothing to show.
  ASSERT_NE(message, "") << "read without error: " << c.json;
  EXPECT_NE(message.find(c.message), std::string::npos) << message;
  // Every error in the table, in syntax or in a value, must also say where in the text it arose.
  EXPECT_NE(message.find("(line "), std::string::npos) << message;
}

// Several rows sit just past a limit: 2147483648 for int32, 9223372036854775808 for int64, and one
// millisecond beyond each end of the calendar, whose last good values are read in
// DateFormsUnderTwoZones. 1e400 fails as invalid JSON, while 1e28 gets through the parser and
// fails when it is fitted to a decimal. Array positions in a path count from 0 and include null
// elements, so "[{},null,5]" is reported at [2]. The index in front of each test name keeps names
// unique, since many rows share a type.
INSTANTIATE_TEST_SUITE_P(
    Table, JsonReadErrors,
    ::testing::Values(
        // Enumerations: the correctly spelled English word is not a member.
        ErrorCase{"ApprovalInfo", R"({"Type":"Abstain"})", R"(ApprovalInfo.Type: the string "Abstain" is not a member of ApprovalType)"},
        ErrorCase{"ApprovalInfo", R"({"Type":null})", "null is not allowed for ApprovalType"},
        ErrorCase{"ApprovalInfo", R"({"Type":1.5})", "is not a whole ApprovalType"},
        ErrorCase{"ApprovalInfo", R"({"Type":3000000000})", "outside the int32 range"},
        ErrorCase{"ApprovalInfo", R"({"Type":true})", "expected ApprovalType, found true"},
        // Text takes strings only.
        ErrorCase{"ApprovalInfo", R"({"Id":5})", "ApprovalInfo.Id: expected text, found a number"},
        ErrorCase{"ApprovalInfo", R"({"Id":{}})", "expected text, found an object"},
        // Only white space and comments may follow the value.
        ErrorCase{"ApprovalInfo", R"({"Id":"1"}{"Id":"2"})", "Invalid JSON: syntax error"},
        ErrorCase{"ApprovalInfo", R"({"Id":"1"} x)", "Invalid JSON"},
        ErrorCase{"ApprovalInfo", R"({"Id":"1",})", "Invalid JSON"},
        ErrorCase{"ApprovalInfo", R"({"Id":"1"} /* open)", "Invalid JSON"},
        ErrorCase{"ProposalInfo", "", "Invalid JSON"},
        ErrorCase{"ProposalInfo", "{\"Comment\":\"\xff\"}", "Invalid JSON"},
        ErrorCase{"ProposalInfo", R"({"Comment":"\ud800"})", "Invalid JSON"},
        ErrorCase{"ProposalInfo", std::string("{\"Comment\":\"a\0b\"}", 16), "Invalid JSON"},
        ErrorCase{"ProposalInfo", R"({"VatPercent":1e400})", "Invalid JSON"},
        // Top-level shape.
        ErrorCase{"ProposalInfo", "[]", "expected ProposalInfo object, found an array"},
        ErrorCase{"ProposalInfo", R"("text")", "expected ProposalInfo object, found a string"},
        ErrorCase{"AttachementInfo[]", "{}", "expected an array, found an object"},
        ErrorCase{"AttachementInfo[]", "[[]]", "AttachementInfo[0]: array elements must be AttachementInfo objects or null, found an array"},
        ErrorCase{"AttachementInfo[]", "[{},null,5]", "AttachementInfo[2]: array elements must be AttachementInfo objects or null"},
        // Null and empty strings.
        ErrorCase{"ProposalInfo", R"({"CreatedAt":""})", R"(ProposalInfo.CreatedAt: the string "" is not a date-time)"},
        ErrorCase{"ProposalInfo", R"({"CreatedAt":null})", "null is not allowed for date-time"},
        ErrorCase{"ProposalInfo", R"({"IsraeliProduct":{"MadeByRequestorPercent":""}})",
                  "ProposalInfo.IsraeliProduct.MadeByRequestorPercent: the string \"\" is not a decimal number"},
        ErrorCase{"ProposalInfo", R"({"VatPercent":null})", "null is not allowed for decimal"},
        ErrorCase{"ProposalInfo", R"({"IsNationalPriorityApplicable":""})", "is not true or false"},
        ErrorCase{"ProposalInfo", R"({"IsNationalPriorityApplicable":"yes"})", "is not true or false"},
        ErrorCase{"ProposalInfo", R"({"IsNationalPriorityApplicable":1})", "expected bool, found a number"},
        ErrorCase{"AbstainInfo", R"({"TenderId":""})", "AbstainInfo.TenderId: the string \"\" is not an int32 number"},
        ErrorCase{"AttachementInfo[]", R"([{"Size":null}])", "AttachementInfo[0].Size: null is not allowed for int64"},
        // Numbers: exact decimals, no rounding, integers in range.
        ErrorCase{"ProposalInfo", R"({"VatPercent":"abc"})", "is not a decimal number"},
        ErrorCase{"ProposalInfo", R"({"VatPercent":"1e3"})", "is not a decimal number"},
        ErrorCase{"ProposalInfo", R"({"VatPercent":1e28})", "does not fit a decimal"},
        ErrorCase{"ProposalInfo", R"({"VatPercent":0.12345678901234567890123456789})", "does not fit a decimal"},
        ErrorCase{"ProposalInfo", R"({"VatPercent":"123,456,789,012,345,678,901,234,567,890"})", "does not fit a decimal"},
        ErrorCase{"ProposalInfo", R"({"Items":[{},{"ProposedPrice":"12,5x"}]})", "ProposalInfo.Items[1].ProposedPrice"},
        ErrorCase{"AbstainInfo", R"({"TenderId":"4.2"})", "is not an int32 number"},
        ErrorCase{"AbstainInfo", R"({"TenderId":4.5})", "is not a whole int32"},
        ErrorCase{"AbstainInfo", R"({"TenderId":2147483648})", "outside the int32 range"},
        ErrorCase{"AbstainInfo", R"({"VendorId":"-2147483649"})", "outside the int32 range"},
        ErrorCase{"AttachementInfo[]", R"([{"Size":9223372036854775808}])", "outside the int64 range"},
        ErrorCase{"AttachementInfo[]", R"([{"Size":1e40}])", "outside the int64 range"},
        // Records and arrays.
        ErrorCase{"ProposalInfo", R"({"Tender":"x"})", "ProposalInfo.Tender: expected Tender object, found a string"},
        ErrorCase{"ProposalInfo", R"({"Items":{}})", "ProposalInfo.Items: expected an array, found an object"},
        ErrorCase{"ProposalInfo", R"({"Items":[1]})", "array elements must be Item objects or null, found a number"},
        // Dates out of the calendar or malformed.
        ErrorCase{"ProposalInfo", R"({"Items":[{"SupplyDate":"\/Date(253402300800000)\/"}]})", "Items[0].SupplyDate"},
        ErrorCase{"ProposalInfo", R"({"CreatedAt":"\/Date(-62135596800001)\/"})", "not a date-time"},
        ErrorCase{"ProposalInfo", R"({"CreatedAt":"/Date(99999999999999999999)/"})", "not a date-time"},
        ErrorCase{"ProposalInfo", R"({"CreatedAt":"/Date(12x)/"})", "not a date-time"},
        ErrorCase{"ProposalInfo", R"({"CreatedAt":"/Date(12+)/"})", "not a date-time"},
        ErrorCase{"ProposalInfo", R"({"CreatedAt":"/Date(12-03:00)/"})", "not a date-time"},
        ErrorCase{"ProposalInfo", R"({"CreatedAt":"/Date(12+-3)/"})", "not a date-time"},
        ErrorCase{"ProposalInfo", R"({"CreatedAt":"0000-12-31"})", "not a date-time"},
        ErrorCase{"ProposalInfo", R"({"CreatedAt":"10000-01-01"})", "not a date-time"},
        ErrorCase{"ProposalInfo", R"({"CreatedAt":"2024-02-30"})", "not a date-time"},
        ErrorCase{"ProposalInfo", R"({"CreatedAt":5})", "expected date-time, found a number"}),
    [](const auto& info) { return std::to_string(info.index) + "_" + testsupport::caseName(info.param.type); });

TEST(JsonRead, ErrorsGiveLineAndPosition) {
  try {
    // The fault is found once the whole string has been read, so the position is that of its last
    // character. Two blanks, "Type" in columns 3 to 8, the colon in 9, a blank, and the opening
    // quote in 11 put the closing quote in 19.
    js.Deserialize<ApprovalInfo>("{\n  \"Id\": \"1\",\n  \"Type\": \"Abstain\"\n}");
    FAIL() << "read without error";
  } catch (const JsonReadError& e) {
    EXPECT_EQ(e.Line(), 3u);
    EXPECT_EQ(e.Column(), 19u);  // the closing quote of "Abstain"
    EXPECT_STREQ(e.what(),
                 "Cannot read ApprovalInfo.Type: the string \"Abstain\" is not a member of ApprovalType "
                 "(line 3, position 19)");
  }
  try {
    js.Deserialize<ApprovalInfo>("{\n  \"Id\": tru\n}");
    FAIL() << "read without error";
  } catch (const JsonReadError& e) {
    EXPECT_EQ(e.Line(), 2u);
    EXPECT_EQ(e.Column(), 12u);
    EXPECT_NE(std::string(e.what()).find("Invalid JSON: syntax error while parsing value - invalid literal"),
              std::string::npos)
        << e.what();
  }
}

TEST(JsonRead, MessagesStayValidUtf8) {
  // The message quotes the text at fault; it goes on to logs and to the page.
  std::string bad = ReadError("ProposalInfo", "{\"Comment\":\"\xff\"}");
  // The stray byte must not reach the message; U+FFFD, the bytes EF BF BD, stands there in its
  // place.
  EXPECT_EQ(bad.find('\xff'), std::string::npos) << bad;
  EXPECT_NE(bad.find("\xEF\xBF\xBD"), std::string::npos) << bad;

  std::string shin;
  // Thirty letters of two bytes each make 60 bytes. The quoted text is cut to its first 40 bytes
  // and marked with "...", which leaves 20 whole letters and splits none.
  for (int i = 0; i < 30; ++i) shin += "\xD7\xA9";
  std::string longText = ReadError("ProposalInfo", "{\"VatPercent\":\"" + shin + "\"}");
  EXPECT_NE(longText.find("the string \"" + shin.substr(0, 40) + "...\" is not a decimal number"), std::string::npos)
      << longText;
}

TEST(JsonRoundTrip, WriteReadWriteGivesTheSameText) {
  for (const char* zone : {"Asia/Jerusalem", "America/New_York", "UTC"}) {
    SCOPED_TRACE(zone);
    // The record's local dates give different texts in each zone, so the round trip is repeated
    // with an offset ahead of UTC, one behind it and none.
    SetZone(zone);
    ProposalInfo original = RichProposal();
    std::string first = js.Serialize(original);
    auto back = js.Deserialize<ProposalInfo>(first);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, original);
    // Comparing the second text as well as the records catches losses that equality might
    // overlook, such as 100.00 coming back as 100.0.
    EXPECT_EQ(js.Serialize(*back), first);

    // Inside an approval, the proposal travels as text in the Json member.
    ApprovalInfo approval{"17", "<xml a=\"1\"/>", "<p>\xD7\xA9</p>", first, ApprovalType::Proposal};
    // The proposal's quotes and backslashes are escaped a second time here, because its JSON is
    // now a string inside other JSON. Reading must undo exactly one layer, so that the Json member
    // can be read again as a proposal.
    auto approvalBack = js.Deserialize<ApprovalInfo>(js.Serialize(approval));
    ASSERT_TRUE(approvalBack);
    EXPECT_EQ(*approvalBack, approval);
    EXPECT_EQ(*js.Deserialize<ProposalInfo>(*approvalBack->Json), original);
  }
  // This record has no dates and does not depend on the zone, so once outside the loop is enough.
  // Its Reason contains a backslash, which has to be doubled in the text and single again after
  // reading.
  AbstainInfo abstain{4711, 77, "none", "price \\ terms", "Office chairs"};
  EXPECT_EQ(js.Serialize(abstain),
            R"({"TenderId":4711,"VendorId":77,"Remarks":"none","Reason":"price \\ terms","TenderName":"Office chairs"})");
  EXPECT_EQ(*js.Deserialize<AbstainInfo>(js.Serialize(abstain)), abstain);
}
