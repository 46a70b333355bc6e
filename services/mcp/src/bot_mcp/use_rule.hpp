#pragma once
// Who may make a bot (or an agent) use an outbound connection: the
// connection names a use rule, a module database function
// fn::mcp_use_<name>($args), which runs in the caller's own request session
// and so sees only what the caller may see. Only a name that passed the
// rule-name check is ever put into query text; every doubt (no such
// function, an error, any answer but true) means not allowed.

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "json/value.hpp"
#include "request/request_session.hpp"

namespace kavro::bot_mcp {

inline constexpr std::string_view kDefaultUseRule = "mcp_use_admins";

// "mcp_use_", a lower-case ASCII letter, then lower-case letters, digits
// and '_'; at most 57 bytes in all.
[[nodiscard]] bool is_valid_use_rule_name(std::string_view name);

// The connection's use_rule when it is a valid name, else the default.
[[nodiscard]] std::string connection_use_rule_name(const json::Value& connection);

// "user:abc" -> "abc", as module::parse_user_record_id reads it: trimmed, in
// any spelling of the database's ("user:⟨0abc⟩" -> "0abc"); nothing for
// another table or a key that is no record id token (empty, or holding a
// control character, say).
[[nodiscard]] std::optional<std::string> user_id_from_record(std::string_view record);

struct UseRuleCall {
  std::string user;        // the caller's user id, without "user:"
  std::string bot;         // empty: an agent's direct use
  std::string connection;  // the connection's name
  bool heartbeat = false;  // the turn was started by a heartbeat
};

// The rule's $args: user, bot (null without one), caller_kind ("bot" or
// "agent"), connection, heartbeat.
[[nodiscard]] json::Value use_rule_args(const UseRuleCall& call);

// True when the rule answers true, or a list whose first element is true.
[[nodiscard]] bool use_rule_answer_allows(const json::Value& answer);

// Runs "RETURN fn::<rule>($args);" on the caller's session. A rule the
// database refused (missing function, THROW, permission) leaves the session
// usable; a call whose outcome is unknown (cancelled, no answer) marks it
// uncertain, as every request statement does.
[[nodiscard]] boost::asio::awaitable<bool> evaluate_connection_use_rule(const UseRuleCall& call,
                                                                        const json::Value& connection,
                                                                        const request::RequestSession& session);

}  // namespace kavro::bot_mcp
