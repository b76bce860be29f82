// The host's wire without a process: frames, requests, reply splitting, callback scripts and
// the caller check.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include <libdeflate.h>
#ifdef _WIN32
#include <windows.h>
#include <wincrypt.h>
#else
#include <openssl/evp.h>
#endif

#include <nlohmann/json.hpp>

#include "nmhost/Caller.h"
#include "nmhost/ExtensionIds.h"
#include "nmhost/Messages.h"
#include "nmhost/Pages.h"
#include "test_support.h"

namespace {

using namespace nmhost;

// Builds just the four-byte length in the machine's own byte order, with no payload behind it, so
// that a case can announce a length the following bytes do not honour. lengthOnly(9) + "abc"
// promises nine bytes and delivers three.
std::string lengthOnly(uint32_t n) {
  std::string s(4, '\0');
  std::memcpy(s.data(), &n, 4);
  return s;
}

// Frames read from a byte string, delivered `step` bytes at a time (pipes give short reads).
std::vector<FrameReader::Frame> readAll(const std::string& bytes, uint32_t max, size_t step = 3) {
  // `at` is the position in `bytes` shared by successive reads. The lambda captures it by
  // reference, so it has to outlive the reader.
  size_t at = 0;
  FrameReader reader(
      [&](char* out, size_t n) {
        // With the default step of 3 even the four-byte length takes two reads, three bytes and
        // then one, so the reader has to go on after a short read. Once all of `bytes` has been
        // handed out this yields 0, which stands for the end of the stream.
        size_t k = std::min({n, step, bytes.size() - at});
        std::memcpy(out, bytes.data() + at, k);
        at += k;
        return k;
      },
      max);
  // A frame that carries an error is still a frame and keeps the loop going. Only an empty
  // optional, at the end of the input, stops it.
  std::vector<FrameReader::Frame> out;
  while (auto f = reader.next()) out.push_back(*f);
  return out;
}

// One byte stream and the frames expected from it, in order.
struct FramingCase {
  const char* name;
  std::string bytes;
  std::vector<std::string> payloads;  // "!" + text: a framing error containing text
};

class Framing : public ::testing::TestWithParam<FramingCase> {};

TEST_P(Framing, ReadsWhatTheStreamHolds) {
  const auto& c = GetParam();
  // The limit of 16 keeps the boundary cases small: a payload of 16 bytes must pass and one of 17
  // must not.
  auto frames = readAll(c.bytes, 16);
  // Fatal on purpose, because the loop below indexes both vectors with the same `i`.
  ASSERT_EQ(frames.size(), c.payloads.size());
  for (size_t i = 0; i < frames.size(); ++i) {
    if (c.payloads[i][0] == '!') {
      EXPECT_TRUE(frames[i].payload.empty());
      // substr(1) takes off the "!" mark. The rest need only occur somewhere in the error, so the
      // wording around it may change.
      EXPECT_NE(frames[i].error.find(c.payloads[i].substr(1)), std::string::npos) << frames[i].error;
    } else {
      EXPECT_EQ(frames[i].error, "");
      EXPECT_EQ(frames[i].payload, c.payloads[i]);
    }
  }
}

// A stream that ends inside a length or a payload gives neither a frame nor an error: in
// CutInThePayload only "ok" comes back. The same holds for a length over the limit when the stream
// ends before its bytes have been dropped, as in HugeLengthAtTheEnd. CutInTheLength gives its
// string an explicit size of 2, since the zero byte would otherwise end the literal.
INSTANTIATE_TEST_SUITE_P(
    Cases, Framing,
    ::testing::Values(
        FramingCase{"Two", frame("{\"a\":1}") + frame("[]"), {"{\"a\":1}", "[]"}},
        FramingCase{"AtTheLimit", frame(std::string(16, 'x')), {std::string(16, 'x')}},
        // Too long: its bytes are dropped and the next frame is read in step.
        FramingCase{"OverTheLimitThenGood", frame(std::string(17, 'x')) + frame("ok"), {"!larger than", "ok"}},
        FramingCase{"EmptyThenGood", lengthOnly(0) + frame("ok"), {"!empty", "ok"}},
        FramingCase{"CutInTheLength", frame("ok") + std::string("\x05\x00", 2), {"ok"}},
        FramingCase{"CutInThePayload", frame("ok") + lengthOnly(9) + "abc", {"ok"}},
        FramingCase{"HugeLengthAtTheEnd", lengthOnly(0xFFFFFFFFu) + "abc", {}},
        FramingCase{"Nothing", "", {}}),
    [](const auto& info) { return info.param.name; });

// A plain TEST, so it is listed as Framing.DefaultLimitIs64MiB, while the parameterized tests
// above are listed under Cases/Framing. A filter of Framing.* alone runs only this one.
TEST(Framing, DefaultLimitIs64MiB) {
  // One byte over the limit is sent in full, so the reader has to drop all of it to find the frame
  // "1" behind it. The step of 1 << 20 keeps this quick; three bytes at a time would take over
  // twenty million reads.
  auto frames = readAll(lengthOnly(kMaxRequestBytes + 1) + std::string(kMaxRequestBytes + 1, ' ') + frame("1"),
                        kMaxRequestBytes, 1 << 20);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_NE(frames[0].error.find("64 MiB"), std::string::npos) << frames[0].error;
  EXPECT_EQ(frames[1].payload, "1");
}

// One request text and what parsing must make of it. A case with an empty `error` must give an
// `id`, because the test dereferences it.
struct RequestCase {
  const char* name;
  std::string payload;
  std::optional<int64_t> id;
  std::string error;  // empty: a call
};

class Requests : public ::testing::TestWithParam<RequestCase> {};

TEST_P(Requests, ParseOrSayWhatIsWrong) {
  const auto& c = GetParam();
  Request r = parseRequest(c.payload);
  if (c.error.empty()) {
    // The streamed std::get is evaluated only when the assertion fails. With a good call it is not
    // reached, so it cannot throw for holding the other alternative.
    ASSERT_TRUE(std::holds_alternative<CallRequest>(r)) << std::get<MalformedRequest>(r).error;
    EXPECT_EQ(std::get<CallRequest>(r).id, *c.id);
  } else {
    ASSERT_TRUE(std::holds_alternative<MalformedRequest>(r));
    const auto& bad = std::get<MalformedRequest>(r);
    // Compares two optionals, so a case with std::nullopt requires that no id is reported at all,
    // not merely some default number.
    EXPECT_EQ(bad.id, c.id);
    EXPECT_NE(bad.error.find(c.error), std::string::npos) << bad.error;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Requests,
    ::testing::Values(
        RequestCase{"Call", R"({"id":7,"type":"call","url":"http://127.0.0.1/","method":"M","args":["a",null,true,2]})", 7, ""},
        RequestCase{"NoArgs", R"({"id":8,"type":"call","url":"u","method":"M"})", 8, ""},
        // Text that is not JSON still fails the call whose id came before it: the page's
        // promise settles.
        RequestCase{"NotJson", "{\"id\":1,", 1, "not JSON"},
        RequestCase{"NotJsonAtAll", "not json", std::nullopt, "not JSON"},
        RequestCase{"BadUtf8", "{\"id\":1,\"type\":\"\xff\"}", 1, "not JSON"},
        RequestCase{"LoneSurrogate", R"({"id":9,"type":"call","url":"u","method":"M","args":["a\ud800b"]})", 9, "not JSON"},
        RequestCase{"Array", "[1]", std::nullopt, "not a JSON object"},
        RequestCase{"Scalar", "1", std::nullopt, "not a JSON object"},
        RequestCase{"NoId", R"({"type":"call"})", std::nullopt, "\"id\""},
        RequestCase{"TextId", R"({"id":"1","type":"call"})", std::nullopt, "\"id\""},
        RequestCase{"UnknownType", R"({"id":2,"type":"eval","url":"u","method":"M"})", 2, "Unknown message type"},
        RequestCase{"NoUrl", R"({"id":3,"type":"call","method":"M"})", 3, "\"url\""},
        RequestCase{"NoMethod", R"({"id":4,"type":"call","url":"u","method":""})", 4, "\"method\""},
        RequestCase{"ArgsNotArray", R"({"id":5,"type":"call","url":"u","method":"M","args":"x"})", 5, "not an array"},
        RequestCase{"ObjectArg", R"({"id":6,"type":"call","url":"u","method":"M","args":[{}]})", 6, "JSON text"},
        RequestCase{"ArrayArg", R"({"id":6,"type":"call","url":"u","method":"M","args":["a",["b"]]})", 6, "JSON text"},
        RequestCase{"ArgsObject", R"({"id":6,"type":"call","url":"u","method":"M","args":{}})", 6, "not an array"},
        RequestCase{"ObjectElsewhere", R"({"id":6,"type":"call","url":{},"method":"M"})", 6, "other than \"args\""},
        RequestCase{"UrlNotText", R"({"id":6,"type":"call","url":1,"method":"M"})", 6, "\"url\""},
        RequestCase{"FloatId", R"({"id":1.5,"type":"call"})", std::nullopt, "\"id\""}),
    [](const auto& info) { return info.param.name; });

TEST(Requests, ArgumentsKeepTheirKinds) {
  Request r = parseRequest(R"({"id":7,"type":"call","url":"u","method":"M","args":["a\u00e9\n",null,true,-2.5,3]})");
  ASSERT_TRUE(std::holds_alternative<CallRequest>(r));
  const auto& c = std::get<CallRequest>(r);
  ASSERT_EQ(c.args.size(), 5u);
  EXPECT_EQ(std::get<std::string>(c.args[0]), "a\xC3\xA9\n");
  // A JSON null arrives as std::monostate, so it stays distinct from an empty string and from
  // false.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(c.args[1]));
  EXPECT_EQ(std::get<bool>(c.args[2]), true);
  EXPECT_EQ(std::get<double>(c.args[3]), -2.5);
  // The integer 3 is held as a double like -2.5. std::get would throw if whole numbers had an
  // alternative of their own.
  EXPECT_EQ(std::get<double>(c.args[4]), 3.0);
  EXPECT_EQ(c.url, "u");
  EXPECT_EQ(c.method, "M");
}

// A result's text is written without the JSON library, as the library writes it.
TEST(Replies, ResultTextIsEscapedAsTheJsonLibraryWritesIt) {
  // The size of 9 takes in the literal's closing NUL after its eight characters, so a zero byte
  // inside a text is covered too.
  const std::string texts[] = {"", "plain", "q\"b\\s/", std::string("\x01\x1f\b\f\n\r\t\x7f", 9),
                               "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80 \u05de"};
  for (const auto& t : texts) {
    // The library's object type sorts its keys, so equality with dump() also fixes the member
    // order id, type, value as well as the escapes.
    EXPECT_EQ(resultMessage(4, t), nlohmann::json({{"id", 4}, {"type", "result"}, {"value", t}}).dump()) << t;
  }
  // Bytes that are not UTF-8 (a stray continuation, an overlong form, a surrogate, a cut
  // sequence) each become U+FFFD; the rest stays.
  const std::string bad = "a\x80" "b\xC0\xAF" "c\xED\xA0\x80" "d\xE2\x82";
  // The parser rejects invalid UTF-8, so getting through this line already shows that the message
  // was repaired.
  const auto back = nlohmann::json::parse(resultMessage(4, bad))["value"].get<std::string>();
  // U+FFFD is EF BF BD in UTF-8. This looks at single bytes: nothing but the four letters and
  // those three byte values may remain.
  EXPECT_EQ(back.find_first_not_of("abcd\xEF\xBF\xBD"), std::string::npos) << back;
  // One stray byte gives exactly one replacement: "a", three bytes, "b" make five.
  EXPECT_EQ(back.substr(0, 5), "a\xEF\xBF\xBD" "b");
  EXPECT_NE(back.find("c"), std::string::npos);
  // The sequence cut off by the end of the text is replaced as well, not silently dropped.
  EXPECT_EQ(back.back(), '\xBD');
}

TEST(Replies, SmallReplyIsOneFrame) {
  std::string m = resultMessage(3, std::string("x"));
  EXPECT_EQ(m, R"({"id":3,"type":"result","value":"x"})");
  // Below the limit the message goes out byte for byte, with none of the members that splitting
  // adds.
  auto frames = replyFrames(m);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0], frame(m));
}

// A packed piece back to its text.
std::string unpack(const std::string& base64) {
  // Zero bytes are not a valid Deflate stream and the decompressor would report an error, so an
  // empty piece is answered here.
  if (base64.empty()) return {};
  // Four base64 characters carry at most three bytes, so this is an upper bound that each branch
  // below trims to the real size.
  std::string deflated(base64.size() / 4 * 3, '\0');
#ifdef _WIN32
  // `n` goes in as the room available and comes back as the number of bytes written.
  DWORD n = static_cast<DWORD>(deflated.size());
  EXPECT_TRUE(CryptStringToBinaryA(base64.data(), static_cast<DWORD>(base64.size()), CRYPT_STRING_BASE64,
                                   reinterpret_cast<BYTE*>(deflated.data()), &n, nullptr, nullptr));
  deflated.resize(n);
#else
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(deflated.data()),
                                reinterpret_cast<const unsigned char*>(base64.data()), static_cast<int>(base64.size()));
  EXPECT_GE(n, 0);
  // EVP_DecodeBlock counts padding as decoded zero bytes, so each "=" among the last two
  // characters is taken off again. "QQ==" decodes to 3 bytes, less 2, which leaves the single byte
  // "A".
  deflated.resize(static_cast<size_t>(n) - std::count(base64.end() - std::min<size_t>(2, base64.size()), base64.end(), '='));
#endif
  // The unpacked size is not sent along, so the buffer is made for the worst case: 100 packed
  // bytes get room for 103,264. The cap of 64 MiB bounds the allocation for long input.
  std::string text(std::min<size_t>(deflated.size() * 1032 + 64, 64 * 1024 * 1024), '\0');  // Deflate's largest ratio
  size_t got = 0;
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  // Passing `&got` allows the text to be shorter than the buffer. With a null pointer there
  // libdeflate demands that the output fill it exactly.
  const auto r = libdeflate_deflate_decompress(d, deflated.data(), deflated.size(), text.data(), text.size(), &got);
  libdeflate_free_decompressor(d);
  EXPECT_EQ(r, LIBDEFLATE_SUCCESS);
  text.resize(got);
  return text;
}

