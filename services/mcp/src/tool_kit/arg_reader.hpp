#pragma once
// Reads a tool arguments record from the call's JSON value by its table:
// unknown keys refused at once (keys visited in byte order), values read by
// their form without any conversion, required fields checked after the
// last key. Also takes the record as an array of its values in declaration
// order. Error texts come from the one reader vocabulary.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>  // complete type: an inline function reads a json value

#include "tool_kit/arg_spec.hpp"

namespace kavro::tool_kit {

// The values read, one per field of the table, in declaration order (a
// flattened record's inner fields after its own).
class ArgValues {
 public:
  explicit ArgValues(std::size_t n) : values_(n) {}
  // A nested record's values as the reader stores them: an array, null
  // where a field has no value.
  explicit ArgValues(nlohmann::json&& stored);
  void set(std::size_t i, nlohmann::json v) { values_[i] = std::move(v); }
  [[nodiscard]] bool has(std::size_t i) const { return values_[i].has_value(); }

  // Typed takes; the table guarantees the form of a present value.
  [[nodiscard]] std::string text(std::size_t i);
  [[nodiscard]] std::string text_or(std::size_t i, std::string fallback);
  [[nodiscard]] std::optional<std::string> opt_text(std::size_t i);
  [[nodiscard]] std::optional<std::uint64_t> opt_unsigned(std::size_t i) const;
  [[nodiscard]] std::uint64_t unsigned_value(std::size_t i) const;
  [[nodiscard]] std::optional<std::int64_t> opt_signed(std::size_t i) const;
  [[nodiscard]] bool flag(std::size_t i) const;  // absent: false
  [[nodiscard]] std::optional<bool> opt_flag(std::size_t i) const;
  // The variant's index; a defaulted field without value gives 0.
  [[nodiscard]] std::size_t variant(std::size_t i) const;
  [[nodiscard]] std::optional<std::size_t> opt_variant(std::size_t i) const;
  [[nodiscard]] std::vector<std::string> texts(std::size_t i);  // absent: empty
  [[nodiscard]] std::optional<std::vector<std::string>> opt_texts(std::size_t i);
  [[nodiscard]] std::optional<std::map<std::string, std::string>> opt_text_map(std::size_t i);
  [[nodiscard]] nlohmann::json value(std::size_t i);  // absent: an empty object
  [[nodiscard]] std::optional<nlohmann::json> opt_value(std::size_t i);
  [[nodiscard]] std::optional<ArgValues> opt_record(std::size_t i);
  [[nodiscard]] std::vector<ArgValues> records(std::size_t i);  // absent: empty
  [[nodiscard]] std::optional<std::vector<ArgValues>> opt_records(std::size_t i);

  // The stored form of a nested record (see the second constructor).
  [[nodiscard]] nlohmann::json stored() &&;

 private:
  std::vector<std::optional<nlohmann::json>> values_;
};

[[nodiscard]] std::expected<ArgValues, std::string> read_args(const RecordSpec& spec, const nlohmann::json& value);

// Reads a record through `read_args` and builds it; the reader's text on failure.
template <class T, class Build>
[[nodiscard]] std::expected<T, std::string> read_record(const RecordSpec& spec, const nlohmann::json& value,
                                                        Build build) {
  auto values = read_args(spec, value);
  if (!values) return std::unexpected(std::move(values.error()));
  return build(*values);
}

}  // namespace kavro::tool_kit
