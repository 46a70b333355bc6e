/*
 * Works out which tools a caller may use in a module, either as a full list or for one name. Both
 * paths check the module's layout first, then read projection rows through the caller's session,
 * turn them into declarations and apply the pack audience rules; files on disk fill in where the
 * rows do not serve. The statement builders share one row shape, so a single parser reads both
 * answers. A missing table counts as no rows, and the session's uncertain flag is cleared after
 * that failed read so that the request can go on.
 */
#include "dispatch/module_catalogue.hpp"

#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "audit/audited_call.hpp"
#include "db/response_decoder.hpp"
#include "json/nlohmann_bridge.hpp"
#include "json/writer.hpp"
#include "module/repo_target.hpp"
#include "pack/api_audiences.hpp"
#include "pack/pack_folder.hpp"
#include "repo/module_layout.hpp"
#include "search/search_statement.hpp"
#include "session/tool_call_admission.hpp"
#include "text/utf8.hpp"
#include "tool_kit/pack_audience.hpp"

namespace kavro::dispatch {
namespace {

using njson = nlohmann::json;

// False while the membership record is absent or its completed_at is still NONE, since the count
// is then 0.
constexpr std::string_view kMembershipDone =
    "RETURN count(SELECT id FROM repo_reconciliation:membership WHERE completed_at != NONE) > 0;";
// The body copy of a catalogue row: its frontmatter with the summary, its
// body and its embedding, readable only when the file is.
constexpr std::string_view kBodyRow = "type::record('repo_node_body', record::id(id))";

// A value that cannot be converted becomes null, which declarations_from_tool_rows reads as no
// rows at all.
njson to_njson(const json::Value& value) {
  auto parsed = json::to_nlohmann(value);
  return parsed.is_discarded() ? njson() : parsed;
}

bool missing_table(const module::ModuleSubstrateError& error) { return db::is_missing_table_error(error.text()); }

// Used for declarations read from files. They have no projection row, hence the embedding length
// of 0.
ToolDeclaration from_declared(capability_markdown::DeclaredTool tool, std::string dir) {
  const bool ask = tool.consent == "ask";
  return ToolDeclaration{std::move(tool.name),
                         std::move(tool.description),
                         std::move(tool.summary),
                         std::move(tool.handler),
                         std::move(tool.audience),
                         std::move(dir),
                         std::move(tool.input_schema),
                         ask,
                         0};
}

// A boolean answer, or the first element of an array answer, recursively.
std::optional<bool> boolean_answer(const json::Value& value) {
  // false and [[false]] both answer false, while [] or a string answers nothing. The caller has to
  // keep "nothing" apart from false.
  if (value.is_bool()) return value.as_bool();
  if (value.is_array() && !value.items().empty()) return boolean_answer(value.items().front());
  return std::nullopt;
}

std::string module_root_of(const request::RequestSession& session) {
  return module::repo_target_disk_path(session.repo_target()).string();
}

}  // namespace

namespace {

// The last segment of a tools folder ("tools" for "system/tools/").
std::string folder_leaf(std::string_view folder) {
  auto trimmed = folder;
  while (trimmed.ends_with('/')) trimmed.remove_suffix(1);
  // "system/tools/" is trimmed to "system/tools" and gives "tools". An empty folder or one made of
  // slashes leaves no leaf, and falls back to "tools".
  const auto slash = trimmed.rfind('/');
  std::string leaf(slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1));
  return leaf.empty() ? std::string("tools") : leaf;
}

}  // namespace

