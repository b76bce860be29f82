// The page's scripting object: CreatePluginDisp, the name cache, and the conversions both
// ways, against the recording helper.
#include <dlfcn.h>

#include "plugin_fixture.h"
#include "platform/com/com.h"

namespace npgatetest {
namespace {

// Starts each test with an instance, its window and its scripting object, but no helper; a test
// calls connect() when it needs one.
class ScriptableTest : public PluginTest {
 protected:
  void SetUp() override {
    PluginTest::SetUp();
    npp = newInstance("file:///srv/pages/tender.html");
    ASSERT_NE(npp, nullptr);
    hwnd = attachWindow(npp);
    object = scriptable(npp);
    ASSERT_NE(object, nullptr);
  }
  void TearDown() override {
    // Undone in reverse: the reference from scriptable() goes first, then the instance, then the
    // window it was attached to, and the base class shuts the library down last. The null checks
    // cover a SetUp that stopped early.
    if (object) browser.table.releaseobject(object);
    if (npp) destroy(npp);
    DestroyWindow(hwnd);
    PluginTest::TearDown();
  }
  // Goes straight to the class, so the name is looked up but nothing is invoked.
  bool hasMethod(const std::string& name) { return object->_class->hasMethod(object, browser.id(name)); }
  int lookups(const char* name) { return helper().lookups[name]; }
  std::string lastCall() { return helper().lastCall; }
  int calls() { return helper().calls; }
  void connect() { ASSERT_TRUE(call(object, "CreatePluginDisp", {str("Kel.BidhavenHelper"), str("app")})); }

