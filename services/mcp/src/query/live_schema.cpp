/*
 * Builds the JSON that describes a module database or one of its tables for an active
 * administrator. query_live_schema checks the caller, opens the module's system connection, reads
 * INFO FOR DB and, when a table is named, INFO FOR TABLE, then checks the caller again before
 * handing anything out. The views are assembled from chosen members instead of being copied whole,
 * which is how the other definitions stay inside. Access definitions go through
 * definition_comment, which lets out the comment and drops the rest.
 */
#include "query/live_schema.hpp"

#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "db/connection.hpp"
#include "json/nlohmann_bridge.hpp"
#include "json/writer.hpp"
#include "query/info_request.hpp"

namespace kavro::query {
namespace {

using njson = nlohmann::json;

// The password test is written as `!= true`, so an account without that field passes, while the
// other two fields must be present and true.
constexpr std::string_view kActiveAdminCheck =
    "RETURN $auth.enabled = true AND $auth.is_admin = true AND $auth.must_reset_password != true;";

std::string unavailable() { return std::string(kInfoUnavailable); }

// A value that cannot be converted becomes null, which the callers' object and null checks turn
// into a refusal.
njson to_njson(const json::Value& value) {
  auto parsed = json::to_nlohmann(value);
  return parsed.is_discarded() ? njson() : parsed;
}

// A member that is absent or not an object becomes an empty object, so the view has the same keys
// whatever the database reported.
njson object_member(const njson& info, std::string_view name) {
  const auto it = info.find(name);
  return it != info.end() && it->is_object() ? *it : njson::object();
}

bool ascii_word_char(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Where the text after the last COMMENT outside quotes starts, or npos.
std::size_t after_last_comment(std::string_view text) {
  // The scan tracks quotes so that the word inside a string is passed over: in `COMMENT 'see
  // COMMENT below'` only the first one counts. The match is case-sensitive, and a letter or digit
  // on either side rules it out. When several clauses qualify, the last wins.
  constexpr std::string_view kWord = "COMMENT";
  std::size_t found = std::string_view::npos;
  char quote = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quote != 0) {
      // The byte after a backslash is skipped, otherwise an escaped quote would seem to end the
      // string and the rest would be read as code.
      if (c == '\\') {
        ++i;
      } else if (c == quote) {
        quote = 0;
      }
      continue;
    }
    if (c == '\'' || c == '"') {
      quote = c;
      continue;
    }
    if (text.substr(i).starts_with(kWord) && (i == 0 || !ascii_word_char(static_cast<unsigned char>(text[i - 1]))) &&
        (i + kWord.size() == text.size() || !ascii_word_char(static_cast<unsigned char>(text[i + kWord.size()])))) {
      found = i + kWord.size();
      // One less than the word's length, because the loop's own increment adds the last step.
      i += kWord.size() - 1;
    }
  }
  return found;
}

njson comment_of_text(std::string_view text) {
  const njson unparsed{{"comment", nullptr}, {"comment_read", "unparsed"}};
  auto at = after_last_comment(text);
  // No clause is a known answer, an empty comment, and is kept apart from a clause whose text
  // could not be read.
  if (at == std::string_view::npos) return njson{{"comment", ""}};
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r')) ++at;
  if (at >= text.size() || (text[at] != '\'' && text[at] != '"') || at + 1 >= text.size()) return unparsed;
  const char quote = text[at];
  std::string read;
  for (std::size_t i = at + 1; i < text.size(); ++i) {
    if (text[i] == '\\') {
      // The backslash is dropped and the byte after it kept, so `'it\'s'` reads as it's. A text
      // that ends on the backslash or before the closing quote is unparsed, and the part already
      // read is discarded.
      if (++i >= text.size()) return unparsed;
      read.push_back(text[i]);
    } else if (text[i] == quote) {
      return njson{{"comment", std::move(read)}};
    } else {
      read.push_back(text[i]);
    }
  }
  return unparsed;
}

}  // namespace

// Accepts a definition given as plain text or as an object. In an object a string "comment" is
// preferred; if it is missing or of another type, the "definition" text is searched for its clause
// instead.
njson definition_comment(const njson* value) {
  if (value != nullptr && value->is_string()) return comment_of_text(value->get<std::string>());
  if (value != nullptr && value->is_object()) {
    const auto comment = value->find("comment");
    if (comment != value->end() && comment->is_string()) return njson{{"comment", *comment}};
    const auto definition = value->find("definition");
    if (definition != value->end() && definition->is_string()) return comment_of_text(definition->get<std::string>());
  }
  return njson{{"comment", nullptr}, {"comment_read", "unavailable"}};
}

