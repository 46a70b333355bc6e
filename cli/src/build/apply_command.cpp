/*
 * Carries out the apply command from start to finish: wait until the database answers, check its
 * version, connect, then sync the module schema or handle one migration. run_apply drives the
 * sequence and stops at the first step that returns an error, so nothing touches the schema before
 * the version check has passed. The two endpoint and version parsers and the report filter are
 * plain functions without I/O that feed those steps. Results go to standard output as JSON, and
 * failures travel back as CommandError values for the caller to report.
 */
#include "build/apply_command.hpp"

#include <cstdio>
#include <filesystem>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/timer.hpp"
#include "common/process_env.hpp"
#include "common/stack_settings.hpp"
#include "config/config_loader.hpp"
#include "db/connection.hpp"
#include "http/response.hpp"
#include "json/pretty_writer.hpp"
#include "schema_apply/apply_driver.hpp"
#include "schema_apply/migration_run.hpp"
#include "schema_apply/refusal.hpp"
#include "surreal/surreal_http.hpp"
#include "surreal/surreal_pin.hpp"
#include "text/utf8.hpp"

namespace kavro::build {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// Each failed attempt is followed by kReadyPause, the last one included, so a server that never
// answers costs 30 seconds of pauses on top of the time the attempts themselves take.
constexpr int kReadyAttempts = 30;
constexpr auto kReadyPause = std::chrono::seconds(1);
constexpr auto kVersionTimeout = std::chrono::seconds(15);
constexpr std::string_view kUnpackedNotice =
    "Definitions outside any pack remain. Apply kept them. Use the pack tool's init or adopt action to put that work "
    "in a pack.";

// One TCP connection to `host_and_port`, closed again at once: the server
// listens. The error text when it does not.
asio::awaitable<std::optional<std::string>> probe_tcp(std::string_view host_and_port) {
  std::string host;
  std::string port;
  // An IPv6 address has colons of its own, so the bracket form is split at "]:" instead. For
  // "[::1]:8000" that is found at 4, which gives host "::1" and port "8000".
  if (host_and_port.starts_with('[')) {
    const auto close = host_and_port.find("]:");
    if (close != std::string_view::npos) {
      host = host_and_port.substr(1, close - 1);
      port = host_and_port.substr(close + 2);
    }
  } else if (const auto colon = host_and_port.rfind(':'); colon != std::string_view::npos) {
    // The split is at the last colon, so "localhost:8000" gives "localhost" and "8000".
    host = host_and_port.substr(0, colon);
    port = host_and_port.substr(colon + 1);
  }
  // Text without a port, such as "localhost", leaves both strings empty and ends here before any
  // lookup.
  if (host.empty() || port.empty()) co_return std::string("invalid socket address");
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  auto [resolve_error, addresses] = co_await resolver.async_resolve(host, port, asio::as_tuple(asio::use_awaitable));
  if (resolve_error) co_return resolve_error.message();
  if (addresses.empty()) co_return std::string("could not resolve to any address");
  tcp::socket socket(ex);
  // Tries the resolved addresses in turn until one accepts. A name that resolves to both IPv6 and
  // IPv4 therefore passes when the server listens on just one of them.
  auto [connect_error, reached] = co_await asio::async_connect(socket, addresses, asio::as_tuple(asio::use_awaitable));
  (void)reached;
  if (connect_error) co_return fmt::format("{} (os error {})", connect_error.message(), connect_error.value());
  co_return std::nullopt;
}

// Ready means two things in order: the port accepts a TCP connection, and a trivial query comes
// back without an error. An open port alone is not enough, as a server may listen before it can
// answer queries. The error of the latest failed attempt is kept, so the final message tells why
// the wait ended.
asio::awaitable<common::CommandResult> wait_for_surreal(const config::EnvConfig& config,
                                                        std::string_view host_and_port) {
  http::HttpClient client;
  std::string last_error;
  for (int attempt = 1; attempt <= kReadyAttempts; ++attempt) {
    auto probing = probe_tcp(host_and_port);
    auto refused = co_await std::move(probing);
    if (!refused) {
      auto asking = surreal::surreal_http_call("RETURN true;", client, config);
      auto answered = co_await std::move(asking);
      if (answered) co_return common::CommandResult{};
      last_error = answered.error().error.message();
    } else {
      last_error = std::move(*refused);
    }
    co_await async::sleep_for(kReadyPause);
  }
  co_return std::unexpected(
      common::command_error(fmt::format("SurrealDB did not become ready on {}: {}", host_and_port, last_error)));
}

// Compares the release the running server reports with the pinned one and refuses any difference,
// newer or older. An error here ends run_apply before it opens its database connection.
asio::awaitable<common::CommandResult> check_runtime_version(const config::EnvConfig& config) {
  const auto url = surreal::endpoint_to_http(config.surreal_endpoint) + "/version";
  const auto context = fmt::format("GET {} to verify SurrealDB runtime version", url);
  auto target = http::parse_http_url(url);
  if (!target) co_return std::unexpected(common::command_error(context, target.error().message));
  http::HttpClient client;
  http::ClientRequest request;
  request.origin = std::move(target->first);
  request.target = std::move(target->second);
  request.timeout = kVersionTimeout;
  auto sending = client.send(request);
  auto answer = co_await std::move(sending);
  if (!answer) {
    // These two kinds arise once a response is being read, so the message speaks of reading it
    // rather than of the request.
    if (answer.error().kind == http::HttpErrc::kReceive || answer.error().kind == http::HttpErrc::kTooLarge) {
      co_return std::unexpected(common::command_error(fmt::format("reading {} response", url), answer.error().message));
    }
    co_return std::unexpected(common::command_error(context, answer.error().message));
  }
  // Other statuses go on to the comparison below, where a body that does not name the pinned
  // version is refused.
  if (answer->status >= 400 && answer->status <= 599) {
    co_return std::unexpected(common::command_error(
        context,
        fmt::format("HTTP status {} {}", answer->status, http::reason_phrase(static_cast<int>(answer->status)))));
  }
  const auto reported = reported_surreal_version(answer->body);
  const auto pin = surreal::surreal_pin();
  if (reported != pin.version) {
    co_return std::unexpected(
        common::command_error(fmt::format("SurrealDB runtime version `{}` does not match pinned `{}` from {}; refusing "
                                          "schema apply before DeruvudIra runs",
                                          reported, pin.version, pin.source)));
  }
  co_return common::CommandResult{};
}

common::CommandResult print_report(const json::Value& report) {
  std::fputs((json::write_pretty_sorted(report) + "\n").c_str(), stdout);
  std::fflush(stdout);
  return {};
}

}  // namespace

