/*
 * Exercises the VARIANT functions and UniqueVariant by following who owns a BSTR or an interface
 * reference. The alive flag handed to FakeObject::create and the object's refs() show whether
 * clearing, copying or moving passed a reference on, added one or dropped one. By-reference
 * variants only borrow their target, so the test still frees that target itself. Raw VARIANTs that
 * own something are cleared by hand, while UniqueVariant cleans up at the end of its scope.
 */
#include <gtest/gtest.h>

#include "fake_object.h"
#include "platform/com/com.h"

using comtest::FakeObject;
using platform::com::UniqueVariant;

namespace {

TEST(Variant, ClearFreesBstrAndReleasesInterfaces) {
  bool alive = false;
  FakeObject* obj = FakeObject::create(&alive);
  VARIANT v;
  VariantInit(&v);
  EXPECT_EQ(v.vt, VT_EMPTY);
  v.vt = VT_DISPATCH;
  v.pdispVal = obj;  // the variant now owns the creation reference
  EXPECT_EQ(VariantClear(&v), S_OK);
  EXPECT_EQ(v.vt, VT_EMPTY);
  EXPECT_FALSE(alive);

  // No second VariantInit is needed, as the clear above has left v at VT_EMPTY.
  v.vt = VT_BSTR;
  v.bstrVal = SysAllocString(u"freed by VariantClear");  // ASan reports it if leaked
  EXPECT_EQ(VariantClear(&v), S_OK);
  EXPECT_EQ(v.vt, VT_EMPTY);
}

TEST(Variant, ClearLeavesByrefTargetsAlone) {
  BSTR owned = SysAllocString(u"kept");
  VARIANT v;
  v.vt = VT_BYREF | VT_BSTR;
  v.pbstrVal = &owned;
  // Succeeds without freeing anything, since the variant holds only the address of owned. If it
  // freed the string, the SysFreeString below would free it a second time.
  EXPECT_EQ(VariantClear(&v), S_OK);
  EXPECT_EQ(platform::com::bstrView(owned), u"kept");
  SysFreeString(owned);
}

TEST(Variant, BadTypesAreRefusedAndLeftUntouched) {
  // VT_VARIANT is refused by value here, while VariantCopyInd below accepts it combined with
  // VT_BYREF.
  const VARTYPE bad[] = {VT_VARIANT, VT_DECIMAL, VT_ARRAY | VT_I4, VT_BYREF | VT_EMPTY, VT_BYREF | VT_NULL,
                         VT_RECORD, 15, 0x0FFF, VT_BYREF | VT_ARRAY | VT_I4};
  for (VARTYPE vt : bad) {
    SCOPED_TRACE(vt);
    VARIANT v;
    v.vt = vt;
    // 42 is no usable pointer, so a function that tried to free or release this payload would most
    // likely crash instead of returning the error.
    v.llVal = 42;
    EXPECT_EQ(VariantClear(&v), DISP_E_BADVARTYPE);
    EXPECT_EQ(v.vt, vt);
    UniqueVariant dest;
    EXPECT_EQ(VariantCopy(dest.addressof(), &v), DISP_E_BADVARTYPE);
    // A refused copy leaves dest empty, so its destructor has nothing to free.
    EXPECT_EQ(dest.vt, VT_EMPTY);
  }
  EXPECT_EQ(VariantClear(nullptr), E_INVALIDARG);
}

TEST(Variant, CopyIsDeep) {
  bool alive = false;
  FakeObject* obj = FakeObject::create(&alive);
  {
    UniqueVariant src;
    src.vt = VT_UNKNOWN;
    // src takes over the creation reference without an AddRef, so the count is still 1 before the
    // copy and 2 after it.
    src.punkVal = obj;
    UniqueVariant dest;
    ASSERT_EQ(VariantCopy(dest.addressof(), src.addressof()), S_OK);
    EXPECT_EQ(dest.punkVal, obj);
    EXPECT_EQ(obj->refs(), 2u);

    // A BSTR is duplicated, byte for byte, and the old content of dest released.
    const char16_t text[] = u"x\0y";
    UniqueVariant s;
    s.vt = VT_BSTR;
    // The length is passed because the text has a null in the middle; SysAllocString would stop
    // after "x".
    s.bstrVal = SysAllocStringLen(text, 3);
    ASSERT_EQ(VariantCopy(dest.addressof(), s.addressof()), S_OK);
    // Overwriting dest released the interface it held, which brings the count from 2 back to 1.
    EXPECT_EQ(obj->refs(), 1u);
    EXPECT_NE(dest.bstrVal, s.bstrVal);
    EXPECT_EQ(platform::com::bstrView(dest.bstrVal), std::u16string_view(text, 3));

    // A copy that cleared its destination first would free the string before reading it.
    EXPECT_EQ(VariantCopy(dest.addressof(), dest.addressof()), S_OK);  // self copy is a no-op
    EXPECT_EQ(platform::com::bstrView(dest.bstrVal), std::u16string_view(text, 3));
  }
  EXPECT_FALSE(alive);
}

TEST(Variant, CopyIndDereferences) {
  bool alive = false;
  IDispatch* obj = FakeObject::create(&alive);
  LONG l = 7;
  double d = 2.5;
  VARIANT_BOOL b = VARIANT_TRUE;
  BSTR s = SysAllocString(u"text");
  VARIANT inner;
  inner.vt = VT_BYREF | VT_I4;
  // inner is itself a reference to l, so the VT_VARIANT row below goes through two pointers: to
  // inner, then to l, and yields VT_I4 with 7.
  inner.plVal = &l;

  struct Case {
    VARTYPE vt;
    void* ref;
    VARTYPE expected;
  } cases[] = {
      {VT_BYREF | VT_I4, &l, VT_I4},          {VT_BYREF | VT_R8, &d, VT_R8},
      {VT_BYREF | VT_BOOL, &b, VT_BOOL},      {VT_BYREF | VT_BSTR, &s, VT_BSTR},
      {VT_BYREF | VT_DISPATCH, &obj, VT_DISPATCH}, {VT_BYREF | VT_VARIANT, &inner, VT_I4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.vt);
    VARIANT src;
    src.vt = c.vt;
    src.byref = c.ref;
    // A new dest for each case means its copy is freed at the end of the round, which is why the
    // object is back to one reference after the loop. src only borrows and needs no clearing.
    UniqueVariant dest;
    ASSERT_EQ(VariantCopyInd(dest.addressof(), &src), S_OK);
    EXPECT_EQ(dest.vt, c.expected);
    switch (c.expected) {
      case VT_I4: EXPECT_EQ(dest.lVal, 7); break;
      case VT_R8: EXPECT_EQ(dest.dblVal, 2.5); break;
      case VT_BOOL: EXPECT_EQ(dest.boolVal, VARIANT_TRUE); break;
      case VT_BSTR:
        EXPECT_NE(dest.bstrVal, s);
        EXPECT_EQ(platform::com::bstrView(dest.bstrVal), u"text");
        break;
      case VT_DISPATCH:
        EXPECT_EQ(dest.pdispVal, obj);
        EXPECT_EQ(static_cast<FakeObject*>(obj)->refs(), 2u);
        break;
    }
  }
  EXPECT_EQ(static_cast<FakeObject*>(obj)->refs(), 1u);

  // In place: the reference becomes its value.
  VARIANT v;
  v.vt = VT_BYREF | VT_BSTR;
  v.pbstrVal = &s;
  // Source and destination are the same variant, so the pointer to s must be read before it is
  // overwritten. v then owns a copy, and s is still the test's to free.
  ASSERT_EQ(VariantCopyInd(&v, &v), S_OK);
  EXPECT_EQ(v.vt, VT_BSTR);
  EXPECT_NE(v.bstrVal, s);
  VariantClear(&v);

  // One level of VT_VARIANT only, and never a null reference.
  VARIANT outer;
  outer.vt = VT_BYREF | VT_VARIANT;
  outer.pvarVal = &inner;
  VARIANT twice;
  twice.vt = VT_BYREF | VT_VARIANT;
  twice.pvarVal = &outer;
  UniqueVariant dest;
  // twice leads to outer, which is again a reference to a variant. After the one permitted step a
  // VT_BYREF | VT_VARIANT remains, so the call is refused.
  EXPECT_EQ(VariantCopyInd(dest.addressof(), &twice), E_INVALIDARG);
  VARIANT nullRef;
  nullRef.vt = VT_BYREF | VT_I4;
  nullRef.plVal = nullptr;
  EXPECT_EQ(VariantCopyInd(dest.addressof(), &nullRef), E_INVALIDARG);

  SysFreeString(s);
  obj->Release();
  EXPECT_FALSE(alive);
}

TEST(Variant, UniqueVariantMovesAndReleases) {
  bool alive = false;
  FakeObject* obj = FakeObject::create(&alive);
  UniqueVariant a;
  a.vt = VT_DISPATCH;
  a.pdispVal = obj;
  UniqueVariant b = std::move(a);
  EXPECT_EQ(a.vt, VT_EMPTY);
  EXPECT_EQ(b.pdispVal, obj);
  // release empties b without dropping the reference. Until adopt takes raw over, nothing would
  // free it automatically.
  VARIANT raw = b.release();
  EXPECT_EQ(b.vt, VT_EMPTY);
  EXPECT_TRUE(alive);
  UniqueVariant c = UniqueVariant::adopt(raw);
  // adopt empties its source, so clearing raw as well could not release the object twice.
  EXPECT_EQ(raw.vt, VT_EMPTY);
  c.reset();
  EXPECT_FALSE(alive);
  auto s = UniqueVariant::fromString(u"hi");
  EXPECT_EQ(s.vt, VT_BSTR);
  EXPECT_EQ(platform::com::bstrView(s.bstrVal), u"hi");
}

}  // namespace
