// Late-bound calls by name: IDispatch::GetIDsOfNames (IID_NULL, one name, LOCALE_USER_DEFAULT)
// then IDispatch::Invoke with DISPATCH_METHOD, as automation clients call objects whose
// members are known only by name.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "platform/win/widestring.h"

#include "platform/com/interfaces.h"
#include "platform/com/variant.h"

namespace platform::com {

// args are in DISPPARAMS order: the last argument first. result may be null (no result is
// asked for). Returns the HRESULT of the lookup when it fails, else that of Invoke. No named
// arguments, no EXCEPINFO, no argument-error index.
HRESULT invokeByName(IDispatch* object, platform::WideStringView name, std::span<VARIANT> args, VARIANT* result);

// Names as automation compares them (member names, ProgIDs): equal when they differ only in
// the letter case of ASCII letters.
bool sameNameIgnoringCase(platform::WideStringView a, platform::WideStringView b);

// A readable text for an HRESULT: the system's message without its line break, else
// "Error 0x8000FFFF".
std::string describeHResult(HRESULT hr);

}  // namespace platform::com
