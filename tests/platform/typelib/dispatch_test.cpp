// Dispatch through type information: classes implementing dual interfaces with one method
// table, name lookup in any letter case, and Invoke's conversions and errors.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/com/com.h"
#include "platform/com/dispatch.h"
#include "platform/com/typelib.h"
#include "test_support.h"

using namespace platform::com;
using ::testing::HasSubstr;

namespace {

// Two small COM classes are driven through IDispatch, and the outcome is compared with what their
// type library declares. Each class offers a static table that pairs member names or DISPIDs with
// C++ methods; GetIDsOfNames and Invoke are answered from that table together with the library's
// type information. The tables live in function-local statics, so they are shared by all objects
// of a class and outlast them. The tests also share the count of living objects and the thread's
// error object slot, which they expect to find empty.
constexpr GUID kTestLib = makeGuid("{A71581E0-F545-4C55-BAD3-4D1E97D99FDA}");

std::u16string u16(const std::string& s) { return toUtf16(s); }

// The test library's interfaces, declared as a C++ caller sees them.
struct ITestHost : IDispatch {
  // The tables pass this IID to pick the interface's description out of the type library, so it
  // has to match the GUID declared there.
  static constexpr IID iid = makeGuid("{56698462-2492-470F-84AB-13A5532899D1}");
  virtual HRESULT GetWindowHandle(ULONG* pHWnd) = 0;
  virtual HRESULT ExecuteScript(BSTR bstrJavaScript) = 0;
  virtual HRESULT RaiseEvent(BSTR bstrEventName, BSTR bstrJsonParamObject) = 0;
  virtual HRESULT GetLocation(BSTR* pLocation) = 0;

 protected:
  // Protected and not virtual: an object cannot be deleted through the interface pointer, only by
  // its own Release.
  ~ITestHost() = default;
};

// The tests reach these members by DISPID: Add is 1, Describe 2, Flip 3, Scale 4 for both get and
// put, and Twice 5. Add, Describe and Flip hand back their last parameter as the call's result,
// whereas the parameter of Twice is both input and output.
struct ICalc : IDispatch {
  static constexpr IID iid = makeGuid("{C81D818E-1EB7-4733-BC65-73948664FE08}");
  virtual HRESULT Add(LONG a, LONG b, LONG* sum) = 0;
  // Taking extra as a VARIANT lets an argument that was left out arrive as a marker value instead
  // of being refused.
  virtual HRESULT Describe(VARIANT value, VARIANT extra, BSTR* text) = 0;
  virtual HRESULT Flip(VARIANT_BOOL flag, VARIANT_BOOL* result) = 0;
  virtual HRESULT get_Scale(DOUBLE* value) = 0;
  virtual HRESULT put_Scale(DOUBLE value) = 0;
  virtual HRESULT Twice(LONG* value) = 0;

 protected:
  ~ICalc() = default;
};

// Raised and lowered by Counted's constructor and destructor, so a nonzero value after the last
// Release means an object was leaked. It is a plain int, meant for use from one thread.
int g_alive = 0;
// The high bit makes this a failure code. It differs from E_FAIL so that a test can tell that the
// member's own code got through.
constexpr HRESULT kNoFourteen = static_cast<HRESULT>(0x80040214);

// Reference counting and QueryInterface, as any COM class of ours has them.
template <class Derived, class Interface>
class Counted : public DispatchImpl<Derived, Interface> {
 public:
  Counted() { ++g_alive; }
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    // IUnknown is answered here, with the same pointer each time; every other interface is left to
    // queryDispatch.
    if (riid == IID_IUnknown) {
      *ppv = static_cast<Interface*>(this);
      AddRef();
      return S_OK;
    }
    return this->queryDispatch(riid, ppv);
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    // The count is copied first because refs_ no longer exists once the object has deleted itself.
    const ULONG left = --refs_;
    // The cast to Derived is needed because this destructor is protected and not virtual; deleting
    // as Derived runs the whole chain, including members such as Host's scripts.
    if (left == 0) delete static_cast<Derived*>(this);
    return left;
  }

 protected:
  ~Counted() { --g_alive; }

 private:
  // A new object already carries its creator's reference. That is why the tests use attach() on it
  // or call Release() once themselves.
  ULONG refs_ = 1;
};

// Where a Host class takes its type information from and what its table says.
enum class Table { FromFile, Registered, WrongParameterType, MissingMember };