std::string catalogue_where_clause(std::string_view folder, std::string_view also) {
  // Each folder range is a branch of its own that repeats the whole test: the
  // engine then reads the union of the path index's ranges, where any test
  // outside the branches makes it read every row of the module, each
  // through the table's permission.
  const auto leaf = folder_leaf(folder);
  // The shared test is spliced into each of the three branches below, so a condition in `also`
  // binds every row without standing outside the disjunction.
  const auto rest = fmt::format("file_type = 'md' AND {}{}{}", search::kGrantTest, also.empty() ? "" : " AND ", also);
  // '0' is the character right after '/', so the range between 'packs/' and 'packs0' holds the
  // paths that begin with 'packs/' and go on. 'packs/a/tools/' is in the range and ends in
  // '/tools/', so it matches for the leaf "tools"; 'packs/a/docs/' is in the range but fails the
  // ending.
  return fmt::format(
      "(dir = '{0}' AND {2}) OR "
      "(dir > 'system/packs/' AND dir < 'system/packs0' AND string::ends_with(dir, '/{1}/') AND {2}) OR "
      "(dir > 'packs/' AND dir < 'packs0' AND string::ends_with(dir, '/{1}/') AND {2})",
      folder, leaf, rest);
}

namespace {

// The catalogue rows that pass `where`. Each row's body copy is read once:
// every read of it runs its table's permission again, which asks about the
// caller's account and grants.
std::string catalogue_rows(std::string_view where) {
  // The inner SELECT fetches the three body fields as one object and the outer one takes it apart,
  // which is what keeps it to a single read. The doubled braces are fmt's escape for literal ones.
  // A body copy without an embedding counts as length 0.
  return fmt::format(
      "SELECT dir, name, body_row.properties AS properties, body_row.body AS body, "
      "array::len(body_row.embedding_body ?? []) AS embedding_len FROM (SELECT dir, name, "
      "{}.{{ properties, body, embedding_body }} AS body_row FROM repo_node WHERE {});",
      kBodyRow, where);
}

}  // namespace

std::string catalogue_statement(std::string_view folder) { return catalogue_rows(catalogue_where_clause(folder)); }

// Can answer with several rows, because the module's own folder and any number of packs may hold
// the same name. Choosing among them is left to declarations_from_tool_rows.
std::string single_tool_query() {
  // The name and type come first so that the name index answers the one row.
  // Names are stored trimmed, so equality is the whole name test.
  return catalogue_rows(
      fmt::format("name = $target AND file_type = 'md' AND (dir = '{0}' OR ((string::starts_with(dir, "
                  "'system/packs/') OR string::starts_with(dir, 'packs/')) AND string::ends_with(dir, '/{1}/'))) "
                  "AND {2}",
                  kModuleToolsFolder, folder_leaf(kModuleToolsFolder), search::kGrantTest));
}

namespace {

// The key must stay "target", the parameter that single_tool_query names. The tool name travels as
// a bound value and is not part of the statement text.
request::Bindings declared_tool_bindings(std::string_view name) {
  request::Bindings bindings;
  bindings.emplace_back("target", json::Value::string(std::string(name)));
  return bindings;
}

}  // namespace

// Built from the same statement and bindings that resolve_declared_tool asks with. Change them
// together, or the read sent ahead is no longer the one the resolver asks for.
request::CompanionRead declared_tool_read(std::string_view name) {
  return request::CompanionRead{single_tool_query(), declared_tool_bindings(name)};
}

std::optional<std::string> module_layout_refusal(const request::RequestSession& session) {
  const auto check = repo::check_module_layout(module::repo_target_disk_path(session.repo_target()));
  switch (check.kind) {
    case repo::LayoutCheck::Kind::kDeclared:
      return std::nullopt;
    case repo::LayoutCheck::Kind::kInvalidLayout:
      return fmt::format("module layout is mixed: {}", check.message);
    case repo::LayoutCheck::Kind::kNotDeclared:
      break;
  }
  // Reached for kNotDeclared, which leaves the switch by its break.
  return fmt::format("module layout is incomplete: {}", check.message);
}

// A broken file in the tools folder comes back as kMalformed and a name with no such entry as
// kUnavailable. resolve_declared_tool depends on the difference: only kUnavailable lets it go on
// to look on disk.
std::expected<ToolDeclaration, DeclarationError> find_declared_tool(const nlohmann::json& rows, std::string_view name,
                                                                    std::string_view folder) {
  auto declared = declarations_from_tool_rows(rows, folder);
  for (auto& declaration : declared.declarations) {
    if (declaration.name == name) return std::move(declaration);
  }
  return std::unexpected(missing_tool_error(declared.problems, name, folder));
}

