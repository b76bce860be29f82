// The control: CreatePluginDisp's rules, the pass-through of every other call, the window
// that ends the helper component's life, and the interfaces a container relies on.
#include <cctype>

#include "fixture.h"

using namespace ocxtest;

namespace {

// Drives the control through `shim_` and judges it by the returned HRESULTs and by the counters in
// `state_`, which tell how many helper components were created, initialised, terminated and are
// still alive. A table covers the argument rules of CreatePluginDisp; the separate tests follow
// the control through failure, name lookup, window destruction and release. The counters add up
// over a whole test, so an expected number includes the earlier calls. `state_->initResult` has to
// be set before the createPluginDisp call it is meant for.
constexpr HRESULT kInvalidState = static_cast<HRESULT>(0x8007139F);

// One row of the table. Rows fill the fields by position, so their order matters; `what` serves
// both as the failure message and as the source of the test's name.
struct CreateCase {
  const char* what;
  bool firstSucceeds;  // a successful CreatePluginDisp before the one under test
  bool helperRegistered;
  // Stored after the preparatory call, so that call still runs with the fixture's own setting.
  HRESULT initResult;
  std::vector<std::u16string> args;  // u"<null>" and u"<42>" stand for null and the number 42
  HRESULT expected;
  int created;  // helper components made in all
  int inits;
};

// Keeps the order of the list. The two markers are matched as whole strings, so other text, even
// an empty one, goes through as a string.
Args toArgs(const std::vector<std::u16string>& args) {
  Args out;
  for (const auto& a : args) {
    if (a == u"<null>") out.push_back(null());
    else if (a == u"<42>") out.push_back(i4(42));
    else out.push_back(str(a));
  }
  return out;
}

// ControlFixture already serves TEST_F as a fixture, so the parameter comes in through
// WithParamInterface; TestWithParam would add a second ::testing::Test base.
class CreatePluginDispTable : public ControlFixture, public ::testing::WithParamInterface<CreateCase> {};

TEST_P(CreatePluginDispTable, AnswersAndLeavesTheStateAsExpected) {
  const auto& c = GetParam();
  if (c.firstSucceeds) {
    ASSERT_EQ(S_OK, createPluginDisp(toArgs({u"Kel.BidhavenHelper", u"app"})));
  }
  if (!c.helperRegistered) {
    platform::registry::deleteTree(HKEY_LOCAL_MACHINE, u"Software\\Classes\\Kel.BidhavenHelper");
  }
  state_->initResult = c.initResult;
  EXPECT_EQ(c.expected, createPluginDisp(toArgs(c.args))) << c.what;
  // The totals include the preparatory call: the second-call row expects 1 and 1, which shows that
  // the refused call neither made nor initialised another helper component.
  EXPECT_EQ(c.created, state_->created) << c.what;
  EXPECT_EQ(c.inits, state_->inits) << c.what;
}

// The place of the ProgID depends on the number of arguments: with one or two it is the first,
// with three the last, so {x, y, ProgID} succeeds and {ProgID, y, z} gives E_INVALIDARG.
// Conversion to text comes before the comparison: 42 converts and then fails to match, while a
// null ProgID does not convert and gives DISP_E_TYPEMISMATCH.
INSTANTIATE_TEST_SUITE_P(
    Cases, CreatePluginDispTable,
    ::testing::Values(
        CreateCase{"lower-case ProgID with a target", false, true, S_OK, {u"kel.bidhavenhelper", u"app"}, S_OK, 1, 1},
        CreateCase{"ProgID alone", false, true, S_OK, {u"KEL.BIDHAVENHELPER"}, S_OK, 1, 1},
        CreateCase{"another ProgID", false, true, S_OK, {u"Kel.OtherHelper", u"app"}, E_INVALIDARG, 0, 0},
        CreateCase{"ProgID with trailing text", false, true, S_OK, {u"Kel.BidhavenHelper2"}, E_INVALIDARG, 0, 0},
        CreateCase{"second call", true, true, S_OK, {u"Kel.BidhavenHelper", u"app"}, kInvalidState, 1, 1},
        CreateCase{"three arguments: the third is the ProgID", false, true, S_OK,
                   {u"x", u"y", u"Kel.BidhavenHelper"}, S_OK, 1, 1},
        CreateCase{"three arguments: the first is not looked at", false, true, S_OK,
                   {u"Kel.BidhavenHelper", u"y", u"z"}, E_INVALIDARG, 0, 0},
        CreateCase{"no arguments", false, true, S_OK, {}, DISP_E_BADPARAMCOUNT, 0, 0},
        CreateCase{"a number is converted to text", false, true, S_OK, {u"<42>"}, E_INVALIDARG, 0, 0},
        CreateCase{"a null ProgID does not convert", false, true, S_OK, {u"<null>", u"app"}, DISP_E_TYPEMISMATCH, 0,
                   0},
        CreateCase{"a null target is no target", false, true, S_OK, {u"Kel.BidhavenHelper", u"<null>"}, S_OK, 1, 1},
        CreateCase{"helper component not registered", false, false, S_OK, {u"Kel.BidhavenHelper"}, CO_E_CLASSSTRING,
                   0, 0},
        CreateCase{"PluginInit fails", false, true, E_ACCESSDENIED, {u"Kel.BidhavenHelper"}, E_ACCESSDENIED, 1, 1}),
    [](const ::testing::TestParamInfo<CreateCase>& info) {
      // GoogleTest wants plain names that are unique within the suite. "ProgID alone" becomes
      // ProgIDalone; two texts that differ just in spaces or punctuation would clash.
      std::string name;
      for (const char* p = info.param.what; *p != 0; ++p) {
        // The cast keeps the argument in range: isalnum is undefined for a negative char.
        if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
      }
      return name;
    });

TEST_F(ControlFixture, AfterAFailedPluginInitTheHelperStaysAndCallsPassThrough) {
  state_->initResult = E_ACCESSDENIED;
  EXPECT_EQ(E_ACCESSDENIED, createPluginDisp(toArgs({u"Kel.BidhavenHelper"})));
  // The failed first call still left its helper component in the control, so this one meets the
  // same refusal as a call after a success.
  EXPECT_EQ(kInvalidState, createPluginDisp(toArgs({u"Kel.BidhavenHelper"})));
  CallResult r;
  EXPECT_EQ(S_OK, call(shim_.get(), u"Echo", toArgs({u"still here"}), &r));
  EXPECT_EQ(1, state_->created);
}

TEST_F(ControlFixture, AfterAFailedCreationALaterCallStartsAgain) {
  platform::registry::deleteTree(HKEY_LOCAL_MACHINE, u"Software\\Classes\\Kel.BidhavenHelper");
  // Here the failure comes before a helper component exists, so the control stays empty and,
  // unlike after a failed PluginInit, accepts another attempt.
  EXPECT_EQ(CO_E_CLASSSTRING, createPluginDisp(toArgs({u"Kel.BidhavenHelper"})));
  ASSERT_EQ(ERROR_SUCCESS, registerRecordingHelper(HKEY_LOCAL_MACHINE, RECORDING_HELPER_PATH));
  EXPECT_EQ(S_OK, createPluginDisp(toArgs({u"Kel.BidhavenHelper", u"app"})));
  EXPECT_EQ(1, state_->inits);
}

TEST_F(ControlFixture, NamesAndIdentifiersBeforeAndAfterTheHelperExists) {
  DISPID id = 0;
  EXPECT_EQ(S_OK, idOf(shim_.get(), u"CreatePluginDisp", id));
  EXPECT_EQ(150707, id);
  // A marker value, so the check below can tell an untouched DISPID from one that was overwritten
  // with the old number.
  id = 12345;
  // Before the helper component exists, the control matches its own name by exact letter case, and
  // these unmatched names get S_FALSE instead of the usual DISP_E_UNKNOWNNAME.
  EXPECT_EQ(S_FALSE, idOf(shim_.get(), u"createplugindisp", id));
  EXPECT_EQ(S_FALSE, idOf(shim_.get(), u"Echo", id));
  EXPECT_EQ(12345, id);  // nothing written
  CallResult r;
  EXPECT_EQ(DISP_E_MEMBERNOTFOUND, callIn(shim_.get(), 3, {}, r));
  UINT count = 0;
  EXPECT_EQ(E_NOTIMPL, shim_->GetTypeInfoCount(&count));

  ASSERT_EQ(S_OK, createPluginDisp(toArgs({u"Kel.BidhavenHelper", u"app"})));
  // Another letter case is the helper component's business now.
  EXPECT_EQ(DISP_E_UNKNOWNNAME, idOf(shim_.get(), u"createPluginDisp", id));
  ASSERT_EQ(S_OK, idOf(shim_.get(), u"echo", id));
  const size_t before = state_->invoked.size();
  EXPECT_EQ(E_NOTIMPL, callIn(shim_.get(), -5, toArgs({u"x"}), r));
  EXPECT_EQ(E_NOTIMPL, callIn(shim_.get(), DISPID_UNKNOWN, {}, r));
  EXPECT_EQ(before, state_->invoked.size());  // never passed on
}

TEST_F(ControlFixture, ResultsAndExceptionsOfTheHelperReachThePageUnchanged) {
  ASSERT_EQ(S_OK, createPluginDisp(toArgs({u"Kel.BidhavenHelper"})));
  CallResult echo;
  ASSERT_EQ(S_OK, call(shim_.get(), u"Echo", toArgs({u"hello"}), &echo));
  // The type is asserted first because bstrVal is one member of a union and holds a string just
  // when vt is VT_BSTR.
  ASSERT_EQ(VT_BSTR, echo.result.vt);
  EXPECT_EQ(u"hello", platform::com::bstrView(echo.result.bstrVal));

  CallResult fail;
  // DISP_E_EXCEPTION says that the real error is in EXCEPINFO, so the code, description and source
  // have to come through along with it.
  EXPECT_EQ(DISP_E_EXCEPTION, call(shim_.get(), u"Fail", {}, &fail));
  EXPECT_EQ(E_ACCESSDENIED, fail.excep.scode);
  EXPECT_EQ(u"refused", platform::com::bstrView(fail.excep.bstrDescription));
  EXPECT_EQ(u"Recorder", platform::com::bstrView(fail.excep.bstrSource));
}

TEST_F(ControlFixture, DestroyingTheWindowEndsTheHelperOnceAndANewOneCanFollow) {
  embed();
  const HWND hwnd = controlWindow();
  ASSERT_NE(nullptr, hwnd);
  EXPECT_EQ(pageWindow_, GetParent(hwnd));
  const LONG_PTR style = GetWindowLongPtrW(hwnd, GWL_STYLE);
  // Compared for equality, so an extra style bit fails the test as surely as a missing one.
  EXPECT_EQ(WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS | WS_CLIPCHILDREN, static_cast<DWORD>(style));
  EXPECT_EQ(0, SendMessageW(hwnd, WM_ERASEBKGND, 0, 0));  // never erased
  EXPECT_EQ(0, SendMessageW(hwnd, WM_PAINT, 0, 0));

  ASSERT_EQ(S_OK, createPluginDisp(toArgs({u"Kel.BidhavenHelper", u"app"})));
  EXPECT_EQ(1, state_->alive);
  // Deactivation destroys the window, and that destruction is what ends the helper component:
  // `terms` goes to 1, then `alive` to 0.
  ASSERT_EQ(S_OK, shim_.query<IOleInPlaceObject>()->InPlaceDeactivate());
  EXPECT_FALSE(IsWindow(hwnd));
  EXPECT_EQ(1, state_->terms);
  EXPECT_EQ(0, state_->alive);  // released after PluginTerm
  EXPECT_EQ(1, site_->inPlaceDeactivations);
  EXPECT_EQ(S_OK, shim_.query<IOleInPlaceObject>()->InPlaceDeactivate());  // nothing more happens
  EXPECT_EQ(1, state_->terms);

  // A page call on the control now has no helper component again.
  DISPID id = 0;
  EXPECT_EQ(S_FALSE, idOf(shim_.get(), u"Echo", id));
  ASSERT_EQ(S_OK, createPluginDisp(toArgs({u"Kel.BidhavenHelper", u"app"})));
  EXPECT_EQ(2, state_->created);
  EXPECT_EQ(2, state_->inits);

  // Close destroys the new window in the same way.
  ASSERT_EQ(S_OK, shim_.query<IOleObject>()->DoVerb(OLEIVERB_INPLACEACTIVATE, nullptr, site_.get(), 0, pageWindow_,
                                                    nullptr));
  ASSERT_EQ(S_OK, shim_.query<IOleObject>()->Close(OLECLOSE_NOSAVE));
  EXPECT_EQ(2, state_->terms);
  EXPECT_EQ(nullptr, controlWindow());
}

TEST_F(ControlFixture, AControlThatNeverHadAWindowIsReleasedWithoutPluginTerm) {
  embed(/*activate=*/false);
  ASSERT_EQ(S_OK, createPluginDisp(toArgs({u"Kel.BidhavenHelper", u"app"})));
  EXPECT_EQ(nullptr, controlWindow());
  // The site is cleared first, then the fixture's reference is dropped. `alive` at 0 shows that
  // the helper component was released, and `terms` at 0 that no PluginTerm ran on the way.
  shim_.query<IOleObject>()->SetClientSite(nullptr);
  shim_ = nullptr;
  EXPECT_EQ(0, state_->terms);
  EXPECT_EQ(0, state_->alive);
}

TEST_F(ControlFixture, InterfaceTableSafetyAndContainerProtocol) {
  // Every interface of the table, and the same identity through each.
  const IID answered[] = {ISimpleShim::iid, IID_IDispatch, IID_IViewObjectEx, IID_IViewObject2, IID_IViewObject,
                          IID_IOleInPlaceObjectWindowless, IID_IOleInPlaceObject, IID_IOleWindow,
                          IID_IOleInPlaceActiveObject, IID_IOleControl, IID_IOleObject, IID_ISupportErrorInfo,
                          IID_IQuickActivate, IID_IDataObject, IID_IProvideClassInfo, IID_IProvideClassInfo2,
                          IID_IObjectWithSite, IID_IObjectSafety};
  // COM identity: asking for IUnknown must give the same pointer whichever interface is asked, so
  // the answers below are compared by way of IUnknown.
  auto identity = shim_.query<IUnknown>();
  for (const auto& iid : answered) {
    ComPtr<IUnknown> p;
    ASSERT_EQ(S_OK, shim_->QueryInterface(iid, p.put_void())) << platform::com::guidToString(iid);
    EXPECT_EQ(identity.get(), p.query<IUnknown>().get());
  }
  // No persistence (IPersistStreamInit, IPersistPropertyBag), connection points or site roles.
  const IID refused[] = {IID_IOleClientSite, IID_IClassFactory, IID_IOleInPlaceSite,
                         platform::com::makeGuid("{7FD52380-4E07-101B-AE2D-08002B2EC713}"),
                         platform::com::makeGuid("{37D84F60-42CB-11CE-8135-00AA004BB851}"),
                         platform::com::makeGuid("{B196B284-BAB4-101A-B69C-00AA00341D07}")};
  for (const auto& iid : refused) {
    ComPtr<IUnknown> p;
    EXPECT_EQ(E_NOINTERFACE, shim_->QueryInterface(iid, p.put_void()));
  }

  auto safety = shim_.query<IObjectSafety>();
  DWORD supported = 0, enabled = 0;
  ASSERT_EQ(S_OK, safety->GetInterfaceSafetyOptions(IID_IDispatch, &supported, &enabled));
  EXPECT_EQ(INTERFACESAFE_FOR_UNTRUSTED_CALLER, supported);
  EXPECT_EQ(0u, enabled);
  EXPECT_EQ(S_OK, safety->SetInterfaceSafetyOptions(IID_IDispatch, INTERFACESAFE_FOR_UNTRUSTED_CALLER,
                                                     INTERFACESAFE_FOR_UNTRUSTED_CALLER));
  ASSERT_EQ(S_OK, safety->GetInterfaceSafetyOptions(IID_IDispatch, &supported, &enabled));
  EXPECT_EQ(INTERFACESAFE_FOR_UNTRUSTED_CALLER, enabled);
  // Safety for untrusted data is not in the supported mask, so asking for it fails.
  EXPECT_EQ(E_FAIL, safety->SetInterfaceSafetyOptions(IID_IDispatch, INTERFACESAFE_FOR_UNTRUSTED_DATA,
                                                      INTERFACESAFE_FOR_UNTRUSTED_DATA));
  EXPECT_EQ(E_NOINTERFACE, safety->GetInterfaceSafetyOptions(IID_IOleClientSite, &supported, &enabled));

  auto errors = shim_.query<ISupportErrorInfo>();
  EXPECT_EQ(S_OK, errors->InterfaceSupportsErrorInfo(ISimpleShim::iid));
  EXPECT_EQ(S_FALSE, errors->InterfaceSupportsErrorInfo(IID_IDispatch));

  auto ole = shim_.query<IOleObject>();
  DWORD misc = 0;
  ASSERT_EQ(S_OK, ole->GetMiscStatus(DVASPECT_CONTENT, &misc));
  EXPECT_EQ(131473u, misc);
  SIZEL size{2000, 1000}, got{};
  EXPECT_EQ(S_OK, ole->SetExtent(DVASPECT_CONTENT, &size));
  EXPECT_EQ(S_OK, ole->GetExtent(DVASPECT_CONTENT, &got));
  EXPECT_EQ(2000, got.cx);
  EXPECT_EQ(DV_E_DVASPECT, ole->GetExtent(DVASPECT_ICON, &got));
  LPOLESTR userType = nullptr;
  ASSERT_EQ(S_OK, ole->GetUserType(USERCLASSTYPE_FULL, &userType));
  EXPECT_EQ(std::u16string_view(u"SimpleShim Class"), userType);
  CoTaskMemFree(userType);

  auto classInfo = shim_.query<IProvideClassInfo2>();
  ComPtr<ITypeInfo> coclass;
  ASSERT_EQ(S_OK, classInfo->GetClassInfo(coclass.put()));
  TYPEATTR* attr = nullptr;
  ASSERT_EQ(S_OK, coclass->GetTypeAttr(&attr));
  EXPECT_EQ(CLSID_SimpleShim, attr->guid);
  // The TYPEATTR belongs to the type info and goes back through ReleaseTypeAttr, so the GUID is
  // read before this call.
  coclass->ReleaseTypeAttr(attr);
  GUID source{};
  EXPECT_EQ(E_FAIL, classInfo->GetGUID(GUIDKIND_DEFAULT_SOURCE_DISP_IID, &source));

  // Windowless activation is never taken: even a quick activation leads to a window.
  auto quick = shim_.query<IQuickActivate>();
  QACONTAINER qac{};
  qac.cbSize = sizeof qac;
  qac.pClientSite = site_.get();
  QACONTROL qactl{};
  qactl.cbSize = sizeof qactl;
  ASSERT_EQ(S_OK, quick->QuickActivate(&qac, &qactl));
  EXPECT_EQ(131473u, qactl.dwMiscStatus);
  ASSERT_EQ(S_OK, ole->DoVerb(OLEIVERB_UIACTIVATE, nullptr, site_.get(), 0, pageWindow_, nullptr));
  EXPECT_NE(nullptr, controlWindow());
  EXPECT_EQ(1, site_->inPlaceActivations);
  EXPECT_EQ(S_OK, ole->Close(OLECLOSE_NOSAVE));
}

TEST_F(ControlFixture, AggregationIsRefused) {
  ComPtr<IClassFactory> factory;
  ASSERT_EQ(S_OK, CoGetClassObject(CLSID_SimpleShim, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                                   factory.put_void()));
  ComPtr<IUnknown> object;
  // `shim_` plays the outer object. The interface asked for is IUnknown, the one COM allows when
  // aggregating, so the refusal is due to the outer object alone.
  EXPECT_EQ(CLASS_E_NOAGGREGATION, factory->CreateInstance(shim_.get(), IID_IUnknown, object.put_void()));
}

}  // namespace