std::string_view endpoint_host_and_port(std::string_view endpoint) {
  if (const auto scheme = endpoint.find("://"); scheme != std::string_view::npos) endpoint.remove_prefix(scheme + 3);
  return endpoint.substr(0, endpoint.find('/'));
}

// "surrealdb-v1.2.3 extra" gives "1.2.3". An empty body gives an empty string. The prefix goes
// first, because a "v" behind it could not be reached otherwise.
std::string reported_surreal_version(std::string_view body) {
  auto word = common::first_word(body);
  if (word.starts_with("surrealdb-")) word.remove_prefix(10);
  while (word.starts_with('v')) word.remove_prefix(1);
  return std::string(word);
}

// There is something to say when at least one definition was removed, when definitions remain
// outside any pack, or when the report has a "stored_data" member, whatever its value.
std::optional<json::Value> apply_report_to_print(json::Value report) {
  const auto* removed = report.find("removed");
  const auto* unpacked = report.find("unpacked");
  // Both flags are worked out before the members are erased below, since `removed` and `unpacked`
  // point into the report and must not be read after that.
  const bool notice = unpacked != nullptr && unpacked->is_bool() && unpacked->as_bool();
  const bool removed_any = removed != nullptr && removed->is_array() && !removed->items().empty();
  if (!removed_any && !notice && report.find("stored_data") == nullptr) return std::nullopt;
  if (report.is_object()) {
    // These members are left out of the printed form. A true "unpacked" comes back as a readable
    // sentence under "unpacked_notice"; a false one simply disappears.
    std::erase_if(report.members(), [](const json::Member& m) {
      return m.name == "unpacked" || m.name == "unpacked_adopt" || m.name == "shipped_changed";
    });
    if (notice) report.members().push_back({"unpacked_notice", json::Value::string(std::string(kUnpackedNotice)), {}});
  }
  return report;
}

asio::awaitable<common::CommandResult> run_apply(std::optional<std::string> migration,
                                                 std::optional<std::string> confirm) {
  auto loaded = common::load_operator_config();
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  const auto& config = *loaded;
  // A view into the endpoint string held by `loaded`. Both live in this coroutine's frame, so the
  // view stays valid across the waits below.
  const auto host_and_port = endpoint_host_and_port(config.surreal_endpoint);
  if (host_and_port.empty()) {
    co_return std::unexpected(
        common::command_error(fmt::format("invalid SurrealDB endpoint: {}", config.surreal_endpoint)));
  }
  auto waiting = wait_for_surreal(config, host_and_port);
  if (auto ready = co_await std::move(waiting); !ready) co_return ready;
  if (confirm && !migration) co_return std::unexpected(common::command_error("--confirm requires --migration"));
  auto checking = check_runtime_version(config);
  if (auto pinned = co_await std::move(checking); !pinned) co_return pinned;
  const std::filesystem::path module_root = config.module_root;
  // A normal apply may start with no module folder yet, and an existing one is no error here. With
  // a migration the folder is left as it is.
  if (!migration) {
    std::error_code ec;
    std::filesystem::create_directories(module_root, ec);
    if (ec) co_return std::unexpected(common::command_error(error::os_error_text(ec.value())));
  }
  auto connecting = db::connect_database(config);
  auto client = co_await std::move(connecting);
  if (!client) {
    co_return std::unexpected(common::command_error(
        fmt::format("connecting for schema apply (ns={} db={})", config.surreal_namespace, config.surreal_database),
        client.error().text()));
  }
  if (migration) {
    auto running = schema_apply::apply_schema_migration(*client, module_root, *migration, confirm, std::nullopt);
    auto report = co_await std::move(running);
    if (!report) {
      const auto& e = report.error();
      // Only database errors that carry this prefix are shown in their own words. Every other
      // failure is replaced by the fixed refusal below, so its detail does not reach the operator.
      if (e.is(error::LibError::Kind::kDb) && e.message().starts_with("schema_migration:")) {
        co_return std::unexpected(common::command_error(e));
      }
      co_return std::unexpected(
          common::command_error(schema_apply::schema_refused("selected module input or database unavailable")));
    }
    co_return print_report(*report);
  }
  auto applying = schema_apply::apply_module_schema(module_root, *client);
  auto report = co_await std::move(applying);
  if (!report) co_return std::unexpected(common::command_error(report.error()));
  // A run with nothing worth reporting prints nothing and still succeeds. Migration reports above
  // skip this filter and are printed whole.
  if (auto printed = apply_report_to_print(std::move(*report))) co_return print_report(*printed);
  co_return common::CommandResult{};
}

}  // namespace kavro::build