std::optional<njson> database_overview(std::string_view ns, std::string_view database, const njson& info) {
  if (!info.is_object()) return std::nullopt;
  const auto tables = info.find("tables");
  if (tables == info.end() || !tables->is_object()) return std::nullopt;
  njson view = njson::object();
  view["scope"] = "admitted-database";
  view["namespace"] = ns;
  view["database"] = database;
  njson listed = njson::object();
  for (const auto& [name, definition] : tables->items()) {
    // "on-demand" marks the names query_live_schema will accept for a table view; it refuses the
    // others, because they could not be put between the brackets unescaped.
    listed[name] =
        njson{{"definition", definition}, {"detail", is_plain_identifier(name) ? "on-demand" : "unsupported"}};
  }
  view["tables"] = std::move(listed);
  for (const auto* kind : {"functions", "analyzers", "apis"}) view[kind] = object_member(info, kind);
  njson accesses = njson::object();
  std::uint64_t excluded = 0;
  const auto reported = info.find("accesses");
  const bool has_accesses = reported != info.end() && reported->is_object();
  if (has_accesses) {
    for (const auto& [name, definition] : reported->items()) {
      if (!is_plain_identifier(name)) {
        // An access with an unusual name is only counted, so its name does not appear in the view.
        ++excluded;
        continue;
      }
      accesses[name] = definition_comment(&definition);
    }
  }
  view["accesses"] = std::move(accesses);
  view["accesses_reported"] = has_accesses;
  view["accesses_excluded"] = excluded;
  // A fixed list of the kinds held back, written whether or not this database has any of them.
  view["excluded"] = njson::array({"users", "params", "configs", "models", "sequences", "access-definitions"});
  return view;
}

boost::asio::awaitable<bool> caller_is_active_admin(const request::RequestSession& session) {
  auto answer = co_await request::request_query(session, std::string(kActiveAdminCheck));
  co_return answer && answer->is_bool() && answer->as_bool();
}

boost::asio::awaitable<std::expected<std::string, std::string>> query_live_schema(
    const config::EnvConfig& config, const request::RequestSession& session, std::string ns, std::string database,
    std::optional<std::string> table) {
  if (!co_await caller_is_active_admin(session)) co_return std::unexpected(unavailable());
  auto client = co_await db::module_system_connection(config, ns, database);
  // The connection has to be the service's own and point at exactly the namespace and database
  // asked for, since the answer is labelled with those names.
  if (!client || client->bearer_only() || client->ns != ns || client->database != database) {
    co_return std::unexpected(unavailable());
  }
  auto db_info = co_await db::query_statement(db::QueryBindings(*client, "INFO FOR DB;"));
  if (!db_info) co_return std::unexpected(unavailable());
  const njson info = to_njson(*db_info);

  njson view;
  if (!table) {
    auto overview = database_overview(ns, database, info);
    if (!overview) co_return std::unexpected(unavailable());
    view = std::move(*overview);
  } else {
    if (!info.is_object()) co_return std::unexpected(unavailable());
    const auto tables = info.find("tables");
    if (tables == info.end() || !tables->is_object()) co_return std::unexpected(unavailable());
    // The lookup comes before the identifier test, so an unknown name is reported as not defined
    // whatever its form, and only a defined table with an unusual name ends as unavailable.
    const auto definition = tables->find(*table);
    if (definition == tables->end()) co_return std::unexpected(std::string(kInfoTableUnknown));
    // Only a plain identifier goes between the brackets, so it needs no escaping.
    if (!is_plain_identifier(*table)) co_return std::unexpected(unavailable());
    auto table_info =
        co_await db::query_statement(db::QueryBindings(*client, fmt::format("INFO FOR TABLE ⟨{}⟩;", *table)));
    if (!table_info) co_return std::unexpected(unavailable());
    const njson answer = to_njson(*table_info);
    if (answer.is_null()) co_return std::unexpected(unavailable());
    view = njson{{"scope", "admitted-table"},
                 {"namespace", ns},
                 {"database", database},
                 {"table", *table},
                 {"definition", *definition},
                 {"fields", object_member(answer, "fields")},
                 {"indexes", object_member(answer, "indexes")},
                 {"events", object_member(answer, "events")}};
  }
  // Rights taken away while the statements ran take the view with them.
  if (!co_await caller_is_active_admin(session)) co_return std::unexpected(unavailable());
  // dump throws on a string that is not valid UTF-8; the catch turns that into the ordinary
  // refusal, so no exception leaves the coroutine.
  try {
    co_return njson::array({std::move(view)}).dump();
  } catch (const njson::exception&) {
    co_return std::unexpected(unavailable());
  }
}

}  // namespace kavro::query
