#pragma once
// JSON Schema validation of tool arguments against a declared input schema:
// drafts 4, 6, 7, 2019-09 and 2020-12 ("$schema" picks one; none means draft
// 7), format assertions off. Building fails closed: a keyword the draft does
// not know, a "$ref" outside the document, a pattern that does not compile or
// a keyword value of the wrong shape makes no validator.

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>  // complete type: a member holds a json value

namespace kavro::json {

enum class SchemaDraft { kDraft4, kDraft6, kDraft7, kDraft2019, kDraft2020 };

// The first violation found: where, which keyword failed, and the keyword's
// operand where callers show one (the limit of a bound, the divisor, the
// missing member's name for "required"); null otherwise.
struct SchemaViolation {
  std::string instance_path;  // a JSON Pointer; empty for the whole instance
  std::string keyword;        // "falseSchema" for a false schema, "$ref" for an unresolvable reference
  nlohmann::json operand;
};

class SchemaValidator {
 public:
  // The validator, or why none can be built (the first offending keyword and
  // its schema location).
  [[nodiscard]] static std::expected<SchemaValidator, std::string> build(const nlohmann::json& schema);

  [[nodiscard]] SchemaDraft draft() const;

  // Nothing when the instance is valid.
  [[nodiscard]] std::optional<SchemaViolation> first_violation(const nlohmann::json& instance) const;

  SchemaValidator(SchemaValidator&&) noexcept;
  SchemaValidator& operator=(SchemaValidator&&) noexcept;
  ~SchemaValidator();

 private:
  struct Impl;
  explicit SchemaValidator(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kavro::json
