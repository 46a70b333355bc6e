/*
 * Checks the text forms of hosted IDs and git tokens. The base32 encoding comes first, then the
 * IDs that sort by time and the check of their shape. A token joins an ID and a secret behind a
 * fixed prefix, and parsing must give both back or refuse the text. The last test compares hex
 * digests by their bytes.
 */
#include "hosted_git/hosted_id.hpp"

#include <cctype>
#include <thread>

#include <gtest/gtest.h>

#include "crypto/sha256.hpp"

namespace kavro::hosted_git {
namespace {

TEST(HostedIdTest, Base32PacksFiveBitsPerCharacterWithZeroFill) {
  // 0xff is 11111 and 111, filled to 11100: values 31 and 28, written z and w. Sixteen such bytes
  // are 128 bits, so 25 full characters and three bits left over, again w.
  struct Case {
    std::string bytes;
    std::string text;
  } cases[] = {
      {std::string(1, '\0'), "00"},
      {"\xff", "zw"},
      {"", ""},
      {std::string(16, '\xff'), std::string(25, 'z') + "w"},
      // 0x08 0x42: 00001 00001 00001 0 -> "111" then one bit padded.
      {"\x08\x42", "1110"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(encode_hosted_base32(c.bytes), c.text);
  }
  // 256 bits need 51.2 characters, rounded up to 52, the length of a token secret.
  EXPECT_EQ(encode_hosted_base32(std::string(32, '\x55')).size(), 52u);
}

TEST(HostedIdTest, NewIdsAreHostedIdsThatSortByTime) {
  const std::string first = new_hosted_id();
  // Moves the clock on, so that the order checked below comes from the time in the IDs and not
  // from chance.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  const std::string second = new_hosted_id();
  EXPECT_TRUE(is_hosted_id(first));
  EXPECT_TRUE(is_hosted_id(second));
  EXPECT_LT(first, second);
  EXPECT_NE(new_hosted_id(), new_hosted_id());
}

TEST(HostedIdTest, IsHostedIdTakesOnlyTheAlphabetAtLength26) {
  const std::string good(26, 'a');
  EXPECT_TRUE(is_hosted_id(good));
  EXPECT_TRUE(is_hosted_id("0123456789abcdefghjkmnpqrs"));
  // Besides wrong lengths, the letters i, l, o and u, capitals and punctuation are refused, each
  // tried at the right length of 26.
  for (std::string bad : {std::string(25, 'a'), std::string(27, 'a'), std::string(25, 'a') + "A",
                          std::string(25, 'a') + "i", std::string(25, 'a') + "l", std::string(25, 'a') + "o",
                          std::string(25, 'a') + "u", std::string(25, 'a') + "-", std::string()}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(is_hosted_id(bad));
  }
}

TEST(HostedIdTest, GitTokenTextRoundTripsAndRefusesOtherShapes) {
  const std::string id = new_hosted_id();
  const std::string secret = new_git_token_secret();
  ASSERT_EQ(secret.size(), 52u);
  const std::string token = format_git_token(id, secret);
  // 10 for the prefix, 26 for the ID, 1 for the underscore and 52 for the secret.
  ASSERT_EQ(token.size(), 89u);
  auto parts = parse_git_token(token);
  ASSERT_TRUE(parts.has_value());
  EXPECT_EQ(parts->id, id);
  EXPECT_EQ(parts->secret, secret);

  // One character short, so adding "_" restores the full length and only the alphabet check can
  // refuse that case.
  const std::string secret51 = secret.substr(0, 51);
  struct Case {
    const char* name;
    std::string text;
  } refused[] = {
      {"secret of 51", "kavro_git_" + id + "_" + secret51},
      {"secret of 53", "kavro_git_" + id + "_" + secret + "a"},
      {"id of 25", "kavro_git_" + id.substr(1) + "_" + secret},
      {"capital prefix", "Kavro_git_" + id + "_" + secret},
      {"no underscore", "kavro_git_" + id + secret},
      {"upper-case secret", "kavro_git_" + id + "_" + std::string(52, 'A')},
      {"second underscore in secret", "kavro_git_" + id + "_" + secret51 + "_"},
      {"prefix only", "kavro_git_"},
      {"short", "kavro"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(parse_git_token(c.text).has_value());
  }
}

TEST(HostedIdTest, HexDigestsCompareByDecodedBytes) {
  const std::string digest = crypto::sha256_hex("secret");
  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Equal text is not enough: "abc" and "zz" do not decode, so they are unequal even to
  // themselves. The digit case picks a last digit that is sure to differ.
  struct Case {
    const char* name;
    std::string a, b;
    bool equal;
  } cases[] = {
      {"same", digest, digest, true},
      {"lower and upper", digest, upper, true},
      {"both empty", "", "", true},
      {"one digit differs", digest, digest.substr(0, 63) + (digest.back() == '0' ? "1" : "0"), false},
      {"odd length", "abc", "abc", false},
      {"not hex", "zz", "zz", false},
      {"lengths differ", "ab", "abab", false},
      {"invalid second", "ab", "a", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hex_digests_equal(c.a, c.b), c.equal);
  }
}

}  // namespace
}  // namespace kavro::hosted_git
