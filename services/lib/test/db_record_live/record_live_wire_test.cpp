// The record live channel's pure pieces: frame codec, failure and version
// tests, limits, token deadline and the database address.

#include <chrono>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "codec/base64.hpp"
#include "codec/cbor_value.hpp"
#include "db/connection.hpp"
#include "db/record_live.hpp"
#include "db/record_live_wire.hpp"
#include "db/transport.hpp"
#include "json/reader.hpp"

namespace kavro::db {
namespace {

using codec::CborValue;

// Turns each pair of hex digits into one raw byte, so "0101" gives two bytes. The bound i + 1 <
// size drops a trailing odd digit, and std::stoi throws on a pair that does not begin with a hex
// digit, so a typo in a literal fails its test.
std::string hex(std::string_view h) {
  std::string out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

// Encodes, decodes, compares the values and then the bytes, so pair order, repeated keys, tags and
// the difference between null, NONE and undefined all have to survive. CBOR holds a negative as -1
// - n, so UINT64_MAX here means -2^64, which no signed 64-bit integer can hold.
TEST(CborFrame, KeepsWhatARelayMustNotChange) {
  // {"id": "a", "id": -2^64, "x": h'01', 6(null), 37(h'00..')} as the web app
  // might send it: repeated and non-text keys, the widest negative, tags.
  const CborValue value = CborValue::map({
      {CborValue::text("id"), CborValue::text("a")},
      {CborValue::text("id"), CborValue::negative(UINT64_MAX)},
      {CborValue::unsigned_int(7), CborValue::bytes(std::string("\x01", 1))},
      {CborValue::text("n"), CborValue::none()},
      {CborValue::text("u"), CborValue::tag(37, CborValue::bytes(std::string(16, '\0')))},
      {CborValue::text("f"), CborValue::floating(1.5)},
      {CborValue::text("t"), CborValue::array({CborValue::boolean(true), CborValue(), CborValue::undefined()})},
  });
  auto bytes = encode_cbor_frame(value);
  ASSERT_TRUE(bytes.has_value());
  auto back = decode_cbor_frame(*bytes);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, value);
  EXPECT_EQ(cbor_map_get(*back, "id")->string(), "a") << "a lookup takes the first pair";
  // The plain value encoder must give the same bytes as the frame encoder: the frame adds nothing
  // around the item, and a second encoding does not reorder or shorten anything.
  EXPECT_EQ(codec::cbor_encode_value(*back), *bytes);
}

TEST(CborFrame, RefusesWhatIsNotExactlyOneItem) {
  struct Case {
    std::string_view name;
    std::string bytes;
  };
  // 0x81 opens an array of one item, so 257 of them around the integer 1 nest 257 arrays, one more
  // than the limit. The 256 in shallow sit exactly on it.
  std::string deep(257, '\x81');
  deep.push_back('\x01');
  std::string shallow(256, '\x81');
  shallow.push_back('\x01');
  // "0101" is the integer 1 twice, where a frame holds one item. "a2616101" announces two pairs
  // and carries one. In "62c328" the byte c3 opens a two-byte character, but 28 cannot continue
  // it.
  const Case cases[] = {
      {"two items back to back", hex("0101")},
      {"truncated map", hex("a2616101")},
      {"text that is not UTF-8", hex("62c328")},
      {"nesting deeper than 256", deep},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decode_cbor_frame(c.bytes);
    ASSERT_FALSE(r.has_value());
    // Every kind of bad frame gives the same text, so the message does not tell a caller which
    // check failed.
    EXPECT_EQ(r.error().text(), "database: bound LIVE connection ended without confirmed settlement");
  }
  // The accepting side of the depth limit; without it a decoder that refused at 256 or less would
  // still pass the cases above.
  EXPECT_TRUE(decode_cbor_frame(shallow).has_value());
  // Indefinite lengths are read and written back definite.
  auto indefinite = decode_cbor_frame(hex("9f0102ff"));
  // 9f opens an array without a length and ff closes it. Written back, the two items get the
  // definite head 82, so such a frame changes its bytes on the way through although its value
  // stays the same.
  ASSERT_TRUE(indefinite.has_value());
  EXPECT_EQ(*encode_cbor_frame(*indefinite), hex("820102"));
}

TEST(RecordLiveErrors, TextsAreFixed) {
  // The sizes are counted in bytes and leave out the "database: " that text() puts in front. Each
  // arrow in the last message takes three bytes in UTF-8, so its 98 characters make 102.
  EXPECT_EQ(unsettled_error().message().size(), 56u);
  EXPECT_EQ(version_floor_error().message().size(), 72u);
  EXPECT_EQ(frame_too_large_error().message().size(), 102u);
  EXPECT_EQ(frame_too_large_error().text(),
            "database: Live frame exceeds Settings \u2192 Advanced \u2192 Live frame size; raise that limit or send a "
            "smaller frame");
}

// A missing key and a value that is not a map count as no id too, so a caller needs just one test
// against nullptr. The maps are temporaries that die at the end of each statement, which is why
// the returned pointer is compared at once and not stored.
TEST(UsableId, NullAndNoneAreNoId) {
  EXPECT_EQ(usable_id(cbor_map_from_pairs({{"id", CborValue()}})), nullptr);
  EXPECT_EQ(usable_id(cbor_map_from_pairs({{"id", CborValue::none()}})), nullptr);
  EXPECT_EQ(usable_id(cbor_map_from_pairs({{"result", CborValue::text("x")}})), nullptr);
  EXPECT_EQ(usable_id(CborValue::array({})), nullptr);
  ASSERT_NE(usable_id(cbor_map_from_pairs({{"id", CborValue::unsigned_int(3)}})), nullptr);
}

TEST(BoundSession, IsARandomVersion4Uuid) {
  const auto a = new_bound_session();
  const auto b = new_bound_session();
  EXPECT_NE(a, b);
  ASSERT_EQ(a.kind(), CborValue::Kind::kTag);
  // Tag 37 is the CBOR tag for a UUID held as 16 raw bytes.
  EXPECT_EQ(a.number(), 37u);
  const auto& bytes = a.tagged().string();
  ASSERT_EQ(bytes.size(), 16u);
  // The high four bits of byte 6 hold the version, and the top two bits of byte 8 hold the
  // variant, binary 10. The casts matter where char is signed: 0x9a shifted right by 6 gives 2 as
  // an unsigned char but -2 as a negative one.
  EXPECT_EQ(static_cast<unsigned char>(bytes[6]) >> 4, 4);
  EXPECT_EQ(static_cast<unsigned char>(bytes[8]) >> 6, 2);
}

TEST(VersionFloor, ReadsTheVersionWhereverTheServerPutsIt) {
  struct Case {
    std::string_view name;
    CborValue result;
    bool passes;
  };
  // A prefix before the digits, quotes, a tag and nested "version" maps are all looked through. A
  // pre-release sorts below its release, so 3.0.0-beta.1 fails where 3.0.0 passes. Text under
  // another key, such as "build", does not count as a version.
  const Case cases[] = {
      {"v prefix", CborValue::text("v3.1.0"), true},
      {"product prefix", CborValue::text("surrealdb-3.0.0"), true},
      {"quoted", CborValue::text("\"3.0.0\""), true},
      {"map", cbor_map_from_pairs({{"version", CborValue::text("3.0.2")}}), true},
      {"tagged nested map",
       CborValue::tag(99,
                      cbor_map_from_pairs({{"version", cbor_map_from_pairs({{"version", CborValue::text("3.2.0")}})}})),
       true},
      {"old", CborValue::text("2.3.7"), false},
      {"pre-release", CborValue::text("3.0.0-beta.1"), false},
      {"unparsable", CborValue::text("latest"), false},
      {"no text", cbor_map_from_pairs({{"build", CborValue::text("3.0.0")}}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto text = find_version_text(c.result);
    // Finding the text and passing the floor are joined in one result; the && also keeps an empty
    // optional from being dereferenced in the "no text" case.
    EXPECT_EQ(text.has_value() && check_version_floor(*text).has_value(), c.passes);
  }
}

TEST(LiveLimits, SettingsOnlyLowerTheCeilings) {
  struct Case {
    std::string_view settings;
    std::uint64_t frame, operation;
  };
  // A number is clamped at both ends: 1000 bytes rises to 102400 and 5 seconds to 30, while 86400
  // seconds falls to 3600. A value that is negative, fractional, a string or absent gives the
  // ceiling, not the lower bound, and so do settings that are not an object.
  const Case cases[] = {
      {R"({"live_frame_max_bytes":1000,"live_operation_secs":5})", 102400, 30},
      {R"({"live_frame_max_bytes":200000,"live_operation_secs":60})", 200000, 60},
      {R"({"live_frame_max_bytes":33554432,"live_operation_secs":86400})", 33554432, 3600},
      {R"({"live_frame_max_bytes":99999999999})", 33554432, 3600},
      {R"({"live_frame_max_bytes":"2000000","live_operation_secs":1.5})", 33554432, 3600},
      {R"({"live_frame_max_bytes":-5})", 33554432, 3600},
      {R"({})", 33554432, 3600},
      {R"([1])", 33554432, 3600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    const auto limits = live_limits_from_settings(*json::read(c.settings));
    EXPECT_EQ(limits.frame_max_bytes, c.frame);
    EXPECT_EQ(limits.operation_secs, c.operation);
  }
}

// Joins a fixed first part, the encoded payload and a fixed last part with dots, so the tests
// below differ in nothing but the payload.
std::string token_with(std::string_view payload) { return "e30." + codec::base64url_encode(payload) + ".sig"; }

TEST(LiveTokenDeadline, NeedsAFutureWholeExp) {
  // The expiry counts system clock seconds while the answer is a LiveClock time point, so the test
  // brackets the call with two LiveClock readings instead of expecting one exact value.
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const auto before = LiveClock::now();
  // fmt reads doubled braces as literal ones, so the payload comes out as {"exp":N}.
  auto ok = live_token_deadline(token_with(fmt::format(R"({{"exp":{}}})", now + 100)));
  const auto after = LiveClock::now();
  ASSERT_TRUE(ok.has_value());
  // The time left is at most 100 seconds, because now was cut down to a whole second and time only
  // moves on; hence the bound of 101 after the call. The 90 leaves ten seconds of slack for a slow
  // run.
  EXPECT_GT(*ok, before + std::chrono::seconds(90));
  EXPECT_LT(*ok, after + std::chrono::seconds(101));
  // Refused in turn: an expiry already past, a number in floating notation even though its value
  // is whole, digits inside a string, a negative number, a payload without exp, and one that is
  // not JSON.
  for (const std::string& payload : {fmt::format(R"({{"exp":{}}})", now - 1), std::string(R"({"exp":1.5e12})"),
                                     std::string(R"({"exp":"9999999999"})"), std::string(R"({"exp":-1})"),
                                     std::string(R"({"iat":1})"), std::string("not json")}) {
    SCOPED_TRACE(payload);
    auto r = live_token_deadline(token_with(payload));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), kUnsettledText);
  }
  EXPECT_FALSE(live_token_deadline("no-dots").has_value());
}

TEST(LiveTokenDeadline, FarFutureExpIsNoOverflow) {
  // Seconds whose nanoseconds no signed 64-bit clock holds (past 2262):
  // still valid tokens, with a deadline no sooner than a century away.
  for (std::string_view exp : {"10000000000", "9223372036854775807", "18446744073709551615"}) {
    // The smallest value, 10^10 seconds, is 10^19 nanoseconds, above the signed 64-bit maximum of
    // about 9.22 * 10^18. The largest does not fit a signed 64-bit integer even as seconds, so the
    // deadline has to be capped before any conversion.
    SCOPED_TRACE(exp);
    auto r = live_token_deadline(token_with(fmt::format(R"({{"exp":{}}})", exp)));
    ASSERT_TRUE(r.has_value()) << r.error().message();
    // A century is about 3.15 * 10^18 nanoseconds, so this sum still fits a 64-bit nanosecond
    // clock and the comparison does not overflow itself.
    EXPECT_GT(*r, LiveClock::now() + std::chrono::hours(24 * 365 * 100));
  }
}

// The scheme changes, host and port stay, and a trailing slash is absorbed, so the first address
// ends in /rpc and not in //rpc.
TEST(LiveRpcAddress, SpeaksHttpAsWs) {
  EXPECT_EQ(live_rpc_address("http://host:8000/"), "ws://host:8000/rpc");
  EXPECT_EQ(live_rpc_address("http://127.0.0.1:8000"), "ws://127.0.0.1:8000/rpc");
}

}  // namespace
}  // namespace kavro::db
