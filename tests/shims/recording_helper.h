// A recording stand-in of the helper component ("Kel.BidhavenHelper") for the shims' tests
// (npgate, Ocxgate, and the Internet Explorer-like container): a real in-process server module
// (librecordinghelper.so) that a shim creates through COM, which records what the shim does to
// it and can be told how to answer.
//
// Methods by name (any letter case):
//   PluginInit(handle) - takes the host object from its handle and reads GetLocation, as the
//                        helper component does; answers `initResult`
//   PluginTerm()       - lets the host object go
//   Echo(x)            - returns x;  TypeOf(x) - the VARTYPE x arrived as
//   Fail()             - DISP_E_EXCEPTION with EXCEPINFO {scode E_ACCESSDENIED, source
//                        "Recorder", description "refused"}
//   Record(...)        - takes any arguments, answers nothing
//   ReturnString, ReturnEmpty, ReturnI4, ReturnNull, ReturnR4, ReturnBool, ReturnInt,
//   ReturnStringWithNul - answer one value of that type; FailWithString - E_FAIL with a string
// Every name asked for is counted, and every call is written down as text ("id=10 flags=1
// args=2 slot0=VT_I4:7 slot1=VT_BSTR[1]:x", arguments in DISPPARAMS order).
#pragma once

#include <map>
#include <string>
#include <vector>

#include "platform/com/com.h"
#include "platform/registry/registry.h"
#include "platform/win/text.h"
#include "platform/win/widestring.h"

inline constexpr CLSID CLSID_RecordingHelper = platform::com::makeGuid("{6C0F3E2A-91B4-4D7E-8A55-2F1B9C3D7E41}");

struct RecordingHelperState {
  int created = 0;         // objects made
  int alive = 0;           // objects not yet destroyed
  int inits = 0;           // PluginInit calls
  int terms = 0;           // PluginTerm calls
  int calls = 0;           // Invoke calls
  std::vector<DISPID> invoked;  // every identifier Invoke was given
  std::map<std::string, int> lookups;  // GetIDsOfNames per name asked, found or not
  std::string lastCall;         // the last Invoke, as text (see above)
  int32_t lastHandle = 0;       // PluginInit's argument
  IDispatch* host = nullptr;    // the host object the last PluginInit took (borrowed)
  HRESULT locationResult = S_OK;
  platform::WideString location;  // what GetLocation gave in PluginInit
  HRESULT initResult = S_OK;    // what PluginInit answers
};

extern "C" {
using RecordingHelperStateFn = RecordingHelperState* (*)();
}

// Registers the recording helper under the helper component's ProgID in the Software\Classes
// key of `hive` (HKEY_LOCAL_MACHINE or HKEY_CURRENT_USER of the test's private root); the first
// failure's code, else ERROR_SUCCESS.
inline LSTATUS registerRecordingHelper(HKEY hive, const char* modulePath) {
  namespace reg = platform::registry;
  const auto clsid = platform::com::guidToString16(CLSID_RecordingHelper);
  LSTATUS status = reg::writeString(hive, OLESTR("Software\\Classes\\Kel.BidhavenHelper\\CLSID"), OLESTR(""), clsid);
  if (status != ERROR_SUCCESS) return status;
  return reg::writeString(hive, OLESTR("Software\\Classes\\CLSID\\") + clsid + OLESTR("\\InprocServer32"),
                          OLESTR(""), platform::utf8ToUtf16(modulePath));
}
