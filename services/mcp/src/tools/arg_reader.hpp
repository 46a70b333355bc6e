#pragma once
// Reads a tool arguments record from the call's JSON value by its table:
// unknown keys refused at once (keys visited in byte order), values read by
// their form without any conversion, required fields checked after the
// last key. Also takes the record as an array of its values in declaration
// order. Error texts come from the one reader vocabulary.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/arg_spec.hpp"

namespace kavro::tools {

// The values read, one per field of the table, in declaration order.
class ArgValues {
 public:
  explicit ArgValues(std::size_t n) : values_(n) {}
  void set(std::size_t i, nlohmann::json v) { values_[i] = std::move(v); }
  [[nodiscard]] bool has(std::size_t i) const { return values_[i].has_value(); }

  // Typed takes; the table guarantees the form of a present value.
  [[nodiscard]] std::string text(std::size_t i);
  [[nodiscard]] std::optional<std::string> opt_text(std::size_t i);
  [[nodiscard]] std::optional<std::uint64_t> opt_unsigned(std::size_t i) const;
  // The variant's index; a defaulted field without value gives 0.
  [[nodiscard]] std::size_t variant(std::size_t i) const;

 private:
  std::vector<std::optional<nlohmann::json>> values_;
};

[[nodiscard]] std::expected<ArgValues, std::string> read_args(const RecordSpec& spec, const nlohmann::json& value);

}  // namespace kavro::tools
