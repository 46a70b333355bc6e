/*
 * Takes at most one file per call from a database capture through an AI provider to a database
 * publication, for embeddings or for summaries. Both kinds run the same coroutine; a constant
 * table supplies the SQL, the binding name and the log texts in which they differ. The caller's
 * sweep carries state between calls: per kind and module, whether the feature is configured and
 * where the last capture ended. Database failures and malformed candidates come back as errors,
 * while a provider failure, a missing connection or nothing to do ends the step as a success.
 */
#include "module_repo/enrich_repo_step.hpp"

#include <array>
#include <charconv>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "enrichment/candidate_text.hpp"
#include "enrichment/enrichment_dispatch.hpp"
#include "log/logger.hpp"
#include "module_repo/watcher_context.hpp"
#include "session/service_query.hpp"

namespace kavro::module_repo {
namespace {

// Everything the two kinds say and send differently.
struct EnrichmentKindTexts {
  std::string_view feature;
  // Takes one parameter, $after, the cursor of the previous capture.
  std::string_view capture_sql;
  // The parameter names in this text must match the names that enrich_repo_step binds before
  // publishing, including the one in `published`.
  std::string_view publish_sql;
  std::string_view published;  // the binding of the result
  std::string_view started;
  std::string_view not_configured;
  // The four contexts are attached to errors only; they tell a failed query from a session that
  // could not be finished after its query succeeded.
  std::string_view capture_context;
  std::string_view capture_finish_context;
  std::string_view publish_context;
  std::string_view publish_finish_context;
  std::string_view provider_failed;
  std::string_view stopped;
  std::string_view settled;
};

// Initialized by position, and every field is a string_view, so two swapped entries would still
// compile. Keep the order of the struct when adding a field, here and in the summary table.
constexpr EnrichmentKindTexts kEmbeddingTexts{
    enrichment::kEmbeddingFeature,
    "\nRETURN fn::capture_repo_node_embedding($after);\n",
    "\nRETURN fn::publish_repo_node_embedding($id, $path, $content_sha256, $embedding, $space);\n",
    "embedding",
    "MODULE_REPO_ENRICH_PROVIDER_STARTED",
    "repo embedding scan skipped: File search not configured",
    "capture exact repo embedding candidate",
    "finish exact repo embedding capture",
    "publish exact repo embedding",
    "finish exact repo embedding publication",
    "repo embedding provider attempt failed; membership remains settled",
    "repo embedding stopped: AI connection disconnected",
    "repo embedding publication settled",
};

// The publish function here takes no $space, which is why the step adds that binding for
// embeddings alone.
constexpr EnrichmentKindTexts kSummaryTexts{
    enrichment::kSummaryFeature,
    "\nRETURN fn::capture_repo_node_summary($after);\n",
    "\nRETURN fn::publish_repo_node_summary($id, $path, $content_sha256, $summary);\n",
    "summary",
    "MODULE_REPO_SUMMARY_PROVIDER_STARTED",
    "repo summary scan skipped: Summaries not configured",
    "capture exact repo summary candidate",
    "finish exact repo summary capture",
    "publish exact repo summary",
    "finish exact repo summary publication",
    "repo summary provider attempt failed; membership remains settled",
    "repo summary stopped: AI connection disconnected",
    "repo summary publication settled",
};

// One captured file. The id, path and hash go back unchanged with the result, so the publish
// function can tell which captured content it belongs to; the body goes only to the provider.
struct EnrichmentCandidate {
  std::string id;
  std::string path;
  std::string content_sha256;
  std::string body;
};

// All four members are required: the first one that candidate_text_field rejects fails the whole
// candidate, so a partly filled one never leaves here.
std::expected<EnrichmentCandidate, StepError> enrichment_candidate_of(const json::Value& reply) {
  EnrichmentCandidate c;
  for (auto [name, slot] : {std::pair{"id", &c.id}, std::pair{"path", &c.path},
                            std::pair{"content_sha256", &c.content_sha256}, std::pair{"body", &c.body}}) {
    auto text = enrichment::candidate_text_field(reply, name);
    if (!text) return std::unexpected(StepError::text(std::move(text.error())));
    *slot = std::move(*text);
  }
  return c;
}

json::Value embedding_json(const ai::provider::EmbeddingVector& vector) {
  std::vector<json::Value> numbers;
  numbers.reserve(vector.size());
  for (double v : vector) {
    // Shortest text that reads back as the same double; the readers let
    // only finite values through.
    std::array<char, 32> digits{};
    // The longest shortest form of a double has 24 characters, such as -2.2250738585072014e-308,
    // so 32 are enough and the error code needs no check. to_chars writes no terminator; the
    // returned pointer marks the end.
    const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), v).ptr;
    numbers.push_back(json::Value::number(std::string(digits.data(), end)));
  }
  return json::Value::array(std::move(numbers));
}

