#pragma once
// AI configuration written into a test module the way the AI integration
// operations write it (the same statements, as root), and embedding
// providers on 127.0.0.1 that count their requests: a Gemini fake
// (":embedContent", ":batchEmbedContents") and a local model server fake
// ("/api/embed"), both answering word vectors of 768 values unless a test
// scripts another reply.

#include <cmath>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "../http_client/fake_http_server.hpp"
#include "db_front.hpp"

namespace kavro::test {

inline std::string_view ai_key_trimmed(std::string_view id) {
  while (!id.empty() && id.front() == ' ') id.remove_prefix(1);
  while (!id.empty() && id.back() == ' ') id.remove_suffix(1);
  return id;
}

// Saves a connection: its credential entry (when given) and its row, with
// the statements of a save.
inline void save_ai_connection(const TestDatabase& where, std::string_view id, std::string_view adapter,
                               std::string_view endpoint, std::optional<std::string_view> credential,
                               bool enabled = true) {
  std::string sql =
      "LET $id = " + sql_text(id) + "; LET $label = " + sql_text(id) + "; LET $adapter = " + sql_text(adapter) +
      "; LET $endpoint = " + sql_text(endpoint) + "; LET $enabled = " + (enabled ? "true" : "false") +
      "; LET $models = []; LET $cred = " + sql_text("AI_" + std::string(ai_key_trimmed(id))) + "; LET $name = $cred;";
  if (credential) {
    sql += "LET $secret = " + sql_text(*credential) +
           "; UPSERT module_env SET name = $name, value = $secret, group = 'ai' WHERE name = $name;";
  }
  sql +=
      "IF record::exists(type::record('ai_connection', $id)) { UPDATE ONLY type::record('ai_connection', $id) SET "
      "label = $label, adapter = $adapter, endpoint = $endpoint, enabled = $enabled, models = $models; } ELSE { "
      "CREATE type::record('ai_connection', $id) SET label = $label, adapter = $adapter, endpoint = $endpoint, "
      "credential_key = $cred, enabled = $enabled, models = $models; };";
  expect_ok(root_sql(where, sql));
}

// The embedding space of a connection and model, as a feature selection
// and a published vector record it.
inline nlohmann::json embedding_space_of(std::string_view adapter, std::string_view endpoint, std::string_view model) {
  std::string bare_endpoint(endpoint);
  while (!bare_endpoint.empty() && bare_endpoint.back() == '/') bare_endpoint.pop_back();
  return nlohmann::json{
      {"adapter", adapter}, {"endpoint", bare_endpoint}, {"model", model}, {"dims", 768}, {"task", "task-format-v1"}};
}

// Selects a connection and model for File search with the space of that
// connection as it is now (the statement of a feature selection).
inline void select_embedding_feature(const TestDatabase& where, std::string_view owner,
                                     std::optional<std::string_view> incarnation, std::string_view connection,
                                     std::string_view adapter, std::string_view endpoint, std::string_view model) {
  const auto space = embedding_space_of(adapter, endpoint, model);
  const std::string sql =
      "LET $id = 'knowledge_embedding'; LET $feature = 'knowledge.embedding'; LET $operation = 'embed'; LET $owner = " +
      sql_text(owner) + "; LET $incarnation = " + (incarnation ? sql_text(*incarnation) : std::string("NONE")) +
      "; LET $connection = " + sql_text(connection) + "; LET $model = " + sql_text(model) +
      "; LET $space = " + space.dump() +
      "; UPSERT type::record('ai_feature_use', $id) SET feature_key = $feature, operation = $operation, "
      "connection_owner = $owner, connection_owner_incarnation = $incarnation, connection_id = $connection, model = "
      "$model, space = $space;";
  expect_ok(root_sql(where, sql));
}

// Each word of the text (after an embedding task prefix) adds one unit on
// the axis its hash picks; the sum is normalised.
inline std::vector<double> word_vector(std::string_view text) {
  for (std::string_view prefix : {"task: search query | query: ", "task: search result | content: "}) {
    if (text.starts_with(prefix)) text.remove_prefix(prefix.size());
  }
  std::vector<double> v(768, 0.0);
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find(' ', start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) v[std::hash<std::string_view>{}(text.substr(start, end - start)) % 768] += 1.0;
    start = end + 1;
  }
  double norm = 0;
  for (auto x : v) norm += x * x;
  if (norm > 0) {
    for (auto& x : v) x /= std::sqrt(norm);
  }
  return v;
}

// An embedding provider on 127.0.0.1. Without a script it answers every
// request with the word vectors of its texts, in the provider's format.
class EmbeddingProviderFake {
 public:
  using Script = std::function<std::optional<FakeHttpServer::Reply>(const FakeHttpServer::Request&)>;

  EmbeddingProviderFake() : server_([this](const FakeHttpServer::Request& r) { return answer(r); }) {}

  // Gemini's base address ("/v1beta" path) and the local model server's.
  [[nodiscard]] std::string gemini_base() const { return server_.url("/v1beta"); }
  [[nodiscard]] std::string local_base() const { return server_.url(); }

  void script(Script s) {
    std::lock_guard lock(mutex_);
    script_ = std::move(s);
  }
  [[nodiscard]] std::vector<FakeHttpServer::Request> requests() const { return server_.requests(); }
  [[nodiscard]] std::size_t count() const { return server_.requests().size(); }

  // The texts of one request body, in order.
  [[nodiscard]] static std::vector<std::string> texts_of(const FakeHttpServer::Request& r) {
    std::vector<std::string> out;
    const auto body = nlohmann::json::parse(r.body, nullptr, false);
    if (body.contains("requests")) {
      for (const auto& one : body["requests"]) out.push_back(one["content"]["parts"][0]["text"]);
    } else if (body.contains("content")) {
      out.push_back(body["content"]["parts"][0]["text"]);
    } else if (body.contains("input") && body["input"].is_array()) {
      for (const auto& t : body["input"]) out.push_back(t);
    } else if (body.contains("input")) {
      out.push_back(body["input"]);
    }
    return out;
  }

 private:
  FakeHttpServer::Reply answer(const FakeHttpServer::Request& r) {
    {
      std::lock_guard lock(mutex_);
      if (script_) {
        if (auto scripted = script_(r)) return *scripted;
      }
    }
    const auto texts = texts_of(r);
    if (r.target.ends_with(":embedContent") && texts.size() == 1) {
      return {200, nlohmann::json{{"embedding", {{"values", word_vector(texts[0])}}}}.dump()};
    }
    if (r.target.ends_with(":batchEmbedContents")) {
      auto list = nlohmann::json::array();
      for (const auto& t : texts) list.push_back({{"values", word_vector(t)}});
      return {200, nlohmann::json{{"embeddings", list}}.dump()};
    }
    if (r.target == "/api/embed") {
      auto list = nlohmann::json::array();
      for (const auto& t : texts) list.push_back(word_vector(t));
      return {200, nlohmann::json{{"embeddings", list}}.dump()};
    }
    return {404, R"({"error":{"message":"no such route"}})"};
  }

  std::mutex mutex_;
  Script script_;
  FakeHttpServer server_;
};

}  // namespace kavro::test
