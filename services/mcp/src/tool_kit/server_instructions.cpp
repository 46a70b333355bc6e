/*
 * Turns a module's label into the instance key, sets that key and the discipline revision into the
 * instructions text, and places the text in the initialize answer. Control runs from server_info
 * through build_server_instructions to sanitize_instance_key. None of them calls
 * operating_discipline_revision: the revision arrives as a ready string.
 */
#include "tool_kit/server_instructions.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "crypto/sha256.hpp"
#include "mcp/server_handler.hpp"
#include "text/utf8.hpp"

namespace kavro::tool_kit {

namespace {
// Longest key, in characters.
constexpr std::size_t kMaxKeyChars = 64;
}  // namespace

// Runs of replaced characters are not merged, and different labels can share a key: " Sales & Ops!
// " gives "Sales---Ops", and so does "Sales---Ops" itself.
std::string sanitize_instance_key(std::string_view label) {
  const auto trimmed = text::trim_unicode(label);
  std::string key;
  std::size_t pos = 0;
  // The limit counts characters before the outer "-" are stripped, so a long label can end up with
  // fewer than 64.
  for (std::size_t n = 0; n < kMaxKeyChars && pos < trimmed.size(); ++n) {
    const std::size_t start = pos;
    (void)text::next_code_point(trimmed, pos);
    const auto ch = trimmed.substr(start, pos - start);
    // A multi-byte character becomes '\0' here, fails each test below and adds one "-", not one
    // per byte.
    const char c = ch.size() == 1 ? ch[0] : '\0';
    const bool keep =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    key += keep ? c : '-';
  }
  // An empty key and one made only of "-" both give npos.
  const auto first = key.find_first_not_of('-');
  if (first == std::string::npos) return "kavro";
  const auto last = key.find_last_not_of('-');
  return key.substr(first, last - first + 1);
}

std::string build_server_instructions(std::string_view label, std::string_view operating_revision) {
  return fmt::format(
      "## KAVRO instance `{}`\n\nThis instance key selects this connector, including when several KAVRO connectors "
      "are available. A find_tools query is the tool name alone (for example, `query`). Matching looks for that "
      "whole query in the name or the description. Bare find_tools lists this connection root's tools. kind=tool "
      "does the same. kind=technique is retired. Named modules remain inside its subtree. Core tool names have no "
      "instance prefix; the instance key in each description selects this connector. Permitted connection tools "
      "appear as mcp__<connection>__<tool> and are called directly in this connected module.\n\nOperating "
      "discipline revision `{}` is fetched, not repeated on tool descriptions or ordinary results. Before an "
      "effect, call use_tool bootstrap_session. It returns this module's entry context and that discipline. Pass "
      "known_operating_revision when it matches to skip unchanged text.",
      sanitize_instance_key(label), operating_revision);
}

std::string operating_discipline_revision(std::string_view discipline_text) {
  const auto digest = crypto::sha256(discipline_text);
  // Two digits per byte keep the width fixed: a byte of 5 is written "05".
  return fmt::format("{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}", digest[0], digest[1], digest[2], digest[3],
                     digest[4], digest[5], digest[6], digest[7]);
}

nlohmann::json server_info(std::string_view label, std::string_view operating_revision) {
  auto info = mcp::default_server_info();
  // Assignment replaces whatever capabilities the default information carried.
  info["capabilities"] = {{"tools", nlohmann::json::object()}};
  info["instructions"] = build_server_instructions(label, operating_revision);
  return info;
}

}  // namespace kavro::tool_kit
