/*
 * Creates and deletes child modules for an administrator of the parent module, and registers both
 * operations as audited in-process tools. A call is parsed, boxed with its audit inputs, and run
 * by create_body or delete_body against the caller's session. Creation is ordered so that refusals
 * come early: authority, name and layout are checked first, then a chosen source is selected,
 * gated, fetched and built in a temporary tree, and then the child is placed. Git state is copied
 * and adopted after placement, so errors from that point leave a child behind. Deletion checks the
 * IDs and authority here and leaves the rest to retire_child_module.
 */
#include "module_tools/module_creation.hpp"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "async/blocking.hpp"
#include "audit/audited_call.hpp"
#include "error/lib_error.hpp"
#include "fs/temp_tree.hpp"
#include "github_enrollment/github_enrollment.hpp"
#include "json/writer.hpp"
#include "log/log_targets.hpp"
#include "log/logger.hpp"
#include "module/module_address.hpp"
#include "module/repo_target.hpp"
#include "module_git/acquisition.hpp"
#include "module_git/adoption.hpp"
#include "module_git/module_git_status.hpp"
#include "module_git/official_repository.hpp"
#include "module_git/placed_module.hpp"
#include "module_git/settings_gate.hpp"
#include "module_substrate/child_retirement.hpp"
#include "module_substrate/create_module_files.hpp"
#include "module_substrate/placement.hpp"
#include "module_tools/module_secrets.hpp"
#include "module_web_app/created_module_web_app.hpp"
#include "registry/child_repository_label.hpp"
#include "repo/module_layout.hpp"
#include "session/parent_admin.hpp"
#include "text/utf8.hpp"
#include "tool_kit/arguments_error.hpp"
#include "tool_kit/declared_tool_call.hpp"

