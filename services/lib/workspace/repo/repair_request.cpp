#include "repo/repair_request.hpp"

#include "log/logger.hpp"

namespace kavro::repo {

boost::asio::awaitable<void> request_repo_repair(const request::RequestSession& session) {
  auto done = co_await request::request_query(session,
                                              "UPSERT repo_reconciliation_request:membership SET requested_at "
                                              "= time::now(), repair = true RETURN NONE;");
  if (!done) {
    // The index stays known-broken for the rest of this request: its later
    // statements are refused rather than answered from it.
    session.uncertain->store(true);
    log::warn("kavro_lib::repo_commit", "repo explicit repair request failed", {{"error", done.error().text()}});
  }
}

}  // namespace kavro::repo
