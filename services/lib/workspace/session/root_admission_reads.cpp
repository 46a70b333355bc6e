/*
 * Builds one request out of three independent queries, binds the caller's token as `$user`, and
 * splits the outcomes back into projection, snapshot and administrator flag. A statement's
 * position in the text decides which judge reads its outcome, so root_admission_text and
 * judge_root_admission must agree on the order. RootReadsAhead holds finished reads together with
 * the subject and database they were made for, and gives them out once.
 */
#include "session/root_admission_reads.hpp"

#include <utility>

#include <fmt/format.h>

#include "db/statement_outcomes.hpp"
#include "module/module_address.hpp"
#include "registry/local_user.hpp"

namespace kavro::session {

// Outcome 0 is the projection, 1 the registry rows and 2 the administrator flag; a query moved
// here must move in the judge too.
std::string root_admission_text() {
  std::string text(kUserProjectionQuery);
  text += '\n';
  text += registry::kRegistryRowsQuery;
  text += '\n';
  text += registry::kLoadLocalUserQuery;
  return text;
}

std::optional<std::string> root_admission_user(std::string_view subject) {
  auto token = module::parse_user_record_id(subject);
  if (!token) return std::nullopt;
  return std::string(*token);
}

RootAdmissionReads judge_root_admission(std::expected<std::vector<db::StatementOutcome>, error::LibError> answers,
                                        std::string_view root_module) {
  const registry::ModuleId root_id{std::string(root_module)};
  // The indexing below needs exactly three outcomes. A reply of 2 becomes the error "admission
  // reads returned 2 statement results" and then fails all three reads like a failed request.
  if (answers && answers->size() != 3) {
    answers = std::unexpected(
        error::LibError::db(fmt::format("admission reads returned {} statement results", answers->size())));
  }
  if (!answers) {
    return RootAdmissionReads{std::unexpected(answers.error()), std::unexpected(answers.error()),
                              registry::judge_user_is_admin(std::unexpected(answers.error()))};
  }
  auto& each = *answers;
  // The snapshot's error is a placeholder that both branches below overwrite.
  RootAdmissionReads reads{judge_user_projection(std::move(each[0])), std::unexpected(error::LibError::db("")),
                           registry::judge_user_is_admin(std::move(each[2]))};
  if (each[1]) {
    reads.snapshot = registry::decode_registry_rows(root_id, *each[1]);
  } else {
    reads.snapshot = std::unexpected(std::move(each[1].error()));
  }
  return reads;
}

boost::asio::awaitable<RootAdmissionReads> read_root_admission(const db::DbClient& root, std::string_view subject,
                                                               std::string_view root_module) {
  auto token = root_admission_user(subject);
  if (!token) {
    auto refused = error::LibError::db(fmt::format("`{}` is not a user record", subject));
    co_return RootAdmissionReads{std::optional<UserProjection>(), std::unexpected(refused),
                                 std::unexpected(module::substrate::InactivePrincipal{})};
  }
  auto answers = co_await db::query_each(db::QueryBindings(root, root_admission_text()).bind("user", *token));
  co_return judge_root_admission(std::move(answers), root_module);
}

RootReadsAhead::RootReadsAhead(std::string subject, const db::DbClient& root, RootAdmissionReads reads)
    : subject_(std::move(subject)),
      endpoint_(root.endpoint),
      ns_(root.ns),
      database_(root.database),
      reads_(std::move(reads)) {}

std::optional<RootAdmissionReads> RootReadsAhead::take(std::string_view subject, const db::DbClient& root) {
  // Comparing and emptying under one lock gives the reads to a single caller; a mismatch leaves
  // them in place for the matching one.
  std::lock_guard lock(mutex_);
  if (subject != subject_ || root.endpoint != endpoint_ || root.ns != ns_ || root.database != database_) {
    return std::nullopt;
  }
  return std::exchange(reads_, std::nullopt);
}

}  // namespace kavro::session