// Every value of T gives a separate class with its own static table, so a table that fails to bind
// in one test cannot affect the others.
template <Table T>
class Host final : public Counted<Host<T>, ITestHost> {
 public:
  // The table is built on the first call and kept for the rest of the process. Only the branch
  // chosen by T is compiled into each class.
  static DispatchClassBase& dispatchClass() {
    if constexpr (T == Table::FromFile) {
      static DispatchClass<Host> c(ITestHost::iid, typeLibFile(u16(TESTLIB_TLB)),
                                   {{u"GetWindowHandle", &Host::GetWindowHandle},
                                    {u"ExecuteScript", &Host::ExecuteScript},
                                    {u"RaiseEvent", &Host::RaiseEvent},
                                    {4, &Host::GetLocation}});  // by DISPID works as well
      return c;
    } else if constexpr (T == Table::Registered) {
      // Finds the library by its GUID and version 1.0 through the registration, not by path, so it
      // works only after RegisterTypeLib has run.
      static DispatchClass<Host> c(ITestHost::iid, registeredTypeLib(kTestLib, 1, 0),
                                   {{u"GetWindowHandle", &Host::GetWindowHandle},
                                    {u"ExecuteScript", &Host::ExecuteScript},
                                    {u"RaiseEvent", &Host::RaiseEvent},
                                    {u"GetLocation", &Host::GetLocation}});
      return c;
    } else if constexpr (T == Table::WrongParameterType) {
      // SignedHandle takes a LONG* where the library declares an unsigned handle. That one
      // difference is what the binding has to notice.
      static DispatchClass<Host> c(ITestHost::iid, typeLibFile(u16(TESTLIB_TLB)),
                                   {{u"GetWindowHandle", &Host::SignedHandle},
                                    {u"ExecuteScript", &Host::ExecuteScript},
                                    {u"RaiseEvent", &Host::RaiseEvent},
                                    {u"GetLocation", &Host::GetLocation}});
      return c;
    } else {
      // GetLocation is left out on purpose, which makes the table incomplete for the declared
      // interface.
      static DispatchClass<Host> c(ITestHost::iid, typeLibFile(u16(TESTLIB_TLB)),
                                   {{u"GetWindowHandle", &Host::GetWindowHandle},
                                    {u"ExecuteScript", &Host::ExecuteScript},
                                    {u"RaiseEvent", &Host::RaiseEvent}});
      return c;
    }
  }

  // The value has its top bit set, so it would turn negative if it were handled as a signed number
  // anywhere on the way to the result.
  HRESULT GetWindowHandle(ULONG* pHWnd) override {
    *pHWnd = 0x80001234u;
    return S_OK;
  }
  HRESULT ExecuteScript(BSTR script) override {
    // The text is copied into the vector, so the entry stays valid after the caller frees its
    // BSTR.
    scripts.emplace_back(bstrView(script));
    return S_OK;
  }
  HRESULT RaiseEvent(BSTR name, BSTR json) override {
    // The temporary BSTR lives until the end of the full expression, which covers the call to
    // ExecuteScript. The name done with the JSON {"a":1} is recorded as target.done({"a":1});
    return ExecuteScript(UniqueBstr::from(u"target." + std::u16string(bstrView(name)) + u"(" +
                                          std::u16string(bstrView(json)) + u");")
                             .get());
  }
  HRESULT GetLocation(BSTR* location) override {
    *location = allocBstr(u"https://tender.example/page?id=7#top");
    // On success the string belongs to the caller, who must free it.
    return *location != nullptr ? S_OK : E_OUTOFMEMORY;
  }
  // Not part of ITestHost; it exists only to be entered in the table under the name
  // GetWindowHandle with the wrong parameter type.
  HRESULT SignedHandle(LONG* handle) {
    *handle = -1;
    return S_OK;
  }

  std::vector<std::u16string> scripts;
};

class Calc final : public Counted<Calc, ICalc> {
 public:
  // Scale appears twice because its getter and setter share one name and one DISPID; the invoke
  // kind tells them apart.
  static DispatchClassBase& dispatchClass() {
    static DispatchClass<Calc> c(ICalc::iid, typeLibFile(u16(TESTLIB_TLB)),
                                 {{u"Add", &Calc::Add},
                                  {u"Describe", &Calc::Describe},
                                  {u"Flip", &Calc::Flip},
                                  {u"Scale", &Calc::get_Scale, INVOKE_PROPERTYGET},
                                  {u"Scale", &Calc::put_Scale, INVOKE_PROPERTYPUT},
                                  {u"Twice", &Calc::Twice}});
    return c;
  }

