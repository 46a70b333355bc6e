/*
 * Turns a host name into ASCII in one pass over its code points and one over its labels. The first
 * pass splits at separators and maps each code point; the second copies ASCII labels, checks those
 * that start with "xn--" by decoding them, and encodes the rest with Punycode. Encoder and decoder
 * share adapt() and the same thresholds, so a change in one must be made in the other. Any failure
 * yields nothing for the whole domain.
 */
#include "url/detail/idna.hpp"

#include <cstdint>
#include <vector>

#include "text/utf8.hpp"

namespace kavro::url::detail {
namespace {

constexpr std::uint32_t kBase = 36, kTMin = 1, kTMax = 26, kSkew = 38, kDamp = 700, kInitialBias = 72, kInitialN = 128;

// Sets the bias for the next number from the size of the last one, so that the digit thresholds
// fit numbers of similar size. The first delta is damped more strongly: 745 over 6 points gives 1
// after the division by 700, and a bias of 0.
std::uint32_t adapt(std::uint32_t delta, std::uint32_t points, bool first) {
  delta = first ? delta / kDamp : delta / 2;
  delta += delta / points;
  std::uint32_t k = 0;
  while (delta > ((kBase - kTMin) * kTMax) / 2) {
    delta /= kBase - kTMin;
    k += kBase;
  }
  return k + (kBase - kTMin + 1) * delta / (delta + kSkew);
}

char digit_char(std::uint32_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26)); }

int digit_value(char c) {
  if (c >= 'a' && c <= 'z') return c - 'a';
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= '0' && c <= '9') return c - '0' + 26;
  return -1;
}

// The mappings applied before encoding: upper-case ASCII and Latin-1 letters
// to lower case, full-width ASCII to ASCII. Nothing for code points a host
// can never hold (controls, white space, unassigned surrogates).
std::optional<char32_t> map_code_point(char32_t c) {
  if (c >= 'A' && c <= 'Z') return c + 0x20;
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 0x20;
  // Full-width letters go through the mapping again: U+FF21 becomes "A", then "a".
  if (c >= 0xFF01 && c <= 0xFF5E) return map_code_point(c - 0xFF01 + 0x21);
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || text::is_unicode_whitespace(c)) return std::nullopt;
  if (c == 0xAD || c == 0x200B || c == 0x2060 || c == 0xFEFF) return U'\0';  // ignored: removed below
  return c;
}

bool is_label_separator(char32_t c) { return c == '.' || c == 0x3002 || c == 0xFF0E || c == 0xFF61; }

}  // namespace

// Writes the ASCII characters first, then one variable-length number for each other character, in
// order of code point. "bücher" gives "bcher-" and then 745, which is (252 - 128) * 6 plus 1 for
// the "b" before the "ü", written "kva".
std::optional<std::string> punycode_encode(std::u32string_view input) {
  std::string out;
  for (char32_t c : input) {
    if (c < 0x80) out.push_back(static_cast<char>(c));
  }
  const std::uint32_t basic = static_cast<std::uint32_t>(out.size());
  std::uint32_t h = basic;
  if (basic > 0) out.push_back('-');
  std::uint32_t n = kInitialN, delta = 0, bias = kInitialBias;
  while (h < input.size()) {
    std::uint32_t m = UINT32_MAX;
    for (char32_t c : input) {
      if (c >= n && c < m) m = c;
    }
    // Checked before the sum, since a wrapped delta would encode another position.
    if ((m - n) > (UINT32_MAX - delta) / (h + 1)) return std::nullopt;
    delta += (m - n) * (h + 1);
    n = m;
    for (char32_t c : input) {
      if (c < n && ++delta == 0) return std::nullopt;
      if (c == n) {
        std::uint32_t q = delta;
        for (std::uint32_t k = kBase;; k += kBase) {
          const std::uint32_t t = k <= bias ? kTMin : (k >= bias + kTMax ? kTMax : k - bias);
          if (q < t) break;
          out.push_back(digit_char(t + (q - t) % (kBase - t)));
          q = (q - t) / (kBase - t);
        }
        out.push_back(digit_char(q));
        bias = adapt(delta, h + 1, h == basic);
        delta = 0;
        ++h;
      }
    }
    ++delta;
    ++n;
  }
  return out;
}