// Splits `message` with `limit` and checks every frame against it; returns the reply as the
// page rebuilds it (its long text joined from the parts ahead of it, and unpacked when it
// travelled packed).
nlohmann::json splitAndJoin(const std::string& message, uint32_t limit, size_t& count, bool* packed = nullptr) {
  // Meant for messages long enough to be split or packed: the last frame must hold `parts` and
  // `partsOf`, and a reply sent unchanged has neither.
  auto frames = replyFrames(message, limit);
  count = frames.size();
  std::string joined;
  nlohmann::json reply;
  for (size_t i = 0; i < frames.size(); ++i) {
    uint32_t length = 0;
    std::memcpy(&length, frames[i].data(), 4);
    // The length counts the payload only, not its own four bytes, and the limit applies to that
    // same number.
    EXPECT_EQ(length, frames[i].size() - 4);
    EXPECT_LE(length, limit);
    // Each frame must be valid JSON by itself. A cut through a UTF-8 character or through an
    // escape would make this parse throw.
    auto m = nlohmann::json::parse(frames[i].substr(4));
    const bool deflated = m.contains("encoding");
    if (deflated) {
      EXPECT_EQ(m["encoding"], "deflate-base64");
    }
    if (i + 1 < frames.size()) {
      // A part holds `type` and `data`, and `encoding` when packed, and nothing else.
      EXPECT_EQ(m.size(), deflated ? 3u : 2u) << m;
      EXPECT_EQ(m["type"], "part");
      // Pieces are unpacked one by one and then joined, so each packed piece has to be a complete
      // Deflate stream in complete base64 groups.
      joined += deflated ? unpack(m["data"]) : m["data"].get<std::string>();
      continue;
    }
    // Reports the encoding of the last frame only.
    if (packed) *packed = deflated;
    EXPECT_EQ(m["parts"], frames.size() - 1) << "the reply counts the parts ahead of it";
    // The frame itself names the member that was split, so the same code rebuilds results and
    // callbacks.
    const std::string key = m["partsOf"];
    // The last frame carries the tail of the text, so its own piece goes behind the parts. With
    // three frames `parts` is 2, and the order is first, second, then this one.
    m[key] = joined + (deflated ? unpack(m[key]) : m[key].get<std::string>());
    // The members added for the journey are removed, so that the result can be compared with the
    // original message as a whole.
    m.erase("encoding");
    m.erase("parts");
    m.erase("partsOf");
    reply = m;
  }
  return reply;
}

