#pragma once
// The catalogue of tools a caller may use in an admitted module: the
// projection rows of its tools folder and its packs' tools folders (the
// database's grants deciding which rows the caller sees), the pack audience
// rules, and, where the rows cannot serve, the declaration files on disk.
// Nothing is cached: every call reads afresh in the caller's session.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "audit/tool_error.hpp"
#include "dispatch/module_declarations.hpp"
#include "pack/installed_packs.hpp"
#include "pack/pack_tool_loader.hpp"
#include "request/request_session.hpp"

namespace kavro::dispatch {

inline constexpr std::string_view kPackAudienceText = "use_tool: pack_audience: an administrator has to open this tool";

// The selection clause of the catalogue statement for a tools folder
// ("system/tools/"): that folder or any pack folder ending in "/<leaf>/",
// Markdown files, and only for an enabled record user who is an
// administrator or holds the file grant; `also`, when given, is a further
// condition on every row. A disjunction of folder ranges that the path index
// answers: use it as the whole WHERE clause, never inside a conjunction.
[[nodiscard]] std::string catalogue_where_clause(std::string_view folder, std::string_view also = {});

// SELECT dir, name, properties, body, embedding_len of the catalogue rows;
// the body and its embedding come through the row's body copy.
[[nodiscard]] std::string catalogue_statement(std::string_view folder);

// The catalogue statement narrowed to the trimmed name bound as $target.
[[nodiscard]] std::string single_tool_query();

// resolve_declared_tool's read of `name` in the projection, for an admission
// to send with its attestation (the session then answers it).
[[nodiscard]] request::CompanionRead declared_tool_read(std::string_view name);

// Nothing when the module's tree passes the layout check, else "module
// layout is mixed: {}" or "module layout is incomplete: {}".
[[nodiscard]] std::optional<std::string> module_layout_refusal(const request::RequestSession& session);

// The declaration of `name` among the rows, or missing_tool_error's.
[[nodiscard]] std::expected<ToolDeclaration, DeclarationError> find_declared_tool(const nlohmann::json& rows,
                                                                                  std::string_view name,
                                                                                  std::string_view folder);

// The module's own tool file read from disk (nothing: no file, kUnavailable).
[[nodiscard]] std::expected<ToolDeclaration, DeclarationError> stock_tool_declaration(
    const std::optional<std::string>& file, std::string_view name);

// Nothing for an absent lookup, kRefused with kPackAudienceText for a
// withheld one, else the declaration.
[[nodiscard]] std::optional<std::expected<ToolDeclaration, DeclarationError>> pack_tool_declaration(
    pack::PackToolLookup lookup);

// The module's installed packs; "not available" (so pack tools stay with
// administrators) when the listing cannot be read.
[[nodiscard]] pack::InstalledPacks installed_packs_or_empty(const request::RequestSession& session);

// Whether the caller may use a declaration found in `dir`.
[[nodiscard]] bool pack_tool_use_rule(const pack::InstalledPacks& packs, std::string_view dir, const std::string& name,
                                      std::string_view audience, bool is_admin);

// Every tool the caller may use in the session's module, and the problem
// entries. Errors: the layout texts, "module admission failed for this
// request" (kAdmissionRefused: the catalogue, or whether the caller is an
// administrator, cannot be read as this caller; a plain failure when the
// text goes on with a cause, a full disk or a database out of reach). A
// missing repo_node table is an empty catalogue.
[[nodiscard]] boost::asio::awaitable<std::expected<DeclaredTools, audit::ToolError>> module_tool_catalogue(
    const request::RequestSession& session);

// One tool by its checked name: the projection first, the module's own file
// before the first membership reconciliation (administrators only), then the
// pack rules and the packs' files on disk.
[[nodiscard]] boost::asio::awaitable<std::expected<ToolDeclaration, std::string>> resolve_declared_tool(
    const request::RequestSession& session, std::string name);

}  // namespace kavro::dispatch
