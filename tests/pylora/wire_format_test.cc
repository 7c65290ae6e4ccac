/*
 * Tests the pylora wire format: value escaping, making and unwrapping the per-process transport
 * key, AES and gzip round trips, request frames and response checks. Every key comes from
 * TestKeys(), which passes the public PEM of the keys returned by pylora_test::ProcessKeys() to
 * MakeTransportKeys. Requests are checked by decoding them back with the matching private PEM. The
 * byte-level test reads the encoded package with TaggedReader.
 */
#include "pylora/wire_format.h"

#include <gtest/gtest.h>

#include <random>

#include "analytics_sink.h"
#include "pylora_fixture.h"
#include "base/settings.h"
#include "base/text.h"
#include "pylora/transport_crypto.h"

namespace {
using namespace pylora;

const analytics_sink::StandInKeys& StandIn() { return pylora_test::ProcessKeys(); }

// The public PEM here is valid, so a fresh key is expected; the fallback pair passed in is
// returned only when no key can be made.
TransportKeys TestKeys() { return MakeTransportKeys(StandIn().analytics_public_pem, "AAAAAAAAAAAAAAAA", "unused"); }

// '=', '&', '|' and '+' become percent codes, '\r' and '\n' each become one space, and an embedded
// NUL cuts the value at that byte.
TEST(WireFormat, ValuesAreEscaped) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"a=b&c|d\ne", "a%3Db%26c%7Cd e"},
      {"1+1\r\n", "1%2B1  "},
      {std::string("cut\0here", 8), "cut"},
      {"plain text", "plain text"},
  };
  for (const auto& c : cases) EXPECT_EQ(wire::EscapeValue(c.in), c.out);
}

TEST(WireFormat, TransportKeyIsFreshAndUnwrapsWithTheServiceKey) {
  TransportKeys keys = TestKeys();
  ASSERT_TRUE(keys.fresh);
  ASSERT_EQ(keys.process_key.size(), 16u);
  EXPECT_EQ(keys.process_key.find_first_not_of("0123456789ABCDEF"), std::string::npos);
  // 172 Base64 characters are what 128 bytes encode to: 43 groups of 4 characters.
  ASSERT_EQ(keys.wrapped_key.size(), 172u);
  auto raw = base::Base64Decode(keys.wrapped_key);
  ASSERT_TRUE(raw);
  EXPECT_EQ(RsaDecrypt(*raw, StandIn().analytics_private_pem), keys.process_key);
  // Two processes get different keys.
  EXPECT_NE(TestKeys().process_key, keys.process_key);
}

TEST(WireFormat, FallbackPairIsUsedWhenNoKeyCanBeMade) {
  // The PEM cannot be parsed, so the given pair comes back unchanged and fresh is false.
  TransportKeys keys = MakeTransportKeys("not a pem", "FALLBACKKEY00001", "wrapped-fallback");
  EXPECT_FALSE(keys.fresh);
  EXPECT_EQ(keys.process_key, "FALLBACKKEY00001");
  EXPECT_EQ(keys.wrapped_key, "wrapped-fallback");
  // The fallback pair the stand-in made belongs together.
  auto raw = base::Base64Decode(StandIn().fallback_wrapped_key);
  ASSERT_TRUE(raw);
  EXPECT_EQ(RsaDecrypt(*raw, StandIn().analytics_private_pem), StandIn().fallback_key);
}

TEST(WireFormat, AesRoundTripsEveryLength) {
  for (size_t n : {0, 1, 15, 16, 17, 31, 32, 1000}) {
    std::string plain(n, 'x');
    for (size_t i = 0; i < n; ++i) plain[i] = static_cast<char>(i * 7);
    auto enc = AesEncrypt(plain, "0123456789ABCDEF");
    ASSERT_TRUE(enc);
    // The cipher text always gets one more block than whole blocks fit in: n=15 gives 16 bytes,
    // n=16 gives 32, n=0 gives 16.
    EXPECT_EQ(enc->size(), (n / 16 + 1) * 16);
    EXPECT_EQ(AesDecrypt(*enc, "0123456789ABCDEF"), plain) << n;
  }
  // A key that is not 16 bytes long makes encryption fail instead of producing output.
  EXPECT_FALSE(AesEncrypt("x", "short key"));
}