TEST(Replies, LongReplyIsSplitAndRejoinsWhole) {
  // Multi-byte characters, quotes and control characters (which grow sixfold when escaped),
  // drawn at random so that the text does not deflate and travels as it is: no piece may cut
  // one of them or its escape.
  std::mt19937 random(5);
  // The generator's sequence is fixed by the standard for a given seed and is used without a
  // distribution, so the text is the same on every platform.
  std::string value;
  for (int i = 0; i < 40000; ++i) {
    const unsigned pick = random() % 8;
    if (pick < 5) {
      // The range 0x4E00 to 0x9C1F stays within three-byte UTF-8 and clear of the surrogates.
      // 0x4E00 itself becomes E4 B8 80.
      const unsigned c = 0x4E00 + random() % 20000;  // three bytes of UTF-8
      value += {static_cast<char>(0xE0 | (c >> 12)), static_cast<char>(0x80 | ((c >> 6) & 0x3F)),
                static_cast<char>(0x80 | (c & 0x3F))};
    } else if (pick == 5) {
      value += "\U0001F600";
    } else if (pick == 6) {
      value += '"';
    } else {
      value += static_cast<char>(1 + random() % 30);
    }
  }
  size_t count = 0;
  // Starts as true so that the check for false below proves that splitAndJoin set it.
  bool packed = true;
  // 200 leaves little room beside a frame's own members. 4096 and 4099 differ by three bytes,
  // which moves the cuts to other places in the text.
  for (uint32_t limit : {200u, 4096u, 4099u}) {
    std::string m = resultMessage(9, value);
    EXPECT_EQ(splitAndJoin(m, limit, count, &packed), nlohmann::json::parse(m)) << limit;
    EXPECT_FALSE(packed);
    // Escaped, the text is about 130 KB, which needs some thirty frames even at the larger limits.
    EXPECT_GT(count, 10u);
  }
}