  // Two values of a are reserved to provoke failures: 13 returns a bare code, and 14 also leaves
  // an error object behind. In both cases sum is left untouched.
  HRESULT Add(LONG a, LONG b, LONG* sum) override {
    if (a == 13) return E_FAIL;  // a member's own failure
    if (a == 14) {  // a failure explained by an error object, as a component raises one
      ComPtr<ICreateErrorInfo> create;
      if (FAILED(CreateErrorInfo(create.put()))) return E_OUTOFMEMORY;
      create->SetSource(const_cast<LPOLESTR>(u"Calc"));
      create->SetDescription(const_cast<LPOLESTR>(u"fourteen is not allowed"));
      create->SetHelpContext(7);
      // The error object has to be in the thread's slot before the failing return, since the
      // dispatch layer looks for it only after the member has come back.
      SetErrorInfo(0, create.query<IErrorInfo>().get());
      return kNoFourteen;
    }
    *sum = a + b;
    return S_OK;
  }
  // Reports the arguments exactly as the member received them, so a test can see whether they were
  // converted. For 5 and an omitted second argument the text is "I4 5, missing".
  HRESULT Describe(VARIANT value, VARIANT extra, BSTR* text) override {
    *text = allocBstr(u16(describe(value) + ", " + describe(extra)));
    return S_OK;
  }
  // VARIANT_TRUE is -1, so flipping false shows up as "BOOL -1" in the case table.
  HRESULT Flip(VARIANT_BOOL flag, VARIANT_BOOL* result) override {
    *result = flag ? VARIANT_FALSE : VARIANT_TRUE;
    return S_OK;
  }
  HRESULT get_Scale(DOUBLE* value) override {
    *value = scale;
    return S_OK;
  }
  HRESULT put_Scale(DOUBLE value) override {
    scale = value;
    return S_OK;
  }
  // Reads and writes the same storage, so it needs a pointer to a value that the caller has
  // already set.
  HRESULT Twice(LONG* value) override {
    *value *= 2;
    return S_OK;
  }

  // Turns a VARIANT into its type and value as text, so one string comparison checks both.
  static std::string describe(const VARIANT& v) {
    switch (v.vt) {
      case VT_I4: return "I4 " + std::to_string(v.lVal);
      // Keeps three characters, so 1.500000 becomes 1.5. This suits only values with one digit
      // before the point and one after it.
      case VT_R8: return "R8 " + std::to_string(v.dblVal).substr(0, 3);
      case VT_BSTR: return "BSTR " + toUtf8(bstrView(v.bstrVal));
      case VT_BOOL: return "BOOL " + std::to_string(v.boolVal);
      case VT_EMPTY: return "EMPTY";
      // The one error code that stands for an omitted argument is kept apart from other error
      // values.
      case VT_ERROR: return v.scode == DISP_E_PARAMNOTFOUND ? "missing" : "ERROR";
      default: return "vt " + std::to_string(v.vt);
    }
  }

  // The PropertyGet case relies on this starting value; each test creates its own Calc, so a put
  // in one does not reach another.
  double scale = 1.5;
};

DISPID idOf(IDispatch* d, const char16_t* name) {
  // A value no member has, so an id that was never written cannot pass for a right answer.
  DISPID id = 12345;
  LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
  // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that returns a
  // value.
  EXPECT_EQ(d->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id), S_OK) << toUtf8(name);
  return id;
}

// Invoke with positional arguments given in call order (DISPPARAMS wants them reversed).
HRESULT call(IDispatch* d, DISPID id, std::vector<UniqueVariant> args, VARIANT* result,
             WORD flags = DISPATCH_METHOD) {
  // These are shallow copies: args still owns the strings and frees them after Invoke has
  // returned. Add(2, 3) is passed as {3, 2}.
  std::vector<VARIANT> rg;
  for (auto it = args.rbegin(); it != args.rend(); ++it) rg.push_back(*it);
  DISPPARAMS dp{rg.data(), nullptr, static_cast<UINT>(rg.size()), 0};
  return d->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, flags, &dp, result, nullptr, nullptr);
}

// Keeps the order of the list, since call() does the reversing.
std::vector<UniqueVariant> strings(std::initializer_list<const char16_t*> list) {
  std::vector<UniqueVariant> out;
  for (const char16_t* s : list) out.push_back(UniqueVariant::fromString(s));
  return out;
}

