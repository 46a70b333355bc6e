#pragma once
// The reads root admission starts from, sent as one request: the caller's
// user projection, the registry snapshot and the caller's administrator
// flag. The three statements stand apart (no transaction spans them) and none
// takes another's answer, so each keeps the judgement it has when sent alone.

#include <expected>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "db/db_client.hpp"
#include "error/lib_error.hpp"
#include "json/value.hpp"
#include "module/module_substrate_error.hpp"
#include "registry/registry_snapshot.hpp"
#include "session/user_projection.hpp"

namespace kavro::session {

struct RootAdmissionReads {
  // As load_user_projection answers.
  std::expected<std::optional<UserProjection>, error::LibError> projection;
  // As registry::read_registry_rows answers.
  std::expected<registry::RegistrySnapshot, error::LibError> snapshot;
  // As registry::load_user_is_admin answers for the same user.
  std::expected<std::optional<json::Value>, module::ModuleSubstrateError> admin;
};

// Nothing is sent for a `subject` that is not "user:<token>": no projection,
// and the other two fail. A failure of the whole request is each read's.
[[nodiscard]] boost::asio::awaitable<RootAdmissionReads> read_root_admission(const db::DbClient& root,
                                                                            std::string_view subject,
                                                                            std::string_view root_module);

}  // namespace kavro::session
