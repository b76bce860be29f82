/*
 * Judges one submission package, a ZIP holding a certificate, an inner ZIP and a signature, and
 * gives the result as text or JSON. Check opens the outer archive, tests its entries, certificate
 * and signature, and lets CheckInner open the inner archive if no check has failed by then. Both
 * steps fill one shared Report: Checker appends named results to it, and the two unpackings draw
 * on a single byte budget. The order matters, because later steps read what earlier ones left
 * there, and the final verdict is the conjunction of the recorded checks. ToText and ToJson only
 * read the finished Report.
 */
#include "site/PackageCheck.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "Compression/CompressionUtils.h"
#include "Pki/PkiUtils.h"
#include "platform/certstore/certstore.h"
#include "platform/win/filenames.h"
#include "platform/win/text.h"

namespace Kel::Bidhaven::Site {
namespace {

using Compression::CompressionUtils;
using Compression::EntryMap;
using Json = nlohmann::json;

// Turns seconds since 1970 into UTC text. 86399 gives day 0 with 23:59:59 left over, so
// "1970-01-01T23:59:59Z".
std::string IsoTime(int64_t seconds) {
  // The civil calendar of std::chrono: no C library time zone state, the same on every platform.
  using namespace std::chrono;
  const sys_seconds at{std::chrono::seconds(seconds)};
  // floor rounds towards the past, so the time of day stays non-negative before 1970 too: -1
  // becomes 1969-12-31 with 23:59:59, where a truncating cast would give day 0 and a negative
  // time.
  const sys_days day = floor<days>(at);
  const year_month_day date{day};
  const hh_mm_ss time{at - day};
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
  return buf;
}

// 2 GiB, the ceiling of the default budget only; a budget given in the expectations is used as it
// stands. The 64-bit operand keeps the shift from overflowing an int.
constexpr std::uint64_t kMaxUnpackBudget = std::uint64_t(2) << 30;

// The name an entry gets for `name` when written in the code page and read back from it.
std::string AsWrittenIn(const std::string& name, UINT codePage) {
  return platform::utf16ToUtf8(platform::fromAnsi(platform::toAnsi(platform::utf8ToUtf16(name), codePage), codePage));
}

std::string BudgetText(std::uint64_t budget) { return "the unpacking budget of " + std::to_string(budget) + " bytes"; }

std::uint64_t TotalSize(const EntryMap& map) {
  std::uint64_t total = 0;
  for (const auto& [name, bytes] : map) total += bytes.size();
  return total;
}

// Member lookup as the site's reader does it: exact name first, else any letter case.
const Json* Member(const Json& object, const std::string& name) {
  // Anything but an object has no members, so callers need not test the type first. The result
  // points into `object` and is valid only while that document lives unchanged.
  if (!object.is_object()) return nullptr;
  if (auto it = object.find(name); it != object.end()) return &*it;
  // Reached only without an exact match. Should several keys differ from `name` in letter case
  // alone, the first in iteration order wins.
  for (auto it = object.begin(); it != object.end(); ++it) {
    const std::string& key = it.key();
    if (key.size() == name.size() &&
        std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
      return &*it;
  }
  return nullptr;
}

// Keeps the map's iteration order, which the checks on entry order rely on.
std::vector<EntryInfo> Listing(const EntryMap& map) {
  std::vector<EntryInfo> out;
  for (const auto& [name, bytes] : map) out.push_back({name, bytes.size()});
  return out;
}

// Appends each result to the report in call order, which is also the order of output. It holds a
// reference, so the Report must outlive it.
class Checker {
 public:
  explicit Checker(Report& r) : r_(r) {}
  bool operator()(std::string name, bool passed, std::string detail) {
    r_.checks.push_back({std::move(name), passed, std::move(detail)});
    return passed;
  }

 private:
  Report& r_;
};

// Inner archive: documents first, then exactly the listed attachments.
void CheckInner(const Bytes& innerBytes, Report& r, Checker& check) {
  EntryMap inner;
  try {
    // The inner archive gets only what the outer one left: with a budget of 40000 and 9000 already
    // unpacked, 31000 remain. The subtraction is unsigned and relies on `unpacked` not exceeding
    // the budget, or it would wrap to a huge allowance.
    inner = CompressionUtils::ExtractZip(innerBytes, r.unpackBudget - r.unpacked);
  } catch (const Compression::ZipLimitError& e) {
    check("budget", false, "internal.zip unpacks to more than is left of " + BudgetText(r.unpackBudget) + ": " + e.what());
    return;
  } catch (const std::exception& e) {
    check("inner-archive", false, std::string("internal.zip cannot be read: ") + e.what());
    return;
  }
  r.innerEntries = Listing(inner);
  r.unpacked += TotalSize(inner);
  check("inner-archive", true, "internal.zip reads back with " + std::to_string(inner.Count()) + " entries");

  std::vector<std::string> names;
  for (const auto& e : r.innerEntries) names.push_back(e.name);
  const std::string html = names.empty() ? "" : names[0];
  const std::string suffix = ".html";
  // The size test comes before compare and the substr below, so neither length can go below zero;
  // "FILE" and ".html" need nine characters together. At least three names are required because
  // names[1], names[2] and begin() + 3 are used unguarded later.
  if (names.size() < 3 || html.rfind("FILE", 0) != 0 || html.size() < 4 + suffix.size() ||
      html.compare(html.size() - suffix.size(), suffix.size(), suffix) != 0) {
    check("documents", false, "internal.zip does not start with FILE{Id}.html, FILE{Id}.xml, FILE{Id}.json");
    return;
  }
  // Cuts out what stands between "FILE" and ".html": "FILE42.html" has 11 characters, 11 - 4 - 5 =
  // 2, so the id is "42".
  const std::string id = html.substr(4, html.size() - 4 - suffix.size());
  const std::string prefix = "FILE" + id;
  if (names[1] != prefix + ".xml" || names[2] != prefix + ".json") {
    check("documents", false, "expected " + prefix + ".xml and " + prefix + ".json after " + html + ", found " +
                                  names[1] + " and " + names[2]);
    return;
  }
  // Set only once all three document names agree. It stays set if the records fail below, so the
  // id check in Check can still pass or fail on its own.
  r.id = id;
  check("documents", true, prefix + ".html, .xml and .json in order");

  const Bytes& jsonBytes = inner.At(prefix + ".json");
  // The raw text is stored before parsing, so a report on malformed records still shows what was
  // found.
  r.records.assign(jsonBytes.begin(), jsonBytes.end());
  Json doc = Json::parse(r.records, nullptr, /*allow_exceptions=*/false, /*ignore_comments=*/true);
  if (doc.is_discarded() || !doc.is_object()) {
    check("records", false, prefix + ".json is not a JSON object");
    return;
  }
  std::vector<std::string> expected;
  // Either member marks a proposal. One without an Attachments array lists no files, and any entry
  // after the three documents then fails the attachment check.
  if (Member(doc, "Tender") || Member(doc, "Attachments")) {
    r.kind = "proposal";
    if (const Json* list = Member(doc, "Attachments"); list && list->is_array()) {
      for (const Json& a : *list) {
        const Json* path = a.is_object() ? Member(a, "Path") : nullptr;
        if (!path || !path->is_string()) {
          check("records", false, "an attachment record has no path");
          return;
        }
        // Only the file name part of a listed path is kept, since that is what the entry names are
        // compared with.
        expected.push_back(std::string(platform::fileNamePart(path->get<std::string>())));
      }
    }
  } else if (Member(doc, "TenderId")) {
    r.kind = "abstention";
  } else {
    check("records", false, prefix + ".json is neither a proposal nor an abstention");
    return;
  }
  check("records", true, "a " + r.kind + " with " + std::to_string(expected.size()) + " attachment(s) listed");

  // Either form: as written in the code page (what the packager does), or exactly as listed.
  const std::string inCodePage = "names as written in code page " + std::to_string(r.codePage);
  std::vector<std::string> found(names.begin() + 3, names.end());
  bool same = found.size() == expected.size();
  // Compared position by position, so order counts: a.pdf, b.pdf listed against b.pdf, a.pdf found
  // does not match. The sizes are compared first, which keeps expected[i] in range.
  for (size_t i = 0; same && i < found.size(); ++i) {
    same = found[i] == expected[i] || found[i] == AsWrittenIn(expected[i], r.codePage);
  }
  if (!same) {
    std::string detail = "attachment entries do not match the listed attachments (" + inCodePage + "): listed";
    for (const auto& n : expected) detail += " " + AsWrittenIn(n, r.codePage);
    detail += expected.empty() ? " none; found" : "; found";
    for (const auto& n : found) detail += " " + n;
    if (found.empty()) detail += " none";
    check("attachments", false, detail);
  } else {
    check("attachments", true, std::to_string(found.size()) + " attachment entries as listed (" + inCodePage + ")");
  }
}

}  // namespace

Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Error("cannot open " + path);
  Bytes data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Reaching the end of the file is normal and does not set bad(); only a real read error does. An
  // empty file gives an empty result, not an exception.
  if (in.bad()) throw Error("cannot read " + path);
  return data;
}

std::uint64_t DefaultUnpackBudget(std::uint64_t packageSize) {
  // Four times the package size, capped at 2 GiB: 10000 bytes allow 40000. Comparing with a
  // quarter of the cap first means the multiplication cannot overflow.
  return packageSize > kMaxUnpackBudget / 4 ? kMaxUnpackBudget : packageSize * 4;
}

// Only an outer archive that cannot be unpacked ends the work early. After that a failed check is
// recorded and the rest go on, so one report can name several faults.
Report Check(const Bytes& package, const Expectations& expect) {
  Report r;
  Checker check(r);
  // The code page of the machine running the check, so attachment names outside ASCII may compare
  // differently on another machine. It is put in the report for that reason.
  r.codePage = GetACP();
  r.unpackBudget = expect.unpackBudget ? *expect.unpackBudget : DefaultUnpackBudget(package.size());

  EntryMap outer;
  try {
    outer = CompressionUtils::ExtractZip(package, r.unpackBudget);
  } catch (const Compression::ZipLimitError& e) {
    check("budget", false, std::string("the package unpacks to more than ") + BudgetText(r.unpackBudget) + ": " + e.what());
    return r;
  } catch (const std::exception& e) {
    check("archive", false, std::string("the package cannot be read as a ZIP archive: ") + e.what());
    return r;
  }
  r.entries = Listing(outer);
  r.unpacked = TotalSize(outer);
  check("archive", true, "the package reads back (headers, data, CRC-32 and sizes)");

  const std::vector<std::string> wanted = {"certificate.cer", "internal.zip", "signatory.sgn"};
  std::vector<std::string> names;
  for (const auto& e : r.entries) names.push_back(e.name);
  // Comparing whole lists catches missing, extra and misplaced entries alike. The lookups below go
  // by name, so a wrong order still gets its certificate and signature examined.
  check("entries", names == wanted,
        names == wanted ? "certificate.cer, internal.zip, signatory.sgn in order"
                        : "expected exactly certificate.cer, internal.zip, signatory.sgn in order");

  const Bytes* cer = outer.Find("certificate.cer");
  const Bytes* inner = outer.Find("internal.zip");
  const Bytes* sig = outer.Find("signatory.sgn");

  platform::certstore::Certificate cert;
  if (cer) {
    try {
      // If decoding throws, `cert` is not assigned and the signature step below has no certificate
      // to work with.
      cert = platform::certstore::Certificate::decode(*cer);
      r.subject = cert.subject();
      r.issuer = cert.issuer();
      r.serialNumber = cert.serialNumber();
      r.notBefore = IsoTime(cert.notBefore());
      r.notAfter = IsoTime(cert.notAfter());
      check("certificate", true, "certificate.cer is an X.509 certificate");
    } catch (const std::exception& e) {
      check("certificate", false, std::string("certificate.cer is not a certificate: ") + e.what());
    }
  } else {
    check("certificate", false, "certificate.cer is missing");
  }

  // A set `cert` implies that `cer` is not null, which makes the dereference of `cer` below valid.
  if (cert && inner && sig) {
    bool verified = false;
    std::string why = "the signature over internal.zip verifies with the enclosed certificate";
    try {
      // Failure comes in two ways, a false result or an exception; both end as a failed check, and
      // the exception adds its reason.
      verified = Practices::Pki::PkiUtils::Verify(*inner, *sig, *cer);
      if (!verified) why = "unable to verify the signature";
    } catch (const std::exception& e) {
      why = std::string("unable to verify the signature: ") + e.what();
    }
    check("signature", verified, why);
  } else {
    check("signature", false, "nothing to verify: an entry is missing");
  }

  // Without an expected client certificate this check is left out of the report rather than
  // counted as passed.
  if (expect.clientCertificate) {
    bool same = false;
    std::string detail = "certificate.cer is not the TLS client certificate";
    try {
      auto client = platform::certstore::Certificate::decode(*expect.clientCertificate);
      // Compares the complete DER encodings, so a certificate that merely shares subject or serial
      // number does not match.
      same = cert && client.der() == cert.der();
    } catch (const std::exception& e) {
      detail = std::string("the TLS client certificate cannot be read: ") + e.what();
    }
    check("client-certificate", same, same ? "certificate.cer is the TLS client certificate" : detail);
  }

  // Only a package that proves itself and its signer gets its inner archive unpacked.
  bool trusted = true;
  // Takes in every check recorded so far, the client certificate included. A new check that should
  // hold back the unpacking has to be made above this loop.
  for (const auto& c : r.checks) trusted = trusted && c.passed;
  if (inner && trusted) {
    CheckInner(*inner, r, check);
  } else if (inner) {
    check("inner-archive", false, "internal.zip was not unpacked: the package's structure, signature or signer does not hold");
  }

  // Must follow CheckInner, which sets r.id. If the inner archive was not opened or its names were
  // wrong, r.id is empty and the check fails with its own wording.
  if (expect.id) {
    bool same = r.id && *r.id == *expect.id;
    check("id", same, same ? "the documents are named for approval " + *expect.id
                           : (r.id ? "the documents are not named for approval " + *expect.id
                                   : "the documents could not be read to find approval " + *expect.id));
  }

  r.valid = true;
  // Runs last because a check added after it would not count towards the verdict.
  for (const auto& c : r.checks) r.valid = r.valid && c.passed;
  return r;
}

std::string ToText(const Report& r) {
  std::string out;
  out += "Package entries:\n";
  for (const auto& e : r.entries) out += "  " + e.name + " (" + std::to_string(e.size) + " bytes)\n";
  // The signer appears whenever a subject was read, even if the signature failed; the list of
  // checks tells whether it held.
  if (!r.subject.empty()) {
    out += "Signer: " + r.subject + "\n";
    out += "  issuer:  " + r.issuer + "\n";
    out += "  serial:  " + r.serialNumber + "\n";
    out += "  valid:   " + r.notBefore + " to " + r.notAfter + "\n";
  }
  if (!r.innerEntries.empty()) {
    out += "internal.zip entries:\n";
    for (const auto& e : r.innerEntries) out += "  " + e.name + " (" + std::to_string(e.size) + " bytes)\n";
  }
  // The kind can be missing beside an id, when the documents were named correctly but the records
  // could not be classified.
  if (r.id) out += "Approval: " + *r.id + (r.kind.empty() ? "" : " (" + r.kind + ")") + "\n";
  if (!r.records.empty()) out += "Records: " + r.records + "\n";
  out += "Names: as written in ANSI code page " + std::to_string(r.codePage) + "\n";
  out += "Unpacked: " + std::to_string(r.unpacked) + " of a budget of " + std::to_string(r.unpackBudget) + " bytes\n";
  out += "Checks:\n";
  for (const auto& c : r.checks) out += std::string(c.passed ? "  ok   " : "  FAIL ") + c.name + ": " + c.detail + "\n";
  out += r.valid ? "VALID\n" : "INVALID\n";
  return out;
}

std::string ToJson(const Report& r) {
  Json j;
  j["valid"] = r.valid;
  auto list = [](const std::vector<EntryInfo>& entries) {
    Json a = Json::array();
    for (const auto& e : entries) a.push_back({{"name", e.name}, {"size", e.size}});
    return a;
  };
  j["entries"] = list(r.entries);
  j["innerEntries"] = list(r.innerEntries);
  if (r.subject.empty()) {
    j["signer"] = nullptr;
  } else {
    j["signer"] = {{"subject", r.subject}, {"issuer", r.issuer}, {"serialNumber", r.serialNumber},
                   {"notBefore", r.notBefore}, {"notAfter", r.notAfter}};
  }
  j["id"] = r.id ? Json(*r.id) : Json(nullptr);
  j["kind"] = r.kind.empty() ? Json(nullptr) : Json(r.kind);
  // Parsed with the same settings as in CheckInner, comments allowed and no exceptions. Records
  // that were not reached or do not parse come out as null.
  Json records = Json::parse(r.records, nullptr, false, true);
  j["records"] = records.is_discarded() ? Json(nullptr) : records;
  j["codePage"] = r.codePage;
  j["unpackBudget"] = r.unpackBudget;
  j["unpacked"] = r.unpacked;
  j["checks"] = Json::array();
  for (const auto& c : r.checks) j["checks"].push_back({{"name", c.name}, {"passed", c.passed}, {"detail", c.detail}});
  // Entry names and exception texts may not be valid UTF-8, on which dump throws by default; the
  // replace handler puts in a substitute character, so the report still gets written.
  return j.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

}  // namespace Kel::Bidhaven::Site
