/*
 * Answers requests under /git by running git's HTTP back end and streaming its output.
 * hosted_git_http sends a routed request to serve_hosted_git_request and the rest to
 * serve_unrouted, and both admit the caller before looking at a repository. A routed request then
 * passes visibility, the presence of `main`, the object bound and a slot before the back end
 * starts. Uploads also hold a gate permit from before the body is read until the back end has been
 * started. An EventContext made at the start travels along and names the request in its event,
 * which backend_body records when the stream ends.
 */
#include "hosted_git/smart_http.hpp"

#include <chrono>
#include <variant>

#include <boost/asio/this_coro.hpp>

#include "async/blocking.hpp"
#include "crypto/random_uuid.hpp"
#include "db/connection.hpp"
#include "hosted_git/git_events.hpp"
#include "hosted_git/git_replies.hpp"
#include "hosted_git/hosted_id.hpp"
#include "hosted_git/hosted_store.hpp"
#include "hosted_git/repo_row.hpp"
#include "hosted_git_backend/upload_checks.hpp"
#include "hosted_git_tokens/git_token_auth.hpp"
#include "limit_settings/git_limits.hpp"
#include "limit_settings/query_settings_value.hpp"
#include "limit_settings/settings_value.hpp"
#include "text/utf8.hpp"