TEST(WireFormat, RequestDecodesBackToTheEvent) {
  TransportKeys keys = TestKeys();
  StringMap record = {{"event_time", "1700000000123"},
                      {"note", "a=b&c|d\ne"},
                      {"long", std::string(300, 'L')},
                      {"utf8", "\xE4\xBD\xA0\xE5\xA5\xBD"}};
  auto frame = wire::BuildRequestFrame("KVTESTAPPKEY0001", "my_event", record, keys);
  ASSERT_TRUE(frame);
  // The first two bytes are a big-endian length that counts the whole frame, including themselves
  // and the trailing CRLF.
  EXPECT_EQ(((static_cast<uint8_t>((*frame)[0]) << 8) | static_cast<uint8_t>((*frame)[1])), frame->size());
  EXPECT_EQ(frame->substr(frame->size() - 2), "\r\n");

  auto payload = wire::Unframe(*frame);
  ASSERT_TRUE(payload);
  std::string error;
  auto decoded = wire::DecodeRequestPayload(*payload, StandIn().analytics_private_pem, &error);
  ASSERT_TRUE(decoded) << error;
  EXPECT_EQ(decoded->app_key, "KVTESTAPPKEY0001");
  EXPECT_EQ(decoded->process_key, keys.process_key);
  EXPECT_EQ(decoded->header.at("encr_type"), "rsapost");
  EXPECT_EQ(decoded->header.at("cmd"), "request_v2");
  EXPECT_EQ(decoded->header.at("pyl_key"), keys.wrapped_key);
  ASSERT_EQ(decoded->events.size(), 1u);
  const auto& ev = decoded->events[0];
  EXPECT_EQ(ev.event_code, "my_event");
  EXPECT_EQ(ev.event_time_ms, 1700000000123);
  // Values come back in their escaped form; the long and UTF-8 values are returned unchanged.
  EXPECT_EQ(ev.record.at("note"), "a%3Db%26c%7Cd e");
  EXPECT_EQ(ev.record.at("long"), std::string(300, 'L'));
  EXPECT_EQ(ev.record.at("utf8"), "\xE4\xBD\xA0\xE5\xA5\xBD");
}

TEST(WireFormat, RecordLayoutCarriesTheZeroTypeAndLongStrings) {
  std::string package = wire::EncodeRequestPackage("K", "e", {{"big", std::string(256, 'b')}}, 5);
  // Tag 4 of the event record holds 0: one head byte (tag 4, type 12) and no body.
  std::string record_start("\x0A\x06\x00\x16\x00\x26\x00\x36\x01" "e" "\x4C", 11);
  EXPECT_NE(package.find(record_start), std::string::npos);
  // The 256-byte value is a long string (tag 1, type 7) with a 4-byte length.
  EXPECT_NE(package.find(std::string("\x17\x00\x00\x01\x00", 5) + std::string(256, 'b')), std::string::npos);
  // Missing "event_time": the time given (5) is used.
  TaggedReader r(package);
  // The reader must go in order: the list head at tag 4, then its first struct at tag 0, before
  // the int at tag 7 can be read.
  r.ReadListHead(4, true);
  ASSERT_TRUE(r.ReadStructBegin(0, true));
  EXPECT_EQ(r.ReadInt(7, true), 5);
}

TEST(WireFormat, FramesLongerThanTheLengthFieldAreRefused) {
  std::mt19937 rng(1);
  std::string noise(70000, '\0');
  // Each 0 in a value would cut it short, so the 70000 bytes are all kept and already exceed what
  // a 16-bit length can count.
  for (auto& c : noise) c = static_cast<char>(1 + rng() % 255);  // no zero: values end there
  EXPECT_FALSE(wire::BuildRequestFrame("K", "e", {{"noise", noise}}, TestKeys()));
  // Frame adds 4 bytes (2 of length and 2 of CRLF), so 65531 + 4 = 65535 is the largest frame the
  // length field can describe.
  EXPECT_FALSE(wire::Frame(std::string(65532, 'x')));
  EXPECT_TRUE(wire::Frame(std::string(65531, 'x')));
}

// Among these codes only -1 gives kFailure. An empty response, a response sealed with another key,
// and bytes that do not parse are all reported as distinct success verdicts.
TEST(WireFormat, ResponseCheck) {
  std::string key = "0123456789ABCDEF";
  auto ok = wire::BuildResponseFrame(0, key, 1);
  auto rejected = wire::BuildResponseFrame(-1, key, 1);
  auto other = wire::BuildResponseFrame(7, key, 1);
  ASSERT_TRUE(ok && rejected && other);
  struct Case {
    std::string response;
    std::string key;
    wire::Verdict verdict;
  } cases[] = {
      {"", key, wire::Verdict::kEmptyAsSuccess},
      {*ok, key, wire::Verdict::kSuccess},
      {*other, key, wire::Verdict::kSuccess},
      {*rejected, key, wire::Verdict::kFailure},
      {*rejected, "FEDCBA9876543210", wire::Verdict::kParseFailedAsSuccess},  // another key
      {"garbage bytes", key, wire::Verdict::kParseFailedAsSuccess},
      {"ab", key, wire::Verdict::kParseFailedAsSuccess},
  };
  for (const auto& c : cases) EXPECT_EQ(wire::CheckResponse(c.response, c.key), c.verdict) << c.response.size();
}

TEST(WireFormat, GunzipRefusesDamagedAndOversizedInput) {
  auto z = Gzip(std::string(100000, 'a'));
  ASSERT_TRUE(z);
  EXPECT_EQ(Gunzip(*z), std::string(100000, 'a'));
  // The second argument caps the output size, so 100000 bytes inflated under a 1000-byte cap are
  // refused.
  EXPECT_FALSE(Gunzip(*z, 1000));
  EXPECT_FALSE(Gunzip(z->substr(0, z->size() / 2)));
  EXPECT_FALSE(Gunzip("not gzip"));
}

}  // namespace