TEST(PluginHostLikeClass, AnswersLateBoundCallsByNameInAnyLetterCase) {
  auto* host = new Host<Table::FromFile>();
  IDispatch* d = host;

  for (const char16_t* name : {u"GetWindowHandle", u"getwindowhandle", u"GETWINDOWHANDLE"}) {
    EXPECT_EQ(idOf(d, name), 1);
  }
  EXPECT_EQ(idOf(d, u"executeScript"), 2);
  EXPECT_EQ(idOf(d, u"RAISEEVENT"), 3);
  EXPECT_EQ(idOf(d, u"getlocation"), 4);
  DISPID id = 0;
  // One letter longer than a real member, so a lookup that matched only the beginning of a name
  // would be caught.
  LPOLESTR unknown[] = {const_cast<LPOLESTR>(u"GetLocations")};
  EXPECT_EQ(d->GetIDsOfNames(IID_NULL, unknown, 1, 0, &id), DISP_E_UNKNOWNNAME);
  EXPECT_EQ(id, DISPID_UNKNOWN);
  // A member and its parameter names: the parameters' ids are their positions.
  LPOLESTR withParam[] = {const_cast<LPOLESTR>(u"raiseevent"), const_cast<LPOLESTR>(u"BSTRJSONPARAMOBJECT")};
  DISPID ids[2] = {};
  ASSERT_EQ(d->GetIDsOfNames(IID_NULL, withParam, 2, 0, ids), S_OK);
  EXPECT_EQ(ids[0], 3);
  // Parameter positions count from 0, so the second parameter of RaiseEvent gets 1.
  EXPECT_EQ(ids[1], 1);
  // The interface argument is reserved and must be IID_NULL; anything else is refused before the
  // name matters.
  EXPECT_EQ(d->GetIDsOfNames(IID_ITypeInfo, unknown, 1, 0, &id), DISP_E_UNKNOWNINTERFACE);

  UniqueVariant result;
  ASSERT_EQ(call(d, 1, {}, result.addressof()), S_OK);
  EXPECT_EQ(result.vt, VT_UI4);
  EXPECT_EQ(result.ulVal, 0x80001234u);
  // The previous value is released before the address is handed out, so reusing result does not
  // leak.
  ASSERT_EQ(call(d, 4, {}, result.reset_and_addressof()), S_OK);
  ASSERT_EQ(result.vt, VT_BSTR);
  EXPECT_EQ(bstrView(result.bstrVal), u"https://tender.example/page?id=7#top");
  ASSERT_EQ(call(d, 2, strings({u"alert(1)"}), result.reset_and_addressof()), S_OK);
  // ExecuteScript declares no result, so the variant comes back empty.
  EXPECT_EQ(result.vt, VT_EMPTY);
  ASSERT_EQ(call(d, 3, strings({u"done", u"{\"a\":1}"}), nullptr), S_OK);
  // The second entry comes from RaiseEvent, which calls ExecuteScript directly in C++.
  EXPECT_THAT(host->scripts, ::testing::ElementsAre(u"alert(1)", u"target.done({\"a\":1});"));
  // A result nobody asked for is freed, not lost (LeakSanitizer watches).
  ASSERT_EQ(call(d, 4, {}, nullptr), S_OK);

  UINT count = 0;
  ASSERT_EQ(d->GetTypeInfoCount(&count), S_OK);
  EXPECT_EQ(count, 1u);
  ComPtr<ITypeInfo> ti;
  ASSERT_EQ(d->GetTypeInfo(0, 0, ti.put()), S_OK);
  TYPEATTR* a = nullptr;
  ASSERT_EQ(ti->GetTypeAttr(&a), S_OK);
  EXPECT_EQ(a->guid, ITestHost::iid);
  // A dual interface is presented in its dispatch form here; the vtable form has to be asked for
  // separately.
  EXPECT_EQ(a->typekind, TKIND_DISPATCH);
  // The attributes belong to the type info and must be handed back to it, not freed by the caller.
  ti->ReleaseTypeAttr(a);
  EXPECT_EQ(d->GetTypeInfo(1, 0, ti.put()), DISP_E_BADINDEX);

  // Every reference taken during the calls was given back.
  EXPECT_EQ(d->Release(), 0u);
  // A count of 0 from Release shows only the number; this shows that the destructor ran.
  EXPECT_EQ(g_alive, 0);
}

// ---- Invoke: conversions and errors, as a table ----

using MakeArg = std::function<UniqueVariant()>;
// Returns a factory, not a value, so the case table can be copied freely and each run gets a fresh
// VARIANT that it owns.
MakeArg I4(LONG v) { return [v] { return UniqueVariant::fromI4(v); }; }
// Exists to supply numbers too large for a LONG, such as 1 << 40.
MakeArg I8(LONGLONG v) {
  return [v] {
    UniqueVariant u;
    u.vt = VT_I8;
    u.llVal = v;
    return u;
  };
}
MakeArg R8(double v) {
  return [v] {
    UniqueVariant u;
    u.vt = VT_R8;
    u.dblVal = v;
    return u;
  };
}
MakeArg Bool(bool v) { return [v] { return UniqueVariant::fromBool(v); }; }
MakeArg Str(const char16_t* s) { return [s] { return UniqueVariant::fromString(s); }; }
// The marker of an argument left out in the middle of a call.
MakeArg Missing() {
  return [] {
    UniqueVariant u;
    u.vt = VT_ERROR;
    u.scode = DISP_E_PARAMNOTFOUND;
    return u;
  };
}