TEST(Replies, LongTextThatDeflatesTravelsPacked) {
  // The real limit: a 3 MB draft, and a callback's long JSON text; both deflate to little.
  size_t count = 0;
  bool packed = false;
  // The tail of a Hebrew letter, a quote, a newline and a control character shows that text
  // needing several bytes or an escape survives packing too.
  std::string big = resultMessage(10, std::string(3 * 1024 * 1024, 'd') + "\u05d0\"\n\x01");
  EXPECT_EQ(splitAndJoin(big, kMaxReplyBytes, count, &packed), nlohmann::json::parse(big));
  EXPECT_TRUE(packed);
  // Dividing by kReplyPartBytes gives roughly the parts that the plain text would need; the count
  // must stay below half of that.
  EXPECT_LT(count, 3 * 1024 * 1024 / kReplyPartBytes / 2) << "far fewer frames than the text as it is";
  std::string callback = callbackMessage("scenario.loaded", "{\"Comment\":\"" + std::string(1500000, 'c') + "\"}");
  EXPECT_EQ(splitAndJoin(callback, kMaxReplyBytes, count, &packed), nlohmann::json::parse(callback));
  EXPECT_TRUE(packed);
  // Packed and still longer than a part: split like any text.
  std::mt19937 random(9);
  // Words of one to eight letters in random order shrink well but not to nothing. Each carries
  // three bits of choice in about 5.5 bytes, so 200,000 bytes keep at least 13 KB, or 18 KB in
  // base64, which is five frames or more at 4096.
  std::string words;
  while (words.size() < 200000) words += std::string("abcdefgh").substr(0, 1 + random() % 8) + " ";
  std::string m = resultMessage(11, words);
  EXPECT_EQ(splitAndJoin(m, 4096, count, &packed), nlohmann::json::parse(m));
  EXPECT_TRUE(packed);
  EXPECT_GT(count, 3u);
  // Only when it pays: a short reply is not touched, and text that does not deflate travels
  // as it is.
  const std::string shortReply = resultMessage(12, std::string("short"));
  EXPECT_EQ(replyFrames(shortReply, 4096), std::vector{frame(shortReply)});
  std::string noise;
  // Ninety different characters hold about 6.5 bits each. Deflate could bring 100,000 of them down
  // to some 81,000 bytes, but base64 adds a third and ends near 108,000, longer than the text
  // itself.
  for (int i = 0; i < 100000; ++i) noise += static_cast<char>('!' + random() % 90);
  m = resultMessage(13, noise);
  EXPECT_EQ(splitAndJoin(m, 4096, count, &packed), nlohmann::json::parse(m));
  EXPECT_FALSE(packed) << "text that does not deflate is not packed";
}

