/*
 * Checks the reference counting of ComPtr, the early-return and throwing macros, and callGuarded,
 * which turns exceptions into HRESULTs. The fake object reports its count through refs() and its
 * destruction through a bool given at creation, so each ownership step can be followed by number.
 * The raw pointers kept beside the smart pointers are observers, except where a test releases one
 * itself.
 */
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "fake_object.h"
#include "platform/com/com.h"

using comtest::FakeObject;
using platform::com::callGuarded;
using platform::com::ComPtr;
using platform::com::HResultError;

namespace {

TEST(ComPtr, ReferenceCountsBalance) {
  bool alive = false;
  FakeObject* raw = FakeObject::create(&alive);
  {
    ComPtr<FakeObject> a;
    a.attach(raw);  // takes the creation reference
    EXPECT_EQ(raw->refs(), 1u);
    ComPtr<FakeObject> b = a;  // copy AddRefs
    EXPECT_EQ(raw->refs(), 2u);
    ComPtr<IDispatch> disp = b;  // converting copy
    EXPECT_EQ(raw->refs(), 3u);
    ComPtr<FakeObject> c = std::move(b);  // move does not
    EXPECT_EQ(raw->refs(), 3u);
    EXPECT_FALSE(b);
    c = nullptr;
    EXPECT_EQ(raw->refs(), 2u);

    auto unk = disp.query<IUnknown>();
    ASSERT_TRUE(unk);
    EXPECT_EQ(raw->refs(), 3u);
    auto tl = disp.query<ITypeLib>();  // not answered: empty, no reference taken
    EXPECT_FALSE(tl);
    EXPECT_EQ(raw->refs(), 3u);

    IDispatch* out = nullptr;
    ASSERT_EQ(disp.copy_to(&out), S_OK);
    EXPECT_EQ(raw->refs(), 4u);
    out->Release();

    IUnknown* queried = nullptr;
    EXPECT_EQ(a.query_to(&queried), S_OK);
    queried->Release();
    // Starts as a non-null dummy so that the check below proves a failed query clears the
    // out-parameter.
    ITypeInfo* ti = reinterpret_cast<ITypeInfo*>(1);
    EXPECT_EQ(a.query_to(&ti), E_NOINTERFACE);
    EXPECT_EQ(ti, nullptr);

    // detach hands over the reference without releasing it. The count stays 3 (the detached one,
    // disp and unk), and attaching it again lets the end of the block release everything.
    FakeObject* detached = a.detach();
    EXPECT_FALSE(a);
    EXPECT_EQ(raw->refs(), 3u);
    a.attach(detached);
  }
  EXPECT_FALSE(alive);
}

TEST(ComPtr, PutReleasesFirstForOutParameters) {
  bool firstAlive = false, secondAlive = false;
  ComPtr<IDispatch> p;
  p.attach(FakeObject::create(&firstAlive));
  FakeObject* second = FakeObject::create(&secondAlive);
  // An out-parameter call through put(): the old object goes before the new one arrives.
  IDispatch** slot = p.put();
  EXPECT_FALSE(firstAlive);
  EXPECT_EQ(*slot, nullptr);
  EXPECT_EQ(second->QueryInterface(IID_PPV_ARGS(slot)), S_OK);
  second->Release();
  EXPECT_TRUE(secondAlive);
  // The creation reference was released above, so the one left belongs to p.
  EXPECT_EQ(second->refs(), 1u);
  p.reset();
  EXPECT_FALSE(secondAlive);
}

TEST(ComPtr, ResetTakesItsOwnReference) {
  bool alive = false;
  FakeObject* raw = FakeObject::create(&alive);
  ComPtr<FakeObject> p;
  p.reset(raw);
  EXPECT_EQ(raw->refs(), 2u);
  // Gives up the creation reference, leaving p as the only owner. A self assignment that released
  // first would now destroy the object.
  raw->Release();
  ComPtr<FakeObject>& same = p;
  p = same;  // self assignment keeps the object
  EXPECT_TRUE(alive);
  p.reset();
  EXPECT_FALSE(alive);
}

HRESULT failsWith(HRESULT hr) { return hr; }
// reached counts the calls that got past the first macro. The second such call makes it 2, which
// triggers E_ABORT.
HRESULT chain(HRESULT first, int* reached) {
  RETURN_IF_FAILED(failsWith(first));
  ++*reached;
  RETURN_HR_IF(E_ABORT, *reached > 1);
  return S_FALSE;
}

TEST(Result, MacrosReturnEarlyOnFailureOnly) {
  int reached = 0;
  EXPECT_EQ(chain(E_OUTOFMEMORY, &reached), E_OUTOFMEMORY);
  EXPECT_EQ(reached, 0);
  EXPECT_EQ(chain(S_FALSE, &reached), S_FALSE);  // S_FALSE is a success
  EXPECT_EQ(reached, 1);
  EXPECT_EQ(chain(S_OK, &reached), E_ABORT);
  EXPECT_THROW(THROW_IF_FAILED(E_FAIL), HResultError);
  EXPECT_NO_THROW(THROW_IF_FAILED(S_FALSE));
}

TEST(Result, CallGuardedTurnsExceptionsIntoHresults) {
  // An HResultError that carries a success code becomes E_FAIL, so a thrown error cannot look like
  // success to the caller.
  struct Case {
    const char* name;
    std::function<HRESULT()> body;
    HRESULT expected;
  } cases[] = {
      {"returns", [] { return S_FALSE; }, S_FALSE},
      {"bad_alloc", []() -> HRESULT { throw std::bad_alloc(); }, E_OUTOFMEMORY},
      {"invalid_argument", []() -> HRESULT { throw std::invalid_argument("x"); }, E_INVALIDARG},
      {"HResultError", []() -> HRESULT { throw HResultError(DISP_E_BADINDEX); }, DISP_E_BADINDEX},
      {"HResultError with success code", []() -> HRESULT { throw HResultError(S_OK); }, E_FAIL},
      {"runtime_error", []() -> HRESULT { throw std::runtime_error("x"); }, E_FAIL},
      {"not an exception class", []() -> HRESULT { throw 42; }, E_FAIL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(callGuarded(c.body), c.expected);
  }
  bool ran = false;
  EXPECT_EQ(callGuarded([&] { ran = true; }), S_OK);  // a void body succeeds
  EXPECT_TRUE(ran);
  // 0x80004005 is the value of E_FAIL, printed in hexadecimal.
  EXPECT_EQ(HResultError(E_FAIL, "Open").what(), std::string("Open failed with 0x80004005"));
}

}  // namespace