// Invoke gets this as the initial argument index, so finding it unchanged proves that no argument
// was blamed.
constexpr UINT kNoArgErr = 999;

// One call of Calc and its expected outcome. A failing call is expected to leave the result
// "EMPTY".
struct InvokeCase {
  const char* name;
  DISPID id;
  WORD flags;
  std::vector<MakeArg> positional;                   // in call order
  std::vector<std::pair<DISPID, MakeArg>> named;     // come first in rgvarg, in this order
  HRESULT hr;
  std::string result;  // Calc::describe of the result
  // An index into rgvarg, which runs backwards: with two positional arguments, the first one is 1
  // and the second is 0.
  UINT argErr = kNoArgErr;
};

// GoogleTest picks this up to print a case by name instead of dumping its bytes.
void PrintTo(const InvokeCase& c, std::ostream* os) { *os << c.name; }

class InvokeCalc : public ::testing::TestWithParam<InvokeCase> {};

TEST_P(InvokeCalc, ConvertsOrRefusesAsWindowsDoes) {
  const InvokeCase& c = GetParam();
  ComPtr<ICalc> calc;
  calc.attach(new Calc());
  // owned keeps the values alive and frees them at the end; rg holds the plain copies that
  // DISPPARAMS points to.
  std::vector<UniqueVariant> owned;
  std::vector<VARIANT> rg;
  std::vector<DISPID> namedIds;
  // Named arguments go to the front of rgvarg in the same order as their ids, as DISPPARAMS
  // requires; the positional ones follow in reverse.
  for (const auto& [id, make] : c.named) {
    owned.push_back(make());
    namedIds.push_back(id);
  }
  for (auto it = c.positional.rbegin(); it != c.positional.rend(); ++it) owned.push_back((*it)());
  for (auto& v : owned) rg.push_back(v);
  DISPPARAMS dp{rg.data(), namedIds.empty() ? nullptr : namedIds.data(), static_cast<UINT>(rg.size()),
                static_cast<UINT>(namedIds.size())};
  UniqueVariant result;
  UINT argErr = kNoArgErr;
  EXPECT_EQ(calc->Invoke(c.id, IID_NULL, LOCALE_USER_DEFAULT, c.flags, &dp, result.addressof(), nullptr, &argErr),
            c.hr);
  EXPECT_EQ(Calc::describe(result), c.result);
  EXPECT_EQ(argErr, c.argErr);
}

constexpr WORD M = DISPATCH_METHOD;

