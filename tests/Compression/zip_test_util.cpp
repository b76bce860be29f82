/*
 * Supplies the archive tests with repeatable input data, file and shell helpers, and a reader that
 * takes an archive apart without using the library under test. Parse relies on Get16 and Get32 and
 * records local and central fields separately, so that tests can compare the two. OneWayBuf stands
 * in for a stream that serves input from memory or collects output.
 */
#include "zip_test_util.h"

#include <random>

#include "test_support.h"

namespace ziptest {

// The standard fixes mt19937's sequence, so a seed gives the same bytes on every platform.
Bytes RandomBytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}

Bytes TextBytes(std::size_t n, std::uint32_t seed) {
  static const char* words[] = {"tender ", "offer ", "price ", "lot ", "delivery ", "contract ", "annex ",
                                "schedule ", "quality ", "12.50 ", "EUR ", "\n"};
  std::mt19937 rng(seed);
  Bytes b;
  while (b.size() < n) {
    const char* w = words[rng() % std::size(words)];
    b.insert(b.end(), w, w + std::char_traits<char>::length(w));
  }
  // The loop may run past n by part of a word; this cuts it to exactly n bytes.
  b.resize(n);
  return b;
}

std::filesystem::path Save(const Bytes& bytes, const std::string& fileName) {
  auto p = testsupport::freshDir("zip") / fileName;
  testsupport::writeFile(p, std::string(bytes.begin(), bytes.end()));
  return p;
}

Bytes Load(const std::filesystem::path& p) {
  std::string s = testsupport::readFile(p);
  return Bytes(s.begin(), s.end());
}

// Single quotes keep spaces and most special characters from the shell. The path itself must not
// contain a single quote.
std::string Quote(const std::filesystem::path& p) { return "'" + p.string() + "'"; }

// Little-endian, as ZIP stores numbers: the bytes 50 4B give 0x4B50. at() makes a read past the
// end throw instead of returning stray memory.
std::uint16_t Get16(const Bytes& b, std::size_t at) { return std::uint16_t(b.at(at) | (b.at(at + 1) << 8)); }
std::uint32_t Get32(const Bytes& b, std::size_t at) { return Get16(b, at) | (std::uint32_t(Get16(b, at + 2)) << 16); }
void Put16(Bytes& b, std::size_t at, std::uint16_t v) {
  b.at(at) = std::uint8_t(v);
  b.at(at + 1) = std::uint8_t(v >> 8);
}
void Put32(Bytes& b, std::size_t at, std::uint32_t v) {
  Put16(b, at, std::uint16_t(v));
  Put16(b, at + 2, std::uint16_t(v >> 16));
}

// Follows the sizes in the headers without searching for signatures, so it suits only archives
// with no comment and no data descriptors. It throws when a record isn't where the previous one
// ends.
RawArchive Parse(const Bytes& zip) {
  RawArchive a;
  // With fewer than 22 bytes this wraps to a huge offset, which at() then rejects.
  const std::size_t end = zip.size() - 22;
  if (Get32(zip, end) != 0x06054b50) throw std::runtime_error("no end record where CreateZip puts it");
  a.endEntries = Get16(zip, end + 10);
  a.cdSize = Get32(zip, end + 12);
  a.cdOffset = Get32(zip, end + 16);
  a.commentSize = Get16(zip, end + 20);
  std::size_t at = 0;
  while (at < a.cdOffset) {
    if (Get32(zip, at) != 0x04034b50) throw std::runtime_error("no local header at " + std::to_string(at));
    RawEntry e;
    e.localOffset = at;
    e.versionNeeded = Get16(zip, at + 4);
    e.flags = Get16(zip, at + 6);
    e.method = Get16(zip, at + 8);
    e.time = Get16(zip, at + 10);
    e.date = Get16(zip, at + 12);
    e.crc = Get32(zip, at + 14);
    e.compressedSize = Get32(zip, at + 18);
    e.size = Get32(zip, at + 22);
    const std::uint16_t nameSize = Get16(zip, at + 26);
    e.extraSize = Get16(zip, at + 28);
    e.name.assign(zip.begin() + long(at + 30), zip.begin() + long(at + 30 + nameSize));
    at += 30 + nameSize + e.extraSize + e.compressedSize;
    a.entries.push_back(e);
  }
  at = a.cdOffset;
  // Fills in the entries from the first pass, so the nth central header is paired with the nth
  // local header, whatever their names say.
  for (RawEntry& e : a.entries) {
    if (Get32(zip, at) != 0x02014b50) throw std::runtime_error("no central header at " + std::to_string(at));
    e.madeBy = Get16(zip, at + 4);
    e.cdVersionNeeded = Get16(zip, at + 6);
    e.cdFlags = Get16(zip, at + 8);
    e.cdMethod = Get16(zip, at + 10);
    e.cdTime = Get16(zip, at + 12);
    e.cdDate = Get16(zip, at + 14);
    e.cdCrc = Get32(zip, at + 16);
    e.cdCompressedSize = Get32(zip, at + 20);
    e.cdSize = Get32(zip, at + 24);
    const std::uint16_t nameSize = Get16(zip, at + 28);
    e.cdExtraSize = Get16(zip, at + 30);
    e.cdCommentSize = Get16(zip, at + 32);
    e.diskNumber = Get16(zip, at + 34);
    e.internalAttributes = Get16(zip, at + 36);
    e.externalAttributes = Get32(zip, at + 38);
    e.cdOffset = Get32(zip, at + 42);
    e.cdName.assign(zip.begin() + long(at + 46), zip.begin() + long(at + 46 + nameSize));
    at += 46 + nameSize + e.cdExtraSize + e.cdCommentSize;
  }
  return a;
}

OneWayBuf::OneWayBuf(const Bytes& input) : input_(input.begin(), input.end()) {
  setg(input_.data(), input_.data(), input_.data() + input_.size());
}

// The result must differ from eof even when c is eof, because a stream takes eof as a failed
// write.
OneWayBuf::int_type OneWayBuf::overflow(int_type c) {
  if (!traits_type::eq_int_type(c, traits_type::eof())) written_.push_back(traits_type::to_char_type(c));
  return traits_type::not_eof(c);
}

// Reporting all n characters as taken keeps the stream good; a smaller count would set its badbit.
std::streamsize OneWayBuf::xsputn(const char* s, std::streamsize n) {
  written_.append(s, static_cast<std::size_t>(n));
  return n;
}

}  // namespace ziptest
