/*
 * Runs the git operations of one module for its administrator and registers them as one audited
 * in-process tool. A call passes from the parser through the audit wrapper to module_git_body,
 * which turns the outcome of run_module_git into JSON or an error text. run_module_git checks
 * authority and the request, gathers the author, limits and credential through the caller's
 * session, and packs them into one work value for a blocking worker. The database steps must be
 * finished before that, because the worker receives only the work value. After success it may file
 * a repair request or publish a label, and failures there are logged without changing the result.
 */
#include "module_tools/module_git.hpp"

#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

#include "async/blocking.hpp"
#include "audit/audited_call.hpp"
#include "db/connection.hpp"
#include "db/record_id.hpp"
#include "github_enrollment/github_enrollment.hpp"
#include "json/schema_validator.hpp"
#include "json/writer.hpp"
#include "limit_settings/query_settings_value.hpp"
#include "limit_settings/settings_value.hpp"
#include "log/log_targets.hpp"
#include "log/logger.hpp"
#include "module/module_address.hpp"
#include "module/repo_target.hpp"
#include "module_git/connection_book.hpp"
#include "module_git/module_git_action.hpp"
#include "module_git/network_credentials.hpp"
#include "module_git/placed_module.hpp"
#include "module_tools/module_secrets.hpp"
#include "registry/child_repository_label.hpp"
#include "text/utf8.hpp"
#include "tool_kit/arguments_error.hpp"
#include "tool_kit/builtin_schemas.hpp"
#include "tool_kit/declared_tool_call.hpp"

