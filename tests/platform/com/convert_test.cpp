#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "fake_object.h"
#include "platform/com/com.h"
#include "test_support.h"

using comtest::FakeObject;
using platform::com::UniqueVariant;

namespace {

// A source value, written compactly in the table and made into a VARIANT.
struct Src {
  // Decides which of the other fields make reads; the rest keep their defaults.
  VARTYPE vt;
  // Carries all integer kinds, and also booleans and currency.
  int64_t i = 0;
  double d = 0;
  const char16_t* s = nullptr;
};
Src I1(int64_t v) { return {VT_I1, v}; }
Src I2(int64_t v) { return {VT_I2, v}; }
Src I4(int64_t v) { return {VT_I4, v}; }
Src Int(int64_t v) { return {VT_INT, v}; }
Src I8(int64_t v) { return {VT_I8, v}; }
Src UI1(int64_t v) { return {VT_UI1, v}; }
Src UI4(int64_t v) { return {VT_UI4, v}; }
// The cast keeps the bit pattern and make casts it back, so 18446744073709551615 is stored as -1
// and comes out unchanged.
Src UI8(uint64_t v) { return {VT_UI8, static_cast<int64_t>(v)}; }
Src R4(double v) { return {VT_R4, 0, v}; }
Src R8(double v) { return {VT_R8, 0, v}; }
Src Bool(bool v) { return {VT_BOOL, v ? -1 : 0}; }
Src Str(const char16_t* v) { return {VT_BSTR, 0, 0, v}; }
Src Empty() { return {VT_EMPTY}; }
Src Null() { return {VT_NULL}; }
// Currency is an integer scaled by 10000, so this is the amount 1.
Src Cy() { return {VT_CY, 10000}; }

// Builds the VARIANT for a table row. Types without a payload, such as VT_EMPTY and VT_NULL, fall
// through to the default and get only their tag.
UniqueVariant make(const Src& s) {
  UniqueVariant v;
  switch (s.vt) {
    case VT_I1: v.cVal = static_cast<CHAR>(s.i); break;
    case VT_I2: v.iVal = static_cast<SHORT>(s.i); break;
    case VT_I4: v.lVal = static_cast<LONG>(s.i); break;
    case VT_INT: v.intVal = static_cast<INT>(s.i); break;
    case VT_I8: case VT_CY: v.llVal = s.i; break;
    case VT_UI1: v.bVal = static_cast<BYTE>(s.i); break;
    case VT_UI4: v.ulVal = static_cast<ULONG>(s.i); break;
    case VT_UI8: v.ullVal = static_cast<uint64_t>(s.i); break;
    case VT_R4: v.fltVal = static_cast<float>(s.d); break;
    case VT_R8: v.dblVal = s.d; break;
    case VT_BOOL: v.boolVal = s.i ? VARIANT_TRUE : VARIANT_FALSE; break;
    case VT_BSTR: v.bstrVal = SysAllocString(s.s); break;
    default: break;
  }
  // Set after the payload. From here on the UniqueVariant owns a string stored above.
  v.vt = s.vt;
  return v;
}

// "TYPE:value", to compare results in one readable string.
std::string describe(const VARIANT& v) {
  auto num = [](auto x) { return std::to_string(x); };
  switch (v.vt) {
    case VT_EMPTY: return "EMPTY";
    case VT_NULL: return "NULL";
    case VT_I1: return "I1:" + num(int{v.cVal});
    case VT_I2: return "I2:" + num(v.iVal);
    case VT_I4: return "I4:" + num(v.lVal);
    case VT_INT: return "INT:" + num(v.intVal);
    case VT_I8: return "I8:" + num(v.llVal);
    case VT_UI1: return "UI1:" + num(unsigned{v.bVal});
    case VT_UI2: return "UI2:" + num(v.uiVal);
    case VT_UI4: return "UI4:" + num(v.ulVal);
    case VT_UINT: return "UINT:" + num(v.uintVal);
    case VT_UI8: return "UI8:" + num(v.ullVal);
    // Nine significant digits for a float, and 17 for a double below, are enough to tell any two
    // different values apart, so a small rounding error shows in the text.
    case VT_R4: { char b[64]; std::snprintf(b, sizeof b, "R4:%.9g", v.fltVal); return b; }
    case VT_R8: { char b[64]; std::snprintf(b, sizeof b, "R8:%.17g", v.dblVal); return b; }
    // A boolean must be exactly VARIANT_TRUE (-1) or VARIANT_FALSE (0). Anything else, such as 1,
    // is shown as bad and not accepted as true.
    case VT_BOOL: return v.boolVal == VARIANT_TRUE ? "BOOL:true" : v.boolVal == VARIANT_FALSE ? "BOOL:false" : "BOOL:bad";
    case VT_BSTR: return "BSTR:" + platform::com::toUtf8(platform::com::bstrView(v.bstrVal));
    // Shows the number of an unexpected type, so a mismatch can be read from the failure message.
    default: return "vt " + num(v.vt);
  }
}

struct Case {
  Src from;
  VARTYPE to;
  USHORT flags;
  HRESULT hr;
  // Null in rows that expect a failure, where it is never read.
  const char* result;  // describe() of the result when hr succeeds
};

class ChangeType : public ::testing::TestWithParam<Case> {};

// Runs one row three times: directly, through a reference to the source, and with source and
// destination being the same variable.
TEST_P(ChangeType, ConvertsOrFailsWithoutTouchingDest) {
  const Case& c = GetParam();
  UniqueVariant src = make(c.from);
  UniqueVariant dest = UniqueVariant::fromI4(-12345);  // must survive a failure
  ASSERT_EQ(VariantChangeType(dest.addressof(), src.addressof(), c.flags, c.to), c.hr) << describe(src);
  if (SUCCEEDED(c.hr)) {
    EXPECT_EQ(describe(dest), c.result);
  } else {
    EXPECT_EQ(describe(dest), "I4:-12345");
  }

  // The same conversion through a reference to the source, and in place.
  VARIANT ref;
  // ref only borrows src and is never cleared, so src stays the sole owner of its value.
  ref.vt = VT_BYREF | VT_VARIANT;
  ref.pvarVal = src.addressof();
  UniqueVariant viaRef;
  EXPECT_EQ(VariantChangeType(viaRef.addressof(), &ref, c.flags, c.to), c.hr);
  if (SUCCEEDED(c.hr)) {
    EXPECT_EQ(describe(viaRef), c.result);
    // Comes last because it overwrites src, which the conversion through ref still needed. With
    // one variable in both roles, the old value must be read before it is replaced.
    EXPECT_EQ(VariantChangeType(src.addressof(), src.addressof(), c.flags, c.to), S_OK);
    EXPECT_EQ(describe(src), c.result);
  }
}

// A finite double far beyond the float maximum of about 3.4e38.
constexpr double kBig = 1e300;

// A case's name: its place in the table, the source and what it becomes (or "fails").
std::string changeTypeName(const ::testing::TestParamInfo<Case>& info) {
  return std::to_string(info.index) + "_" +
         testsupport::caseName(describe(make(info.param.from)) + " to " + (info.param.result ? info.param.result : "fails"));
}

INSTANTIATE_TEST_SUITE_P(
    Numbers, ChangeType,
    ::testing::Values(
        // integer <-> integer, with range checks
        Case{I4(70000), VT_I2, 0, DISP_E_OVERFLOW, nullptr},
        Case{I4(-32768), VT_I2, 0, S_OK, "I2:-32768"},
        Case{I4(-1), VT_UI4, 0, DISP_E_OVERFLOW, nullptr},
        Case{I4(255), VT_UI1, 0, S_OK, "UI1:255"},
        Case{I4(256), VT_UI1, 0, DISP_E_OVERFLOW, nullptr},
        Case{I4(-128), VT_I1, 0, S_OK, "I1:-128"},
        Case{UI4(4294967295), VT_I4, 0, DISP_E_OVERFLOW, nullptr},
        Case{UI4(4294967295), VT_I8, 0, S_OK, "I8:4294967295"},
        Case{UI8(18446744073709551615ull), VT_I8, 0, DISP_E_OVERFLOW, nullptr},
        Case{I8(INT64_MIN), VT_I8, 0, S_OK, "I8:-9223372036854775808"},
        Case{I8(2147483648), VT_INT, 0, DISP_E_OVERFLOW, nullptr},
        Case{Int(-5), VT_I4, 0, S_OK, "I4:-5"},
        Case{I2(-3), VT_UINT, 0, DISP_E_OVERFLOW, nullptr},
        // real -> integer rounds half to even
        Case{R8(2.5), VT_I4, 0, S_OK, "I4:2"},
        Case{R8(3.5), VT_I4, 0, S_OK, "I4:4"},
        Case{R8(-2.5), VT_I4, 0, S_OK, "I4:-2"},
        Case{R8(2.4999), VT_I4, 0, S_OK, "I4:2"},
        Case{R8(-0.4), VT_UI4, 0, S_OK, "UI4:0"},
        Case{R8(2147483647.4), VT_I4, 0, S_OK, "I4:2147483647"},
        Case{R8(2147483647.5), VT_I4, 0, DISP_E_OVERFLOW, nullptr},
        Case{R8(std::nan("")), VT_I4, 0, DISP_E_OVERFLOW, nullptr},
        Case{R8(9.3e18), VT_I8, 0, DISP_E_OVERFLOW, nullptr},
        Case{R8(9.3e18), VT_UI8, 0, S_OK, "UI8:9300000000000000000"},
        Case{R4(1.5f), VT_I2, 0, S_OK, "I2:2"},
        // real <-> real
        Case{R8(kBig), VT_R4, 0, DISP_E_OVERFLOW, nullptr},
        Case{R8(0.25), VT_R4, 0, S_OK, "R4:0.25"},
        Case{I4(-7), VT_R8, 0, S_OK, "R8:-7"},
        // bool: VARIANT_TRUE is -1, all bits set in unsigned targets
        Case{Bool(true), VT_I4, 0, S_OK, "I4:-1"},
        Case{Bool(true), VT_UI1, 0, S_OK, "UI1:255"},
        Case{Bool(true), VT_UI4, 0, S_OK, "UI4:4294967295"},
        Case{Bool(false), VT_R8, 0, S_OK, "R8:0"},
        Case{I4(2), VT_BOOL, 0, S_OK, "BOOL:true"},
        Case{R8(0.0), VT_BOOL, 0, S_OK, "BOOL:false"},
        Case{UI8(1ull << 40), VT_BOOL, 0, S_OK, "BOOL:true"},
        // empty and null
        Case{Empty(), VT_I4, 0, S_OK, "I4:0"},
        Case{Empty(), VT_BOOL, 0, S_OK, "BOOL:false"},
        Case{Empty(), VT_BSTR, 0, S_OK, "BSTR:"},
        Case{Empty(), VT_NULL, 0, S_OK, "NULL"},
        Case{Null(), VT_I4, 0, DISP_E_TYPEMISMATCH, nullptr},
        Case{Null(), VT_BSTR, 0, DISP_E_TYPEMISMATCH, nullptr},
        Case{I4(3), VT_EMPTY, 0, S_OK, "EMPTY"},
        // unsupported types
        Case{I4(1), VT_DECIMAL, 0, DISP_E_BADVARTYPE, nullptr},
        Case{I4(1), VT_VARIANT, 0, DISP_E_BADVARTYPE, nullptr},
        Case{I4(1), VT_ARRAY | VT_I4, 0, DISP_E_BADVARTYPE, nullptr},
        Case{I4(1), VT_BYREF | VT_I4, 0, DISP_E_BADVARTYPE, nullptr},
        Case{I4(1), VT_DATE, 0, DISP_E_BADVARTYPE, nullptr},
        Case{Cy(), VT_I4, 0, DISP_E_BADVARTYPE, nullptr},
        Case{I4(1), VT_UNKNOWN, 0, DISP_E_TYPEMISMATCH, nullptr},
        Case{I4(1), VT_ERROR, 0, DISP_E_TYPEMISMATCH, nullptr}),
    changeTypeName);

INSTANTIATE_TEST_SUITE_P(
    ToString, ChangeType,
    ::testing::Values(
        Case{I4(-42), VT_BSTR, 0, S_OK, "BSTR:-42"},
        Case{I8(INT64_MAX), VT_BSTR, 0, S_OK, "BSTR:9223372036854775807"},
        Case{UI8(18446744073709551615ull), VT_BSTR, 0, S_OK, "BSTR:18446744073709551615"},
        Case{I1(-1), VT_BSTR, 0, S_OK, "BSTR:-1"},
        Case{UI1(200), VT_BSTR, 0, S_OK, "BSTR:200"},
        Case{Bool(true), VT_BSTR, 0, S_OK, "BSTR:-1"},
        Case{Bool(false), VT_BSTR, 0, S_OK, "BSTR:0"},
        Case{Bool(true), VT_BSTR, VARIANT_ALPHABOOL, S_OK, "BSTR:True"},
        Case{Bool(false), VT_BSTR, VARIANT_ALPHABOOL, S_OK, "BSTR:False"},
        Case{R8(2.5), VT_BSTR, 0, S_OK, "BSTR:2.5"},
        Case{R8(0.1), VT_BSTR, 0, S_OK, "BSTR:0.1"},
        Case{R8(-0.0), VT_BSTR, 0, S_OK, "BSTR:0"},
        Case{R8(1e20), VT_BSTR, 0, S_OK, "BSTR:1E+20"},
        Case{R8(1.0 / 3.0), VT_BSTR, 0, S_OK, "BSTR:0.333333333333333"},
        Case{R8(123456789012345678.0), VT_BSTR, 0, S_OK, "BSTR:1.23456789012346E+17"},
        Case{R4(0.1f), VT_BSTR, 0, S_OK, "BSTR:0.1"},
        Case{R4(1.0f / 3.0f), VT_BSTR, 0, S_OK, "BSTR:0.3333333"}),
    changeTypeName);

INSTANTIATE_TEST_SUITE_P(
    FromString, ChangeType,
    ::testing::Values(
        Case{Str(u"42"), VT_I4, 0, S_OK, "I4:42"},
        Case{Str(u"  -17 "), VT_I4, 0, S_OK, "I4:-17"},
        Case{Str(u"+8"), VT_UI1, 0, S_OK, "UI1:8"},
        Case{Str(u"2.5"), VT_I4, 0, S_OK, "I4:2"},
        Case{Str(u"1e3"), VT_I2, 0, S_OK, "I2:1000"},
        Case{Str(u"32768"), VT_I2, 0, DISP_E_OVERFLOW, nullptr},
        Case{Str(u"-1"), VT_UI4, 0, DISP_E_OVERFLOW, nullptr},
        Case{Str(u"9223372036854775807"), VT_I8, 0, S_OK, "I8:9223372036854775807"},
        Case{Str(u"-9223372036854775808"), VT_I8, 0, S_OK, "I8:-9223372036854775808"},
        Case{Str(u"9223372036854775808"), VT_I8, 0, DISP_E_OVERFLOW, nullptr},
        Case{Str(u"18446744073709551615"), VT_UI8, 0, S_OK, "UI8:18446744073709551615"},
        Case{Str(u"99999999999999999999999"), VT_I4, 0, DISP_E_OVERFLOW, nullptr},
        Case{Str(u"0.125"), VT_R8, 0, S_OK, "R8:0.125"},
        Case{Str(u".5"), VT_R8, 0, S_OK, "R8:0.5"},
        Case{Str(u"-1.5E-3"), VT_R8, 0, S_OK, "R8:-0.0015"},
        Case{Str(u"1e999"), VT_R8, 0, DISP_E_OVERFLOW, nullptr},
        Case{Str(u"1e-999"), VT_R8, 0, S_OK, "R8:0"},
        Case{Str(u"0.0000000000000000000000000000000000000000000000000001e-999"), VT_R8, 0, S_OK, "R8:0"},
        Case{Str(u"1e39"), VT_R4, 0, DISP_E_OVERFLOW, nullptr},
        Case{Str(u"true"), VT_BOOL, 0, S_OK, "BOOL:true"},
        Case{Str(u" FALSE "), VT_BOOL, 0, S_OK, "BOOL:false"},
        Case{Str(u"-1"), VT_BOOL, 0, S_OK, "BOOL:true"},
        Case{Str(u"0"), VT_BOOL, 0, S_OK, "BOOL:false"},
        Case{Str(u""), VT_I4, 0, DISP_E_TYPEMISMATCH, nullptr},
        Case{Str(u"   "), VT_R8, 0, DISP_E_TYPEMISMATCH, nullptr},
        Case{Str(u"12abc"), VT_I4, 0, DISP_E_TYPEMISMATCH, nullptr},
        Case{Str(u"1,5"), VT_R8, 0, DISP_E_TYPEMISMATCH, nullptr},  // invariant: '.' only
        Case{Str(u"."), VT_R8, 0, DISP_E_TYPEMISMATCH, nullptr},
        Case{Str(u"1e"), VT_R8, 0, DISP_E_TYPEMISMATCH, nullptr},
        Case{Str(u"inf"), VT_R8, 0, DISP_E_TYPEMISMATCH, nullptr},
        Case{Str(u"0x10"), VT_I4, 0, DISP_E_TYPEMISMATCH, nullptr},
        Case{Str(u"yes"), VT_BOOL, 0, DISP_E_TYPEMISMATCH, nullptr},
        Case{Str(u"abc"), VT_NULL, 0, DISP_E_TYPEMISMATCH, nullptr},
        Case{Str(u"same"), VT_BSTR, 0, S_OK, "BSTR:same"}),
    changeTypeName);

// Converting between VT_UNKNOWN and VT_DISPATCH goes through QueryInterface, so the count must
// follow each new and each dropped pointer.
TEST(ChangeTypeObjects, InterfacesAreQueriedAndCounted) {
  bool alive = false;
  FakeObject* obj = FakeObject::create(&alive);
  {
    UniqueVariant unk;
    unk.vt = VT_UNKNOWN;
    unk.punkVal = obj;  // owns the creation reference
    UniqueVariant disp;
    ASSERT_EQ(VariantChangeType(disp.addressof(), unk.addressof(), 0, VT_DISPATCH), S_OK);
    EXPECT_EQ(disp.vt, VT_DISPATCH);
    EXPECT_EQ(disp.pdispVal, obj);
    // One reference belongs to unk and one to disp.
    EXPECT_EQ(obj->refs(), 2u);
    // In place, the new reference replaces the old one, so the count must stay at 2.
    ASSERT_EQ(VariantChangeType(disp.addressof(), disp.addressof(), 0, VT_UNKNOWN), S_OK);
    EXPECT_EQ(disp.vt, VT_UNKNOWN);
    EXPECT_EQ(obj->refs(), 2u);

    // Lives on the stack and does not answer IDispatch. Its starting reference belongs to this
    // scope and must be the only one left at the end.
    comtest::PlainUnknown plain;
    UniqueVariant onlyUnknown;
    onlyUnknown.vt = VT_UNKNOWN;
    onlyUnknown.punkVal = &plain;
    // Pays for the reference that onlyUnknown will release when it is reset.
    plain.AddRef();
    UniqueVariant out = UniqueVariant::fromI4(1);
    EXPECT_EQ(VariantChangeType(out.addressof(), onlyUnknown.addressof(), 0, VT_DISPATCH), E_NOINTERFACE);
    // The failed query must leave the earlier integer in place.
    EXPECT_EQ(out.vt, VT_I4);
    EXPECT_EQ(VariantChangeType(out.addressof(), onlyUnknown.addressof(), 0, VT_I4), DISP_E_TYPEMISMATCH);
    onlyUnknown.reset();
    EXPECT_EQ(plain.refs, 1u);
  }
  EXPECT_FALSE(alive);
}

TEST(ChangeTypeObjects, ObjectConvertsThroughItsValueProperty) {
  bool alive = false;
  FakeObject* obj = FakeObject::create(&alive);
  UniqueVariant src;
  src.vt = VT_DISPATCH;
  // src takes over the creation reference, so resetting it later destroys the object.
  src.pdispVal = obj;
  UniqueVariant out;
  // No value property: the object's failure comes back.
  EXPECT_EQ(VariantChangeType(out.addressof(), src.addressof(), 0, VT_I4), DISP_E_MEMBERNOTFOUND);
  // The property is itself a string, so the result is converted once more: 41.5 lies halfway and
  // rounds to the even 42, while the string target keeps 41.5.
  obj->value = UniqueVariant::fromString(u"41.5");
  ASSERT_EQ(VariantChangeType(out.addressof(), src.addressof(), 0, VT_I4), S_OK);
  EXPECT_EQ(describe(out), "I4:42");
  ASSERT_EQ(VariantChangeType(out.addressof(), src.addressof(), 0, VT_BSTR), S_OK);
  EXPECT_EQ(describe(out), "BSTR:41.5");
  // Remembered to show that VARIANT_NOVALUEPROP refuses the conversion without calling the object
  // at all.
  const int calls = obj->invokeCalls;
  EXPECT_EQ(VariantChangeType(out.addressof(), src.addressof(), VARIANT_NOVALUEPROP, VT_I4), DISP_E_TYPEMISMATCH);
  EXPECT_EQ(obj->invokeCalls, calls);
  src.reset();
  EXPECT_FALSE(alive);

  // A null object pointer has no value property to ask for, so it must give a type mismatch and
  // must not be called.
  UniqueVariant nothing;
  nothing.vt = VT_DISPATCH;
  nothing.pdispVal = nullptr;
  EXPECT_EQ(VariantChangeType(out.addressof(), nothing.addressof(), 0, VT_I4), DISP_E_TYPEMISMATCH);
}

TEST(ChangeTypeObjects, NullArgumentsAndReferences) {
  UniqueVariant v = UniqueVariant::fromI4(1);
  EXPECT_EQ(VariantChangeType(nullptr, v.addressof(), 0, VT_I4), E_INVALIDARG);
  EXPECT_EQ(VariantChangeType(v.addressof(), nullptr, 0, VT_I4), E_INVALIDARG);
  // A reference without a target is a type mismatch, while a missing source or destination VARIANT
  // above is an invalid argument.
  VARIANT nullRef;
  nullRef.vt = VT_BYREF | VT_I4;
  nullRef.plVal = nullptr;
  EXPECT_EQ(VariantChangeType(v.addressof(), &nullRef, 0, VT_BSTR), DISP_E_TYPEMISMATCH);
  LONG value = 9;
  VARIANT ref;
  ref.vt = VT_BYREF | VT_I4;
  ref.plVal = &value;
  // The variant of the function with a locale must follow the reference to value in the same way
  // and replace what v held.
  ASSERT_EQ(VariantChangeTypeEx(v.addressof(), &ref, LOCALE_INVARIANT, 0, VT_BSTR), S_OK);
  EXPECT_EQ(describe(v), "BSTR:9");
}

}  // namespace