// Conversions happen before the member runs: "40" and 1.6 add up to 42 because 1.6 is rounded to
// 2, and true plus 1 gives 0 because true is -1. A number too large for a LONG is reported as a
// type mismatch, not as an overflow. With a named argument, position 0 gets 1 and id 1 gets 41,
// giving 42. A required argument that is simply absent has no index to report, while one marked as
// missing does.
INSTANTIATE_TEST_SUITE_P(
    Cases, InvokeCalc,
    ::testing::Values(
        InvokeCase{"AddsIntegers", 1, M, {I4(2), I4(3)}, {}, S_OK, "I4 5"},
        InvokeCase{"ConvertsTextAndReals", 1, M, {Str(u"40"), R8(1.6)}, {}, S_OK, "I4 42"},
        InvokeCase{"ConvertsBooleans", 1, M, {Bool(true), I4(1)}, {}, S_OK, "I4 0"},
        InvokeCase{"ScriptsCallWithMethodAndGet", 1, M | DISPATCH_PROPERTYGET, {I4(1), I4(1)}, {}, S_OK, "I4 2"},
        InvokeCase{"FirstArgumentNoNumber", 1, M, {Str(u"forty"), I4(2)}, {}, DISP_E_TYPEMISMATCH, "EMPTY", 1},
        InvokeCase{"SecondArgumentNoNumber", 1, M, {I4(1), Str(u"x")}, {}, DISP_E_TYPEMISMATCH, "EMPTY", 0},
        InvokeCase{"ArgumentOutOfRange", 1, M, {I8(1LL << 40), I4(1)}, {}, DISP_E_TYPEMISMATCH, "EMPTY", 1},
        InvokeCase{"TooFewArguments", 1, M, {I4(1)}, {}, DISP_E_BADPARAMCOUNT, "EMPTY"},
        InvokeCase{"TooManyArguments", 1, M, {I4(1), I4(2), I4(3)}, {}, DISP_E_BADPARAMCOUNT, "EMPTY"},
        InvokeCase{"RequiredArgumentLeftOut", 1, M, {I4(1), Missing()}, {}, DISP_E_PARAMNOTOPTIONAL, "EMPTY", 0},
        InvokeCase{"NamedArgument", 1, M, {I4(1)}, {{1, I4(41)}}, S_OK, "I4 42"},
        InvokeCase{"OnlyNamedArguments", 1, M, {}, {{1, Str(u"2")}, {0, I4(1)}}, S_OK, "I4 3"},
        InvokeCase{"NamedLeavesARequiredOneOut", 1, M, {}, {{1, I4(2)}}, DISP_E_PARAMNOTOPTIONAL, "EMPTY"},
        InvokeCase{"UnknownNamedArgument", 1, M, {I4(1)}, {{7, I4(2)}}, DISP_E_PARAMNOTFOUND, "EMPTY", 0},
        InvokeCase{"UnknownMember", 99, M, {}, {}, DISP_E_MEMBERNOTFOUND, "EMPTY"},
        InvokeCase{"MethodCalledAsPropertyPut", 1, DISPATCH_PROPERTYPUT, {I4(1)}, {{DISPID_PROPERTYPUT, I4(2)}},
                   DISP_E_MEMBERNOTFOUND, "EMPTY"},
        InvokeCase{"MembersOwnFailure", 1, M, {I4(13), I4(0)}, {}, DISP_E_EXCEPTION, "EMPTY"},
        InvokeCase{"OptionalLeftOff", 2, M, {I4(5)}, {}, S_OK, "BSTR I4 5, missing"},
        InvokeCase{"OptionalLeftOutByMarker", 2, M, {I4(5), Missing()}, {}, S_OK, "BSTR I4 5, missing"},
        InvokeCase{"OptionalGiven", 2, M, {Str(u"a"), R8(2.5)}, {}, S_OK, "BSTR BSTR a, R8 2.5"},
        InvokeCase{"BoolResult", 3, M, {Bool(true)}, {}, S_OK, "BOOL 0"},
        InvokeCase{"BoolFromNumber", 3, M, {I4(0)}, {}, S_OK, "BOOL -1"},
        InvokeCase{"PropertyGet", 4, DISPATCH_PROPERTYGET, {}, {}, S_OK, "R8 1.5"},
        InvokeCase{"PropertyPutConvertsItsValue", 4, DISPATCH_PROPERTYPUT, {}, {{DISPID_PROPERTYPUT, Str(u"2.5")}},
                   S_OK, "EMPTY"},
        InvokeCase{"InOutNeedsTheCallersStorage", 5, M, {I4(21)}, {}, DISP_E_TYPEMISMATCH, "EMPTY", 0}),
    [](const auto& info) { return std::string(info.param.name); });

// A member that fails reaches the dispatch caller as DISP_E_EXCEPTION, its code in scode and
// the text of the error object it set, if any (a stale one from before the call is not used).
TEST(InvokeCalcState, MemberFailureIsAnExceptionCarryingItsCode) {
  ComPtr<ICalc> calc;
  calc.attach(new Calc());
  struct Case {
    LONG a;
    HRESULT scode;
    const char16_t* source;
    const char16_t* description;
    DWORD helpContext;
  };
  // The first case has an error object of its own; the second has none, so its source and
  // description must come back empty.
  for (const Case& c : {Case{14, kNoFourteen, u"Calc", u"fourteen is not allowed", 7},
                        Case{13, E_FAIL, u"", u"", 0}}) {
    // Leaves an old error object in the slot before the call. If it were not discarded, "left
    // over" would turn up as the description for 13.
    ComPtr<ICreateErrorInfo> stale;
    ASSERT_EQ(CreateErrorInfo(stale.put()), S_OK);
    stale->SetDescription(const_cast<LPOLESTR>(u"left over"));
    ASSERT_EQ(SetErrorInfo(0, stale.query<IErrorInfo>().get()), S_OK);

    std::vector<UniqueVariant> owned;
    // rgvarg is reversed, so b comes first and a, which selects the failure, comes second.
    owned.push_back(UniqueVariant::fromI4(0));
    owned.push_back(UniqueVariant::fromI4(c.a));
    std::vector<VARIANT> rg(owned.begin(), owned.end());
    DISPPARAMS dp{rg.data(), nullptr, 2, 0};
    // Zeroed first, so the strings are null, and harmless to free, if Invoke does not fill them
    // in.
    EXCEPINFO e{};
    UniqueVariant result;
    EXPECT_EQ(calc->Invoke(1, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &dp, result.addressof(), &e, nullptr),
              DISP_E_EXCEPTION);
    EXPECT_EQ(e.scode, c.scode) << c.a;
    EXPECT_EQ(bstrView(e.bstrSource), std::u16string_view(c.source));
    EXPECT_EQ(bstrView(e.bstrDescription), std::u16string_view(c.description));
    EXPECT_EQ(e.dwHelpContext, c.helpContext);
    // No deferred callback is left to run, so the strings above are already final.
    EXPECT_EQ(e.pfnDeferredFillIn, nullptr);
    // The strings in EXCEPINFO belong to the caller once Invoke has returned; SysFreeString
    // accepts null.
    SysFreeString(e.bstrSource);
    SysFreeString(e.bstrDescription);
    SysFreeString(e.bstrHelpFile);
    // The error object went into EXCEPINFO: the thread's slot is empty afterwards.
    ComPtr<IErrorInfo> left;
    EXPECT_EQ(GetErrorInfo(0, left.put()), S_FALSE);
  }
}

