// A recording stand-in of the helper component ("Kel.BidhavenHelper") for the control's own
// tests: a real in-process server module (librecordinghelper.so) that the control creates
// through COM, which records what the control does to it and can be told how to answer.
//
// Methods by name (any letter case): PluginInit(handle) - takes the host object from its
// handle and reads GetLocation, as the helper component does; PluginTerm(); Echo(x) - returns
// x; TypeOf(x) - the VARTYPE x arrived as; Fail() - DISP_E_EXCEPTION with EXCEPINFO {scode E_ACCESSDENIED, source "Recorder",
// description "refused"}.
#pragma once

#include <string>
#include <vector>

#include "platform/com/com.h"

inline constexpr CLSID CLSID_RecordingHelper = platform::com::makeGuid("{6C0F3E2A-91B4-4D7E-8A55-2F1B9C3D7E41}");

struct RecordingHelperState {
  int created = 0;         // objects made
  int alive = 0;           // objects not yet destroyed
  int inits = 0;           // PluginInit calls
  int terms = 0;           // PluginTerm calls
  std::vector<DISPID> invoked;  // every identifier Invoke was given
  int32_t lastHandle = 0;       // PluginInit's argument
  IDispatch* host = nullptr;    // the host object the last PluginInit took (borrowed)
  HRESULT locationResult = S_OK;
  std::u16string location;      // what GetLocation gave in PluginInit
  HRESULT initResult = S_OK;    // what PluginInit answers
};

extern "C" {
using RecordingHelperStateFn = RecordingHelperState* (*)();
}