namespace kavro::module_tools {
namespace {

using njson = nlohmann::json;
namespace mg = module_git;
namespace ms = module_substrate;
namespace stdfs = std::filesystem;

// Replaces the raw git message when an official source fails for a credential reason; other
// acquisition errors keep their own text.
constexpr std::string_view kOfficialFetchFailed =
    "The official module repository could not be fetched. Official module repositories are shared source, not "
    "access to another installed module. Try again, or use Custom repository with this module's Git connection in "
    "Settings \u2192 Git.";

// Wraps a message so that one co_return fits every result type used here, since std::unexpected
// converts to any std::expected whose error is a string.
std::unexpected<std::string> creation_refusal(std::string text) { return std::unexpected(std::move(text)); }

// An absent or blank value counts as not given.
std::optional<std::string> given_text(const std::optional<std::string>& value) {
  // Trims before testing, so the returned text never has outer whitespace: " dev " gives "dev",
  // and "   " gives nullopt.
  if (!value) return std::nullopt;
  auto trimmed = text::trim_unicode(*value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

bool catalogue_id(std::string_view id) {
  // Accepts 1 to 64 ASCII letters, digits, hyphens and underscores. The test runs byte by byte, so
  // any multi-byte UTF-8 character fails: "core_2" passes, "core.2" does not.
  if (id.empty() || id.size() > 64) return false;
  for (const char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::optional<std::string> row_text(const json::Value& row, std::string_view name) {
  // A missing column, a value that is not a string and a blank string all give nullopt, so callers
  // need a single fallback for the three cases.
  const auto* v = row.find(name);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  auto trimmed = text::trim_unicode(v->as_string());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

struct SelectedSource {
  // select_source fills branch and upstream in every case, with "main" and the repository itself
  // as defaults. Only directory may be absent, which means the caller or catalogue row named none.
  std::string repository;
  std::string branch;
  std::optional<std::string> directory;
  std::string upstream;
};

// Selection: no source, a custom repository, or the parent's catalogue row.
boost::asio::awaitable<std::expected<std::optional<SelectedSource>, std::string>> select_source(
    const tool_kit::CreateModuleArgs& args, request::RequestSession& session) {
  const auto official = given_text(args.official);
  const auto repository = given_text(args.repository);
  // Both values were trimmed by given_text, so a blank official next to a real repository is no
  // conflict at this point.
  if (official && repository) {
    co_return creation_refusal(
        "create_module: pass official or repository, not both. Official uses this module's catalog.");
  }
  if (repository) {
    // A custom repository is its own upstream. With branch left blank the result is branch "main"
    // and no directory.
    SelectedSource s{*repository, given_text(args.branch).value_or("main"), std::nullopt, *repository};
    // The blank test trims, but the stored directory is the caller's text unchanged, so
    // gate_source judges exactly what was typed.
    if (args.directory && !text::trim_unicode(*args.directory).empty()) s.directory = *args.directory;
    co_return std::optional<SelectedSource>(std::move(s));
  }
  // An empty optional inside a successful result means that no source was chosen; create_body then
  // skips staging altogether. Errors travel in the outer expected.
  if (!official) co_return std::optional<SelectedSource>();
  if (!catalogue_id(*official)) co_return creation_refusal("create_module: official is not a catalog id");
  // The id is bound as a parameter instead of being joined into the statement text. ONLY asks for
  // one row and not a list, which is why anything but an object is treated below as an unavailable
  // entry.
  request::Bindings bindings;
  bindings.emplace_back("id", json::Value::string(*official));
  auto query = request::request_query(
      session,
      "SELECT name, repository, branch, directory, upstream, enabled FROM ONLY type::record('official_module', $id);",
      bindings);
  auto row = co_await std::move(query);
  // The same text answers an unreadable, absent and disabled entry, so the caller cannot tell
  // these cases apart.
  const auto unavailable = fmt::format(
      "create_module: module repository `{}` is not available. Choose a listed repository or Custom repository.",
      *official);
  if (!row) {
    // A refusal that the database answered with text is passed on as it stands; other query errors
    // fall through to the general message.
    if (auto text = tool_kit::answered_statement_text(row.error(), session))
      co_return creation_refusal(std::move(*text));
    co_return creation_refusal(unavailable);
  }
  if (row->is_null() || !row->is_object()) co_return creation_refusal(unavailable);
  // Only an explicit false disables an entry. A row where enabled is missing or is not a boolean
  // stays available.
  if (const auto* enabled = row->find("enabled"); enabled != nullptr && enabled->is_bool() && !enabled->as_bool()) {
    co_return creation_refusal(unavailable);
  }
  auto url = row_text(*row, "repository");
  // An enabled entry without a repository selects no source, which leads to the same path as
  // passing neither official nor repository.
  if (!url) co_return std::optional<SelectedSource>();
  SelectedSource s{*url, row_text(*row, "branch").value_or("main"), row_text(*row, "directory"),
                   row_text(*row, "upstream").value_or(*url)};
  co_return std::optional<SelectedSource>(std::move(s));
}

// Every selected source is held to the settings gate before anything is
// staged: a network URL (never a host path or file://), a branch git takes
// as exactly that name, a plain relative directory.
std::expected<void, std::string> gate_source(const SelectedSource& s) {
  // Repository and upstream are checked separately because a catalogue row can name two different
  // URLs. For a custom repository both hold the same text.
  if (auto ok = mg::check_git_url("repository", s.repository); !ok)
    return creation_refusal("create_module: " + ok.error().message);
  if (auto ok = mg::check_git_url("upstream", s.upstream); !ok)
    return creation_refusal("create_module: " + ok.error().message);
  if (auto ok = mg::check_branch_name(s.branch); !ok) return creation_refusal("create_module: " + ok.error().message);
  // No directory needs no check. The first failing rule ends the gate, so the caller sees one
  // reason at a time.
  if (s.directory) {
    if (auto ok = mg::check_source_directory(*s.directory); !ok)
      return creation_refusal("create_module: " + ok.error().message);
  }
  return {};
}

// What a staged, checked source hands to placement.
struct StagedSource {
  // The parts are used at different times: prepared is moved into the placement request, while
  // acquired must survive until the child's directory exists and can adopt it.
  SelectedSource selected;
  mg::ModuleGitStatus acquired;
  ms::PreparedChildSource prepared;
};

boost::asio::awaitable<std::expected<StagedSource, std::string>> stage_source(
    const tool_kit::CreateModuleArgs& args, SelectedSource selected, request::RequestSession& session,
    stdfs::path parent_root, stdfs::path source_repository, stdfs::path staging) {
  const bool official = args.official && !args.official->empty();
  // A catalogue choice must resolve to an official repository URL even when the caller names a
  // connection of their own, so this test comes before any connection is picked.
  if (official && !mg::official_repository_url(selected.repository)) {
    co_return creation_refusal("create_module: built-in access is restricted to official Core and Root repositories");
  }
  std::string name;
  // The connection is picked in this order: the one the caller names, the built-in one for an
  // official source, then whatever the parent's git settings choose for this URL.
  if (args.connection) {
    name = *args.connection;
  } else if (official) {
    name = "tolvarn";
  } else {
    // The lambda owns copies of the path and URL, so it depends on nothing in this coroutine's
    // frame while it runs elsewhere.
    auto reading = async::run_blocking(
        [parent_root, url = selected.repository] { return mg::repository_connection_choice(parent_root, url); });
    auto choice = co_await std::move(reading);
    // The result has two layers here and in the other run_blocking calls: the outer one says
    // whether the worker ran, the inner one carries the outcome of the work. Both must be tested
    // before the value is read.
    if (!choice) co_return creation_refusal("Git settings unavailable");
    if (!*choice) co_return creation_refusal(std::move(choice->error().message));
    name = std::move(**choice);
  }
  auto reference = mg::resolve_connection_choice(parent_root, name);
  if (!reference) co_return creation_refusal(std::move(reference.error().message));
  // The host's own credential is for the official repositories alone.
  if (*reference == "tolvarn" && !mg::official_repository_url(selected.repository)) {
    co_return creation_refusal("create_module: built-in access is restricted to official Core and Root repositories");
  }
  // The resolved value may carry a lock along with the token, so it stays alive through the
  // acquisition below and is reset explicitly afterwards.
  auto resolving = github_enrollment::resolve_git_credential(session, selected.repository, *reference);
  auto resolved = co_await std::move(resolving);
  if (!resolved) co_return creation_refusal(std::move(resolved.error()));

  // The binding records which repository URL and connection the token was resolved for, and
  // travels with it into the git work.
  mg::GitCredential credential;
  credential.token = resolved->token;
  credential.binding = mg::CredentialBinding{resolved->repository_url, resolved->connection};

  std::string source = selected.repository;
  std::optional<std::string> directory = selected.directory;
  // An official source on the built-in connection with no token may come from a local copy under
  // source_repository. All three conditions are needed; a custom repository never takes this path.
  if (official && *reference == "tolvarn" && !credential.token) {
    const auto kind = mg::official_module_kind(selected.repository);
    auto local = mg::find_official_module_source(
        source_repository, kind ? std::optional<std::string>(std::string(*kind)) : std::nullopt, selected.directory);
    // The local path has to fit into the string that otherwise holds a URL, so a path that is not
    // valid UTF-8 is passed over and the selected URL is used. The directory is replaced too,
    // because it must be relative to the local repository root.
    if (local && text::is_valid_utf8(local->repository_root.string())) {
      source = local->repository_root.string();
      directory = local->directory;
    }
  }

  // Settings keep the selected URL and directory even when the files come from a local copy, so
  // the child's git configuration names the real repository and not a path on this host.
  mg::GitSettings settings;
  settings.repository = selected.repository;
  settings.branch = selected.branch;
  settings.directory = selected.directory;
  settings.upstream = selected.upstream;
  settings.repository_connection = *reference;
  settings.connections[selected.repository] = *reference;
  // Everything is captured by value, since the work runs apart from this coroutine. The source and
  // directory actually read are passed beside the settings because they can differ from them.
  auto acquiring = async::run_blocking([staging, source, settings, credential, directory] {
    return mg::acquire_source(staging, source, settings, credential, directory);
  });
  auto acquired = co_await std::move(acquiring);
  // The reset comes before the result is examined, so the lock is dropped on failure as well and
  // is not held through the tree read and the build.
  resolved->lock.reset();  // the git work that needed the credential is over
  if (!acquired) co_return creation_refusal("create_module: source acquire worker failed");
  if (!*acquired) {
    std::string message = std::move(acquired->error().message);
    // The wording is swapped only for an official source whose error is about credentials. A
    // custom repository with the same error keeps the git message.
    if (official && acquired->error().credential()) message = std::string(kOfficialFetchFailed);
    co_return creation_refusal(fmt::format(
        "create_module: could not acquire selected source. {} The standard app was not installed.", message));
  }

  // The files are read before the web app is built, so anything a build might leave in the staging
  // folder cannot become part of the child's source.
  auto tree = async::run_blocking([staging] { return mg::read_source_tree(staging); });
  auto files = co_await std::move(tree);
  if (!files) co_return creation_refusal("create_module: selected source files unreadable: source reader failed");
  if (!*files)
    co_return creation_refusal("create_module: selected source files unreadable: " + (*files).error().message);
  const auto layout = repo::check_module_layout(staging);
  // Only a declared layout is accepted; every other kind is refused with the checker's own
  // message.
  if (layout.kind != repo::LayoutCheck::Kind::kDeclared) {
    co_return creation_refusal("create_module: selected source layout: " + layout.message);
  }
  // The error_code overload does not throw. A path that cannot be inspected therefore counts as a
  // missing package.json.
  std::error_code ec;
  if (!stdfs::is_regular_file(staging / "system/web-app/package.json", ec)) {
    co_return creation_refusal(
        "create_module: selected source has no web-app/package.json; the standard app was not installed.");
  }
  // The build happens in staging, before any child exists, so a source that does not build ends
  // the call with nothing to undo.
  auto built = co_await module_web_app::prepare_created_module_web_app(staging / "system/web-app");
  if (!built) co_return creation_refusal(std::move(built.error()));
  // The deployment source recorded below names an exact commit, so an acquisition that reports
  // none cannot be placed.
  if (!(*acquired)->current_commit) co_return creation_refusal("create_module: acquired source has no commit");

  // Must run before the next statement, which moves both selected and the acquired status. The
  // settings hold their own copies and stay valid.
  const auto request = mg::source_acquire_request(settings, *(*acquired)->current_commit);
  StagedSource out{std::move(selected), std::move(**acquired), {}};
  for (auto& [path, bytes] : *built) out.prepared.outputs.push_back({std::move(path), std::move(bytes)});
  out.prepared.source = deployment::ModuleSource{request.repository, request.commit, request.directory};
  out.prepared.files = std::move(**files);
  co_return out;
}

std::optional<stdfs::path> setting_path(const char* name) {
  // An environment variable set to the empty string counts as unset, so it cannot turn into an
  // empty path.
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return stdfs::path(value);
}

// Keeps a key present with null instead of dropping it, both in the reply and in the audited
// inputs.
njson text_or_null(const std::optional<std::string>& v) { return v ? njson(*v) : njson(nullptr); }

boost::asio::awaitable<audit::ToolResult> create_body(tool_kit::CreateModuleArgs args, request::RequestSession& session,
                                                      tool_kit::ServiceContext context) {
  if (!context.service) co_return creation_refusal("create_module: the service state is unavailable");
  const auto& service = *context.service;
  // The database evaluates the condition in the caller's session. Anything but a boolean true is
  // refused, so a null answer grants nothing, and no source has been fetched yet.
  auto admin = co_await request::request_query(session, "RETURN " + std::string(kModuleAdminCondition) + ";");
  if (!admin) co_return creation_refusal("create_module: parent admin read failed: " + admin.error().text());
  if (!admin->is_bool() || !admin->as_bool()) {
    co_return creation_refusal(
        "create_module: administrator_required: your admitted account must administer the parent module");
  }
  auto named = module::module_key_from_name(args.child);
  if (!named) co_return creation_refusal("create_module: child must be a valid human module name");
  // One call yields both the readable name and the key derived from it. The bindings are const, so
  // later uses copy them and both remain valid for the reply.
  const auto [name, key] = std::move(*named);

  const stdfs::path parent_root = module::repo_target_disk_path(session.repo_target());
  const auto layout = repo::check_module_layout(parent_root);
  if (layout.kind != repo::LayoutCheck::Kind::kDeclared)
    co_return creation_refusal("create_module: module layout: " + layout.message);
  auto paths = ms::create_module_source_paths(parent_root);
  if (!paths) co_return creation_refusal(std::move(paths.error()));
  std::string kernel_contract;
  {
    // The contract is read whole, in binary mode so that no bytes are translated. Doing it before
    // the source is selected lets a missing file end the call before any download. errno belongs
    // to the failed open and must be read at once.
    std::ifstream in(parent_root / "system/database/kernel-contract.json", std::ios::binary);
    if (!in) {
      co_return creation_refusal("create_module: kernel contract unavailable: " + error::os_error_text(errno));
    }
    kernel_contract.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  auto selecting = select_source(args, session);
  auto selected = co_await std::move(selecting);
  if (!selected) co_return creation_refusal(std::move(selected.error()));
  // Declared at function level because the git state inside the tree is still copied after
  // placement. Moving it into the block below would delete the folder before that copy.
  std::optional<fs::TempTree> staging_root;
  std::optional<StagedSource> staged;
  if (*selected) {
    if (auto gated = gate_source(**selected); !gated) co_return creation_refusal(std::move(gated.error()));
    auto made = fs::TempTree::create(fs::temp_base_dir() + "/kavro-create-source-XXXXXX");
    if (!made)
      co_return creation_refusal("create_module: cannot stage selected source: " + error::os_error_text(made.error()));
    staging_root.emplace(std::move(*made));
    // The source goes into a "module" folder inside the temporary tree, not into its root.
    // Line-for-line copies of this path are used again after placement to find the git state.
    auto staging = stage_source(args, std::move(**selected), session, parent_root, paths->source_repository,
                                staging_root->path() / "module");
    auto got = co_await std::move(staging);
    if (!got) co_return creation_refusal(std::move(got.error()));
    staged.emplace(std::move(*got));
  }

  // Authority is asked for again after the fetch and build, which can take long. The limits it
  // returns are also required by the placement request, so the call cannot be dropped as a repeat.
  auto limits = co_await session::require_parent_admin(service.system, session);
  if (!limits) co_return creation_refusal("create_module: " + limits.error().text());
  // The members are given by position and must keep the order of ChildPlacementRequest. Only the
  // prepared part is moved out of staged; its acquired status is needed further down. Without a
  // source the optional is empty.
  ms::ChildPlacementRequest request{
      service.system,
      service.stage,
      module::ModuleId(session.ns),
      name,
      key,
      staged ? std::optional<ms::PreparedChildSource>(std::move(staged->prepared)) : std::nullopt,
      service.config,
      kernel_contract,
      service.config.module_root,
      paths->source_repository,
      paths->served_source_file,
      paths->generations_root,
      *limits};
  // Placement is the turning point: errors up to here name no child, and every later refusal
  // carries placed_note.
  auto placing = ms::place_child_module(std::move(request));
  auto placed = co_await std::move(placing);
  if (!placed) co_return creation_refusal("create_module: " + placed.error().text());
  const auto child = placed->child.module.text();
  const auto child_root = placed->directory;
  // The child exists from here on: a failure says which one.
  const auto placed_note = fmt::format(" The child module {} (key {}) was created and stays.", child, key);

  if (staged) {
    const auto state = staging_root->path() / "module/.kavro/module-git";
    std::error_code ec;
    // symlink_status does not follow links, so a symbolic link in place of the state folder is
    // skipped rather than copied from wherever it points.
    if (stdfs::is_directory(stdfs::symlink_status(state, ec))) {
      // Clears what placement may have put there, so the copied state does not mix with older
      // files.
      stdfs::remove_all(child_root / ".kavro/module-git", ec);
      auto copying = async::run_blocking(
          [state, to = child_root / ".kavro/module-git"] { return ms::copy_dir_recursive(state, to); });
      auto copied = co_await std::move(copying);
      if (!copied || !*copied) {
        co_return creation_refusal("create_module: could not retain Git Settings: " +
                                   (copied ? copied->error() : std::string("copy worker failed")) + "." + placed_note);
      }
    }
    // Adoption follows the settings copy, since both concern the git state under child_root. The
    // acquired status is copied into the lambda, which leaves staged untouched.
    auto adopting = async::run_blocking(
        [child_root, acquired = staged->acquired] { return mg::adopt_acquired_source(child_root, acquired); });
    auto adopted = co_await std::move(adopting);
    if (!adopted || !*adopted) {
      co_return creation_refusal("create_module: could not retain the acquired repository: " +
                                 (adopted ? adopted->error().message : std::string("adoption worker failed")) + "." +
                                 placed_note);
    }
  }

  // nlohmann::json keeps object keys in a sorted map, so the reply's keys come out ascending
  // whatever order they are added in.
  njson reply{{"module", session.ns}, {"child", child}, {"key", key}, {"name", name}};
  auto reading = async::run_blocking([child_root] { return mg::module_git_status(child_root); });
  auto status = co_await std::move(reading);
  std::optional<std::string> label;
  // A failed or unconfigured status is no error: the child was created, and the reply simply lacks
  // the four git keys.
  if (status && *status && (*status)->configured) {
    const auto& s = **status;
    reply["repository"] = text_or_null(s.repository);
    reply["branch"] = text_or_null(s.branch);
    reply["directory"] = text_or_null(s.directory);
    reply["commit"] = text_or_null(s.current_commit);
    if (s.repository && !s.repository->empty()) label = *s.repository;
  }
  if (label) {
    // Runs only when the status named a repository that is not empty. A failure is logged and the
    // reply still reports success, because the child itself is complete.
    auto labelled = co_await registry::label_child_repository(
        service.system, service.config, module::ModuleId(session.ns), placed->child.module, service.stage, *label);
    if (!labelled) {
      log::warn(log::kMcpTarget, "create_module: repository label was not published onto the parent listing",
                {{"parent", session.ns}, {"child", child}, {"error", labelled.error().text()}});
    }
  }
  // dump throws when a string is not valid UTF-8. The exception becomes a refusal that still tells
  // the caller which child exists.
  try {
    co_return reply.dump();
  } catch (const std::exception&) {
    co_return creation_refusal("create_module: result unavailable." + placed_note);
  }
}

boost::asio::awaitable<audit::ToolResult> delete_body(tool_kit::DeleteModuleArgs args, request::RequestSession& session,
                                                      tool_kit::ServiceContext context) {
  // The module argument selects nothing here: it has to match the session's own module after
  // trimming, so a call cannot reach across to another parent.
  if (text::trim_unicode(args.module) != session.ns) {
    co_return creation_refusal("delete_module: module must equal the admitted parent ID for this call");
  }
  // Parsing alone is not enough. The parsed ID must also print back as the same text, which
  // refuses a spelling the parser would accept but normalise.
  auto child = module::parse_module_address(text::trim_unicode(args.child));
  if (!child || child->text() != text::trim_unicode(args.child)) {
    co_return creation_refusal("delete_module: child must be an exact module ID");
  }
  if (!context.service) co_return creation_refusal("delete_module: the service state is unavailable");
  const auto& service = *context.service;
  const stdfs::path parent_root = module::repo_target_disk_path(session.repo_target());
  // The environment setting wins; without it, generations are looked for in child-generations
  // under the parent's root.
  const auto generations = setting_path("KAVRO_CHILD_GENERATIONS").value_or(parent_root / "child-generations");

  auto admin = co_await request::request_query(session, "RETURN " + std::string(kModuleAdminCondition) + ";");
  if (!admin) co_return creation_refusal("delete_module: database: parent admin read failed: " + admin.error().text());
  if (!admin->is_bool() || !admin->as_bool()) {
    co_return creation_refusal(
        "delete_module: database: administrator_required: your admitted account must administer the parent module");
  }
  // Values are matched to DeleteChildlessInput by position, so a member added or moved in that
  // type requires the same change here.
  ms::DeleteChildlessInput cleanup{service.system, service.config,
                                   service.stage,  *child,
                                   std::nullopt,   module::ModuleId(session.ns),
                                   std::string(),  stdfs::path(service.config.module_root),
                                   generations,    setting_path("KAVRO_WEB_APP_BUILDS"),
                                   false};
  // The name and incarnation typed by the caller are trimmed but not compared here; they go to
  // retire_child_module as its confirmation.
  ms::ChildRetirement confirmation{std::string(text::trim_unicode(args.confirm_name)),
                                   std::string(text::trim_unicode(args.confirm_incarnation))};
  auto retiring = ms::retire_child_module(std::move(cleanup), std::move(confirmation));
  auto receipt = co_await std::move(retiring);
  if (!receipt) co_return creation_refusal("delete_module: " + receipt.error().text());
  co_return json::write_compact(ms::delete_childless_receipt_json(*receipt));
}

std::expected<tool_kit::CreateModuleArgs, std::string> parse_create(std::string_view called_name, njson arguments) {
  // Returns an error text that names the tool as it was called, before any session or audit step
  // is involved.
  auto args = tool_kit::deserialize_create_module_args(arguments);
  if (!args) return std::unexpected(tool_kit::in_process_arguments_error(called_name, args.error()));
  return std::move(*args);
}

std::expected<tool_kit::DeleteModuleArgs, std::string> parse_delete(std::string_view called_name, njson arguments) {
  auto args = tool_kit::deserialize_delete_module_args(arguments);
  if (!args) return std::unexpected(tool_kit::in_process_arguments_error(called_name, args.error()));
  return std::move(*args);
}

audit::BoxedCall boxed_create(tool_kit::ServiceContext context, tool_kit::CreateModuleArgs args) {
  // The audit inputs are built first, because args is moved into the body below. Options that were
  // not given are recorded as null.
  njson inputs{{"module", args.module},
               {"child", args.child},
               {"repository", text_or_null(args.repository)},
               {"connection", text_or_null(args.connection)},
               {"branch", text_or_null(args.branch)},
               {"directory", text_or_null(args.directory)},
               {"official", text_or_null(args.official)}};
  std::string module = args.module;
  // The body is mutable and moves args out when it runs, so it is good for one call. It holds its
  // own copy of the context and hands a clone to the routine.
  audit::ToolBody body = [args = std::move(args), context](request::RequestSession& s) mutable {
    return create_child_module(std::move(args), s, tool_kit::clone_service_context(context));
  };
  audit::AuditedCall call{kCreateModuleTool, std::move(inputs), std::move(module)};
  auto result = co_await audit::run_audited_call(context, std::move(call), std::move(body));
  co_return result;
}

audit::BoxedCall boxed_delete(tool_kit::ServiceContext context, tool_kit::DeleteModuleArgs args) {
  // Both confirmation values are recorded as typed, before delete_body trims them.
  njson inputs{{"module", args.module},
               {"child", args.child},
               {"confirm_name", args.confirm_name},
               {"confirm_incarnation", args.confirm_incarnation}};
  std::string module = args.module;
  audit::ToolBody body = [args = std::move(args), context](request::RequestSession& s) mutable {
    return delete_child_module(std::move(args), s, tool_kit::clone_service_context(context));
  };
  audit::AuditedCall call{kDeleteModuleTool, std::move(inputs), std::move(module)};
  auto result = co_await audit::run_audited_call(context, std::move(call), std::move(body));
  co_return result;
}

}  // namespace

boost::asio::awaitable<audit::ToolResult> create_child_module(tool_kit::CreateModuleArgs args,
                                                              request::RequestSession& session,
                                                              tool_kit::ServiceContext context) {
  // Arguments and context are taken by value and so live in the coroutine frame across
  // suspensions. The session is a reference, and the caller must keep it alive until the awaited
  // result is ready.
  auto running = create_body(std::move(args), session, std::move(context));
  auto result = co_await std::move(running);
  co_return result;
}

boost::asio::awaitable<audit::ToolResult> delete_child_module(tool_kit::DeleteModuleArgs args,
                                                              request::RequestSession& session,
                                                              tool_kit::ServiceContext context) {
  auto running = delete_body(std::move(args), session, std::move(context));
  auto result = co_await std::move(running);
  co_return result;
}

void insert_module_creation_routes(audit::InProcessTools& tools) {
  // Each route ties a tool name to its parser and its boxed call. All three must agree on the
  // argument type given as the template parameter.
  tools.insert(audit::in_process_route<tool_kit::CreateModuleArgs>(kCreateModuleTool, parse_create, boxed_create));
  tools.insert(audit::in_process_route<tool_kit::DeleteModuleArgs>(kDeleteModuleTool, parse_delete, boxed_delete));
}

}  // namespace kavro::module_tools
