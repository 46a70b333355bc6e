#pragma once
// Running a bot reply's work in process as the person the bot answers: the
// readmission of the reply's caller to the reply's module.

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "session/request_session.hpp"
#include "tools/service_context.hpp"

namespace kavro::tools {

// How a caller is admitted to a module: audit::admit_for_tool, or a
// stand-in in tests.
using AdmitCaller = std::function<boost::asio::awaitable<std::expected<session::RequestSession, std::string>>(
    const ServiceContext&, std::string_view module)>;

[[nodiscard]] AdmitCaller tool_call_admission();

// Admits the caller again to the module of `recorded` (its namespace) and
// gives the fresh session when its identity equals the recorded one; else
// ends it and fails with session::kNotReadmitted. An admission failure's
// text is the failure.
[[nodiscard]] boost::asio::awaitable<std::expected<session::RequestSession, std::string>> readmit_reply_caller(
    const ServiceContext& context, const session::RequestSession& recorded, const AdmitCaller& admit);

}  // namespace kavro::tools
