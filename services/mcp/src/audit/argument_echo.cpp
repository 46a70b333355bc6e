/*
 * Keeps secret argument values out of failure texts and audit inputs. For texts, it first walks
 * the arguments to collect the secret scalars, then replaces each one where it stands quoted in
 * the text. For audit inputs, it swaps the members listed for a tool for markers. Both work from
 * member names, so a secret under an unlisted name that does not sound secret passes through
 * unchanged.
 */
#include "audit/argument_echo.hpp"

#include <algorithm>
#include <vector>

#include <nlohmann/json.hpp>

#include "audit/redaction.hpp"

namespace kavro::audit {
namespace {

// A scalar's text as a reader names it: strings as they are, others as JSON.
std::string scalar_text(const nlohmann::json& value) {
  if (value.is_string()) return value.get<std::string>();
  return value.dump();
}

// Quotes and backslashes escaped, as the reader writes a string it found.
std::string reader_escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

void collect(const nlohmann::json& value, std::vector<std::string>& out);

// Takes every scalar below the member, whatever the inner keys are called: {"token":{"id":7}}
// yields the text 7 if "token" is a secret key name. Empty strings are left out, as blanking them
// would turn every "" in the text into a redaction mark.
void collect_secret(const nlohmann::json& value, std::vector<std::string>& out) {
  if (value.is_null()) return;
  if (value.is_primitive()) {
    auto text = scalar_text(value);
    if (!text.empty()) out.push_back(std::move(text));
    return;
  }
  // Every scalar inside a secret member is secret too.
  for (const auto& item : value) collect_secret(item, out);
}

void collect(const nlohmann::json& value, std::vector<std::string>& out) {
  if (value.is_object()) {
    for (const auto& [key, member] : value.items()) {
      if (is_secret_key_name(key)) {
        collect_secret(member, out);
      } else {
        collect(member, out);
      }
    }
  } else if (value.is_array()) {
    for (const auto& item : value) collect(item, out);
  }
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text. Starting again at the same place would never end
  // if the replacement contained `from`, as when a secret is itself the redaction mark.
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

bool any_secret_named(const nlohmann::json& value) {
  if (value.is_object()) {
    for (const auto& [key, member] : value.items()) {
      if (is_secret_key_name(key) || any_secret_named(member)) return true;
    }
  } else if (value.is_array()) {
    for (const auto& item : value) {
      if (any_secret_named(item)) return true;
    }
  }
  return false;
}

}  // namespace

std::span<const std::string_view> unnamed_secret_members(std::string_view tool) {
  // Static, because the returned span only points at the array and must stay valid after the
  // return.
  static constexpr std::string_view kModuleSecrets[] = {"value"};
  static constexpr std::string_view kModuleGit[] = {"secret"};
  if (tool == "module_secrets") return kModuleSecrets;
  if (tool == "module_git") return kModuleGit;
  return {};
}

nlohmann::json mark_withheld_inputs(std::string_view tool, nlohmann::json inputs) {
  struct Withheld {
    std::string_view name, marker;
  };
  static constexpr Withheld kModuleSecrets[] = {{"value", kSecretWithheld}};
  // Wider than the list in `unnamed_secret_members`: the commit message is withheld from the row
  // but is not blanked as a secret in echoed texts.
  static constexpr Withheld kModuleGit[] = {{"secret", kSecretPresent}, {"message", kSecretPresent}};
  std::span<const Withheld> withheld;
  if (tool == "module_secrets") withheld = kModuleSecrets;
  if (tool == "module_git") withheld = kModuleGit;
  if (!inputs.is_object()) return inputs;
  for (const auto& member : withheld) {
    auto it = inputs.find(member.name);
    if (it != inputs.end() && !it->is_null()) *it = member.marker;
  }
  return inputs;
}

// Goes by names alone, so a secret member that is null or empty counts as well.
bool holds_secret_values(const nlohmann::json& arguments, std::span<const std::string_view> also_secret) {
  if (arguments.is_object()) {
    for (auto name : also_secret) {
      if (arguments.contains(name)) return true;
    }
  }
  return any_secret_named(arguments);
}

std::string redact_echoed_arguments(std::string text, const nlohmann::json& arguments,
                                    std::span<const std::string_view> also_secret) {
  std::vector<std::string> secrets;
  collect(arguments, secrets);
  if (arguments.is_object()) {
    for (auto name : also_secret) {
      auto it = arguments.find(name);
      // A name that already reads as secret was gathered by `collect`, so it is skipped here to
      // avoid a duplicate.
      if (it != arguments.end() && !is_secret_key_name(name)) collect_secret(*it, secrets);
    }
  }
  if (secrets.empty()) return text;
  // Longest first, so a secret that contains another is blanked whole.
  std::sort(secrets.begin(), secrets.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  const std::string quoted_blank = "\"" + std::string(kRedacted) + "\"";
  const std::string ticked_blank = "`" + std::string(kRedacted) + "`";
  for (const auto& secret : secrets) {
    // Only quoted occurrences are replaced, so a short secret such as 7 does not damage other
    // numbers in the text. For the secret a"b this form looks for "a\"b", and the next one for
    // `a"b` between backticks.
    replace_all(text, "\"" + reader_escaped(secret) + "\"", quoted_blank);
    replace_all(text, "`" + secret + "`", ticked_blank);
    // A JSON writer escapes more (control characters) than the reader does.
    replace_all(text, nlohmann::json(secret).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                quoted_blank);
  }
  return text;
}

}  // namespace kavro::audit
