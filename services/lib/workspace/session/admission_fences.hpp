#pragma once
// What tool-call admission and its preview decide the same way before any
// account is touched: the pinned and scope fences of the caller's context and
// which of the three admissions fits the caller.

#include <boost/asio/awaitable.hpp>
#include <string_view>

#include "session/tool_call_admission.hpp"

namespace kavro::session {

enum class AdmissionPath { kRoot, kOwnModule, kDescendant };

// False when the caller is pinned to another module, or has a scope module
// and the requested module is not that module or one of its ancestors (also
// when the registry cannot be read or either module is unknown to it). A
// pinned refusal touches no database.
[[nodiscard]] boost::asio::awaitable<bool> admission_fences_pass(const ToolCallContext& context,
                                                                 std::string_view requested_module);

// Signed in at the root: kRoot; at the requested module itself: kOwnModule;
// anywhere else: kDescendant.
[[nodiscard]] AdmissionPath admission_path(const ToolCallContext& context, std::string_view requested_module);

}  // namespace kavro::session
