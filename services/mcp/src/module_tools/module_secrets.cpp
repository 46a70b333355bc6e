/*
 * A call arrives as JSON, is parsed into typed arguments, paired with its audit inputs and run as
 * an audited call around the body. The body asks the database whether the caller is an
 * administrator, then checks the arguments, and then sends one statement that repeats the
 * administrator condition around the chosen UPSERT, SELECT or DELETE. The arguments and the
 * session are all that passes between these steps. Refusals and database failures come back as
 * error texts; set and delete answer with a small fixed object, list with the rows it read.
 */
#include "module_tools/module_secrets.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "audit/audited_call.hpp"
#include "json/writer.hpp"
#include "tool_kit/arguments_error.hpp"
#include "tool_kit/declared_tool_call.hpp"

namespace kavro::module_tools {
namespace {

using njson = nlohmann::json;

constexpr std::string_view kSecretsUsage =
    "module_secrets: set requires a nonempty value; list accepts no name/value; delete accepts no value";
constexpr std::string_view kSecretsBadName =
    "module_secrets: name must contain 1..128 ASCII letters, digits or underscores";
constexpr std::string_view kSecretsBuiltinName =
    "module_secrets: that name belongs to a built-in settings group; use AI Providers or Git";

// The set matches name and group: a built-in row of the same name is never
// taken over (the unique name index refuses the new row instead).
constexpr std::string_view kSecretsSet =
    "UPSERT module_env SET name=$name, value=$env_value, group=NONE WHERE name=$name AND group = NONE RETURN id, "
    "name";
// The length is counted in the database, inside the same statement: the
// computed value_length field reads as NONE from inside the wrapped block.
constexpr std::string_view kSecretsList =
    "SELECT id, name, string::len(value) AS value_length, created_by, created_at, updated_by, updated_at FROM "
    "module_env WHERE group = NONE ORDER BY name";
constexpr std::string_view kSecretsDelete = "DELETE module_env WHERE name=$name AND group = NONE RETURN NONE";

// The size is counted in bytes: 128 pass, 129 fail. The ranges are spelled out so that the result
// does not depend on the locale, as std::isalnum would. An absent name fails like an empty one.
bool secret_name_valid(const std::optional<std::string>& name) {
  if (!name || name->empty() || name->size() > 128) return false;
  return std::all_of(name->begin(), name->end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// Names the built-in settings keep: AI credentials, the AI settings' key,
// git connections, and the pack git credentials.
bool builtin_secret_name(std::string_view name) {
  // The comparison is case-sensitive, and GEMINI_API_KEY is matched whole: AI_TOKEN is held back
  // by its prefix, while GEMINI_API_KEY_2 passes this test.
  return name.starts_with("AI_") || name == "GEMINI_API_KEY" || name.starts_with("GITHUB_") ||
         name.starts_with("PACK_GIT_");
}

std::string_view secrets_statement(tool_kit::EnvAction action) {
  switch (action) {
    case tool_kit::EnvAction::kSet:
      return kSecretsSet;
    case tool_kit::EnvAction::kList:
      return kSecretsList;
    case tool_kit::EnvAction::kDelete:
      break;
  }
  return kSecretsDelete;
}

// Returns the refusal text, or nullopt when the arguments fit the action. The name must be checked
// before the last test dereferences it. A set with the name AI_X and an empty value is refused
// with the usage text, because the value is looked at before the built-in names.
std::optional<std::string_view> secrets_argument_failure(const tool_kit::ModuleSecretsArgs& args) {
  if (args.action == tool_kit::EnvAction::kList) {
    // Presence alone counts: a name given as an empty string is refused too.
    if (args.name || args.value) return kSecretsUsage;
    return std::nullopt;
  }
  if (!secret_name_valid(args.name)) return kSecretsBadName;
  if (args.action == tool_kit::EnvAction::kSet && (!args.value || args.value->empty())) return kSecretsUsage;
  if (args.action == tool_kit::EnvAction::kDelete && args.value) return kSecretsUsage;
  if (builtin_secret_name(*args.name)) return kSecretsBuiltinName;
  return std::nullopt;
}

std::expected<tool_kit::ModuleSecretsArgs, std::string> parse_module_secrets(std::string_view called_name,
                                                                             njson arguments) {
  auto args = tool_kit::deserialize_module_secrets_args(arguments);
  if (!args) return std::unexpected(tool_kit::in_process_arguments_error(called_name, args.error()));
  return std::move(*args);
}

audit::BoxedCall boxed_module_secrets(tool_kit::ServiceContext context, tool_kit::ModuleSecretsArgs args) {
  // The inputs and the module name are taken before args is moved into the body below. The inputs
  // still hold the plain value here; the audited call replaces it.
  njson inputs = module_secrets_inputs(args);
  std::string module = args.module;
  // The lambda is mutable because it passes its arguments on by move, so it serves a single run.
  // module_secrets_body takes them by value and so keeps them in its own coroutine frame while it
  // waits.
  audit::ToolBody body = [args = std::move(args)](request::RequestSession& s) mutable {
    return module_secrets_body(std::move(args), s);
  };
  audit::AuditedCall call{kModuleSecretsTool, std::move(inputs), std::move(module)};
  auto result = co_await audit::run_audited_call(context, std::move(call), std::move(body));
  co_return result;
}

}  // namespace

njson module_secrets_inputs(const tool_kit::ModuleSecretsArgs& args) {
  // Indexed by the enumerator's numeric value, so a change to the order of EnvAction must be made
  // here as well, or the audit row names the wrong action.
  static constexpr std::string_view kActions[] = {"set", "list", "delete"};
  return njson{{"module", args.module},
               {"action", kActions[static_cast<std::size_t>(args.action)]},
               {"name", args.name ? njson(*args.name) : njson()},
               {"value", args.value ? njson(*args.value) : njson()}};
}

boost::asio::awaitable<audit::ToolResult> module_secrets_body(tool_kit::ModuleSecretsArgs args,
                                                              request::RequestSession& session) {
  auto admin = co_await request::request_query(session, "RETURN " + std::string(kModuleAdminCondition) + ";");
  if (!admin) {
    if (auto text = tool_kit::answered_statement_text(admin.error(), session))
      co_return std::unexpected(std::move(*text));
    co_return std::unexpected(
        std::string("module_secrets: authority_unavailable: cannot verify this module's administrator"));
  }
  // An answer that is not a boolean counts as a refusal, just like false.
  if (!admin->is_bool() || !admin->as_bool()) {
    co_return std::unexpected(
        std::string("module_secrets: administrator_required: your admitted account must administer this module"));
  }
  // Checked after the administrator test, so another caller gets the authority refusal whatever
  // the arguments were.
  if (auto refused = secrets_argument_failure(args)) co_return std::unexpected(std::string(*refused));

  // The condition is evaluated again in the same request as the operation, so rights lost since
  // the first query still stop it. The joined parts are constants; name and value go in through
  // the bindings.
  std::string text = "RETURN { IF !(" + std::string(kModuleAdminCondition) +
                     ") { THROW 'module administrator required'; }; RETURN (" +
                     std::string(secrets_statement(args.action)) + "); };";
  request::Bindings bindings;
  // Both names are bound for all three actions. For list the name is an empty string, which its
  // statement does not use.
  bindings.emplace_back("name", json::Value::string(args.name.value_or("")));
  bindings.emplace_back("env_value", args.value ? json::Value::string(*args.value) : json::Value());
  auto answer = co_await request::request_query(session, std::move(text), bindings);
  if (!answer) {
    if (auto failed = tool_kit::answered_statement_text(answer.error(), session))
      co_return std::unexpected(std::move(*failed));
    co_return std::unexpected(std::string("module_secrets: administrator required or configuration operation refused"));
  }
  // A set whose name a built-in group holds writes no row (the unique name
  // keeps the built-in one): that is no success.
  if (args.action == tool_kit::EnvAction::kSet && (!answer->is_array() || answer->items().empty())) {
    co_return std::unexpected(std::string("module_secrets: that name is already used by a built-in setting"));
  }
  // The delete answer is not inspected, so deleting a name that has no row also reports configured
  // as false. The name can be dereferenced because the argument check required it, and being ASCII
  // it cannot make dump throw on invalid UTF-8.
  if (args.action != tool_kit::EnvAction::kList) {
    const bool configured = args.action == tool_kit::EnvAction::kSet;
    co_return njson{{"configured", configured}, {"name", *args.name}}.dump();
  }
  // Just list gets here. A failure while writing the rows becomes an error result instead of an
  // exception leaving the coroutine.
  try {
    co_return json::write_compact(*answer);
  } catch (const std::exception&) {
    co_return std::unexpected(std::string("module_secrets: result unavailable"));
  }
}

void insert_module_secrets_route(audit::InProcessTools& tools) {
  tools.insert(audit::in_process_route<tool_kit::ModuleSecretsArgs>(kModuleSecretsTool, parse_module_secrets,
                                                                    boxed_module_secrets));
}

}  // namespace kavro::module_tools
