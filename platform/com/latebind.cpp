/*
 * Calls a method of an automation object by name, first resolving the name to a DISPID and then
 * invoking that id, and adds helpers that compare names and turn an HRESULT into text.
 */
#include "platform/com/latebind.h"

#include <cstdio>

#include "platform/com/text.h"
#include "platform/win/errors.h"

namespace platform::com {

HRESULT invokeByName(IDispatch* object, std::u16string_view name, std::span<VARIANT> args, VARIANT* result) {
  if (object == nullptr) return E_POINTER;
  // GetIDsOfNames wants writable, NUL-terminated strings, and a string_view promises neither,
  // hence the copy.
  std::u16string copy(name);
  LPOLESTR names[] = {copy.data()};
  DISPID id = DISPID_UNKNOWN;
  const HRESULT lookup = object->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id);
  if (FAILED(lookup)) return lookup;
  DISPPARAMS params{};
  params.rgvarg = args.empty() ? nullptr : args.data();
  params.cArgs = static_cast<UINT>(args.size());
  return object->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, result, nullptr, nullptr);
}

bool sameNameIgnoringCase(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  // Folds A to Z only, so accented letters keep their case and no locale plays a part.
  const auto lower = [](char16_t c) { return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c - u'A' + u'a') : c; };
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string describeHResult(HRESULT hr) {
  std::string text = toUtf8(platform::systemMessage(static_cast<DWORD>(hr)));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (!text.empty()) return text;
  char buf[32];
  std::snprintf(buf, sizeof buf, "Error 0x%08X", static_cast<unsigned>(hr));
  return buf;
}

}  // namespace platform::com
