/*
 * Makes and checks the texts that identify hosted things: time-ordered ids, token secrets and the
 * token that joins the two. Raw bytes pass through one base32 encoder, whose output lengths are
 * the ones the checks demand, so the encoder and the two length constants must change together.
 * Digest comparison stands apart and works on hexadecimal text.
 */
#include "hosted_git/hosted_id.hpp"

#include <chrono>
#include <cstdint>
#include <vector>

#include "crypto/random_bytes.hpp"

namespace kavro::hosted_git {
namespace {

constexpr std::size_t kHostedIdLength = 26;
constexpr std::size_t kSecretLength = 52;

bool is_alphabet_char(char c) { return kHostedAlphabet.find(c) != std::string_view::npos; }

bool all_alphabet(std::string_view text) {
  for (char c : text) {
    if (!is_alphabet_char(c)) return false;
  }
  return true;
}

std::optional<std::vector<std::uint8_t>> decode_hex(std::string_view text) {
  // Two digits make one byte, so an odd length cannot be decoded; empty text decodes to no bytes.
  if (text.size() % 2 != 0) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::vector<std::uint8_t> bytes;
  bytes.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = nibble(text[i]);
    const int lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    bytes.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  return bytes;
}

}  // namespace

std::string encode_hosted_base32(std::string_view bytes) {
  std::string out;
  // Rounds up to whole characters: 16 bytes give (128 + 4) / 5 = 26, 32 bytes give (256 + 4) / 5 =
  // 52.
  out.reserve((bytes.size() * 8 + 4) / 5);
  std::uint32_t buffer = 0;
  int bits = 0;
  for (char c : bytes) {
    // At most 4 bits wait here before 8 more arrive, so the old bits that shift out of the 32 have
    // already been written.
    buffer = (buffer << 8) | static_cast<std::uint8_t>(c);
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out.push_back(kHostedAlphabet[(buffer >> bits) & 31U]);
    }
  }
  // 16 bytes leave 128 - 125 = 3 bits, which move up by 2 to fill the last character.
  if (bits > 0) out.push_back(kHostedAlphabet[(buffer << (5 - bits)) & 31U]);
  return out;
}

std::string new_hosted_id() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  const std::uint64_t time = ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
  std::string bytes(6, '\0');
  // The highest byte goes first, so that the text order of ids follows their time.
  for (int i = 0; i < 6; ++i) bytes[static_cast<std::size_t>(i)] = static_cast<char>((time >> (8 * (5 - i))) & 0xFF);
  bytes += crypto::random_bytes(10);
  return encode_hosted_base32(bytes);
}

bool is_hosted_id(std::string_view text) { return text.size() == kHostedIdLength && all_alphabet(text); }

std::string new_git_token_secret() { return encode_hosted_base32(crypto::random_bytes(32)); }

std::string format_git_token(std::string_view id, std::string_view secret) {
  std::string out(kGitTokenPrefix);
  out += id;
  out += '_';
  out += secret;
  return out;
}

std::optional<GitTokenParts> parse_git_token(std::string_view text) {
  if (!text.starts_with(kGitTokenPrefix)) return std::nullopt;
  const std::string_view rest = text.substr(kGitTokenPrefix.size());
  // The alphabet has no underscore, so the first one must end the id; a second one would land in
  // the secret and be refused.
  const auto underscore = rest.find('_');
  if (underscore == std::string_view::npos) return std::nullopt;
  const std::string_view id = rest.substr(0, underscore);
  const std::string_view secret = rest.substr(underscore + 1);
  if (!is_hosted_id(id) || secret.size() != kSecretLength || !all_alphabet(secret)) return std::nullopt;
  return GitTokenParts{std::string(id), std::string(secret)};
}

bool hex_digests_equal(std::string_view a, std::string_view b) {
  const auto left = decode_hex(a);
  if (!left) return false;
  const auto right = decode_hex(b);
  if (!right || left->size() != right->size()) return false;
  std::uint8_t diff = 0;
  // Differences from every byte pair gather in diff, so the loop's length does not depend on where
  // the digests differ.
  for (std::size_t i = 0; i < left->size(); ++i) diff |= static_cast<std::uint8_t>((*left)[i] ^ (*right)[i]);
  return diff == 0;
}

}  // namespace kavro::hosted_git