namespace kavro::module_tools {
namespace {

using njson = nlohmann::json;
namespace mg = module_git;

constexpr std::string_view kConnectionIdForms =
    "module_git: connection_id must be tolvarn, connection:<name>, or secret:<name>";
// The caller gets this fixed sentence, while the underlying database error goes to the log alone.
constexpr std::string_view kAuthorUnavailable = "module_git: the admitted account record did not return an author";
constexpr std::string_view kGithubRemovalFailed = "Could not remove the GitHub connection.";

// git_action_json indexes this table with the enumerator's numeric value, so entries must stand in
// the enum's order, with one for each action. Value 7, for example, reads "commit". An action
// added in the middle of the enum needs its name at the same position.
constexpr std::string_view kGitActionNames[] = {
    "status",       "save_connection",     "remove_connection", "remove_tolvarn",
    "add_tolvarn",  "configure",           "pull_upstream",     "commit",
    "push",         "inspect_publication", "prepare_source",    "push_source",
    "begin_github", "cancel_github"};

njson optional_json(const std::optional<std::string>& v) { return v ? njson(*v) : njson(nullptr); }

// The validation instance: every field present, absent ones null.
njson git_request_instance(const tool_kit::GitRequest& r) {
  // A field added to GitRequest has to be added here as well; otherwise the schema check never
  // sees it.
  njson out = njson::object();
  out["action"] = git_action_json(r.action);
  out["connection_id"] = optional_json(r.connection_id);
  out["connection_name"] = optional_json(r.connection_name);
  out["credential"] = optional_json(r.credential);
  out["secret"] = optional_json(r.secret);
  out["repository"] = optional_json(r.repository);
  out["branch"] = optional_json(r.branch);
  out["directory"] = optional_json(r.directory);
  out["upstream"] = optional_json(r.upstream);
  out["upstream_branch"] = optional_json(r.upstream_branch);
  out["upstream_connection"] = optional_json(r.upstream_connection);
  out["repository_connection"] = optional_json(r.repository_connection);
  out["message"] = optional_json(r.message);
  // Container fields need their own null test because optional_json handles strings only. An empty
  // list stays an empty array, distinct from null.
  out["connections"] = r.connections ? njson(*r.connections) : njson(nullptr);
  out["pull_source"] = optional_json(r.pull_source);
  out["exclude_paths"] = r.exclude_paths ? njson(*r.exclude_paths) : njson(nullptr);
  out["publication_commit"] = optional_json(r.publication_commit);
  out["publication_review"] = optional_json(r.publication_review);
  out["offset"] = r.offset ? njson(*r.offset) : njson(nullptr);
  out["limit"] = r.limit ? njson(*r.limit) : njson(nullptr);
  return out;
}

// The published schema without `module`, compiled once.
const std::optional<json::SchemaValidator>& git_request_validator() {
  // A function-local static is initialised once, even with concurrent first calls. Failure is kept
  // too: if the schema cannot be loaded or compiled, the optional stays empty and
  // check_git_request refuses every request.
  static const std::optional<json::SchemaValidator> validator = []() -> std::optional<json::SchemaValidator> {
    auto schema = tool_kit::builtin_input_schema(kModuleGitTool);
    if (!schema) return std::nullopt;
    // The instance built from a GitRequest has no module key, since that belongs to ModuleGitArgs.
    // The schema must lose the argument as well for the two to fit.
    auto built = json::SchemaValidator::build(tool_kit::without_module_argument(std::move(*schema)));
    if (!built) return std::nullopt;
    return std::move(*built);
  }();
  return validator;
}

// Absent, empty and whitespace-only text are all blank.
bool blank(const std::optional<std::string>& text) { return !text || text::trim_unicode(*text).empty(); }

std::string admin_text() { return "RETURN " + std::string(kModuleAdminCondition) + ";"; }

// Converts by number, not by name, so both enums must list their actions with the same values.
mg::GitAction lib_action(tool_kit::GitAction action) { return static_cast<mg::GitAction>(static_cast<int>(action)); }

// The commit author of the caller's account record.
boost::asio::awaitable<std::expected<git_run::GitIdentity, std::string>> commit_author(
    request::RequestSession& session) {
  // The values come from the account the session is signed in as, not from the request, so a
  // caller cannot choose the commit author through an argument.
  auto answer = co_await request::request_query(session, "RETURN { email: $auth.email, name: $auth.name };");
  if (!answer) {
    log::warn(log::kMcpTarget, std::string(kAuthorUnavailable),
              {{"module", session.ns}, {"error", answer.error().text()}});
    co_return std::unexpected(std::string(kAuthorUnavailable));
  }
  // Anything that is not a non-empty string counts as absent, including the case where the whole
  // answer is not an object.
  auto text_member = [&](std::string_view key) -> std::optional<std::string> {
    if (!answer->is_object()) return std::nullopt;
    const auto* member = answer->find(key);
    if (member == nullptr || !member->is_string() || member->as_string().empty()) return std::nullopt;
    return member->as_string();
  };
  // Each half falls back on its own: an account with a name but no email commits under its name
  // with the default email. Only a failed query refuses the call.
  co_return git_run::GitIdentity{text_member("name").value_or(std::string(git_run::kDefaultIdentityName)),
                                 text_member("email").value_or(std::string(git_run::kDefaultIdentityEmail))};
}

boost::asio::awaitable<std::expected<limit_settings::GitLimits, std::string>> load_git_limits(
    request::RequestSession& session) {
  const auto& section = limit_settings::kGitSection;
  auto answer = co_await request::request_query(session, std::string(section.query));
  // A failed query and an answer without a usable row give different texts, both carrying the
  // section's label.
  if (!answer) co_return std::unexpected(limit_settings::settings_query_failed(section.label, answer.error().text()));
  auto value = limit_settings::single_row_value(*answer);
  if (!value) co_return std::unexpected(limit_settings::settings_not_an_object(section.label));
  co_return limit_settings::git_limit_settings(&*value);
}

// The branch of the settings a request carries (configure keeps a blank
// branch when no repository is given).
std::string settings_branch(const tool_kit::GitRequest& r) {
  // For configure, a blank branch without a repository becomes "", and so does an absent branch
  // without one. With a repository, an absent branch becomes "main", while a given branch is
  // returned as typed, even if blank. Every other action uses the given branch or "main".
  const bool has_repository = !blank(r.repository);
  if (r.action == tool_kit::GitAction::kConfigure) {
    if (r.branch) {
      if (!has_repository && text::trim_unicode(*r.branch).empty()) return std::string();
      return *r.branch;
    }
    return has_repository ? std::string("main") : std::string();
  }
  return r.branch.value_or("main");
}

mg::GitSettings settings_of(const tool_kit::GitRequest& r) {
  mg::GitSettings s;
  s.repository = r.repository.value_or("");
  s.branch = settings_branch(r);
  s.upstream_branch = r.upstream_branch;
  s.upstream_connection = r.upstream_connection;
  s.repository_connection = r.repository_connection;
  // An empty directory is left out, so settings never hold a directory that is present but empty.
  if (r.directory && !r.directory->empty()) s.directory = r.directory;
  s.upstream = r.upstream;
  // When the request has no connections, the map keeps its default value.
  if (r.connections) s.connections = *r.connections;
  return s;
}

// The URL and connection of the action's remote, then the credential the
// caller's session resolves for them.
boost::asio::awaitable<std::expected<github_enrollment::ResolvedGitCredential, std::string>> resolve_action_credential(
    request::RequestSession& session, const std::filesystem::path& root, bool upstream) {
  const auto side = upstream ? mg::RemoteSide::kUpstream : mg::RemoteSide::kRepository;
  // The lambda copies root although the parameter is a reference, because the work runs outside
  // this coroutine.
  auto reading = async::run_blocking([root, side] { return mg::remote_and_connection(root, side); });
  auto remote = co_await std::move(reading);
  // The first test covers a worker that did not run, the second a settings error that has its own
  // message.
  if (!remote) co_return std::unexpected(std::string("Git settings unavailable"));
  if (!*remote) co_return std::unexpected(std::move(remote->error().message));
  // The URL and connection are read together from the same side, so the credential is resolved for
  // the remote the action will really use.
  auto resolving =
      github_enrollment::resolve_git_credential(session, std::move((*remote)->url), std::move((*remote)->connection));
  auto resolved = co_await std::move(resolving);
  // The result can carry a credential lock along with the token. Returning it passes the lock to
  // the caller, who decides how long it is held.
  co_return resolved;
}

// The removal of the GitHub connection's stored app credential, its device
// code and staged token, and the approval record, under the credential lock.
boost::asio::awaitable<std::expected<void, std::string>> remove_github_credential(request::RequestSession& session,
                                                                                  const std::filesystem::path& root) {
  // The lock is taken before the first read, so the check, the deletions and the final record are
  // one step for everyone else who takes this lock.
  auto locking = async::run_blocking([root] { return git_run::lock_git_credentials(root); });
  auto locked = co_await std::move(locking);
  if (!locked) co_return std::unexpected(std::string(kGithubRemovalFailed));
  if (!*locked) co_return std::unexpected(std::move(locked->error().message));
  git_run::GitLockGuard lock = std::move(**locked);

  const std::string name = mg::github_env_key(github_enrollment::kGithubConnectionId);
  auto stored = co_await github_enrollment::read_git_secret(session, name);
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  // The stored secret is deleted only if it parses as a GitHub app user. Another kind of value
  // under the same name is left in place, and the steps below still run.
  if (*stored && mg::parse_github_app_user(**stored)) {
    auto gone = co_await github_enrollment::delete_git_secret(session, name);
    if (!gone) co_return std::unexpected(std::move(gone.error()));
    // Reading back confirms the deletion. Finding the identical value means it did not take
    // effect; finding a different one is accepted, as it is not the credential that was removed.
    auto again = co_await github_enrollment::read_git_secret(session, name);
    if (!again) co_return std::unexpected(std::move(again.error()));
    if (*again && **again == **stored) co_return std::unexpected(std::string(kGithubRemovalFailed));
  }
  // Both leftovers of a pending approval are removed even if no app credential was stored. The
  // first failure ends the loop and leaves the record as it was.
  for (auto secret : {github_enrollment::kDeviceCodeSecret, github_enrollment::kStagedConnectionSecret}) {
    auto gone = co_await github_enrollment::delete_git_secret(session, std::string(secret));
    if (!gone) co_return std::unexpected(std::move(gone.error()));
  }
  auto record = co_await github_enrollment::read_enrollment(session);
  // The attempt number rises by one, so 4 becomes 5. At the largest 64-bit value it stays put,
  // because signed overflow would be undefined behaviour.
  if (!record) co_return std::unexpected(std::move(record.error()));
  const auto attempt =
      record->attempt == std::numeric_limits<std::int64_t>::max() ? record->attempt : record->attempt + 1;
  // The idle record is written last, after every secret is gone, so it does not report idle while
  // an earlier deletion has failed.
  auto written =
      co_await github_enrollment::write_enrollment(session, github_enrollment::enrollment_view("idle", attempt, ""));
  // Released after the write has finished, whether or not it succeeded; its result is returned
  // unchanged.
  lock.release();
  co_return written;
}

// The repository a configured child publishes onto its parent's listing;
// failures are only logged.
boost::asio::awaitable<void> publish_repository_label(const tool_kit::ServiceContext& context,
                                                      const std::string& module, const std::string& repository) {
  // The root module has no parent listing to publish to, and without the service there is no
  // system connection to publish through.
  if (module == "root" || !context.service) co_return;
  auto fail = [&](std::string error) {
    log::warn(log::kMcpTarget, "module_git: repository label was not published onto the parent listing",
              {{"module", module}, {"error", std::move(error)}});
  };
  // The lookup uses the service's own connection, not the caller's session. The module name is
  // bound as $child and not joined into the text.
  auto parent = co_await db::query_statement(
      db::QueryBindings(context.service->system,
                        "\nRETURN SELECT VALUE parent FROM ONLY type::record('module', $child);\n")
          .bind("child", module));
  if (!parent) {
    fail("module_git: parent lookup failed: " + parent.error().text());
    co_return;
  }
  // A module with no parent recorded as a string is an ordinary case and ends quietly, without a
  // warning.
  if (!parent->is_string()) co_return;
  // The database quotes an id that begins with a digit or holds a hyphen.
  const auto key = db::read_record_key(parent->as_string(), "module");
  std::optional<module::ModuleId> parent_id;
  if (key) {
    // The key must parse and print back as the same text, so an ID that parses only after being
    // normalised is treated as invalid.
    if (auto id = module::parse_module_address(*key); id && id->text() == *key) parent_id = std::move(*id);
  }
  if (!parent_id) {
    fail("module_git: parent id invalid: invalid module `" + parent->as_string() + "`");
    co_return;
  }
  auto labelled =
      co_await registry::label_child_repository(context.service->system, context.service->config, std::move(*parent_id),
                                                module::ModuleId(module), context.service->stage, repository);
  if (!labelled) fail(labelled.error().text());
}

std::expected<tool_kit::ModuleGitArgs, std::string> parse_module_git(std::string_view called_name, njson arguments) {
  auto args = tool_kit::deserialize_module_git_args(arguments);
  if (!args) return std::unexpected(tool_kit::in_process_arguments_error(called_name, args.error()));
  return std::move(*args);
}

audit::BoxedCall boxed_module_git(tool_kit::ServiceContext context, tool_kit::ModuleGitArgs args) {
  // The inputs and the module name are copied out before the body below moves the request out of
  // args.
  njson inputs = module_git_inputs(args);
  std::string module = args.module;
  // The body owns the request and a copy of the context, so both outlive this scope. Moving the
  // request out when it runs makes the body good for a single call.
  audit::ToolBody body = [request = std::move(args.request), context](request::RequestSession& s) mutable {
    return module_git_body(std::move(request), s, tool_kit::clone_service_context(context));
  };
  audit::AuditedCall call{kModuleGitTool, std::move(inputs), std::move(module)};
  auto result = co_await audit::run_audited_call(context, std::move(call), std::move(body));
  co_return result;
}

}  // namespace

std::string_view git_action_json(tool_kit::GitAction action) {
  // Relies on the table having an entry at the enumerator's numeric value.
  return kGitActionNames[static_cast<std::size_t>(action)];
}

std::expected<void, std::string> check_git_request(const tool_kit::GitRequest& request) {
  // This rule runs ahead of the schema so that the caller gets the list of accepted forms instead
  // of the general mismatch text. An absent id becomes an empty view and is refused. The limit of
  // 160 bytes includes the prefix: "connection:" takes 11, which leaves 149 for the name.
  if (request.action == tool_kit::GitAction::kSaveConnection) {
    const std::string_view id = request.connection_id ? std::string_view(*request.connection_id) : std::string_view();
    const bool accepted =
        id == "tolvarn" || ((id.starts_with("connection:") || id.starts_with("secret:")) && id.size() <= 160);
    if (!accepted) return std::unexpected(std::string(kConnectionIdForms));
  }
  const auto& validator = git_request_validator();
  if (!validator) return std::unexpected(std::string(kGitArgumentsMismatch));
  // The details of the violation are dropped; the caller gets one fixed text for any mismatch.
  if (validator->first_violation(git_request_instance(request))) {
    return std::unexpected(std::string(kGitArgumentsMismatch));
  }
  return {};
}

std::expected<mg::PullSource, std::string> parse_pull_source(bool is_pull_upstream,
                                                             const std::optional<std::string>& text) {
  // Views into the caller's text, valid for the length of this function. Blank text leaves the
  // optional empty and is treated like an absent value.
  std::optional<std::string_view> given;
  if (text) {
    const auto trimmed = text::trim_unicode(*text);
    if (!trimmed.empty()) given = trimmed;
  }
  // Other actions may send the field blank but not filled. They get kUpstream as a default, which
  // run_module_git does not use to pick their remote.
  if (!is_pull_upstream) {
    if (given) return std::unexpected(std::string("module_git: pull_source applies only to pull_upstream"));
    return mg::PullSource::kUpstream;
  }
  // The comparison is exact after trimming: " repository " is accepted, "Repository" is not.
  if (!given || *given == "upstream") return mg::PullSource::kUpstream;
  if (*given == "repository") return mg::PullSource::kRepository;
  return std::unexpected(std::string("module_git: pull_source must be upstream or repository"));
}

boost::asio::awaitable<std::expected<mg::ModuleGitStatus, git_run::ModuleGitError>> run_module_git(
    tool_kit::GitRequest request, request::RequestSession& session, tool_kit::ServiceContext context) {
  // Authority comes before everything else, even argument checks, so a caller without it learns
  // nothing about the request. A failed query and a negative answer get separate codes, which lets
  // a caller tell an outage from a missing right.
  auto admin = co_await request::request_query(session, admin_text());
  if (!admin) {
    co_return std::unexpected(
        std::string("module_git: authority_unavailable: cannot verify this module's administrator"));
  }
  if (!admin->is_bool() || !admin->as_bool()) {
    co_return std::unexpected(
        std::string("module_git: administrator_required: your admitted account must administer this module"));
  }
  // Has to precede the steps that store secrets or start an approval, so a malformed request
  // changes nothing.
  if (auto checked = check_git_request(request); !checked) co_return std::unexpected(std::move(checked.error()));
  auto author = co_await commit_author(session);
  if (!author) co_return std::unexpected(std::move(author.error()));
  const auto root = module::repo_target_disk_path(session.repo_target());
  const auto action = request.action;

  limit_settings::GitLimits limits;
  // The limits are read for the three publication actions alone. The others carry the default
  // values and do not depend on this query.
  if (action == tool_kit::GitAction::kInspectPublication || action == tool_kit::GitAction::kPrepareSource ||
      action == tool_kit::GitAction::kPushSource) {
    auto loaded = co_await load_git_limits(session);
    if (!loaded) co_return std::unexpected(std::move(loaded.error()));
    limits = *loaded;
  }

  // Gathers everything the worker needs in one value that owns its data, since neither the session
  // nor the request goes with it.
  mg::ModuleGitRequest work;
  work.action = lib_action(action);
  work.module_root = root;
  // Absent text becomes "" here, while optional members such as message keep the difference
  // between absent and empty.
  work.connection_id = request.connection_id.value_or("");
  work.display_name = request.connection_name.value_or("");
  work.credential_reference = request.credential;
  work.configure_request = settings_of(request);
  work.caller_identity = std::move(*author);
  work.message = request.message;
  work.publication_commit = request.publication_commit;
  work.publication_review = request.publication_review;
  work.exclude_paths = request.exclude_paths;
  work.offset = request.offset;
  work.limit = request.limit;
  work.limits = limits;

  // The secret is stored through the session first, and the work then carries the reference that
  // comes back instead of the secret itself. It replaces the credential reference taken from the
  // request above.
  if (action == tool_kit::GitAction::kSaveConnection) {
    auto storing = github_enrollment::store_git_secret(session, work.connection_id, request.secret, request.credential);
    auto stored = co_await std::move(storing);
    if (!stored) co_return std::unexpected(std::move(stored.error()));
    work.credential_reference = std::move(*stored);
  }
  auto pull_from = parse_pull_source(action == tool_kit::GitAction::kPullUpstream, request.pull_source);
  if (!pull_from) co_return std::unexpected(std::move(pull_from.error()));
  work.pull_source = *pull_from;

  switch (action) {
    case tool_kit::GitAction::kPullUpstream:
    case tool_kit::GitAction::kPush:
    case tool_kit::GitAction::kPrepareSource:
    case tool_kit::GitAction::kPushSource: {
      // Only a pull from upstream uses the upstream remote. A pull with pull_source "repository",
      // a push and both source actions resolve the module's own repository.
      const bool upstream = action == tool_kit::GitAction::kPullUpstream && *pull_from == mg::PullSource::kUpstream;
      auto resolving = resolve_action_credential(session, root, upstream);
      auto resolved = co_await std::move(resolving);
      if (!resolved) co_return std::unexpected(std::move(resolved.error()));
      work.module_credential.token = std::move(resolved->token);
      // The binding names the URL and connection the token was resolved for, so the two stay
      // together on the way to the worker.
      work.module_credential.binding = mg::CredentialBinding{resolved->repository_url, resolved->connection};
      // The lock moves into the work and is therefore still held while the worker runs git.
      // Leaving it in resolved would release it at the end of this case.
      work.held_credential_lock = std::move(resolved->lock);
      break;
    }
    case tool_kit::GitAction::kBeginGithub: {
      auto starting = github_enrollment::start_github_approval(session, session.ns);
      auto started = co_await std::move(starting);
      if (!started) co_return std::unexpected(std::move(started.error()));
      // The approval is already started, so the worker only has to report status. The local action
      // keeps its original value, which the checks after the run still use.
      work.action = mg::GitAction::kStatus;
      break;
    }
    case tool_kit::GitAction::kCancelGithub: {
      auto cancelling = github_enrollment::cancel_github_approval(session);
      auto cancelled = co_await std::move(cancelling);
      if (!cancelled) co_return std::unexpected(std::move(cancelled.error()));
      // As with starting an approval, the change is made through the session and the worker just
      // reads the resulting status.
      work.action = mg::GitAction::kStatus;
      break;
    }
    case tool_kit::GitAction::kRemoveConnection:
      // The GitHub connection has secrets and an approval record in the database, which must go
      // first. The worker then runs the ordinary removal for it as for any other connection.
      if (work.connection_id == github_enrollment::kGithubConnectionId) {
        auto removing = remove_github_credential(session, root);
        auto removed = co_await std::move(removing);
        if (!removed) co_return std::unexpected(std::move(removed.error()));
      }
      break;
    // The remaining actions go to the worker without a resolved module credential.
    default:
      break;
  }

  // The lambda is mutable because it moves the work onward, and it must be moved itself, as the
  // work may own a lock.
  auto running =
      async::run_blocking([work = std::move(work)]() mutable { return mg::run_module_git_action(std::move(work)); });
  auto ran = co_await std::move(running);
  // Two failures are possible: the worker did not run, or the git action reported an error, which
  // is returned whole.
  if (!ran) co_return std::unexpected(std::string("module_git: worker failed"));
  if (!*ran) co_return std::unexpected(std::move(ran->error()));
  auto status = std::move(**ran);

  // Pulling and committing can change the module's files, so a repair is requested once they
  // succeed. The record has a fixed id, so repeated requests update one row instead of piling up.
  if (action == tool_kit::GitAction::kPullUpstream || action == tool_kit::GitAction::kCommit) {
    auto asked = co_await request::request_query(
        session,
        "UPSERT repo_reconciliation_request:membership SET requested_at = time::now(), repair = true RETURN NONE;");
    // The git work is already done and cannot be taken back here, so a failed request is logged
    // and the status is still returned.
    if (!asked) {
      log::warn(log::kMcpTarget, "repo explicit repair request failed", {{"error", asked.error().text()}});
      // An answered refusal changed nothing: the session stays usable.
      static_cast<void>(tool_kit::answered_statement_text(asked.error(), session));
    }
  }
  // The repository comes from the status after the run, not from the request, so the label shows
  // what was actually configured.
  if (action == tool_kit::GitAction::kConfigure && status.repository) {
    co_await publish_repository_label(context, session.ns, *status.repository);
  }
  co_return status;
}

boost::asio::awaitable<audit::ToolResult> module_git_body(tool_kit::GitRequest request,
                                                          request::RequestSession& session,
                                                          tool_kit::ServiceContext context) {
  auto running = run_module_git(std::move(request), session, std::move(context));
  auto outcome = co_await std::move(running);
  // Only the message leaves the function; other details of the git error stop here.
  if (!outcome) co_return std::unexpected(std::move(outcome.error().message));
  // An exception while the status is turned into JSON becomes a plain error text instead of
  // escaping into the audit wrapper.
  try {
    co_return mg::module_git_status_json(*outcome);
  } catch (const std::exception&) {
    co_return std::unexpected(std::string("module_git: result unavailable"));
  }
}

njson module_git_inputs(const tool_kit::ModuleGitArgs& args) {
  njson inputs = git_request_instance(args.request);
  inputs["module"] = args.module;
  return inputs;
}

void insert_module_git_route(audit::InProcessTools& tools) {
  // Links the tool name to its parser and boxed call, both of which work on ModuleGitArgs.
  tools.insert(audit::in_process_route<tool_kit::ModuleGitArgs>(kModuleGitTool, parse_module_git, boxed_module_git));
}

}  // namespace kavro::module_tools
