/*
 * Converts between form text and name/value pairs. Reading splits first and decodes after, so an
 * escaped "&" or "=" ends up inside a name or value instead of cutting it; writing escapes both
 * characters for the same reason.
 */
#include "url/form_urlencoded.hpp"

#include "url/detail/percent.hpp"

namespace kavro::url {

namespace {

std::string decode_piece(std::string_view piece) {
  std::string plus_free(piece);
  // Plus signs are replaced before the escapes are decoded, so "a+b%2Bc" gives "a b+c".
  for (auto& c : plus_free) {
    if (c == '+') c = ' ';
  }
  return detail::percent_decode(plus_free);
}

bool kept_as_is(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
         c == '.' || c == '_';
}

}  // namespace

FormPairs parse_form_urlencoded(std::string_view input) {
  FormPairs pairs;
  while (!input.empty()) {
    const auto amp = input.find('&');
    const auto piece = input.substr(0, amp);
    // When no "&" was found, the piece took all the rest, and the empty view ends the loop.
    input = amp == std::string_view::npos ? std::string_view() : input.substr(amp + 1);
    if (piece.empty()) continue;
    const auto eq = piece.find('=');
    if (eq == std::string_view::npos) {
      pairs.emplace_back(decode_piece(piece), std::string());
    } else {
      pairs.emplace_back(decode_piece(piece.substr(0, eq)), decode_piece(piece.substr(eq + 1)));
    }
  }
  return pairs;
}

void append_form_urlencoded(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (kept_as_is(c)) {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
}

std::string serialize_form_urlencoded(const std::vector<std::pair<std::string_view, std::string_view>>& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    // Even an empty first pair has written its "=", so the separator is not missed after it.
    if (!out.empty()) out.push_back('&');
    append_form_urlencoded(out, name);
    out.push_back('=');
    append_form_urlencoded(out, value);
  }
  return out;
}

}  // namespace kavro::url
