/*
 * Reads the JSON arguments of the three tools that save an outbound MCP connection and take it
 * through OAuth sign-in. The rows of each field table are numbered from 0 in the order written,
 * and the lambda passed to read_record fetches them by that number to fill the struct member by
 * member. Nothing but this shared order ties a description to its value, so a new field goes into
 * the table, the struct and the lambda at the same place, and the later indexes move up.
 */
#include "tool_kit/bot_mcp_args.hpp"

#include "tool_kit/arg_fields.hpp"
#include "tool_kit/arg_reader.hpp"

namespace kavro::tool_kit {
namespace {

using tool_kit::ArgValues;
using tool_kit::FieldSpec;
using tool_kit::Form;
using tool_kit::optional_of;
using tool_kit::optional_text;
using tool_kit::required_text;

// Only module and name are required, because one table serves both creating and updating. For an
// update, a field left out means keep what is stored, while an empty client_id or scopes list is a
// real change. The optionals in the struct carry that difference, so absent fields must not be
// filled with defaults here.
const FieldSpec kSaveFields[] = {
    required_text("module", "Module that owns the connection."),
    required_text("name", "Connection name. A letter, then letters or numbers, at most 32 characters."),
    optional_text("url",
                  "http or https MCP endpoint. A loopback or private address needs allow_private. Omit on an update "
                  "that keeps the stored URL."),
    optional_text("auth",
                  "Authentication kind: bearer on create, or oauth. Omission preserves it on update. OAuth may be "
                  "prepared before sign-in."),
    optional_text("setup_url",
                  "Optional browser setup/sign-in page prepared by the agent. Empty clears it; omission preserves it "
                  "for the same endpoint. Never put credentials in this URL."),
    optional_text("bot", "Bot to assign. Omit to leave assignments unchanged."),
    optional_of("tools", Form::kStrings,
                "Empty allows no remote tools on this assignment. Omit this to leave the assignment allowlist "
                "unchanged, or to allow every tool on a new assignment."),
    optional_of("enabled", Form::kBool),
    optional_text("bearer",
                  "Raw bearer token, without a `Bearer ` prefix. Omit on an update that keeps the stored token."),
    optional_text("use_rule",
                  "Function `mcp_use_*` that decides who may make a bot use this connection. Omit to keep "
                  "`mcp_use_admins` on create."),
    optional_of("allow_private", Form::kBool,
                "Allow loopback and private addresses. Link-local and metadata addresses are never allowed. Omit to "
                "keep the stored choice, which is false on create."),
    optional_text("client_id", "Pre-registered OAuth client id. Empty clears it. Omit to keep the stored id."),
    optional_text("client_secret",
                  "Pre-registered OAuth client secret. Empty clears it. Omit to keep the stored secret."),
    optional_of("scopes", Form::kStrings, "OAuth scopes. An empty list replaces the stored scopes. Omit to keep them."),
};

// Unlike a save, this requires url, and it has no auth, setup_url or bearer rows. The remaining
// rows therefore sit at other indexes than in the save table: bot is 4 here and 5 there, scopes 11
// here and 13 there. Indexes cannot be copied from one lambda to the other.
const FieldSpec kBeginFields[] = {
    required_text("module"),
    required_text("name"),
    required_text("url"),
    required_text("redirect_uri",
                  "Redirect URI registered with the authorization server. Paste the browser's redirected URL into "
                  "`bot_mcp_oauth_finish`."),
    optional_text("bot", "Bot to assign with this connection."),
    optional_of("tools", Form::kStrings),
    optional_of("enabled", Form::kBool),
    optional_text("use_rule"),
    optional_of("allow_private", Form::kBool,
                "Allow loopback and private addresses for this connection. Link-local and metadata addresses are "
                "never allowed."),
    optional_text("client_id", "Pre-registered OAuth client id. Empty clears it."),
    optional_text("client_secret", "Pre-registered OAuth client secret. Empty clears it."),
    optional_of("scopes", Form::kStrings, "OAuth scopes to request. An empty list stores an empty list."),
};

const FieldSpec kFinishFields[] = {
    required_text("module"),
    required_text("name"),
    required_text("callback_url", "The full redirected URL, including the authorization code."),
};

}  // namespace

// The extern declarations in the header give these const objects external linkage; without them
// each would be private to this file.
const tool_kit::RecordSpec kBotMcpSaveArgs{"BotMcpSaveArgs", "", kSaveFields};
const tool_kit::RecordSpec kBotMcpOAuthBeginArgs{"BotMcpOAuthBeginArgs", "", kBeginFields};
const tool_kit::RecordSpec kBotMcpOAuthFinishArgs{"BotMcpOAuthFinishArgs", "", kFinishFields};

std::expected<BotMcpSaveArgs, std::string> deserialize_bot_mcp_save_args(const nlohmann::json& v) {
  return tool_kit::read_record<BotMcpSaveArgs>(kBotMcpSaveArgs, v, [](ArgValues& a) {
    // Indexes 0 to 13 cover the fourteen rows in order, and the accessor has to fit the row's
    // form: opt_texts for the kStrings rows 6 and 13, opt_flag for the kBool rows 7 and 10, and
    // text or opt_text for the others. Neighbours such as client_id (11) and client_secret (12)
    // share a type, so the compiler does not notice a swap.
    return BotMcpSaveArgs{a.text(0),      a.text(1),      a.opt_text(2),  a.opt_text(3),  a.opt_text(4),
                          a.opt_text(5),  a.opt_texts(6), a.opt_flag(7),  a.opt_text(8),  a.opt_text(9),
                          a.opt_flag(10), a.opt_text(11), a.opt_text(12), a.opt_texts(13)};
  });
}

std::expected<BotMcpOAuthBeginArgs, std::string> deserialize_bot_mcp_oauth_begin_args(const nlohmann::json& v) {
  return tool_kit::read_record<BotMcpOAuthBeginArgs>(kBotMcpOAuthBeginArgs, v, [](ArgValues& a) {
    // Four required strings come first, then eight optionals at 4 to 11, in the member order of
    // the struct.
    return BotMcpOAuthBeginArgs{a.text(0),     a.text(1),      a.text(2),      a.text(3),
                                a.opt_text(4), a.opt_texts(5), a.opt_flag(6),  a.opt_text(7),
                                a.opt_flag(8), a.opt_text(9),  a.opt_text(10), a.opt_texts(11)};
  });
}

std::expected<BotMcpOAuthFinishArgs, std::string> deserialize_bot_mcp_oauth_finish_args(const nlohmann::json& v) {
  return tool_kit::read_record<BotMcpOAuthFinishArgs>(kBotMcpOAuthFinishArgs, v, [](ArgValues& a) {
    return BotMcpOAuthFinishArgs{a.text(0), a.text(1), a.text(2)};
  });
}

}  // namespace kavro::tool_kit