std::expected<ToolDeclaration, DeclarationError> stock_tool_declaration(const std::optional<std::string>& file,
                                                                        std::string_view name) {
  if (!file) return std::unexpected(missing_tool_error({}, name, kModuleToolsFolder));
  // Bytes that are not valid UTF-8 are replaced by empty text, so the parser and its error message
  // do not see them.
  const std::string_view text = text::is_valid_utf8(*file) ? std::string_view(*file) : std::string_view();
  auto parsed = capability_markdown::parse_tool_declaration(name, text);
  if (!parsed) {
    return std::unexpected(DeclarationError{DeclarationErrc::kMalformed,
                                            fmt::format("use_tool: tool_malformed: `{}` {}", name, parsed.error())});
  }
  return from_declared(std::move(*parsed), std::string(kModuleToolsFolder));
}

// The two layers mean different things to the resolver: an empty optional says the packs do not
// know the name, so its earlier error stands, while an error inside replaces that earlier error.
std::optional<std::expected<ToolDeclaration, DeclarationError>> pack_tool_declaration(pack::PackToolLookup lookup) {
  using Kind = pack::PackToolLookup::Kind;
  if (lookup.kind == Kind::kAbsent) return std::nullopt;
  // A lookup of any other kind that carries no tool is refused as well, which is what allows
  // lookup.found to be dereferenced below.
  if (lookup.kind == Kind::kWithheld || !lookup.found) {
    return std::expected<ToolDeclaration, DeclarationError>(
        std::unexpect, DeclarationError{DeclarationErrc::kRefused, std::string(kPackAudienceText)});
  }
  return from_declared(std::move(lookup.found->tool), std::move(lookup.found->dir));
}

pack::InstalledPacks installed_packs_or_empty(const request::RequestSession& session) {
  return pack::installed_packs(module::repo_target_disk_path(session.repo_target()));
}

bool pack_tool_use_rule(const pack::InstalledPacks& packs, std::string_view dir, const std::string& name,
                        std::string_view audience, bool is_admin) {
  return pack::pack_tool_use_rule(packs, dir, name, audience, is_admin);
}

// The steps run in a fixed order: layout, rows, administrator check, audience rule, then pack
// files. The administrator answer is needed by both of the last two, so failing to get it refuses
// the whole catalogue instead of returning a partial one.
boost::asio::awaitable<std::expected<DeclaredTools, audit::ToolError>> module_tool_catalogue(
    const request::RequestSession& session) {
  if (auto refusal = module_layout_refusal(session)) co_return std::unexpected(std::move(*refusal));
  auto answer = co_await request::request_query_statements(session, catalogue_statement(kModuleToolsFolder));
  DeclaredTools catalogue;
  const auto refused = [](std::string_view cause) {
    return std::unexpected(audit::tool_error_of(session::admission_refused(session::admission_refusal(cause))));
  };
  if (!answer) {
    if (!missing_table(answer.error())) co_return refused(answer.error().text());
    // The module's schema is not applied: nothing is declared, and the
    // failed read changed nothing, so the request goes on.
    session.uncertain->store(false);
  } else {
    // No statement result at all is a refusal. A result holding an empty row list is different: it
    // passes and gives a catalogue without rows.
    if (answer->empty()) co_return refused("");
    catalogue = declarations_from_tool_rows(to_njson(answer->front()), kModuleToolsFolder);
  }
  auto admin = co_await tool_kit::caller_is_admin_or_system(session);
  if (!admin) co_return std::unexpected(audit::tool_error_of(std::move(admin.error())));
  const auto packs = installed_packs_or_empty(session);
  std::erase_if(catalogue.declarations, [&](const ToolDeclaration& d) {
    return !pack_tool_use_rule(packs, d.dir, d.name, d.audience, *admin);
  });
  // Administrators get the rows alone; other callers also get tools declared in pack files. `held`
  // is collected after the audience filter, so a name whose row was just removed is not in it.
  if (!*admin) {
    std::set<std::string, std::less<>> held;
    for (const auto& d : catalogue.declarations) held.insert(d.name);
    auto scan = pack::load_tool_declarations(packs, module_root_of(session), held);
    for (auto& found : scan.tools) {
      catalogue.declarations.push_back(from_declared(std::move(found.tool), std::move(found.dir)));
    }
  }
  co_return catalogue;
}

