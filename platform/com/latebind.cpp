#include "platform/com/latebind.h"

#include <cstdio>

#include "platform/com/text.h"
#ifndef _WIN32
#include "platform/win/errors.h"
#endif

namespace platform::com {

namespace {

// The system's message for a code, or empty.
std::string systemText(HRESULT hr) {
#ifdef _WIN32
  LPWSTR buffer = nullptr;
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, static_cast<DWORD>(hr), 0, reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
  std::string text = n != 0 ? toUtf8(platform::WideStringView(buffer, n)) : std::string();
  if (buffer != nullptr) LocalFree(buffer);
  return text;
#else
  return toUtf8(platform::systemMessage(static_cast<DWORD>(hr)));
#endif
}

}  // namespace

HRESULT invokeByName(IDispatch* object, platform::WideStringView name, std::span<VARIANT> args, VARIANT* result) {
  if (object == nullptr) return E_POINTER;
  platform::WideString copy(name);
  LPOLESTR names[] = {copy.data()};
  DISPID id = DISPID_UNKNOWN;
  const HRESULT lookup = object->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id);
  if (FAILED(lookup)) return lookup;
  DISPPARAMS params{};
  params.rgvarg = args.empty() ? nullptr : args.data();
  params.cArgs = static_cast<UINT>(args.size());
  return object->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, result, nullptr, nullptr);
}

bool sameNameIgnoringCase(platform::WideStringView a, platform::WideStringView b) {
  if (a.size() != b.size()) return false;
  const auto lower = [](WCHAR c) { return (c >= OLESTR('A') && c <= OLESTR('Z')) ? static_cast<WCHAR>(c - OLESTR('A') + OLESTR('a')) : c; };
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string describeHResult(HRESULT hr) {
  std::string text = systemText(hr);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  if (!text.empty()) return text;
  char buf[32];
  std::snprintf(buf, sizeof buf, "Error 0x%08X", static_cast<unsigned>(hr));
  return buf;
}

}  // namespace platform::com
