#pragma once
// The secret-literal detector ("schema-secrets-lint"): every string literal
// of the tracked sources is tested against a fixed set of credential shapes.
// Findings name file, line and rule only; a value never leaves this file.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "schema_guard/halt.hpp"

namespace kavro::schema_guard {

struct SecretFinding {
  std::string file;  // relative to the scanned folder, forward slashes
  std::string rule;  // one of the rule ids, e.g. "github-token"
  std::size_t line = 1;
  friend bool operator==(const SecretFinding&, const SecretFinding&) = default;
};

// Findings over every .surql file under `target` (files in path order); an
// empty list when `target` is not a folder. Plain halts: no source at all, an
// unreadable file, an unterminated literal or block comment, a walk failure.
[[nodiscard]] std::expected<std::vector<SecretFinding>, Halt> scan_secret_literals(const std::filesystem::path& target);

// The rule that names a literal `value`, given the source text in front of it
// (at most 240 bytes), or none.
[[nodiscard]] std::optional<std::string_view> classify_literal(std::string_view value, std::string_view prefix);

// The lower-cased key written in front of a literal ("password:", "SET api_key =",
// "DEFINE PARAM $api_token VALUE"), or none.
[[nodiscard]] std::optional<std::string> secret_key_name(std::string_view prefix);

// Bits per character of a value with these character counts.
[[nodiscard]] double shannon_entropy(const std::map<char32_t, std::size_t>& counts, std::size_t total);

[[nodiscard]] std::string render_secret_halt(const std::vector<SecretFinding>& findings);

// The scan over the schema folder as a plain halt; no switch relaxes it.
[[nodiscard]] GuardResult check_secret_literals(const std::filesystem::path& schema_dir);

}  // namespace kavro::schema_guard