TEST(Replies, ReplyThatCannotBeSplitBecomesAnError) {
  // Only its longest text is split: a reply whose other members alone pass the limit is not.
  std::string m = callbackMessage(std::string(300, 'n'), "\"" + std::string(400, 'j') + "\"");
  // Even with the 400-character text taken out completely, the 300-character name would still be
  // over the limit of 200.
  auto frames = replyFrames(m, 200);
  // The error stands alone: no part may go out ahead of a reply that cannot be completed.
  ASSERT_EQ(frames.size(), 1u);
  auto e = nlohmann::json::parse(frames[0].substr(4));
  EXPECT_EQ(e["type"], "error");
  // The error that replaces the reply has to respect the same limit, or it could not be delivered
  // either.
  EXPECT_LE(frames[0].size() - 4, 200u);
  EXPECT_NE(e["message"].get<std::string>().find("too large"), std::string::npos) << e;
}

// A callback script and the two pieces expected from it. `name` and `json` are compared only when
// `accepted` is true, so refused cases leave them empty.
struct ScriptCase {
  const char* script;
  bool accepted;
  const char* name;
  const char* json;
};

class CallbackScripts : public ::testing::TestWithParam<ScriptCase> {};

TEST_P(CallbackScripts, OnlyNameOfJson) {
  const auto& c = GetParam();
  auto parsed = parseCallbackScript(c.script);
  // Fatal on a mismatch, with the script in the message, before the parsed pieces are looked at.
  ASSERT_EQ(parsed.has_value(), c.accepted) << c.script;
  if (parsed) {
    EXPECT_EQ(parsed->name, c.name);
    EXPECT_EQ(parsed->json, c.json);
  }
}

