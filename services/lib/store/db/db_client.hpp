#pragma once
// DbClient, the handle of one signed-in connection to one namespace and
// database. Copies share the process-wide HTTP client and one token cell, so
// a token renewed through one copy is the token of every copy.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "db/token.hpp"
#include "error/lib_error.hpp"
#include "http/http_client.hpp"
#include "json/value.hpp"

namespace kavro::db {

struct DbCredentials {
  std::string user;
  std::string password;
  bool operator==(const DbCredentials&) const = default;
};

// The current bearer token of a handle and its copies. The lock is held
// only to copy or replace the pointer, never across a request or a wait.
struct TokenCell {
  mutable std::shared_mutex mutex;
  TokenPtr token;
  // Set when a replacement failed half-way; every later access then fails.
  bool poisoned = false;
};

// Seconds since 1970 with fraction; nothing when the clock reads before 1970.
using WallClock = std::function<std::optional<double>()>;

struct DbClient {
  std::string endpoint;  // normalised: http://host[:port], no trailing slash
  std::string ns;        // Surreal-NS
  std::string database;  // Surreal-DB
  std::string customer;
  std::string module_root;
  std::optional<DbCredentials> credentials;  // absent: bearer-only handle
  std::shared_ptr<http::HttpClient> http;
  std::shared_ptr<TokenCell> token;
  // `endpoint` parsed once, for every request of every copy.
  std::shared_ptr<const http::HttpOrigin> origin;
  // The clock token times are compared with; empty means the system clock.
  WallClock wall_clock;
  // The bytes one query answer may carry, checked while it is read; a longer
  // one fails as an HTTP error of the kTooLarge kind. A caller that runs
  // statements it did not write (the query tool) lowers it for its request.
  std::size_t answer_limit = std::size_t{256} << 20;
  // The longest one query waits for its answer; zero: the HTTP client's own
  // limit. A caller whose requests it sizes by their time (the watcher's
  // passes) sets it lower in its tests.
  std::chrono::milliseconds request_limit{0};
  // Whether this handle's texts are the service's own, which the database
  // front may run as one piece ("Kavro-Statements: whole") instead of
  // statement by statement, stopping when the client goes. A handle with
  // the service's own rights always sends them so; a bearer-only handle
  // runs a caller's statements and sets this only for a copy that sends a
  // text of the service's own.
  bool statements_whole = false;
  // Whether a query without variables goes to /rpc too, whose answer names
  // the kind of a refusal made before anything ran (a text the database
  // could not parse, the front's own refusals), where /sql answers every
  // failure of the request with one HTTP status. A caller that runs a text
  // it did not write (the query tool) sets it for its request, so such a
  // refusal is known to have run nothing.
  bool refusals_by_kind = false;

  [[nodiscard]] std::optional<double> now() const;

  [[nodiscard]] bool bearer_only() const { return !credentials.has_value(); }
};

// A handle over `endpoint` (already normalised) holding `token` in a new cell.
// Fails when the endpoint is not an http:// URL.
[[nodiscard]] std::expected<DbClient, error::LibError> make_client(
    std::string endpoint, std::string ns, std::string database, std::string customer, std::string module_root,
    std::optional<DbCredentials> credentials, std::shared_ptr<http::HttpClient> http, std::string token);

// Query variables as sent: empty, or the single encoded bindings entry.
using Variables = std::map<std::string, json::Value>;

// The outcome of one query request, whatever its status.
struct QueryAnswer {
  std::string body;  // UTF-8; invalid sequences replaced by U+FFFD
  std::uint16_t status = 0;
  bool used_rpc = false;
  // The binding statements' place in the answer when they were sent after
  // the caller's first `bindings_at` statements (EncodedQuery): the decoder
  // moves those `bindings` statements to the front.
  std::size_t bindings_at = 0;
  std::size_t bindings = 0;
};

}  // namespace kavro::db
