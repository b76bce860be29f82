// Deserialize of every type the pages send, fed any bytes. The first byte picks the type,
// the rest is the text. A read either fails with JsonReadError or gives a record whose
// written form is standard JSON that reads back and writes again the same.
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "WebPagePlugin/json/JavaScriptSerializer.h"

using namespace Kel::Bidhaven::Entities;
using namespace Kel::Bidhaven::WebPagePlugin;

namespace {

template <class T>
void Check(std::string_view text) {
  JavaScriptSerializer js;
  std::optional<T> value;
  try {
    value = js.Deserialize<T>(text);
  } catch (const JsonReadError& e) {
    // Messages go on to logs and pages as text: they must be valid UTF-8.
    try {
      (void)nlohmann::json(e.what()).dump();
    } catch (const nlohmann::json::exception&) {
      abort();
    }
    return;
  }
  if (!value) return;
  std::string first = js.Serialize(*value);
  if (!nlohmann::json::accept(first)) abort();
  // The first write may settle a wall-clock time that a zone transition skips; from then
  // on the text must be stable.
  auto second = js.Deserialize<T>(first);
  if (!second) abort();
  std::string secondText = js.Serialize(*second);
  auto third = js.Deserialize<T>(secondText);
  if (!third || js.Serialize(*third) != secondText) abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A zone with daylight saving time, so that offsets and their transitions are exercised.
  setenv("TZ", "Asia/Jerusalem", 1);
  tzset();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: Check<RecordArray<AttachementInfo>>(text); break;
    case 1: Check<ApprovalInfo>(text); break;
    case 2: Check<ProposalInfo>(text); break;
    case 3: Check<AbstainInfo>(text); break;
  }
  return 0;
}
