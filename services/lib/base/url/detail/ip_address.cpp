/*
 * Reads IPv4 and IPv6 text into numbers and writes them back in one canonical form. For IPv4,
 * ends_in_number() decides whether a host is to be taken as an address at all; parse_ipv4() then
 * accepts or refuses it, and a refusal means a bad host, not a domain. IPv6 text is parsed from
 * left to right into eight pieces, and the pieces after "::" are moved to the end afterwards.
 */
#include "url/detail/ip_address.hpp"

#include <vector>

#include <fmt/format.h>

namespace kavro::url::detail {
namespace {

std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t pos = 0;
  while (true) {
    const auto dot = s.find('.', pos);
    parts.push_back(s.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos));
    if (dot == std::string_view::npos) break;
    pos = dot + 1;
  }
  return parts;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One IPv4 part: 0x… hex (may be empty after the prefix), 0… octal, else decimal.
// Values are capped just above 2^32 so overflow cannot wrap.
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s = s.substr(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s = s.substr(1);
    radix = 8;
  }
  std::uint64_t v = 0;
  for (char c : s) {
    const int d = hex_digit(c);
    // The radix check refuses "09", since a leading zero makes it octal.
    if (d < 0 || d >= radix) return std::nullopt;
    v = v * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
    if (v > 0xFFFFFFFFull + 1) v = 0xFFFFFFFFull + 1;
  }
  return v;
}

}  // namespace

bool ends_in_number(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const auto last = parts.back();
  if (!last.empty()) {
    bool digits = true;
    for (char c : last) digits = digits && c >= '0' && c <= '9';
    if (digits) return true;
  }
  return ipv4_number(last).has_value() && last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X');
}

std::optional<std::uint32_t> parse_ipv4(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto p : parts) {
    auto n = ipv4_number(p);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  const std::size_t n = numbers.size();
  // The last part fills the bytes the others leave: in "127.1" it may be up to 256^3 - 1, and the
  // result is (127 << 24) + 1, or 127.0.0.1.
  std::uint64_t limit = 1;
  for (std::size_t i = 0; i < 5 - n; ++i) limit *= 256;
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t v = numbers.back();
  for (std::size_t i = 0; i + 1 < n; ++i) v += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(v);
}

std::string serialize_ipv4(std::uint32_t a) {
  return fmt::format("{}.{}.{}.{}", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255);
}

// Fills the array from the left; on false it may hold part of a result. compress is the index of
// the first piece after "::", or -1 when there was none.
bool parse_ipv6(std::string_view in, std::uint16_t (&address)[8]) {
  for (auto& p : address) p = 0;
  int piece = 0;
  int compress = -1;
  std::size_t i = 0;
  if (i < in.size() && in[i] == ':') {
    if (in.size() < 2 || in[1] != ':') return false;
    i += 2;
    compress = ++piece;
  }
  while (i < in.size()) {
    if (piece == 8) return false;
    if (in[i] == ':') {
      if (compress != -1) return false;
      ++i;
      // The "::" takes up one zero piece of its own, so at most seven others can stand beside it.
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && i < in.size() && hex_digit(in[i]) >= 0) {
      value = value * 16 + static_cast<unsigned>(hex_digit(in[i]));
      ++i;
      ++length;
    }
    if (i < in.size() && in[i] == '.') {
      if (length == 0) return false;
      // The digits were read as hex; the dot shows they are decimal, so they are read again.
      i -= static_cast<std::size_t>(length);
      // Two pieces must be left for the four bytes.
      if (piece > 6) return false;
      int numbers_seen = 0;
      while (i < in.size()) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (in[i] == '.' && numbers_seen < 4) {
            ++i;
          } else {
            return false;
          }
        }
        if (i >= in.size() || in[i] < '0' || in[i] > '9') return false;
        while (i < in.size() && in[i] >= '0' && in[i] <= '9') {
          const int number = in[i] - '0';
          if (ipv4_piece == -1) {
            ipv4_piece = number;
          } else if (ipv4_piece == 0) {
            // A second digit after 0: leading zeros are not allowed here.
            return false;
          } else {
            ipv4_piece = ipv4_piece * 10 + number;
          }
          if (ipv4_piece > 255) return false;
          ++i;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return false;
      break;
    }
    if (i < in.size() && in[i] == ':') {
      ++i;
      if (i >= in.size()) return false;
    } else if (i < in.size()) {
      return false;
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress != -1) {
    // For "1::2" the pieces are 1, 0, 2 with compress at 2, so one swap moves the 2 to the last
    // place and brings a zero back.
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return false;
  }
  return true;
}

std::string serialize_ipv6(const std::uint16_t (&a)[8]) {
  // Starting from a length of 1 leaves a lone zero as "0"; the strict comparison below keeps the
  // first of equal runs.
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (a[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && a[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out;
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && a[i] == 0) continue;
    ignore0 = false;
    if (best == i) {
      // The piece before has written its own colon already, so only a run at the start needs both.
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    out += fmt::format("{:x}", a[i]);
    if (i != 7) out += ":";
  }
  return out;
}

}  // namespace kavro::url::detail
