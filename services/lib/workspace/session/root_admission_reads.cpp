#include "session/root_admission_reads.hpp"

#include <fmt/format.h>

#include "db/statement_outcomes.hpp"
#include "module/module_address.hpp"
#include "registry/local_user.hpp"

namespace kavro::session {

boost::asio::awaitable<RootAdmissionReads> read_root_admission(const db::DbClient& root, std::string_view subject,
                                                               std::string_view root_module) {
  const registry::ModuleId root_id{std::string(root_module)};
  auto token = module::parse_user_record_id(subject);
  if (!token) {
    auto refused = error::LibError::db(fmt::format("`{}` is not a user record", subject));
    co_return RootAdmissionReads{std::optional<UserProjection>(), std::unexpected(refused),
                                 std::unexpected(module::substrate::InactivePrincipal{})};
  }
  std::string text(kUserProjectionQuery);
  text += '\n';
  text += registry::kRegistryRowsQuery;
  text += '\n';
  text += registry::kLoadLocalUserQuery;
  auto answers = co_await db::query_each(db::QueryBindings(root, std::move(text)).bind("user", *token));
  if (answers && answers->size() != 3) {
    answers = std::unexpected(
        error::LibError::db(fmt::format("admission reads returned {} statement results", answers->size())));
  }
  if (!answers) {
    co_return RootAdmissionReads{std::unexpected(answers.error()), std::unexpected(answers.error()),
                                 registry::judge_user_is_admin(std::unexpected(answers.error()))};
  }
  auto& each = *answers;
  RootAdmissionReads reads{judge_user_projection(std::move(each[0])), std::unexpected(error::LibError::db("")),
                           registry::judge_user_is_admin(std::move(each[2]))};
  if (each[1]) {
    reads.snapshot = registry::decode_registry_rows(root_id, *each[1]);
  } else {
    reads.snapshot = std::unexpected(std::move(each[1].error()));
  }
  co_return reads;
}

}  // namespace kavro::session