// The accepted form is a dotted name, one pair of parentheses and an optional closing semicolon.
// Between the parentheses there may be nothing, which gives an empty `json`, or JSON text: `null`
// passes and `document.cookie` does not. Each part of the name must be non-empty and must not
// begin with a digit, and anything after the call refuses the whole script.
INSTANTIATE_TEST_SUITE_P(
    Cases, CallbackScripts,
    ::testing::Values(ScriptCase{R"(tenderPage.uploaded({"success":true,"data":"17"}))", true, "tenderPage.uploaded",
                                 R"({"success":true,"data":"17"})"},
                      ScriptCase{"app.saved();", true, "app.saved", ""},
                      ScriptCase{"$a._b1(null);", true, "$a._b1", "null"},
                      ScriptCase{"done([1,2])", true, "done", "[1,2]"},
                      ScriptCase{".done({});", false, "", ""},  // an event without jsCallbackTarget
                      ScriptCase{"a..b({})", false, "", ""},
                      ScriptCase{"a.b.({})", false, "", ""},
                      ScriptCase{"1a({})", false, "", ""},
                      ScriptCase{"a[\"b\"]({})", false, "", ""},
                      ScriptCase{"alert(1);alert(2)", false, "", ""},
                      ScriptCase{"f({}) ; g()", false, "", ""},
                      ScriptCase{"f(document.cookie)", false, "", ""},
                      ScriptCase{"f({})(1)", false, "", ""},
                      ScriptCase{"f", false, "", ""},
                      ScriptCase{"", false, "", ""}),
    [](const auto& info) { return std::to_string(info.index) + "_" + testsupport::caseName(info.param.script); });

