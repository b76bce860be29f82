#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <stdexcept>
#include <type_traits>

#include "Entities20/Entities.h"

using namespace Kel::Bidhaven::Entities;

namespace {

void SetZone(const char* tz) {
  setenv("TZ", tz, 1);
  tzset();
}

}  // namespace

TEST(Records, FreshRecordsHoldZeroValues) {
  ProposalInfo p;
  EXPECT_FALSE(p.Tender || p.Vendor || p.Signer || p.Items || p.Attachments || p.IsraeliProduct ||
               p.FemaleOwnership || p.NationalPriority || p.ItemSum);
  EXPECT_FALSE(p.Comment || p.ContactPhone || p.ContactEmail);
  EXPECT_TRUE(p.VatPercent.IsZero());
  EXPECT_EQ(p.VatPercent.Scale(), 0);
  EXPECT_FALSE(p.IsNationalPriorityApplicable);
  EXPECT_EQ(p.CreatedAt.Ticks(), 0);
  EXPECT_EQ(p.CreatedAt.Kind(), DateTimeKind::Unspecified);
  EXPECT_EQ(p.CreatedAt.ToString(), "0001-01-01T00:00:00.0000000");

  // 0 is a real member in two enumerations, so a fresh record does not hold Unset there.
  NationalPriority np;
  EXPECT_EQ(np.ProductType, PriorityProductTypes::Unset);
  EXPECT_EQ(np.GoodsPlantArea, PriorityAreas::A);
  EXPECT_EQ(np.WorkArea, PriorityAreas::A);
  EXPECT_EQ(np.ServicesCitizenshipStatus, CitizenshipStatuses::Citizen);
  EXPECT_FALSE(np.WorkAreaPercentTotal);

  ApprovalInfo a;
  EXPECT_EQ(a.Type, ApprovalType::Proposal);
  a.Type = static_cast<ApprovalType>(7);  // values outside the members are kept
  EXPECT_EQ(static_cast<int32_t>(a.Type), 7);

  AttachementInfo att;
  EXPECT_EQ(att.Size, 0);
  Proposition prop;
  EXPECT_FALSE(prop.CompletedSuccessfuly);
}

TEST(Records, ConstraintMarkersAreCompileTimeOnly) {
  static_assert(std::is_empty_v<RequiredAttribute>);
  static_assert(std::is_empty_v<RangeAttribute<0, 100>>);
  static_assert(std::is_same_v<FieldAnnotations<&NationalPriority::WorkAreaPercentTotal>::type,
                               AnnotationList<RequiredAttribute, RangeAttribute<0, 100>>>);
  static_assert(std::is_same_v<FieldAnnotations<&ProposalInfo::Comment>::type,
                               AnnotationList<StringLengthAttribute<500>>>);
  static_assert(std::is_same_v<FieldAnnotations<&ProposalInfo::Vendor>::type, AnnotationList<>>);
  // Nothing enforces them: a comment beyond 500 characters and 150 percent are kept.
  IsraeliProduct ip;
  ip.MadeByRequestorPercent = Decimal(150);
  ProposalInfo p;
  p.Comment = std::string(600, 'x');
  EXPECT_EQ(p.Comment->size(), 600u);
  EXPECT_EQ(ip.MadeByRequestorPercent->ToString(), "150");
}

struct DecimalCase {
  const char* text;
  DecimalParseStatus status;
  const char* written;  // ToString(alwaysFraction = true)
};