// Reverses the encoder: each number advances i, whose quotient by the new length raises n and
// whose remainder is the place to insert. For "bcher-kva", 745 / 6 = 124 gives U+00FC and 745 % 6
// = 1 puts it after the "b".
std::optional<std::u32string> punycode_decode(std::string_view input) {
  std::u32string out;
  const auto dash = input.rfind('-');
  std::size_t pos = 0;
  if (dash != std::string_view::npos) {
    for (std::size_t i = 0; i < dash; ++i) {
      if (static_cast<unsigned char>(input[i]) >= 0x80) return std::nullopt;
      out.push_back(static_cast<unsigned char>(input[i]));
    }
    pos = dash + 1;
  }
  std::uint32_t n = kInitialN, i = 0, bias = kInitialBias;
  while (pos < input.size()) {
    const std::uint32_t old_i = i;
    std::uint32_t w = 1;
    for (std::uint32_t k = kBase;; k += kBase) {
      // A number that breaks off before its last digit is an error, not a shorter number.
      if (pos >= input.size()) return std::nullopt;
      const int d = digit_value(input[pos++]);
      if (d < 0) return std::nullopt;
      if (static_cast<std::uint32_t>(d) > (UINT32_MAX - i) / w) return std::nullopt;
      i += static_cast<std::uint32_t>(d) * w;
      const std::uint32_t t = k <= bias ? kTMin : (k >= bias + kTMax ? kTMax : k - bias);
      if (static_cast<std::uint32_t>(d) < t) break;
      if (w > UINT32_MAX / (kBase - t)) return std::nullopt;
      w *= kBase - t;
    }
    const auto len = static_cast<std::uint32_t>(out.size() + 1);
    bias = adapt(i - old_i, len, old_i == 0);
    if (i / len > UINT32_MAX - n) return std::nullopt;
    n += i / len;
    i %= len;
    if (n > 0x10FFFF || (n >= 0xD800 && n <= 0xDFFF)) return std::nullopt;
    // The remainder is below len, so the insertion point is at most the end.
    out.insert(out.begin() + i, static_cast<char32_t>(n));
    ++i;
  }
  return out;
}

std::optional<std::string> domain_to_ascii(std::string_view utf8) {
  // Split into labels of mapped code points.
  std::vector<std::u32string> labels(1);
  std::size_t pos = 0;
  while (pos < utf8.size()) {
    auto cp = text::next_code_point(utf8, pos);
    if (!cp) return std::nullopt;
    // Tested before mapping, which would turn the full-width stop U+FF0E into a plain "." inside
    // the label.
    if (is_label_separator(*cp)) {
      labels.emplace_back();
      continue;
    }
    auto mapped = map_code_point(*cp);
    if (!mapped) return std::nullopt;
    if (*mapped != U'\0') labels.back().push_back(*mapped);
  }
  std::string out;
  for (std::size_t li = 0; li < labels.size(); ++li) {
    const auto& label = labels[li];
    if (li > 0) out.push_back('.');
    // An empty label counts as ASCII, so the dot that ends "example.com." is kept.
    bool ascii = true;
    for (char32_t c : label) ascii = ascii && c < 0x80;
    if (ascii) {
      std::string s(label.begin(), label.end());
      if (s.size() >= 4 && s.starts_with("xn--")) {
        // An encoded label must decode to something that needed encoding.
        auto decoded = punycode_decode(std::string_view(s).substr(4));
        if (!decoded || decoded->empty()) return std::nullopt;
        bool any_non_ascii = false;
        for (char32_t c : *decoded) {
          any_non_ascii = any_non_ascii || c >= 0x80;
          // What the label decodes to must be a mapped, allowed label itself.
          auto mapped = map_code_point(c);
          if (!mapped || *mapped != c || is_label_separator(c)) return std::nullopt;
        }
        if (!any_non_ascii) return std::nullopt;
      }
      out += s;
      continue;
    }
    auto encoded = punycode_encode(label);
    if (!encoded) return std::nullopt;
    out += "xn--" + *encoded;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace kavro::url::detail