  NPP npp = nullptr;
  HWND hwnd = nullptr;
  NPObject* object = nullptr;
};

TEST_F(ScriptableTest, OnlyCreatePluginDispBeforeTheHelperExists) {
  EXPECT_TRUE(hasMethod("CreatePluginDisp"));
  // Method names are case-sensitive, unlike the ProgID passed to CreatePluginDisp.
  EXPECT_FALSE(hasMethod("createplugindisp"));
  EXPECT_FALSE(hasMethod("Record"));
  // An integer identifier is no method name, and connecting a helper must not change that.
  EXPECT_FALSE(object->_class->hasMethod(object, browser.intId(0)));
  connect();
  EXPECT_TRUE(hasMethod("Record"));
  EXPECT_FALSE(object->_class->hasMethod(object, browser.intId(0)));
}

TEST_F(ScriptableTest, CreatePluginDispCreatesOnceAndHandsOverTheHostObject) {
  // Another class's ProgID: refused, nothing created.
  EXPECT_FALSE(call(object, "CreatePluginDisp", {str("Scripting.FileSystemObject")}));
  // The helper library may not be loaded yet, and helper() would then fail the test, so its
  // presence is probed first.
  if (dlopen(RECORDING_HELPER_PATH, RTLD_NOW | RTLD_NOLOAD)) {
    EXPECT_EQ(helper().alive, 0) << "no helper was created";
  }

  // Letter case of the ProgID does not matter; the callback target may be left out.
  ASSERT_TRUE(call(object, "CreatePluginDisp", {str("kel.bidhavenhelper")}));
  EXPECT_EQ(helper().alive, 1);
  // The helper's first call is PluginInit with id 1, made as a method call with one integer, the
  // handle resolved below.
  EXPECT_EQ(lastCall(), "id=1 flags=1 args=1 slot0=VT_I4:" + std::to_string(helper().lastHandle));
  // The integer stands for the host object the helper now holds.
  IUnknown* resolved = platform::com::ObjectHandles::resolve(helper().lastHandle);
  EXPECT_EQ(static_cast<void*>(resolved), static_cast<void*>(helper().host));

  // A second call fails and changes nothing.
  int before = calls();
  EXPECT_FALSE(call(object, "CreatePluginDisp", {str("Kel.BidhavenHelper"), str("other")}));
  // An unchanged count shows that PluginInit was not run again.
  EXPECT_EQ(calls(), before);
  EXPECT_EQ(helper().alive, 1);

  // An event with no callback target and the parameter object {} runs ".done({});".
  IDispatch* host = helper().host;
  VARIANT args[2];
  VariantInit(&args[0]);
  VariantInit(&args[1]);
  // Arguments go in last to first, so the event name sits in slot 1 and its parameter in slot 0.
  args[1].vt = VT_BSTR;
  args[1].bstrVal = SysAllocString(u"done");
  args[0].vt = VT_BSTR;
  args[0].bstrVal = SysAllocString(u"{}");
  DISPPARAMS p{args, nullptr, 2, 0};
  EXPECT_EQ(host->Invoke(3, IID_NULL, 0, DISPATCH_METHOD, &p, nullptr, nullptr, nullptr), S_OK);
  // Invoke only borrows the arguments; the caller still owns both strings.
  VariantClear(&args[0]);
  VariantClear(&args[1]);
  // With no target the part before the dot is empty: "" + "." + "done" + "(" + "{}" + ");".
  EXPECT_EQ(browser.evaluated.back(), ".done({});");
}

TEST_F(ScriptableTest, FailedPluginInitStillCountsAsCreated) {
  dlopen(RECORDING_HELPER_PATH, RTLD_NOW);  // to reach its state before the plug-in loads it
  helper().initResult = E_FAIL;
  EXPECT_FALSE(call(object, "CreatePluginDisp", {str("Kel.BidhavenHelper")}));
  // Restored before the second attempt, so that refusal can only come from the helper that already
  // exists. The state sits in the loaded library, so leaving E_FAIL would also affect later tests.
  helper().initResult = S_OK;
  EXPECT_FALSE(call(object, "CreatePluginDisp", {str("Kel.BidhavenHelper")}));
  EXPECT_EQ(helper().alive, 1);
  EXPECT_TRUE(call(object, "Record", {}));
}

TEST_F(ScriptableTest, EachNameIsAskedOnceOnlyWhenFound) {
  connect();
  // The counts outlive a test with the library, so only differences are compared.
  int before = lookups("Record"), missingBefore = lookups("SaveDraftX");
  EXPECT_TRUE(hasMethod("Record"));
  EXPECT_TRUE(call(object, "Record", {i32(1)}));
  EXPECT_TRUE(call(object, "Record", {i32(2)}));
  // Three hasMethod checks have happened by now, one direct and one inside each call(), yet only
  // the first reached the helper.
  EXPECT_EQ(lookups("Record"), before + 1);
  EXPECT_FALSE(hasMethod("SaveDraftX"));
  EXPECT_FALSE(hasMethod("SaveDraftX"));
  EXPECT_EQ(lookups("SaveDraftX"), missingBefore + 2) << "a failed lookup is not remembered";
  // invoke never resolves a name itself.
  NPVariant r;
  VOID_TO_NPVARIANT(r);
  int stringLookups = lookups("ReturnString");
  // Skips hasMethod on purpose: the name has not been resolved on this object, so invoke must
  // refuse it without asking the helper.
  EXPECT_FALSE(object->_class->invoke(object, browser.id("ReturnString"), nullptr, 0, &r));
  EXPECT_EQ(lookups("ReturnString"), stringLookups);
}

TEST_F(ScriptableTest, ArgumentsLandReversedAndConverted) {
  connect();
  ASSERT_TRUE(call(object, "Record", {boolean(true), i32(7), dbl(2.5), str("x")}));
  // The last argument, "x", lands in slot0, and true arrives as VARIANT_TRUE, -1.
  EXPECT_EQ(lastCall(), "id=10 flags=1 args=4 slot0=VT_BSTR[1]:x slot1=VT_R8:2.5 slot2=VT_I4:7 slot3=VT_BOOL:-1");
  EXPECT_EQ(diagnostics(), "");

  ASSERT_TRUE(call(object, "Record", {null(), voidValue(), str(""), str(std::string("a\0b", 3)), boolean(false)}));
  // The three-byte "a\0b" is cut at its NUL and arrives with length 1. Null and void both become
  // VT_EMPTY, each adding one line to the diagnostics.
  EXPECT_EQ(lastCall(),
            "id=10 flags=1 args=5 slot0=VT_BOOL:0 slot1=VT_BSTR[1]:a slot2=VT_BSTR[0]: slot3=VT_EMPTY slot4=VT_EMPTY");
  EXPECT_EQ(diagnostics(), "Unexpected NPVariantType\nUnexpected NPVariantType\n");

  // A page object is no value the helper takes.
  NPVariant windowArg;
  // call() releases its arguments, so the window needs an extra reference or the browser's own
  // would be lost.
  OBJECT_TO_NPVARIANT(browser.table.retainobject(browser.window), windowArg);
  ASSERT_TRUE(call(object, "Record", {windowArg, str("h\xC3\xA9")}));
  // Three UTF-8 bytes become two UTF-16 units, hence the length 2.
  EXPECT_EQ(lastCall(), "id=10 flags=1 args=2 slot0=VT_BSTR[2]:h\xC3\xA9 slot1=VT_EMPTY");
}

TEST_F(ScriptableTest, TenArgumentsAtMost) {
  connect();
  std::vector<NPVariant> ten, eleven;
  for (int i = 0; i < 10; ++i) ten.push_back(i32(i));
  for (int i = 0; i < 11; ++i) eleven.push_back(i32(i));
  ASSERT_TRUE(call(object, "Record", ten));
  // The values 0 to 9 are reversed, so slot0 holds 9.
  EXPECT_NE(lastCall().find("args=10 slot0=VT_I4:9"), std::string::npos) << lastCall();
  int before = calls();
  EXPECT_FALSE(call(object, "Record", eleven));
  // The eleventh argument makes the plug-in refuse the call before the helper sees it.
  EXPECT_EQ(calls(), before);
}

// One row of the table: the method called and what must come back. type and value are checked even
// when ok is false, since a failed call can still carry a result.
struct ResultCase {
  const char* method;
  bool ok;
  NPVariantType type;
  std::string value;  // text of the value
  const char* diagnostic;
};

class ResultTest : public ScriptableTest, public ::testing::WithParamInterface<ResultCase> {};

TEST_P(ResultTest, ResultsComeBackConverted) {
  connect();
  NPVariant r;
  VOID_TO_NPVARIANT(r);
  EXPECT_EQ(call(object, GetParam().method, {}, &r), GetParam().ok);
  EXPECT_EQ(r.type, GetParam().type);
  std::string value;
  switch (r.type) {
    case NPVariantType_String:
      value = text(r);
      // Reads one byte past the counted length, which is valid only because the plug-in must
      // allocate and write a terminator there.
      EXPECT_EQ(r.value.stringValue.UTF8Characters[r.value.stringValue.UTF8Length], '\0')
          << "terminated, the NUL not counted";
      break;
    // to_string prints six decimals, so 1.5 is expected as "1.500000".
    case NPVariantType_Double: value = std::to_string(r.value.doubleValue); break;
    case NPVariantType_Bool: value = r.value.boolValue ? "true" : "false"; break;
    case NPVariantType_Int32: value = std::to_string(r.value.intValue); break;
    default: break;
  }
  EXPECT_EQ(value, GetParam().value);
  EXPECT_EQ(diagnostics(), GetParam().diagnostic);
  browser.table.releasevariantvalue(&r);
  // call() has released the arguments and the line above the result, so a block still listed was
  // not given back. The set is shared by the process, so blocks from earlier tests would show here
  // too.
  EXPECT_TRUE(browser.allocations.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Table, ResultTest,
    ::testing::Values(ResultCase{"ReturnString", true, NPVariantType_String, "h\xC3\xA9llo \xD7\xA9", ""},
                      ResultCase{"ReturnEmpty", true, NPVariantType_Void, "", ""},
                      ResultCase{"ReturnI4", true, NPVariantType_Void, "", "Unexpected CComVariant type\n"},
                      ResultCase{"ReturnNull", true, NPVariantType_Void, "", "Unexpected CComVariant type\n"},
                      ResultCase{"ReturnR4", true, NPVariantType_Double, "1.500000", ""},
                      ResultCase{"ReturnBool", true, NPVariantType_Bool, "true", ""},
                      ResultCase{"ReturnInt", true, NPVariantType_Int32, "-9", ""},
                      ResultCase{"FailWithString", false, NPVariantType_String, "partial", ""},
                      ResultCase{"ReturnStringWithNul", true, NPVariantType_String, "ab", ""}),
    [](const auto& info) { return std::string(info.param.method); });

TEST_F(ScriptableTest, NoPropertiesNoConstructionNoDefaultCall) {
  connect();
  NPClass* c = object->_class;
  NPVariant v;
  VOID_TO_NPVARIANT(v);
  NPVariant arg = i32(1);
  NPIdentifier* ids = nullptr;
  uint32_t count = 0;
  EXPECT_EQ(c->structVersion, 3u);
  // "Record" is a real method of the helper, so these refusals show that methods are not offered
  // as properties either.
  EXPECT_FALSE(c->hasProperty(object, browser.id("Record")));
  EXPECT_FALSE(c->getProperty(object, browser.id("Record"), &v));
  EXPECT_FALSE(c->setProperty(object, browser.id("Record"), &arg));
  EXPECT_FALSE(c->removeProperty(object, browser.id("Record")));
  EXPECT_FALSE(c->invokeDefault(object, &arg, 1, &v));
  EXPECT_FALSE(c->enumerate(object, &ids, &count));
  EXPECT_FALSE(c->construct(object, &arg, 1, &v));
  // None of the refused calls may have written to the result.
  EXPECT_EQ(v.type, NPVariantType_Void);
  c->invalidate(object);
  // Invalidation leaves the object able to reach the helper.
  EXPECT_TRUE(call(object, "Record", {}));
}

}  // namespace
}  // namespace npgatetest