TEST(Decimal, JsonNumberForms) {
  const DecimalCase cases[] = {
      {"5", DecimalParseStatus::Ok, "5.0"},
      {"12.50", DecimalParseStatus::Ok, "12.50"},
      {"-0.5", DecimalParseStatus::Ok, "-0.5"},
      {"-0", DecimalParseStatus::Ok, "0.0"},
      {"0.000", DecimalParseStatus::Ok, "0.000"},
      {"1.5e3", DecimalParseStatus::Ok, "1500.0"},
      {"1.50E+1", DecimalParseStatus::Ok, "15.0"},
      {"125E-2", DecimalParseStatus::Ok, "1.25"},
      {"1.0e-2", DecimalParseStatus::Ok, "0.010"},
      {"0e999999999999", DecimalParseStatus::Ok, "0.0"},
      {"9999999999999999999999999999", DecimalParseStatus::Ok, "9999999999999999999999999999.0"},
      {"1e-28", DecimalParseStatus::Ok, "0.0000000000000000000000000001"},
      // Trailing fraction zeros beyond what fits are dropped; no other digit ever is.
      {"1.50000000000000000000000000000", DecimalParseStatus::Ok, "1.500000000000000000000000000"},
      {"1234567890123456789012345678.000", DecimalParseStatus::Ok, "1234567890123456789012345678.0"},
      {"99999999999999999999999999999", DecimalParseStatus::OutOfRange, nullptr},
      {"1e28", DecimalParseStatus::OutOfRange, nullptr},
      {"1e-29", DecimalParseStatus::OutOfRange, nullptr},
      {"0.12345678901234567890123456789", DecimalParseStatus::OutOfRange, nullptr},
      {"1e999999999999", DecimalParseStatus::OutOfRange, nullptr},
      {"01", DecimalParseStatus::Invalid, nullptr},
      {"1.", DecimalParseStatus::Invalid, nullptr},
      {".5", DecimalParseStatus::Invalid, nullptr},
      {"+1", DecimalParseStatus::Invalid, nullptr},
      {"1e", DecimalParseStatus::Invalid, nullptr},
      {"1,000", DecimalParseStatus::Invalid, nullptr},
      {"", DecimalParseStatus::Invalid, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Decimal d;
    ASSERT_EQ(Decimal::TryParseJsonNumber(c.text, d), c.status);
    if (c.written) {
      EXPECT_EQ(d.ToString(true), c.written);
    }
  }
}

TEST(Decimal, InvariantTextForms) {
  const DecimalCase cases[] = {
      {"1,234.50", DecimalParseStatus::Ok, "1234.50"},
      {" -12.5\t", DecimalParseStatus::Ok, "-12.5"},
      {"+7", DecimalParseStatus::Ok, "7.0"},
      {".5", DecimalParseStatus::Ok, "0.5"},
      {"5.", DecimalParseStatus::Ok, "5.0"},
      {"1,2,3", DecimalParseStatus::Ok, "123.0"},
      {"0.0000000000000000000000000001", DecimalParseStatus::Ok, "0.0000000000000000000000000001"},
      {"12345678901234567890123456789", DecimalParseStatus::OutOfRange, nullptr},
      {"1e3", DecimalParseStatus::Invalid, nullptr},
      {",5", DecimalParseStatus::Invalid, nullptr},
      {"1.2,3", DecimalParseStatus::Invalid, nullptr},
      {"- 5", DecimalParseStatus::Invalid, nullptr},
      {"1 234", DecimalParseStatus::Invalid, nullptr},
      {"", DecimalParseStatus::Invalid, nullptr},
      {"  ", DecimalParseStatus::Invalid, nullptr},
      {"-", DecimalParseStatus::Invalid, nullptr},
      {"12,5", DecimalParseStatus::Ok, "125.0"},  // the comma is a group separator, never a point
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Decimal d;
    ASSERT_EQ(Decimal::TryParseInvariant(c.text, d), c.status);
    if (c.written) {
      EXPECT_EQ(d.ToString(true), c.written);
    }
  }
  EXPECT_THROW(Decimal::Parse("abc"), std::invalid_argument);
  EXPECT_THROW(Decimal::Parse("99999999999999999999999999999"), std::out_of_range);
}

TEST(Decimal, ValueComparisonKeepsTheWrittenScale) {
  Decimal a = Decimal::Parse("12.5"), b = Decimal::Parse("12.50");
  EXPECT_EQ(a, b);
  EXPECT_NE(a.ToString(), b.ToString());
  EXPECT_LT(Decimal::Parse("-1"), Decimal::Parse("0.0000000000000000000000000001"));
  EXPECT_GT(Decimal::Parse("1000000000000000000000000000"), Decimal::Parse("0.0000000000000000000000000001"));
  EXPECT_EQ(Decimal(-5).ToString(), "-5");
  EXPECT_EQ(Decimal(INT64_MIN).ToString(), "-9223372036854775808");

  int64_t i = 0;
  EXPECT_TRUE(Decimal::Parse("42.000").TryToInt64(i));
  EXPECT_EQ(i, 42);
  EXPECT_FALSE(Decimal::Parse("42.5").TryToInt64(i));
  EXPECT_FALSE(Decimal::Parse("9223372036854775808").TryToInt64(i));
  EXPECT_TRUE(Decimal::Parse("-9223372036854775808").TryToInt64(i));
  EXPECT_EQ(i, INT64_MIN);
}

TEST(DateTime, CalendarAndRange) {
  DateTime d(2024, 2, 29, 23, 59, 58, 125, DateTimeKind::Utc);
  auto p = d.ToParts();
  EXPECT_EQ(p.year, 2024);
  EXPECT_EQ(p.month, 2);
  EXPECT_EQ(p.day, 29);
  EXPECT_EQ(p.second, 58);
  EXPECT_EQ(p.fraction, 1'250'000);
  EXPECT_EQ(d.ToUnixMilliseconds(), 1709251198125);
  EXPECT_EQ(DateTime(1970, 1, 1, 0, 0, 0, 0, DateTimeKind::Utc).Ticks(), DateTime::UnixEpochTicks);
  EXPECT_EQ(DateTime(9999, 12, 31, 23, 59, 59, 999).Ticks(), DateTime::MaxTicks - 9999);
  EXPECT_THROW(DateTime(2023, 2, 29), std::out_of_range);
  EXPECT_THROW(DateTime(0, 12, 31), std::out_of_range);
  EXPECT_THROW(DateTime(10000, 1, 1), std::out_of_range);
  EXPECT_THROW(DateTime(-1, DateTimeKind::Utc), std::out_of_range);

  DateTime out;
  EXPECT_TRUE(DateTime::TryFromUnixMilliseconds(-62135596800000, out));
  EXPECT_EQ(out.Ticks(), 0);
  EXPECT_FALSE(DateTime::TryFromUnixMilliseconds(-62135596800001, out));
  EXPECT_TRUE(DateTime::TryFromUnixMilliseconds(253402300799999, out));
  EXPECT_FALSE(DateTime::TryFromUnixMilliseconds(253402300800000, out));
}

struct OffsetCase {
  const char* zone;
  DateTime local;
  int32_t offsetSeconds;
};

TEST(DateTime, LocalOffsetComesFromTheZoneDatabaseOnThatDate) {
  const OffsetCase cases[] = {
      {"Asia/Jerusalem", DateTime(2024, 7, 1, 12, 0), 3 * 3600},
      {"Asia/Jerusalem", DateTime(2024, 1, 15, 12, 0), 2 * 3600},
      {"America/New_York", DateTime(2024, 7, 1, 12, 0), -4 * 3600},
      {"America/New_York", DateTime(2024, 1, 15, 12, 0), -5 * 3600},
      // 02:30 does not exist on that day and 01:30 occurs twice: standard time applies.
      {"America/New_York", DateTime(2024, 3, 10, 2, 30), -5 * 3600},
      {"America/New_York", DateTime(2024, 11, 3, 1, 30), -5 * 3600},
      {"Asia/Kolkata", DateTime(2024, 7, 1, 12, 0), 5 * 3600 + 1800},
      {"UTC", DateTime(2024, 7, 1, 12, 0), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + c.local.ToString());
    SetZone(c.zone);
    EXPECT_EQ(c.local.UtcOffsetSeconds(), c.offsetSeconds);
    DateTime utc = c.local.ToUniversalTime();
    EXPECT_EQ(utc.Kind(), DateTimeKind::Utc);
    EXPECT_EQ(utc.Ticks(), c.local.Ticks() - c.offsetSeconds * DateTime::TicksPerSecond);
    EXPECT_EQ(DateTime(utc.Ticks(), DateTimeKind::Utc).UtcOffsetSeconds(), 0);
  }
  SetZone("Asia/Jerusalem");
  DateTime utc(2024, 7, 1, 9, 0, 0, 0, DateTimeKind::Utc);
  EXPECT_EQ(utc.ToLocalTime(), DateTime(2024, 7, 1, 12, 0, 0, 0, DateTimeKind::Local));
  EXPECT_EQ(utc.ToLocalTime().ToString(), "2024-07-01T12:00:00.0000000+03:00");
  // Conversions clamp at the ends of the calendar.
  EXPECT_EQ(DateTime().ToUniversalTime().Ticks(), 0);
  EXPECT_EQ(DateTime(DateTime::MaxTicks, DateTimeKind::Utc).ToLocalTime().Ticks(), DateTime::MaxTicks);
}

struct ParseCase {
  const char* text;
  bool ok;
  DateTime expected;
};

TEST(DateTime, InvariantTextUnderTwoZones) {
  for (const char* zone : {"Asia/Jerusalem", "America/New_York"}) {
    SCOPED_TRACE(zone);
    SetZone(zone);
    const DateTime noonUtc(2024, 3, 5, 12, 0, 0, 0, DateTimeKind::Utc);
    const ParseCase cases[] = {
        {"2024-03-05", true, DateTime(2024, 3, 5)},
        {"2024-03-05T14:30:00", true, DateTime(2024, 3, 5, 14, 30)},
        {" 2024-03-05T14:30 ", true, DateTime(2024, 3, 5, 14, 30)},
        {"2024-03-05 14:30:00", true, DateTime(2024, 3, 5, 14, 30)},
        {"2024-03-05T14:30:00.1234567", true, DateTime(DateTime(2024, 3, 5, 14, 30).Ticks() + 1234567,
                                                       DateTimeKind::Unspecified)},
        {"2024-03-05T12:00:00Z", true, noonUtc.ToLocalTime()},
        {"2024-03-05T12:00:00.000Z", true, noonUtc.ToLocalTime()},
        {"2024-03-05T14:00:00+02:00", true, noonUtc.ToLocalTime()},
        {"2024-03-05T07:00:00-0500", true, noonUtc.ToLocalTime()},
        {"03/05/2024 14:30:00", true, DateTime(2024, 3, 5, 14, 30)},
        {"3/5/2024 2:30:00 PM", true, DateTime(2024, 3, 5, 14, 30)},
        {"3/5/2024 12:15 am", true, DateTime(2024, 3, 5, 0, 15)},
        {"3/5/2024", true, DateTime(2024, 3, 5)},
        {"2024-02-30", false, {}},
        {"13/01/2024", false, {}},
        {"2024-03-05T25:00", false, {}},
        {"3/5/2024 13:00 PM", false, {}},
        {"0000-12-31", false, {}},
        {"0001-01-01T00:00:00+01:00", false, {}},
        {"2024-03-05T12:00:00Zjunk", false, {}},
        {"5 March 2024", false, {}},
        {"", false, {}},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.text);
      DateTime d;
      ASSERT_EQ(DateTime::TryParseInvariant(c.text, d), c.ok);
      if (c.ok) {
        EXPECT_EQ(d, c.expected) << d.ToString();
      }
    }
  }
}