// The log lines, outside the coroutines: g++ 12 cannot build initializer
// lists in one.
void log_module(log::Level level, std::string_view code, const Label& label) {
  log::event(level, kRepoTarget, code, {{"module", label}});
}
void log_path(log::Level level, std::string_view code, const Label& label, const std::string& path) {
  log::event(level, kRepoTarget, code, {{"module", label}, {"path", path}});
}
void log_provider_failure(std::string_view code, const std::string& error, const Label& label,
                          const std::string& path) {
  log::warn(kRepoTarget, code, {{"error", error}, {"module", label}, {"path", path}});
}
// Runs after any publication whose statement went through. The status is the database's own answer
// and is only logged: whatever it says, and also when it is missing or not a string, the step
// succeeds.
void log_settled(std::string_view code, const Label& label, const std::string& path, const json::Value& reply) {
  const auto* status = reply.is_object() ? reply.find("status") : nullptr;
  if (status != nullptr && status->is_string()) {
    log::debug(kRepoTarget, code, {{"module", label}, {"path", path}, {"status", status->as_string()}});
  } else {
    log::debug(kRepoTarget, code, {{"module", label}, {"path", path}});
  }
}

// One statement in a session of its own, finished before anything else runs.
Step<json::Value> enrichment_statement(session::AdmittedModule& module, std::string_view sql,
                                       const session::ServiceBindings& bindings, std::string_view query_context,
                                       std::string_view finish_context) {
  auto opening = session::open_dedidiv_service_session(module);
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::unexpected(StepError::text(opened.error().text()));
  // The SQL is copied, but the bindings are passed on by reference, so the caller has to keep them
  // alive until this coroutine has finished. Both calls below do so by awaiting it in the same
  // frame.
  auto querying = session::session_query_with_bindings(*opened, std::string(sql), bindings);
  auto reply = co_await std::move(querying);
  if (!reply)
    co_return std::unexpected(StepError::substrate(std::move(reply.error())).context(std::string(query_context)));
  // The session is handed over here, and the reply is returned only once this succeeds; an answer
  // from a session that cannot be finished counts as a failure.
  auto finished = session::ensure_work_terminalizable(std::move(*opened));
  if (!finished) {
    co_return std::unexpected(StepError::substrate(std::move(finished.error())).context(std::string(finish_context)));
  }
  co_return std::move(*reply);
}

// The configured gate: a stored answer, or the binding looked up once per sweep.
boost::asio::awaitable<bool> enrichment_kind_configured(session::AdmittedModule& module, std::map<Label, bool>& flags,
                                                        const EnrichmentKindTexts& texts) {
  const Label label = module.label();
  // A stored false answers as well, so an unconfigured module costs one lookup and one log line
  // for as long as the caller keeps this map.
  if (auto found = flags.find(label); found != flags.end()) co_return found->second;
  auto loading = enrichment::load_feature_use_if_configured(module.module, texts.feature);
  const auto feature = co_await std::move(loading);
  const bool configured = feature.has_value();
  flags[label] = configured;
  if (!configured) log_module(log::Level::kDebug, texts.not_configured, label);
  co_return configured;
}

}  // namespace

