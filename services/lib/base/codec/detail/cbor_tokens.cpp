/*
 * Splits a CBOR byte string into tokens, each call to next() reading one head at pos_ and moving
 * past it. The head's first byte gives a major type and a length code; the argument that follows
 * becomes an integer, a length or count, a tag number or float bits. Definite strings are consumed
 * with their head, while arrays, maps, tags and indefinite strings yield just the head, so the
 * caller tracks nesting and matches breaks.
 */
#include "codec/detail/cbor_tokens.hpp"

#include <bit>
#include <cmath>

#include <fmt/format.h>

namespace kavro::codec::detail {
namespace {

// Widens an IEEE half to double, which holds each half value exactly. 0x3C00 has exp 15 and mant
// 0, so ldexp(1024, -10) gives 1.0.
double half_to_double(std::uint16_t h) {
  const int exp = (h >> 10) & 0x1F;
  const int mant = h & 0x3FF;
  double v;
  if (exp == 0) {
    // Subnormals lack the implicit leading bit, so 1024 is not added; mant 1 gives 2^-24.
    v = std::ldexp(mant, -24);
  } else if (exp == 31) {
    v = mant == 0 ? INFINITY : NAN;
  } else {
    v = std::ldexp(mant + 1024, exp - 25);
  }
  return (h & 0x8000) ? -v : v;
}

}  // namespace

std::expected<CborToken, std::string> CborTokens::next() {
  const std::size_t start = pos_;
  auto truncated = [&] { return std::unexpected(fmt::format("truncated CBOR at byte {}", start)); };
  auto malformed = [&] { return std::unexpected(fmt::format("malformed CBOR at byte {}", start)); };
  if (pos_ >= bytes_.size()) return truncated();
  const auto* p = reinterpret_cast<const unsigned char*>(bytes_.data());
  const unsigned char initial = p[pos_++];
  const int major = initial >> 5;
  const int info = initial & 31;
  std::uint64_t arg = 0;
  bool indefinite = false;
  if (info < 24) {
    arg = static_cast<std::uint64_t>(info);
  } else if (info <= 27) {
    // Codes 24 to 27 mean 1, 2, 4 or 8 big-endian bytes: 19 01 00 has info 25, so n is 2 and arg
    // becomes 256.
    const std::size_t n = std::size_t{1} << (info - 24);
    if (bytes_.size() - pos_ < n) return truncated();
    for (std::size_t i = 0; i < n; ++i) arg = (arg << 8) | p[pos_ + i];
    pos_ += n;
  } else if (info == 31 && major >= 2 && major != 6) {
    indefinite = true;
  } else {
    return malformed();
  }
  CborToken t;
  t.value = arg;
  auto with_payload = [&](CborToken::Type type) -> std::expected<CborToken, std::string> {
    // Comparing with the bytes left avoids computing pos_ + arg, which could wrap for a length
    // near 2^64.
    if (bytes_.size() - pos_ < arg) return truncated();
    t.type = type;
    // Points into the input without copying, so the token's data is valid just as long as the
    // caller's buffer.
    t.data = p + pos_;
    pos_ += static_cast<std::size_t>(arg);
    return t;
  };
  switch (major) {
    case 0:
      t.type = CborToken::kUint;
      return t;
    case 1:
      t.type = CborToken::kNegint;
      return t;
    case 2:
      if (indefinite) return CborToken{CborToken::kBytesIndef};
      return with_payload(CborToken::kBytes);
    case 3:
      if (indefinite) return CborToken{CborToken::kTextIndef};
      return with_payload(CborToken::kText);
    case 4:
      t.type = indefinite ? CborToken::kArrayIndef : CborToken::kArray;
      return t;
    case 5:
      t.type = indefinite ? CborToken::kMapIndef : CborToken::kMap;
      return t;
    case 6:
      t.type = CborToken::kTag;
      return t;
    default:
      break;
  }
  if (indefinite) return CborToken{CborToken::kBreak};
  switch (info) {
    case 20:
      return CborToken{CborToken::kBool, 0, nullptr, 0, false};
    case 21:
      return CborToken{CborToken::kBool, 0, nullptr, 0, true};
    case 22:
      return CborToken{CborToken::kNull};
    case 23:
      return CborToken{CborToken::kUndefined};
    case 25:
      return CborToken{CborToken::kFloat, 0, nullptr, half_to_double(static_cast<std::uint16_t>(arg))};
    case 26:
      return CborToken{CborToken::kFloat, 0, nullptr, std::bit_cast<float>(static_cast<std::uint32_t>(arg))};
    case 27:
      return CborToken{CborToken::kFloat, 0, nullptr, std::bit_cast<double>(arg)};
    default:
      return malformed();  // other simple values have no JSON form
  }
}

}  // namespace kavro::codec::detail
