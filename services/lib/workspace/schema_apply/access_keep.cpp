#include "schema_apply/access_keep.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "db/schema.hpp"
#include "schema_apply/detail/located_definitions.hpp"
#include "schema_apply/statement_runner.hpp"
#include "schema_guard/surql_lexer.hpp"

namespace kavro::schema_apply {
namespace asio = boost::asio;
namespace {

// Thrown by the probe; a database's own message never ends this way.
constexpr std::string_view kUnchanged = "kavro-access-definition-unchanged";

// Where a source names its own JWT settings, a changed key would not show:
// the engine redacts keys when it renders an access.
bool names_its_own_key(std::string_view statement) {
  const auto words = schema_guard::surql_words(statement);
  return std::ranges::find(words, "JWT") != words.end();
}

bool answer_says_unchanged(const json::Value& answer) {
  if (!answer.is_array()) return false;
  for (const auto& statement : answer.items()) {
    const auto* result = statement.find("result");
    if (result != nullptr && result->is_string() && result->as_string().ends_with(kUnchanged)) return true;
  }
  return false;
}

}  // namespace

asio::awaitable<bool> access_definition_unchanged(const db::DbClient& client, std::string_view name,
                                                  std::string_view statement) {
  if (names_its_own_key(statement)) co_return false;
  const auto access = json_string_literal(name);
  // The live rendering is taken before the transaction and compared inside
  // it, after the definition; the THROW fails the transaction either way.
  const auto probe = fmt::format(
      "LET $kavro_live = (INFO FOR DB).accesses[{0}];\n"
      "BEGIN TRANSACTION;\n"
      "DEFINE ACCESS OVERWRITE {1};\n"
      "IF $kavro_live != NONE AND (INFO FOR DB).accesses[{0}] = $kavro_live {{ THROW '{2}' }} ELSE {{ THROW "
      "'changed' }};\n"
      "COMMIT TRANSACTION;\n",
      access, detail::definition_after_head(statement), kUnchanged);
  auto asking = db::run_schema_probe_sql(client, probe);
  auto answer = co_await std::move(asking);
  co_return answer.has_value() && answer_says_unchanged(*answer);
}

asio::awaitable<std::string> keep_unchanged_accesses(const db::DbClient& client, std::string text) {
  std::string out;
  std::size_t copied = 0;
  for (const auto& at : detail::located_definitions(text)) {
    if (at.head.kind != "access") continue;
    // The tool leaves one written IF NOT EXISTS alone already.
    if (detail::definition_if_not_exists(at.statement)) continue;
    const auto after = detail::definition_after_head(at.statement);
    auto asking = access_definition_unchanged(client, at.head.name, at.statement);
    if (!co_await std::move(asking)) continue;
    out.append(text, copied, at.start - copied);
    out.append("DEFINE ACCESS IF NOT EXISTS ");
    out.append(after);
    copied = at.end;
  }
  if (copied == 0) co_return text;
  out.append(text, copied);
  co_return out;
}

}  // namespace kavro::schema_apply