// The arguments as the browser passes them, without the program's own name in front.
struct CallerCase {
  std::vector<std::string> args;
  bool allowed;
};

class Callers : public ::testing::TestWithParam<CallerCase> {};

TEST_P(Callers, OnlyOurExtensionInEitherBrowsersForm) {
  EXPECT_EQ(callerAllowed(GetParam().args), GetParam().allowed);
}

// The comparison is exact. Chromium's form is a single origin with its closing slash, so leaving
// the slash out or adding a path is refused. Gecko's form is two arguments, the manifest's path
// and then the extension's id, where even a trailing space refuses the caller.
INSTANTIATE_TEST_SUITE_P(
    Cases, Callers,
    ::testing::Values(
        CallerCase{{std::string("chrome-extension://") + kChromiumExtensionId + "/"}, true},
        CallerCase{{"/usr/lib/mozilla/native-messaging-hosts/kel.bidhaven.nmhost.json", kGeckoExtensionId}, true},
        CallerCase{{"chrome-extension://aaaabbbbccccddddeeeeffffgggghhhh/"}, false},
        CallerCase{{std::string("chrome-extension://") + kChromiumExtensionId}, false},
        CallerCase{{std::string("chrome-extension://") + kChromiumExtensionId + "/x/"}, false},
        CallerCase{{"/x.json", "other@example.org"}, false},
        CallerCase{{"/x.json", std::string(kGeckoExtensionId) + " "}, false},
        CallerCase{{kGeckoExtensionId}, false},  // one argument: Chromium's form only
        CallerCase{{}, false}),
    [](const auto& info) { return std::to_string(info.index) + (info.param.allowed ? "_Allowed" : "_Refused"); });

// ---- the pages served ---------------------------------------------------------------------

struct PageCase {
  const char* name;
  std::string pattern;
  std::string address;
  bool served;
};

class Pages : public ::testing::TestWithParam<PageCase> {};

TEST_P(Pages, MatchAsTheBrowsersMatchPatterns) {
  EXPECT_EQ(patternMatches(GetParam().pattern, GetParam().address), GetParam().served);
}

