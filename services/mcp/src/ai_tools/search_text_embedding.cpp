/*
 * Turns a search query and the texts to compare with it into vectors of one embedding space.
 * embed_search_text opens the module's system connection, walks the set-up from tables to
 * selection to connection, then takes a request slot and sends one batch. search_scope supplies
 * the cache scope of that batch, and search_error_of maps the errors of the credential read, the
 * slot and the dispatch onto the two kinds a caller sees.
 */
#include "ai_tools/search_text_embedding.hpp"

#include <utility>

#include "ai/embedding/embedding_dispatch.hpp"
#include "ai/provider/request_slot.hpp"
#include "ai/store/ai_store.hpp"
#include "audit/audit_rows.hpp"
#include "json/writer.hpp"

namespace kavro::ai_tools {

namespace {

SearchError failed(std::string text) { return SearchError{SearchErrc::kFailed, std::move(text)}; }
SearchError not_set_up(std::string_view text) { return SearchError{SearchErrc::kNotSetUp, std::string(text)}; }

}  // namespace

// An empty message of the kinds that mean "not set up" reads as the text
// that says how to set it up.
SearchError search_error_of(ai::provider::AiError error) {
  if (error.message.empty() && error.kind == ai::provider::AiErrorKind::NotFound)
    return not_set_up(kSearchNotConfigured);
  if (error.message.empty() && error.kind == ai::provider::AiErrorKind::Unavailable)
    return not_set_up(kSearchTablesMissing);
  // A NotFound or Unavailable that carries a message ends here as well, so its kind is dropped and
  // its own words reach the caller as kFailed.
  return failed(std::move(error.message));
}

std::string search_scope(const config::EnvConfig& config, const db::DbClient& system,
                         const request::RequestSession& module) {
  std::string out;
  json::CompactWriter w(out);
  w.begin_array();
  // The order is part of the scope, and JSON quoting keeps neighbours apart: "ab","c" and "a","bc"
  // give different scopes, which plain joining would merge.
  for (const std::string* part : {&config.surreal_endpoint, &config.customer, &system.ns, &system.database,
                                  &module.incarnation, &module.database}) {
    w.string(*part);
  }
  w.end_array();
  return out;
}

boost::asio::awaitable<std::expected<SearchTextEmbedding, SearchError>> embed_search_text(
    const tool_kit::ServiceState& service, const request::RequestSession& module, std::string query,
    std::vector<std::string> texts) {
  auto connecting = audit::audit_system_connection(service.config, module);
  auto system = co_await std::move(connecting);
  if (!system) co_return std::unexpected(failed(std::move(system.error())));
  const db::DbClient& client = *system;

  auto table_check = ai::store::ai_connection_table_exists(client);
  const bool tables = co_await std::move(table_check);
  if (!tables) co_return std::unexpected(not_set_up(kSearchTablesMissing));
  auto selecting = ai::store::load_feature_use(client, ai::store::kFeatureKnowledgeEmbedding);
  auto selection = co_await std::move(selecting);
  if (!selection) co_return std::unexpected(not_set_up(kSearchNotConfigured));
  const ai::provider::ModuleRef caller{module.ns, module.incarnation};
  auto resolving = ai::store::load_connection_credential(client, caller, *selection, true);
  auto resolved = co_await std::move(resolving);
  if (!resolved) co_return std::unexpected(search_error_of(std::move(resolved.error())));
  // The check above passed a call that succeeded, but the optional inside it can still be empty.
  // The test of the space also covers the later reads of *selection->space.
  if (!*resolved || !selection->space) co_return std::unexpected(not_set_up(kSearchNotConfigured));
  const ai::provider::ResolvedConnection& connection = **resolved;
  if (!connection.space || *connection.space != *selection->space) {
    co_return std::unexpected(failed(std::string(kSearchSpaceMismatch)));
  }

  // Taken only after every check that needs no provider, so a module that
  // is not set up never holds a slot; given back when this call ends.
  auto slot = ai::provider::acquire_ai_request_slot(kSearchSlotCeiling, kSearchBusy);
  if (!slot) co_return std::unexpected(search_error_of(std::move(slot.error())));

  std::vector<std::string> list;
  list.reserve(texts.size() + 1);
  // The query goes first and the texts follow in order, so with two texts the batch has three
  // entries and text i comes back at index i + 1.
  list.push_back(std::string(kSearchQueryPrefix) + query);
  for (const auto& text : texts) list.push_back(std::string(kSearchResultPrefix) + text);
  const std::string scope = search_scope(service.config, client, module);

  auto reading = ai::store::load_ai_runtime_limits(client);
  auto limits = co_await std::move(reading);
  if (!limits) co_return std::unexpected(failed(std::move(limits.error())));
  auto embedding = ai::embedding::embed_texts(scope, list, limits->provider_http_timeout_secs, connection);
  auto vectors = co_await std::move(embedding);
  if (!vectors) co_return std::unexpected(search_error_of(std::move(vectors.error())));
  // The list holds at least the query, so an equal count also proves that front() and begin() + 1
  // below are valid.
  if (vectors->size() != list.size()) co_return std::unexpected(failed(std::string(kSearchCount)));

  SearchTextEmbedding answer;
  answer.space = *selection->space;
  answer.query = std::move(vectors->front());
  answer.texts.assign(std::make_move_iterator(vectors->begin() + 1), std::make_move_iterator(vectors->end()));
  co_return answer;
}

}  // namespace kavro::ai_tools