TEST(ErrorInfo, TheThreadsErrorObjectIsHandedOverOnce) {
  ComPtr<IErrorInfo> none;
  // The slot belongs to the thread, so this also depends on earlier tests having left it empty.
  EXPECT_EQ(GetErrorInfo(0, none.put()), S_FALSE);
  EXPECT_FALSE(none);
  ComPtr<ICreateErrorInfo> create;
  ASSERT_EQ(CreateErrorInfo(create.put()), S_OK);
  const GUID g = makeGuid("{C81D818E-1EB7-4733-BC65-73948664FE08}");
  create->SetGUID(g);
  create->SetDescription(const_cast<LPOLESTR>(u"text"));
  // The object is filled in through ICreateErrorInfo but stored and read through IErrorInfo, hence
  // the query.
  ASSERT_EQ(SetErrorInfo(0, create.query<IErrorInfo>().get()), S_OK);
  ComPtr<IErrorInfo> got;
  ASSERT_EQ(GetErrorInfo(0, got.put()), S_OK);
  GUID read{};
  ASSERT_EQ(got->GetGUID(&read), S_OK);
  EXPECT_EQ(read, g);
  UniqueBstr text;
  ASSERT_EQ(got->GetDescription(text.put()), S_OK);
  EXPECT_EQ(text.view(), u"text");
  // The first GetErrorInfo took the object out of the slot, so a second one finds nothing.
  EXPECT_EQ(GetErrorInfo(0, got.put()), S_FALSE);
  ASSERT_EQ(SetErrorInfo(0, create.query<IErrorInfo>().get()), S_OK);
  // Setting null clears the slot, which drops the object stored just before.
  ASSERT_EQ(SetErrorInfo(0, nullptr), S_OK);
  EXPECT_EQ(GetErrorInfo(0, got.put()), S_FALSE);
}

TEST(InvokeCalcState, PropertyPutThenGetAndInOutArguments) {
  ComPtr<ICalc> calc;
  calc.attach(new Calc());
  // The new value of a property must be passed as a named argument with this special id.
  DISPID putId = DISPID_PROPERTYPUT;
  UniqueVariant value = UniqueVariant::fromI4(4);
  DISPPARAMS put{value.addressof(), &putId, 1, 1};
  // The integer 4 is converted to the DOUBLE that put_Scale takes, which is why the getter below
  // reports VT_R8.
  ASSERT_EQ(calc->Invoke(4, IID_NULL, 0, DISPATCH_PROPERTYPUT, &put, nullptr, nullptr, nullptr), S_OK);
  UniqueVariant got;
  ASSERT_EQ(call(calc.get(), 4, {}, got.addressof(), DISPATCH_PROPERTYGET), S_OK);
  EXPECT_EQ(got.vt, VT_R8);
  EXPECT_EQ(got.dblVal, 4.0);

  // [in, out]: the member works on the caller's own storage.
  LONG n = 21;
  // A plain VARIANT is enough, because it only points at n and owns nothing that needs freeing.
  VARIANT ref;
  ref.vt = VT_BYREF | VT_I4;
  ref.plVal = &n;
  DISPPARAMS dp{&ref, nullptr, 1, 0};
  ASSERT_EQ(calc->Invoke(5, IID_NULL, 0, DISPATCH_METHOD, &dp, nullptr, nullptr, nullptr), S_OK);
  // Twice wrote through the pointer: 21 became 42 without any result variant.
  EXPECT_EQ(n, 42);
}

