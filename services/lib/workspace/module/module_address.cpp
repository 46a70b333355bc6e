/*
 * Validates and normalises module ids, address tokens, user record ids and display names. The
 * parsers trim first and then test bytes against nested character sets, so any non-ASCII byte left
 * after trimming fails. User ids are reduced to a bare token by parse_user_record_id, on which the
 * canonical form and the list of spellings are both built. module_key_from_name derives a key from
 * a display name and checks it with parse_module_address.
 */
#include "module/module_address.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "db/record_id.hpp"
#include "text/utf8.hpp"

namespace kavro::module {
namespace {

bool lower_or_digit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool address_byte(char c) { return lower_or_digit(c) || c == '_' || c == '-'; }
bool token_byte(char c) { return address_byte(c) || (c >= 'A' && c <= 'Z'); }

// Wider than valid_address by the upper-case letters only; the length limit and the ban on a
// leading '_' or '-' are the same.
bool stored_id(std::string_view t) {
  if (t.empty() || t.size() > kMaxModuleAddressBytes) return false;
  const char first = t.front();
  if (first == '_' || first == '-') return false;
  return std::all_of(t.begin(), t.end(), token_byte);
}

// `digit_first_ok` is the one difference between module addresses and address tokens: "0abc"
// passes as the former and fails as the latter.
bool valid_address(std::string_view t, bool digit_first_ok) {
  if (t.empty() || t.size() > kMaxModuleAddressBytes) return false;
  const char first = t.front();
  if (!(first >= 'a' && first <= 'z') && !(digit_first_ok && first >= '0' && first <= '9')) return false;
  for (char c : t) {
    if (!address_byte(c)) return false;
  }
  return true;
}

}  // namespace

std::expected<ModuleId, ModuleSubstrateError> parse_module_address(std::string_view text) {
  const auto t = text::trim_unicode(text);
  if (!valid_address(t, true)) return std::unexpected(substrate::InvalidAddress{"module", std::string(t)});
  return ModuleId(std::string(t));
}

std::expected<ModuleId, ModuleSubstrateError> parse_stored_module_id(std::string_view text) {
  const auto t = text::trim_unicode(text);
  if (!stored_id(t)) return std::unexpected(substrate::InvalidAddress{"module", std::string(t)});
  return ModuleId(std::string(t));
}

std::expected<std::string, ModuleSubstrateError> parse_address_token(std::string_view text, std::string_view label) {
  const auto t = text::trim_unicode(text);
  if (!valid_address(t, false)) {
    return std::unexpected(substrate::InvalidAddress{std::string(label), std::string(t)});
  }
  return std::string(t);
}

std::expected<std::string, error::LibError> check_record_id_token(std::string_view text, std::string_view label) {
  const auto t = text::trim_unicode(text);
  // There is no length limit and no first-byte rule here, so "-a" passes although it is no module
  // address.
  bool ok = !t.empty();
  for (char c : t) ok = ok && token_byte(c);
  if (!ok) return std::unexpected(error::LibError::config(fmt::format("{} must be a simple record id token", label)));
  return std::string(t);
}

std::optional<std::string> parse_user_record_id(std::string_view text) {
  constexpr std::string_view kTable = "user:";
  // White space after the colon has always been taken away with the rest.
  const auto t = text::trim_unicode(text);
  // Rebuilds the id without the gap after the colon, so "user: abc" is read as "user:abc". A text
  // without the prefix goes on unchanged for read_record_key to judge.
  const std::string id = t.starts_with(kTable)
                             ? std::string(kTable) + std::string(text::trim_unicode(t.substr(kTable.size())))
                             : std::string(t);
  auto key = db::read_record_key(id, "user");
  // The check trims: a quoted key with white space of its own is no token.
  if (!key || !check_record_id_token(*key, "user") || text::trim_unicode(*key) != *key) return std::nullopt;
  return key;
}

std::optional<std::string> canonical_user_subject(std::string_view text) {
  auto token = parse_user_record_id(text);
  if (!token) return std::nullopt;
  return "user:" + *token;
}

std::vector<std::string> user_subject_spellings(std::string_view link) {
  const auto slash = link.rfind('/');
  // The head keeps its final slash, so it can be put back in front of each spelling unchanged;
  // without a slash it is empty.
  const std::string_view head = slash == std::string_view::npos ? std::string_view() : link.substr(0, slash + 1);
  auto token = parse_user_record_id(link.substr(head.size()));
  if (!token) return {std::string(link)};
  const std::string prefix = std::string(head) + "user:";
  // For the link "a/user:x" this gives a/user:x, a/user:⟨x⟩ and a/user:`x`. The bare spelling
  // comes first, and a link given in a quoted form yields the same three.
  return {prefix + *token, prefix + "\xE2\x9F\xA8" + *token + "\xE2\x9F\xA9", prefix + "`" + *token + "`"};
}

bool is_spelling_of_link(std::string_view stored, std::string_view link) {
  const auto spellings = user_subject_spellings(link);
  // Only `link` is expanded; `stored` must equal one of the spellings byte for byte, without
  // trimming.
  return std::find(spellings.begin(), spellings.end(), stored) != spellings.end();
}

// Lower-cases letters and joins words with one hyphen: "My_App 2" becomes "my-app-2".
// child_name_refusal counts by the same rules, so change both together.
std::expected<std::pair<std::string, std::string>, error::LibError> module_key_from_name(
    std::string_view display_name) {
  const auto name = text::trim_unicode(display_name);
  std::string key;
  bool after_separator = false;
  std::size_t pos = 0;
  while (pos < name.size()) {
    auto cp = text::next_code_point(name, pos);
    const char32_t c = cp.value_or(0xFFFD);
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (alnum) {
      // The hyphen is written only when the next letter or digit arrives, so leading and trailing
      // separators leave none and a run leaves one.
      if (after_separator && !key.empty()) key.push_back('-');
      key.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c));
      after_separator = false;
    } else if (cp && (text::is_unicode_whitespace(c) || c == '-' || c == '_')) {
      after_separator = true;
    } else {
      return std::unexpected(error::LibError::db("module name must contain letters, numbers, spaces or dashes"));
    }
  }
  // The loop yields only lower-case letters, digits and inner hyphens, so what can still fail here
  // is an empty key or one over 64 bytes.
  auto address = parse_module_address(key);
  if (!address) return std::unexpected(error::LibError::db(address.error().text()));
  if (name.size() > kMaxModuleNameBytes) return std::unexpected(error::LibError::db("module name is too long"));
  return std::pair{std::string(name), std::move(key)};
}

}  // namespace kavro::module
