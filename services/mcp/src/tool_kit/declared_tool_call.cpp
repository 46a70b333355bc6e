/*
 * Carries a declared tool's call from its arguments to its error text. The arguments are first
 * checked against the declared schema, then the handler name is turned into the one statement to
 * run. When that statement fails, the error is unwrapped to the database's message, which is
 * matched against known wordings to choose a fixed text. A failure the database itself answered
 * can also clear the session's uncertain flag. The helpers at the top keep the refusal text short
 * and on one line.
 */
#include "tool_kit/declared_tool_call.hpp"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "capability_markdown/declared_tool.hpp"
#include "json/schema_validator.hpp"
#include "session/tool_call_admission.hpp"
#include "text/utf8.hpp"

namespace kavro::tool_kit {
namespace {

using njson = nlohmann::json;

// Ends in a colon without a space; the formats that use it add the space.
constexpr std::string_view kRefusedHead = "use_tool: argument_contract_refused:";
// Counted in code points, as is kRequiredNameMax, while kDetailMax is compared with a size in
// bytes.
constexpr std::size_t kPathMax = 160;
constexpr std::size_t kDetailMax = 40;
constexpr std::size_t kRequiredNameMax = 64;

bool has_control_character(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto cp = text::next_code_point(text, pos);
    // Text that does not decode counts as having a control character, so callers drop it too.
    if (!cp) return true;
    // Covers the C0 controls, DEL and the C1 controls, so a line feed (0x0A) and a next-line
    // character (0x85) both match.
    if (*cp < 0x20 || (*cp >= 0x7F && *cp <= 0x9F)) return true;
  }
  return false;
}

std::string shown_path(const std::string& pointer) {
  // An unsuitable path is replaced as a whole, not cut, since a shortened pointer would name a
  // different place. The empty pointer, which stands for the whole arguments value, is also shown
  // as "/".
  if (pointer.empty() || text::code_point_count(pointer) > kPathMax || has_control_character(pointer)) return "/";
  return pointer;
}

std::string shown_keyword(const std::string& keyword) {
  if (keyword.empty()) return "schema";
  for (const char c : keyword) {
    // One character that is not a letter or digit is enough: "$ref" is shown as "schema". The cast
    // is needed because isalnum is undefined for negative char values.
    if (!std::isalnum(static_cast<unsigned char>(c))) return "schema";
  }
  return keyword;
}

// The shortest round-trip digits of a positive double written out without an exponent.
std::string plain_decimal(double value) {
  // For 1.5e-07 the mantissa is "1.5" and the exponent -7. The digits become "15" with one digit
  // before the dot, so the point lands at 1 - 7 = -6 and the result is "0." plus six zeros plus
  // "15". For 1e+20 the point is 21, so "1" gains twenty zeros.
  auto shortest = fmt::format("{}", value);
  const auto e = shortest.find_first_of("eE");
  if (e == std::string::npos) {
    if (shortest.ends_with(".0")) shortest.resize(shortest.size() - 2);
    return shortest;
  }
  const int exponent = std::atoi(shortest.c_str() + e + 1);
  std::string mantissa = shortest.substr(0, e);
  const bool negative = mantissa.starts_with('-');
  if (negative) mantissa.erase(0, 1);
  const auto dot = mantissa.find('.');
  std::string digits = mantissa;
  int int_len = static_cast<int>(mantissa.size());
  if (dot != std::string::npos) {
    digits.erase(dot, 1);
    int_len = static_cast<int>(dot);
  }
  const int point = int_len + exponent;
  std::string out;
  if (point <= 0) {
    out = "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (point >= static_cast<int>(digits.size())) {
    out = digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    out = digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
  }
  return negative ? "-" + out : out;
}

// Gives the refusal its last word: the missing property's name, or the limit that was broken.
// Keywords not listed, such as type or enum, give nothing, and the message then ends at the
// keyword.
std::optional<std::string> detail_of(const json::SchemaViolation& violation) {
  const auto& k = violation.keyword;
  const auto& operand = violation.operand;
  if (k == "required") {
    if (!operand.is_string()) return std::nullopt;
    const auto& name = operand.get_ref<const std::string&>();
    if (text::code_point_count(name) > kRequiredNameMax || has_control_character(name)) return std::nullopt;
    return name;
  }
  std::optional<std::string> detail;
  if (k == "maximum" || k == "minimum" || k == "exclusiveMaximum" || k == "exclusiveMinimum") {
    // Bounds are dumped as the schema writes them, so 10.0 stays "10.0", while a length or count
    // limit of 10.0 goes through plain_decimal and shows as "10".
    if (operand.is_number()) detail = operand.dump();
  } else if (k == "maxItems" || k == "minItems" || k == "maxLength" || k == "minLength" || k == "maxProperties" ||
             k == "minProperties") {
    if (operand.is_number_integer()) {
      detail = operand.dump();
    } else if (operand.is_number()) {
      detail = plain_decimal(operand.get<double>());
    }
  } else if (k == "multipleOf") {
    if (operand.is_number_integer()) {
      detail = operand.dump();
    } else if (operand.is_number()) {
      detail = plain_decimal(operand.get<double>());
    }
  }
  // A maxItems of 1e50 would be written with 51 digits, so it is left out rather than cut to a
  // wrong number.
  if (detail && detail->size() > kDetailMax) return std::nullopt;
  return detail;
}

}  // namespace