namespace kavro::hosted_git {
namespace {

namespace asio = boost::asio;
using hosted_git_backend::BackendItem;
using hosted_git_backend::BackendRun;
using hosted_git_backend::ChunkItem;
using hosted_git_backend::FailedItem;
using hosted_git_backend::HeadItem;
using hosted_git_tokens::AuthorityUnavailable;
using hosted_git_tokens::Unauthenticated;
using SteadyClock = std::chrono::steady_clock;

// Used when the settings cannot be read, so a settings failure does not lift the bound.
constexpr std::uint64_t kDefaultObjectBound = 264000;
constexpr std::chrono::seconds kBodyIdle{30};
constexpr std::chrono::seconds kBodyTotal{4096};
constexpr std::string_view kRepositoryRow = "RETURN SELECT * FROM ONLY type::record('repository', $id);";

// Cuts 32 hex digits into groups of 8, 4, 4, 4 and 12, the usual written form of a UUID.
std::string hyphenated_uuid() {
  const auto hex = crypto::random_uuid_v4_hex();
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

http::Response error_502() { return plain_text_response(502, "error\n"); }

// A failed query becomes nothing and is not reported; the two callers then fall back to the
// default bound and to 7 slots.
asio::awaitable<std::optional<json::Value>> git_settings(const db::DbClient& db) {
  auto value = co_await limit_settings::query_settings_value(db, limit_settings::kGitSection.query,
                                                             limit_settings::kGitSection.label);
  if (!value) co_return std::nullopt;
  co_return std::move(*value);
}

// The repository row the caller may read, or nothing (not visible).
asio::awaitable<std::optional<HostedRepoRow>> visible_repository(const db::DbClient& db, const HostedGitCaller& caller,
                                                                 std::string_view id) {
  // The shape of the id is checked before the query, so arbitrary path text never reaches the
  // database. "core" and "root" are let through by name.
  if (!is_hosted_id(id) && id != "core" && id != "root") co_return std::nullopt;
  db::QueryBindings query(db, std::string(kRepositoryRow));
  query.bind("id", id);
  auto value = co_await db::query_statement(std::move(query));
  // A database error, a missing row, an unreadable row and a refused reader all give the same
  // empty result, so the answer to the client does not tell them apart.
  if (!value || value->is_null()) co_return std::nullopt;
  auto row = parse_hosted_repo_row(id, *value);
  if (!row) co_return std::nullopt;
  // A module's repository stays hidden, from its readers too, until its row has `applied` set.
  if (row->owner.kind == RepoOwner::Kind::kModule && !row->applied) co_return std::nullopt;
  if (!hosted_repo_read_access(caller, *row)) co_return std::nullopt;
  co_return row;
}

// Why reading a body ended; kNone means it arrived whole. stop_word gives the reason for the event
// and stop_response the matching answer to the client, so a new value needs a case in both.
enum class BodyStop { kNone, kTotal, kRequest, kClosed, kIdle };

std::string_view stop_word(BodyStop stop) {
  switch (stop) {
    case BodyStop::kTotal:
      return "total";
    case BodyStop::kRequest:
      return "request";
    case BodyStop::kClosed:
      return "closed";
    case BodyStop::kIdle:
      return "idle";
    case BodyStop::kNone:
      break;
  }
  return "";
}

// Called only for a real stop. Anything without its own case, kClosed included, gets the 400 at
// the end.
http::Response stop_response(BodyStop stop) {
  switch (stop) {
    case BodyStop::kTotal:
      return plain_text_response(408, "total\n");
    case BodyStop::kRequest:
      return request_too_large_response();
    case BodyStop::kIdle:
      return plain_text_response(408, "idle\n");
    default:
      break;
  }
  return plain_text_response(400, "closed\n");
}

// Frame by frame into one buffer: at most the request limit, 30 seconds
// between frames (the server's own read time-out, which ends a silent
// client's read), 4096 seconds in all.
asio::awaitable<BodyStop> read_upload_body(http::Request& request, std::string& body) {
  const auto began = SteadyClock::now();
  while (true) {
    // Checked between frames only, so a read already waiting is not cut short by it.
    if (SteadyClock::now() - began >= kBodyTotal) co_return BodyStop::kTotal;
    const auto waiting = SteadyClock::now();
    auto chunk = co_await request.read_chunk();
    if (!chunk) {
      if (chunk.error().kind == http::BodyError::Kind::kTooLarge) co_return BodyStop::kRequest;
      // A read the server gave up after its idle time is an idle client.
      if (SteadyClock::now() - waiting >= kBodyIdle - std::chrono::milliseconds(500)) {
        // When the total time has also run out during the wait, that reason wins.
        co_return SteadyClock::now() - began >= kBodyTotal ? BodyStop::kTotal : BodyStop::kIdle;
      }
      co_return BodyStop::kClosed;
    }
    // A read that succeeds without a chunk marks the end of the body.
    if (!*chunk) co_return BodyStop::kNone;
    // The subtraction cannot wrap, because each earlier frame passed this check and the body is
    // never above the limit. With a limit of 100 and 90 bytes held, a frame of 10 fits and one of
    // 11 stops the read.
    if ((*chunk)->size() > hosted_git_backend::kRequestLimit - body.size()) co_return BodyStop::kRequest;
    body.append(**chunk);
  }
}

// The response body: chunks go to the client; a failure after the head
// breaks the transfer off; the end records the event.
http::StreamBody backend_body(std::shared_ptr<BackendRun> run, EventContext context, int status) {
  // The captures live in the lambda object, not in the coroutine it starts, so the holder of the
  // stream body must keep it until the transfer has ended. The head was already taken from the run
  // by serve_hosted_git_request.
  return
      [run = std::move(run), context = std::move(context), status](http::BodyWriter& writer) -> asio::awaitable<void> {
        while (true) {
          auto item = co_await run->next();
          if (!item) {
            // The back end ending normally is not enough for "ok": a head with status 404, for
            // example, is recorded as an error.
            co_await finish_hosted_git_request(context, status < 400 ? "ok" : "error", std::nullopt);
            co_return;
          }
          if (auto* chunk = std::get_if<ChunkItem>(&*item)) {
            // A client that went away: the run's guard records "closed".
            if (!co_await writer.write(chunk->bytes)) co_return;
            continue;
          }
          if (auto* failed = std::get_if<FailedItem>(&*item)) {
            co_await finish_hosted_git_request(context, "error", failed->reason);
            // The status has already gone out by now, so breaking off is the only way left to show
            // the client that the data is incomplete.
            writer.abort();
            co_return;
          }
        }
      };
}

// User and token id are left unset here and filled in by admit_git_caller, so an event for a
// refused token names no caller.
EventContext request_event(asio::any_io_executor executor, const HostedGitState& state, std::string repo_id,
                           std::string op) {
  EventContext context;
  context.executor = std::move(executor);
  context.db = state.db;
  context.module_root = state.module_root;
  context.start = SteadyClock::now();
  context.request_id = hyphenated_uuid();
  context.repo_id = std::move(repo_id);
  context.op = std::move(op);
  return context;
}

// The caller of the request's token, now named in `context`; or the refusal,
// already recorded: 401, or 503 with `unavailable_reason` when the check
// could not be made.
asio::awaitable<std::variant<HostedGitCaller, http::Response>> admit_git_caller(const HostedGitState& state,
                                                                                const http::Request& request,
                                                                                EventContext& context,
                                                                                std::string_view unavailable_reason) {
  auto checking = hosted_git_tokens::authenticate_git_request(request.headers(), state.db, *state.auth);
  auto auth = co_await std::move(checking);
  if (std::holds_alternative<Unauthenticated>(auth)) {
    co_await record_hosted_git_event(context, "unauthenticated", std::nullopt);
    co_return git_unauthorized_response();
  }
  if (std::holds_alternative<AuthorityUnavailable>(auth)) {
    co_await record_hosted_git_event(context, "error", unavailable_reason);
    co_return plain_text_response(503, "unavailable\n");
  }
  auto caller = std::get<HostedGitCaller>(std::move(auth));
  // Set before returning, so that later events of the request, refusals included, carry the user
  // and the token.
  context.user = caller.user;
  context.token_id = caller.token_id;
  co_return caller;
}

asio::awaitable<http::Response> serve_unrouted(std::shared_ptr<const HostedGitState> state, http::Request& request) {
  const auto executor = co_await asio::this_coro::executor;
  auto context = request_event(executor, *state, unrouted_label(request.path()), "unrouted");
  // The refusal comes before any look at what was asked for, so a caller without a token gets the
  // same answer for every unrouted path.
  auto admitting = admit_git_caller(*state, request, context, "unavailable");
  auto admitted = co_await std::move(admitting);
  if (auto* refusal = std::get_if<http::Response>(&admitted)) co_return std::move(*refusal);
  // A push to a repository the caller may read is told why it is refused;
  // any other unrouted request reads as not found, and so does a push to a
  // repository the caller may not see.
  if (const auto pushed = push_repository(request.method(), request.path(), request.query())) {
    auto finding = visible_repository(state->db, std::get<HostedGitCaller>(admitted), *pushed);
    if (const auto repository = co_await std::move(finding)) {
      co_await record_hosted_git_event(context, "read_only", std::nullopt);
      co_return plain_text_response(403, std::string(kReadOnlyRefusal));
    }
  }
  co_await record_hosted_git_event(context, "not_visible", std::nullopt);
  co_return plain_text_response(404, "not found\n");
}

}  // namespace

std::uint64_t hosted_object_bound(const json::Value* settings) {
  if (settings == nullptr) return kDefaultObjectBound;
  const auto limits = limit_settings::git_limit_settings(settings);
  // Multiplied before dividing, to lose no more than the final fraction: 1000 objects and 3 slots
  // give 7000 / 3 = 2333.
  return 7 * limits.hosted_objects / limits.hosted_slots;
}

std::optional<std::string> checked_git_protocol(std::optional<std::string_view> value) {
  // The match is exact, so "version=2:other" is dropped whole and not shortened.
  if (value && (*value == "version=1" || *value == "version=2")) return std::string(*value);
  return std::nullopt;
}

std::optional<std::string> plain_header(const http::Request& request, std::string_view name) {
  const auto value = request.header(name);
  if (!value) return std::nullopt;
  // One byte outside the range discards the entire header, which callers then treat as not sent.
  // As unsigned values, bytes of 128 and above fail the upper limit.
  for (unsigned char c : *value) {
    if (c != '\t' && (c < 32 || c > 126)) return std::nullopt;
  }
  const auto trimmed = text::trim_unicode(*value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

asio::awaitable<http::Response> serve_hosted_git_request(std::shared_ptr<const HostedGitState> state, GitRoute route,
                                                         http::Request& request) {
  const bool upload = route.op == "upload_pack";
  const auto executor = co_await asio::this_coro::executor;
  auto context = request_event(executor, *state, route.repo_id, route.op);
  const auto content_type = plain_header(request, "content-type");
  const auto content_encoding = plain_header(request, "content-encoding");
  // The view passed on points into a temporary string that lives to the end of this statement; the
  // result is a copy of its own.
  const auto git_protocol = checked_git_protocol(plain_header(request, "git-protocol"));

  auto admitting = admit_git_caller(*state, request, context, "authority");
  auto admitted = co_await std::move(admitting);
  if (auto* refusal = std::get_if<http::Response>(&admitted)) co_return std::move(*refusal);
  const auto caller = std::get<HostedGitCaller>(std::move(admitted));

  auto finding = visible_repository(state->db, caller, route.repo_id);
  const auto repository = co_await std::move(finding);
  if (!repository) {
    co_await record_hosted_git_event(context, "not_visible", std::nullopt);
    co_return plain_text_response(404, "not found\n");
  }
  const HostedGitStore store{hosted_git_root(state->module_root)};
  // Looks at the disk, so it runs on a blocking thread with its own copies of the store and the
  // id.
  auto looking = async::run_blocking([store, id = route.repo_id] { return hosted_repo_has_main(store, id); });
  const auto has_main = co_await std::move(looking);
  // A look-up that failed and a repository without `main` get the same answer.
  if (!has_main || !*has_main) {
    co_await record_hosted_git_event(context, "damaged", std::nullopt);
    co_return plain_text_response(503, "damaged\n");
  }
  const auto settings = co_await git_settings(state->db);
  // The pointer is into `settings`, which must therefore outlive the call.
  const auto bound = hosted_object_bound(settings ? &*settings : nullptr);
  const auto git_dir = store.root / (route.repo_id + ".git");

  std::string body;
  // Declared outside the branch because the permit has to last until the back end holds the body.
  // For an advertisement it stays empty, and releasing it does nothing.
  UploadGate::Permit gate;
  if (upload) {
    // Taken before the first body byte is read, and only after the caller and the repository were
    // accepted, so refused requests never occupy a permit. On each early return below, the
    // permit's destructor gives it back.
    gate = co_await state->upload_gate->acquire();
    const auto stop = co_await read_upload_body(request, body);
    if (stop != BodyStop::kNone) {
      co_await record_hosted_git_event(context, "error", stop_word(stop));
      co_return stop_response(stop);
    }
    // The body is moved into the task and out again into the check, which needs the lambda to be
    // mutable; this way it is not copied. `body` gets its content back only from the checked
    // result.
    auto checking = async::run_blocking([git_dir, body = std::move(body), content_encoding, bound]() mutable {
      return hosted_git_backend::check_upload_body(git_dir, std::move(body), content_encoding, bound);
    });
    auto checked = co_await std::move(checking);
    // The outer layer is the blocking call failing, answered with 502. The inner one is the check
    // refusing the body, which has a response and a reason of its own.
    if (!checked) {
      co_await record_hosted_git_event(context, "error", "inflate");
      co_return error_502();
    }
    if (!*checked) {
      auto refusal = upload_failure_response(checked->error(), bound);
      co_await record_hosted_git_event(context, "error", refusal.reason);
      co_return std::move(refusal.response);
    }
    body = std::move(**checked);
  } else {
    auto checking =
        async::run_blocking([git_dir, bound] { return hosted_git_backend::check_hosted_objects(git_dir, {}, bound); });
    auto checked = co_await std::move(checking);
    if (!checked) {
      co_await record_hosted_git_event(context, "error", "count");
      co_return error_502();
    }
    if (!*checked) {
      auto refusal = check_failure_response(checked->error(), bound);
      co_await record_hosted_git_event(context, "error", refusal.reason);
      co_return std::move(refusal.response);
    }
  }

  // The slot: never waited for; the setting may only lower the 7 permits.
  const auto again = co_await git_settings(state->db);
  const auto slot_limit = again ? limit_settings::git_limit_settings(&*again).hosted_slots : 7;
  const auto free_after = state->slots->try_take();
  // The permits in use, this one included, are the total less those still free. With 7 permits and
  // a limit of 3, 4 left free means 3 in use and passes; 3 left free means 4 in use, so the permit
  // is given back and the request refused.
  if (!free_after || hosted_git_backend::kHostedSlotPermits - *free_after > slot_limit) {
    if (free_after) state->slots->give(1);
    co_await record_hosted_git_event(context, "saturated", std::nullopt);
    co_return slots_full_response();
  }

  hosted_git_backend::BackendRequest cgi;
  cgi.project_root = store.root.string();
  // Built from the accepted id and fixed words, for example "/core.git/info/refs"; like the method
  // and the query, it is not copied from the client's request line.
  cgi.path_info = "/" + route.repo_id + ".git/" + (upload ? "git-upload-pack" : "info/refs");
  cgi.method = upload ? "POST" : "GET";
  cgi.query = upload ? "" : "service=git-upload-pack";
  cgi.remote_user = caller.user;
  // Must be computed before the body is moved into the back end below. It counts the checked body,
  // not the bytes as they arrived.
  cgi.content_length = upload ? std::to_string(body.size()) : "0";
  cgi.content_type = content_type;
  // Left out for an upload, since check_upload_body was given the encoding and its result replaced
  // the body the header described.
  if (!upload) cgi.content_encoding = content_encoding;
  cgi.git_protocol = git_protocol;

  hosted_git_backend::RunShares shares;
  shares.recorded = context.recorded;
  // Holds its own copy of the context, so it can still record an error when this coroutine has
  // gone.
  shares.record_error = [context](std::string reason) { start_error_recording(context, std::move(reason)); };
  // Takes charge of the permit obtained above. Nothing returns between the two places; an early
  // return added there would have to give the permit back itself.
  shares.slot = std::make_shared<hosted_git_backend::SlotCell>(state->slots, 1);
  auto started = hosted_git_backend::start_backend_run(cgi, std::move(body), shares, *state->workers);
  // The body has been handed over, so the next upload may start reading while this one is still
  // being answered. The slot, not the gate, limits running back ends.
  gate.release();
  if (!started) {
    shares.slot->release();
    co_await finish_hosted_git_request(context, "error", started.error());
    co_return error_502();
  }
  auto run = std::make_shared<BackendRun>(std::move(*started));
  // The first item is awaited before any answer is made, so a back end that fails before its head
  // can still be reported as a plain 502.
  auto first = co_await run->next();
  if (!first || !std::holds_alternative<HeadItem>(*first)) {
    // Stays in place when the run ends at once or starts with something other than a head or a
    // failure.
    std::string_view reason = "cgi headers";
    if (first) {
      if (const auto* failed = std::get_if<FailedItem>(&*first)) reason = failed->reason;
    }
    co_await finish_hosted_git_request(context, "error", reason);
    co_return error_502();
  }
  const auto& head = std::get<HeadItem>(*first).head;
  auto response = git_response_from_head(head.status, head.headers);
  // Passing on the run and the context comes last: from here the stream body reads the remaining
  // items and records the outcome.
  response.stream = backend_body(std::move(run), std::move(context), response.status);
  co_return response;
}

http::Handler hosted_git_http(std::shared_ptr<const HostedGitState> state) {
  // The handler object owns the shared state, and both coroutines below receive their own share of
  // it.
  return [state = std::move(state)](http::Request& request) -> asio::awaitable<http::Response> {
    auto route = classify_git_route(request.method(), request.path(), request.query());
    if (!route) {
      auto answering = serve_unrouted(state, request);
      co_return co_await std::move(answering);
    }
    auto serving = serve_hosted_git_request(state, std::move(*route), request);
    co_return co_await std::move(serving);
  };
}

}  // namespace kavro::hosted_git