Step<void> enrich_repo_step(session::AdmittedModule& module, EnrichmentSweep& sweep, EnrichmentKind kind) {
  const bool embedding = kind == EnrichmentKind::kEmbedding;
  const EnrichmentKindTexts& texts = embedding ? kEmbeddingTexts : kSummaryTexts;
  // These references point into the caller's sweep and are used across the awaits below, so the
  // sweep must outlive the step. Each kind has its own cursor map, so embeddings and summaries
  // advance through a module independently.
  auto& flags = embedding ? sweep.embedding_configured : sweep.summary_configured;
  auto& cursors = embedding ? sweep.embedding_cursor : sweep.summary_cursor;
  const Label label = module.label();

  auto gating = enrichment_kind_configured(module, flags, texts);
  const bool configured = co_await std::move(gating);
  if (!configured) co_return std::expected<void, StepError>{};

  const auto cursor = cursors.find(label);
  session::ServiceBindings capture_bindings;
  // A module without a cursor sends an empty string. The iterator is read here, before the next
  // suspension, and not used afterwards.
  capture_bindings.emplace_back("after", json::Value::string(cursor == cursors.end() ? std::string() : cursor->second));
  auto capturing = enrichment_statement(module, texts.capture_sql, capture_bindings, texts.capture_context,
                                        texts.capture_finish_context);
  auto captured = co_await std::move(capturing);
  if (!captured) co_return std::unexpected(std::move(captured.error()));
  const json::Value& reply = *captured;
  // A reply that is no object means there is nothing to do; the cursor stays where it was.
  if (!reply.is_object()) co_return std::expected<void, StepError>{};
  // The cursor moves on whatever becomes of this candidate.
  if (const auto* next = reply.find("next"); next != nullptr && next->is_string()) cursors[label] = next->as_string();

  const std::string status = reply.string_member_or("status");
  // An excluded path is logged and then leaves through the next check with success. The cursor has
  // already moved, so the next call asks for what follows it.
  if (status == "excluded") {
    log_path(log::Level::kDebug, "repo enrichment skipped an excluded folder", label, reply.string_member_or("path"));
  }
  if (status != "candidate") co_return std::expected<void, StepError>{};
  // A malformed candidate fails the step, but a cursor the reply supplied is already stored, so
  // the next call does not ask from the same place again.
  auto candidate = enrichment_candidate_of(reply);
  if (!candidate) co_return std::unexpected(std::move(candidate.error()));

  log_path(log::Level::kInfo, texts.started, label, candidate->path);
  const ai::provider::ModuleRef caller{module.ref.module.text(), module.ref.incarnation.text()};
  // Exactly one of three outcomes follows: `failure` is set, `none` is true, or `result` holds the
  // value to publish. The dispatchers return an optional inside an expected, hence the two tests
  // in each branch.
  json::Value result;
  json::Value space;  // the embedding's, published with it
  std::optional<ai::provider::AiError> failure;
  bool none = false;
  if (embedding) {
    auto dispatching = enrichment::dispatch_embedding(module.module, caller, candidate->body);
    auto vector = co_await std::move(dispatching);
    if (!vector) {
      failure = std::move(vector.error());
    } else if (!*vector) {
      none = true;
    } else {
      result = embedding_json((*vector)->vector);
      space = ai::provider::embedding_space_json((*vector)->space);
    }
  } else {
    auto dispatching = enrichment::dispatch_summary(module.module, caller, candidate->body);
    auto summary = co_await std::move(dispatching);
    if (!summary) {
      failure = std::move(summary.error());
    } else if (!*summary) {
      none = true;
    } else {
      result = json::Value::string(std::move(**summary));
    }
  }
  // Nothing is published and the step still succeeds, so a file the provider keeps refusing does
  // not hold up the files after it.
  if (failure) {
    log_provider_failure(texts.provider_failed, failure->message, label, candidate->path);
    co_return std::expected<void, StepError>{};
  }
  if (none) {
    log_path(log::Level::kDebug, texts.stopped, label, candidate->path);
    co_return std::expected<void, StepError>{};
  }

  // For an embedding the bindings are id, path, content_sha256, embedding and space; for a summary
  // they are id, path, content_sha256 and summary. The hash is the captured one, since the file
  // may have changed during the provider call.
  session::ServiceBindings publish_bindings;
  publish_bindings.emplace_back("id", json::Value::string(candidate->id));
  publish_bindings.emplace_back("path", json::Value::string(candidate->path));
  publish_bindings.emplace_back("content_sha256", json::Value::string(candidate->content_sha256));
  publish_bindings.emplace_back(std::string(texts.published), std::move(result));
  if (embedding) publish_bindings.emplace_back("space", std::move(space));
  auto publishing = enrichment_statement(module, texts.publish_sql, publish_bindings, texts.publish_context,
                                         texts.publish_finish_context);
  auto published = co_await std::move(publishing);
  if (!published) co_return std::unexpected(std::move(published.error()));
  log_settled(texts.settled, label, candidate->path, *published);
  co_return std::expected<void, StepError>{};
}

}  // namespace kavro::module_repo