std::expected<void, std::string> check_declared_arguments(const nlohmann::json& input_schema,
                                                          const nlohmann::json& args) {
  if (!input_schema.is_object()) return {};
  auto validator = json::SchemaValidator::build(input_schema);
  if (!validator) return std::unexpected(fmt::format("{} / schema", kRefusedHead));
  // Null arguments are checked as an empty object, so a missing required property is still
  // reported as such.
  const auto violation = validator->first_violation(args.is_null() ? njson::object() : args);
  if (!violation) return {};
  auto text =
      fmt::format("{} {} {}", kRefusedHead, shown_path(violation->instance_path), shown_keyword(violation->keyword));
  if (auto detail = detail_of(*violation)) text += " " + *detail;
  return std::unexpected(std::move(text));
}

std::expected<std::string, std::string> handler_call_statement(std::string_view handler) {
  // The name is pasted into the statement text, so this test must come before the format. The
  // arguments stay out of the text, as the parameter $args.
  if (!capability_markdown::is_lower_snake_name(handler)) {
    return std::unexpected(std::string(session::kAdmissionFailedText));
  }
  return fmt::format("RETURN fn::{}($args);", handler);
}

std::string database_error_detail(std::string_view text) {
  if (text.starts_with("database: ")) text.remove_prefix(10);
  // The query error prefix stays in the result unless what follows decodes to a JSON string. With
  // parse exceptions off, text that is not JSON only yields a discarded value.
  std::string detail(text);
  if (text.starts_with("SurrealDB query error: ")) {
    auto rest = text.substr(23);
    const auto json_space = " \t\n\r";
    const auto first = rest.find_first_not_of(json_space);
    const auto last = rest.find_last_not_of(json_space);
    if (first != std::string_view::npos) {
      auto decoded = njson::parse(rest.substr(first, last - first + 1), nullptr, false);
      if (!decoded.is_discarded() && decoded.is_string()) detail = decoded.get<std::string>();
    }
  }
  return detail;
}

bool is_answered_statement_error(const module::ModuleSubstrateError& error) {
  const auto* cause = module::database_cause(error);
  return cause != nullptr && cause->statement_refused;
}

std::optional<std::string> answered_statement_text(const module::ModuleSubstrateError& error,
                                                   request::RequestSession& session) {
  if (!is_answered_statement_error(error)) return std::nullopt;
  // Cleared only after the test above; on other failures the flag keeps its value, because the
  // statement may have taken effect.
  session.uncertain->store(false);
  return database_error_detail(error.get<module::substrate::TargetOperationFailed>()->text);
}

std::string translate_function_error(const module::ModuleSubstrateError& error) {
  const auto* failed = error.get<module::substrate::TargetOperationFailed>();
  if (failed == nullptr) return std::string(session::kAdmissionFailedText);
  // The tests below run in order on the unwrapped message and mostly match its beginning, so the
  // prefixes have to be gone first. The returned texts are fixed and never include the detail.
  std::string detail = database_error_detail(failed->text);
  // The engine words a missing function "Function '<name>' not found: " and
  // then the server's own text.
  if (detail.starts_with("Function '")) {
    const auto cut = detail.find("' not found: ");
    // 13 is the length of "' not found: ". What remains, for instance "The function 'fn::a' does
    // not exist", can then match a test below.
    if (cut != std::string::npos) detail.erase(0, cut + 13);
  }
  // Compared as a whole, so any change to that wording in the database function sends the failure
  // to the general text at the end.
  if (detail == "An error occurred: a bot needs a summary: pass summary or put summary in README frontmatter") {
    return "use_tool: invalid_function_arguments: a bot needs a summary; pass summary to bot_create or bot_edit, or "
           "include a nonblank summary in README frontmatter";
  }
  if (detail.starts_with("An error occurred: directory scope setting is retired")) {
    return "use_tool: invalid_function_arguments: directory scope setting is retired; check one directory with "
           "RETURN fn::repo_node_scope_changes(dir, NONE)";
  }
  if (detail.starts_with("Incorrect arguments for function ")) {
    return "use_tool: invalid_function_arguments: a function rejected its arguments; custom handlers receive one "
           "object as fn::<handler>($args); check the live function signature and argument types, then "
           "apply_schema after correcting schema source";
  }
  if (detail.size() >= 16 && detail.starts_with("The function '") && detail.ends_with("' does not exist")) {
    return "use_tool: function_missing: the declared handler or a function it calls is absent; check the handler "
           "and apply_schema to install its definition";
  }
  if (detail.starts_with("You don't have permission to run ") && detail.ends_with(" function")) {
    return "use_tool: function_permission_denied: the bound caller cannot execute a function; check its "
           "PERMISSIONS definition";
  }
  // The fallback for wordings not recognised above; a new case belongs before it.
  return "use_tool: function_execution_failed: the custom function query failed; check its definition and "
         "dependencies; database error details are withheld because they may contain secrets";
}

}  // namespace kavro::tool_kit