TEST(TypeInfoInvoke, NeedsAnObjectThatTakesTheCall) {
  ComPtr<ITypeLib> lib;
  ASSERT_EQ(LoadTypeLib(u16(TESTLIB_TLB).c_str(), lib.put()), S_OK);
  ComPtr<ITypeInfo> ti;
  ASSERT_EQ(lib->GetTypeInfoOfGuid(ICalc::iid, ti.put()), S_OK);
  // An object that does not answer IInvokeTarget (a plain type library object will do).
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  EXPECT_EQ(DispInvoke(lib.get(), ti.get(), 4, DISPATCH_PROPERTYGET, &none, nullptr, nullptr, nullptr),
            E_NOINTERFACE);
  // A missing type info is an invalid argument, reported differently from an object that cannot
  // take the call.
  EXPECT_EQ(DispInvoke(lib.get(), nullptr, 4, DISPATCH_PROPERTYGET, &none, nullptr, nullptr, nullptr), E_INVALIDARG);
  // Through any view of the interface, the same object is called.
  ComPtr<ICalc> calc;
  calc.attach(new Calc());
  HREFTYPE ref = 0;
  // Index -1 asks a dual interface for the reference to its other form, here the vtable view.
  ASSERT_EQ(ti->GetRefTypeOfImplType(static_cast<UINT>(-1), &ref), S_OK);
  ComPtr<ITypeInfo> vtable;
  ASSERT_EQ(ti->GetRefTypeInfo(ref, vtable.put()), S_OK);
  UniqueVariant result;
  // The DISPID 4 stays valid in the vtable view, so the getter is reached and returns the initial
  // 1.5.
  ASSERT_EQ(DispInvoke(calc.get(), vtable.get(), 4, DISPATCH_PROPERTYGET, &none, result.addressof(), nullptr, nullptr),
            S_OK);
  EXPECT_EQ(result.dblVal, 1.5);
}

TEST(DispatchClass, UsesTheRegisteredLibraryOnceItIsRegistered) {
  ComPtr<ITestHost> host;
  host.attach(new Host<Table::Registered>());
  LPOLESTR names[] = {const_cast<LPOLESTR>(u"GetLocation")};
  DISPID id = 0;
  // The test depends on the library not being registered yet; lookup, Invoke and GetTypeInfo then
  // all report the same code.
  EXPECT_EQ(host->GetIDsOfNames(IID_NULL, names, 1, 0, &id), TYPE_E_LIBNOTREGISTERED);
  EXPECT_EQ(call(host.get(), 4, {}, nullptr), TYPE_E_LIBNOTREGISTERED);
  ComPtr<ITypeInfo> ti;
  EXPECT_EQ(host->GetTypeInfo(0, 0, ti.put()), TYPE_E_LIBNOTREGISTERED);
  EXPECT_THAT(Host<Table::Registered>::dispatchClass().failure(), HasSubstr("cannot be loaded"));

  ComPtr<ITypeLib> lib;
  ASSERT_EQ(LoadTypeLib(u16(TESTLIB_TLB).c_str(), lib.put()), S_OK);
  ASSERT_EQ(RegisterTypeLib(lib.get(), u16(TESTLIB_TLB).c_str(), nullptr), S_OK);
  // The same object works now, so the earlier failure was not remembered for good: the load is
  // tried again on a later call.
  EXPECT_EQ(idOf(host.get(), u"getLocation"), 4);
  UniqueVariant result;
  ASSERT_EQ(call(host.get(), 4, {}, result.addressof()), S_OK);
  EXPECT_EQ(result.vt, VT_BSTR);
}

TEST(DispatchClass, ATableThatDoesNotMatchTheDeclarationIsReported) {
  ComPtr<ITestHost> wrong;
  wrong.attach(new Host<Table::WrongParameterType>());
  // The call itself is correct; the error comes from comparing the table with the declaration.
  EXPECT_EQ(call(wrong.get(), 1, {}, nullptr), TYPE_E_TYPEMISMATCH);
  EXPECT_THAT(Host<Table::WrongParameterType>::dispatchClass().failure(),
              HasSubstr("the method for 'GetWindowHandle' does not take the declared parameters"));

  ComPtr<ITestHost> missing;
  missing.attach(new Host<Table::MissingMember>());
  DISPID id = 0;
  // ExecuteScript is in the table, yet asking for it fails too: one missing member makes the whole
  // table unusable.
  LPOLESTR names[] = {const_cast<LPOLESTR>(u"ExecuteScript")};
  EXPECT_EQ(missing->GetIDsOfNames(IID_NULL, names, 1, 0, &id), TYPE_E_ELEMENTNOTFOUND);
  EXPECT_THAT(Host<Table::MissingMember>::dispatchClass().failure(),
              HasSubstr("no method for the member 'GetLocation'"));
}

}  // namespace
