/*
 * Points the repo bucket at the given module root when its file backend names another place.
 * repoint_repo_bucket reads the backend from the structured INFO answer and ends without a write
 * when there is no repo bucket, its backend is not a "file:" one, or it is already the wanted one.
 * Otherwise it reads the definition's text, has it rewritten and runs the change in one
 * transaction.
 */
#include "schema_apply/repo_bucket_repoint.hpp"

#include <string>

#include <fmt/format.h>

#include "db/schema.hpp"
#include "module/repo_bucket_backend.hpp"
#include "schema_apply/detail/source_read.hpp"
#include "schema_apply/statement_runner.hpp"
#include "session/repo_bucket_rebind.hpp"

namespace kavro::schema_apply {
namespace asio = boost::asio;
using error::LibError;

namespace {

constexpr std::string_view kRepointPrefix = "repo bucket";
constexpr std::string_view kRepointFileBackend = "file:";

LibError repoint_failure(std::string_view detail) {
  return LibError::db(fmt::format("{}: {}", kRepointPrefix, detail));
}

}  // namespace

asio::awaitable<std::expected<void, LibError>> repoint_repo_bucket(const db::DbClient& client,
                                                                   const std::filesystem::path& module_root) {
  using Done = std::expected<void, LibError>;
  // The backend as the engine keeps it apart from the definition's text.
  auto structure_probe = detail::live_info_object(client, "INFO FOR DB STRUCTURE;", kRepointPrefix);
  auto structure = co_await std::move(structure_probe);
  if (!structure) co_return std::unexpected(structure.error());
  const json::Value* listed = structure->find("buckets");
  const json::Value* backend = nullptr;
  if (listed != nullptr && listed->is_array()) {
    for (const auto& bucket : listed->items()) {
      const json::Value* name = bucket.is_object() ? bucket.find("name") : nullptr;
      if (name != nullptr && name->is_string() && name->as_string() == "repo") backend = bucket.find("backend");
    }
  }
  // A backend of another kind, such as "memory", follows no folder and is left alone. The null and
  // type tests come first because as_string needs a text value.
  if (backend == nullptr || !backend->is_string() || !backend->as_string().starts_with(kRepointFileBackend))
    co_return Done{};
  const std::string current = module::repo_bucket_backend(module_root);
  if (backend->as_string() == current) co_return Done{};

  // A second query is needed because the rewrite works on the definition's text, which is also
  // what the transaction compares against.
  auto info_probe = detail::live_info_object(client, "INFO FOR DB;", kRepointPrefix);
  auto info = co_await std::move(info_probe);
  if (!info) co_return std::unexpected(info.error());
  const json::Value* buckets = info->find("buckets");
  const json::Value* prior = buckets != nullptr && buckets->is_object() ? buckets->find("repo") : nullptr;
  // A repo bucket was listed just before, so a definition that cannot be read is an error here,
  // not a case of nothing to do.
  if (prior == nullptr || !prior->is_string()) co_return std::unexpected(repoint_failure("no readable definition"));
  auto rewritten = session::rebind_repo_bucket_ddl(prior->as_string());
  if (!rewritten) co_return std::unexpected(repoint_failure(rewritten.error().text()));
  // The definition is compared with the text read above, so a change made in between throws and
  // nothing is written. The LET stands before the rewritten definition so that $modern_backend is
  // bound when that statement runs.
  const std::string change = fmt::format(
      "BEGIN TRANSACTION; IF (INFO FOR DB).buckets.repo != {} {{ THROW 'repo bucket changed before it was pointed "
      "at the module root'; }}; LET $modern_backend = {}; {}; COMMIT TRANSACTION;",
      json_string_literal(prior->as_string()), json_string_literal(current), *rewritten);
  auto run = db::run_schema_sql_checked(client, change);
  auto done = co_await std::move(run);
  if (!done) co_return std::unexpected(repoint_failure(done.error().text()));
  co_return Done{};
}

}  // namespace kavro::schema_apply