// Each source is tried only when the one before left the name unavailable. A malformed declaration
// or an audience refusal ends the search with its own text, so a later source cannot stand in for
// it.
boost::asio::awaitable<std::expected<ToolDeclaration, std::string>> resolve_declared_tool(
    const request::RequestSession& session, std::string name) {
  if (auto refusal = module_layout_refusal(session)) co_return std::unexpected(std::move(*refusal));
  auto answer =
      co_await request::request_query_or_companion(session, single_tool_query(), declared_tool_bindings(name));
  njson rows = njson::array();
  if (!answer) {
    if (!missing_table(answer.error())) co_return std::unexpected(session::admission_refusal(answer.error().text()));
    // `rows` stays an empty array here, so the lookup below ends in kUnavailable and the fallbacks
    // get their turn.
    session.uncertain->store(false);
  } else {
    rows = to_njson(*answer);
  }
  auto outcome = find_declared_tool(rows, name, kModuleToolsFolder);

  if (!outcome && outcome.error().code == DeclarationErrc::kUnavailable) {
    // The projection may not be complete yet: before the first membership
    // reconciliation an administrator uses the module's own file.
    auto done = co_await request::request_query(session, std::string(kMembershipDone));
    if (!done && missing_table(done.error())) session.uncertain->store(false);
    // This compares an optional with false, so an answer that is not a boolean does not count as
    // "not yet reconciled" and the fallback is skipped.
    if (done && boolean_answer(*done) == false) {
      auto admin = co_await tool_kit::caller_is_admin_or_system(session);
      if (admin && *admin) {
        const auto file =
            pack::read_module_file_nofollow(module_root_of(session), fmt::format("{}{}.md", kModuleToolsFolder, name));
        // Without a file the unavailable outcome is kept and the packs are still tried. A file
        // that does not parse replaces it with kMalformed, which stops the search further down.
        if (file) outcome = stock_tool_declaration(file, name);
      }
    }
  }

  if (outcome) {
    // A tool from outside the pack folders is returned without asking whether the caller is an
    // administrator. A pack tool must pass the audience rule, and failing it ends the call without
    // a look at the pack files.
    if (!pack::is_pack_folder_file(outcome->dir, "tools")) co_return std::move(*outcome);
    auto admin = co_await tool_kit::caller_is_admin_or_system(session);
    if (!admin) co_return std::unexpected(std::move(admin.error().text));
    const auto packs = installed_packs_or_empty(session);
    if (pack_tool_use_rule(packs, outcome->dir, outcome->name, outcome->audience, *admin))
      co_return std::move(*outcome);
    co_return std::unexpected(std::string(kPackAudienceText));
  }
  // Only an unavailable name goes on to the packs' files.
  if (outcome.error().code != DeclarationErrc::kUnavailable) co_return std::unexpected(std::move(outcome.error().text));
  auto admin = co_await tool_kit::caller_is_admin_or_system(session);
  if (!admin) co_return std::unexpected(std::move(admin.error().text));
  const auto packs = installed_packs_or_empty(session);
  auto found = pack_tool_declaration(pack::load_tool_declaration(packs, module_root_of(session), name, *admin));
  // The packs do not have the name either, so the caller gets the projection's unavailable text.
  if (!found) co_return std::unexpected(std::move(outcome.error().text));
  if (!*found) co_return std::unexpected(std::move(found->error().text));
  co_return std::move(**found);
}

}  // namespace kavro::dispatch
