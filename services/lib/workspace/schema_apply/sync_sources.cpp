/*
 * Works out which texts the schema tool is to be given in place of the plain reduced sources. The
 * first function reads the schema files into a map; the second takes that map, lays the root's
 * account form over it for the root registry, and compares each text's hash with the recorded one.
 * A file recorded under another hash goes through the access check, and the outcome is stored, or
 * dropped where it equals the source.
 */
#include "schema_apply/sync_sources.hpp"

#include "crypto/sha256.hpp"
#include "db/schema.hpp"
#include "schema_apply/access_keep.hpp"
#include "schema_apply/refusal.hpp"
#include "schema_apply/root_account_form.hpp"
#include "schema_apply/source_files.hpp"
#include "schema_guard/define_only.hpp"
#include "text/utf8.hpp"

namespace kavro::schema_apply {
namespace asio = boost::asio;
namespace stdfs = std::filesystem;
using error::LibError;

namespace {

// The hash the tool last recorded for each schema file it applied.
constexpr std::string_view kRecordedFileHashesQuery =
    "IF (INFO FOR DB).tables.__entity = NONE { RETURN [] } ELSE { RETURN SELECT key, val.hash AS hash FROM __entity "
    "WHERE ns = 'sync' };";

// A database without the __entity table answers with an empty list, which gives an empty map and
// no error. Rows whose key or hash is not a string are passed over, and the first of two rows with
// one key wins.
asio::awaitable<std::expected<std::map<std::string, std::string>, LibError>> recorded_file_hashes(
    const db::DbClient& client) {
  auto asking = db::run_schema_probe_sql(client, kRecordedFileHashesQuery);
  auto answer = co_await std::move(asking);
  if (!answer) co_return std::unexpected(answer.error());
  const json::Value* first = answer->is_array() && !answer->items().empty() ? &answer->items()[0] : nullptr;
  const json::Value* status = first != nullptr ? first->find("status") : nullptr;
  const json::Value* rows = first != nullptr ? first->find("result") : nullptr;
  // An unusable answer has to be an error: as an empty map it would make each file look new, and
  // the access check would be skipped for all of them.
  if (status == nullptr || !status->is_string() || status->as_string() != "OK" || rows == nullptr ||
      !rows->is_array()) {
    co_return std::unexpected(LibError::db("schema apply could not read the schema ledger"));
  }
  std::map<std::string, std::string> hashes;
  for (const auto& row : rows->items()) {
    const auto* key = row.find("key");
    const auto* hash = row.find("hash");
    if (key != nullptr && key->is_string() && hash != nullptr && hash->is_string()) {
      hashes.emplace(key->as_string(), hash->as_string());
    }
  }
  co_return hashes;
}

}  // namespace

std::expected<SyncSources, LibError> define_only_sync_sources(const stdfs::path& project_dir) {
  const stdfs::path schema_dir = project_dir / "database/schema";
  SyncSources sources;
  std::error_code ec;
  if (stdfs::status(schema_dir, ec).type() == stdfs::file_type::not_found || ec) return sources;
  auto files = list_schema_sources(schema_dir);
  if (!files) return std::unexpected(files.error());
  for (const auto& file : *files) {
    auto bytes = read_file_bytes(file);
    if (!bytes) return std::unexpected(schema_source_read_error());
    if (!text::is_valid_utf8(*bytes)) return std::unexpected(schema_source_utf8_error());
    auto reduced = schema_guard::define_only_text(*bytes);
    if (text::trim_unicode(reduced).empty()) continue;
    // The key has forward slashes on every platform, as in database/schema/a/b.surql, and the
    // recorded hashes are looked up by this same form.
    sources.emplace("database/schema/" + file.lexically_relative(schema_dir).generic_string(), std::move(reduced));
  }
  return sources;
}

asio::awaitable<std::expected<SyncSources, LibError>> sync_source_replacements(const db::DbClient& client,
                                                                               const SyncSources& sources) {
  SyncSources replaced;
  if (is_root_registry(client)) replaced = lay_root_account_form(sources);
  auto reading = recorded_file_hashes(client);
  auto recorded = co_await std::move(reading);
  if (!recorded) co_return std::unexpected(recorded.error());
  for (const auto& [key, source] : sources) {
    const auto laid = replaced.find(key);
    // The hash is taken over the laid text where there is one, as that is what the tool would be
    // given. text may refer into replaced, so replaced must not change until kept has been
    // computed.
    const std::string& text = laid != replaced.end() ? laid->second : source;
    // A file the ledger records as it is stays as it is; a new one is
    // defined afresh, where no access of it stands yet.
    const auto hash = recorded->find(key);
    if (hash == recorded->end() || hash->second == crypto::sha256_hex(text)) continue;
    auto keeping = keep_unchanged_accesses(client, text);
    auto kept = co_await std::move(keeping);
    if (kept != source) {
      replaced.insert_or_assign(key, std::move(kept));
    } else {
      // An entry laid earlier must go when the kept text equals the source, or the tool would
      // still be given the laid text.
      replaced.erase(key);
    }
  }
  co_return replaced;
}

}  // namespace kavro::schema_apply