// A pattern without a port accepts any port, and one with a port only that port. "*." covers the
// domain itself and subdomains at any depth, but only at a dot, so evilbidhaven.example stays out.
// In UserInfo the text before the "@" is a user name and password, and the real host is
// evil.example. A "*" in the path also runs across slashes, as in /tenders/a/b.html.
INSTANTIATE_TEST_SUITE_P(
    Cases, Pages,
    ::testing::Values(
        PageCase{"SiteAnyPath", "https://tender.bidhaven.example/*", "https://tender.bidhaven.example/a/b.html?x=1", true},
        PageCase{"SiteAnyPort", "https://tender.bidhaven.example/*", "https://tender.bidhaven.example:8443/", true},
        PageCase{"HostCase", "https://tender.bidhaven.example/*", "https://TENDER.bidhaven.example/", true},
        PageCase{"OtherScheme", "https://tender.bidhaven.example/*", "http://tender.bidhaven.example/", false},
        PageCase{"HostAsPrefix", "https://tender.bidhaven.example/*", "https://tender.bidhaven.example.evil/", false},
        PageCase{"UserInfo", "http://127.0.0.1/*", "http://127.0.0.1:80@evil.example/", false},
        PageCase{"LoopbackPort", "http://127.0.0.1/*", "http://127.0.0.1:8080/pages/proposal.html", true},
        PageCase{"OtherLoopbackName", "http://127.0.0.1/*", "http://localhost/", false},
        PageCase{"FilePage", "http://127.0.0.1/*", "file:///home/v/Downloads/x.html", false},
        PageCase{"PortWritten", "https://localhost:8443/*", "https://localhost:8444/", false},
        PageCase{"PortWrittenSame", "https://localhost:8443/*", "https://localhost:8443/p", true},
        PageCase{"Subdomains", "https://*.bidhaven.example/*", "https://a.tender.bidhaven.example/", true},
        PageCase{"SubdomainsOwnDomain", "https://*.bidhaven.example/*", "https://bidhaven.example/", true},
        PageCase{"SubdomainsNotSuffix", "https://*.bidhaven.example/*", "https://evilbidhaven.example/", false},
        PageCase{"AnyWebScheme", "*://tender.bidhaven.example/*", "http://tender.bidhaven.example/", true},
        PageCase{"AnyWebSchemeNotFile", "*://tender.bidhaven.example/*", "ftp://tender.bidhaven.example/", false},
        PageCase{"PathGlob", "https://h.example/tenders/*.html", "https://h.example/tenders/a/b.html", true},
        PageCase{"PathGlobMiss", "https://h.example/tenders/*.html", "https://h.example/other/b.html", false},
        PageCase{"NotAnAddress", "http://127.0.0.1/*", "127.0.0.1/", false}),
    [](const auto& info) { return info.param.name; });

// The host's list is the extension's own (read from its manifest when built): no file pages.
TEST(Pages, BuiltInListIsTheExtensionsMatches) {
  // Checks the list compiled into the host, so a change to the patterns it is built from can
  // change the answers expected here.
  const auto pages = builtInPagePatterns();
  EXPECT_TRUE(pageServed("https://tender.bidhaven.example/proposal.html", pages));
  EXPECT_TRUE(pageServed("http://127.0.0.1:8080/proposal.html", pages));
  EXPECT_FALSE(pageServed("file:///tmp/proposal.html", pages));
  EXPECT_FALSE(pageServed("https://localhost/proposal.html", pages));
  // Comment lines and blank lines are skipped, surrounding spaces and the carriage return are
  // trimmed, and the last line counts without a newline. The expected vector is in parentheses
  // because the macro would otherwise split it at the comma between the braces.
  EXPECT_EQ(parsePagePatterns("# site\n\n  https://localhost/*  \r\nhttp://x/*"),
            (std::vector<std::string>{"https://localhost/*", "http://x/*"}));
}

}  // namespace
