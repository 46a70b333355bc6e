#pragma once
// The guard's refusal value. A halt stops the apply before the database
// changes; shown as text it is its message exactly. A coded halt (SchemaHalt)
// also carries the operator command line's exit status.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace kavro::schema_guard {

// Ends the message of every halt that stops an apply before the static checks.
inline constexpr std::string_view kApplyStopped = "Apply stopped before the static checks.";

// Codes of the coded halts.
inline constexpr std::int32_t kExtensionAreaHaltCode = 3;  // extension fence, admin-override markers
inline constexpr std::int32_t kAuthorityHaltCode = 4;      // database authority

struct Halt {
  std::optional<std::int32_t> code;  // set for a SchemaHalt, empty for a plain halt
  std::string message;

  [[nodiscard]] static Halt plain(std::string message) { return Halt{std::nullopt, std::move(message)}; }
  [[nodiscard]] static Halt coded(std::int32_t code, std::string message) { return Halt{code, std::move(message)}; }
  [[nodiscard]] bool is_schema_halt() const { return code.has_value(); }
};

using GuardResult = std::expected<void, Halt>;

// Exit status of a command line that stops on `halt`: the SchemaHalt's code,
// 1 for a plain halt.
[[nodiscard]] int exit_status(const Halt& halt);

// 0 on success, else exit_status() of the halt.
[[nodiscard]] int exit_status(const GuardResult& result);

}  // namespace kavro::schema_guard
