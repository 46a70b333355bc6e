/*
 * Turns the JSON arguments of the bot tools into plain structs. A file-local table lists the
 * fields of each tool, a RecordSpec joins that table to the struct's name, and the matching
 * deserialize function hands spec and JSON to read_record. A lambda then picks the values out by
 * position, so table order, lambda indexes and struct member order have to change together.
 */
#include "tool_kit/bot_args.hpp"

#include "tool_kit/arg_fields.hpp"
#include "tool_kit/arg_reader.hpp"

namespace kavro::tool_kit {
namespace {

const FieldSpec kAskFields[] = {
    required_text("module", "Module that owns the bot and its channel."),
    required_text("name", "Live bot address."),
    required_text("body", "Message to send."),
    optional_of("context", Form::kAnyMap, "Opaque, untrusted application context interpreted by the admitted module."),
};

const FieldSpec kArchiveFields[] = {required_text("module"),
                                    required_text("name", "Live bot address (case-insensitive).")};

// Whether new_name is needed depends on which names are taken at the time, which a field table
// cannot express, so it is declared optional here.
const FieldSpec kRestoreFields[] = {
    required_text("module"),
    required_text("name", "Archived bot's original name, parked name, or directory key."),
    optional_text("new_name", "Required when the original name was taken after archive.", true),
};

const FieldSpec kListFields[] = {
    required_text("module"),
    optional_text("bot",
                  "Limit the list to connections assigned to this bot. Omit to list every connection and every "
                  "assignment."),
};

// Leaving out bot widens the removal from one assignment to the whole connection, so its absence
// must stay distinguishable in the struct, as an empty optional.
const FieldSpec kNamedFields[] = {
    required_text("module"),
    required_text("name"),
    optional_text("bot",
                  "Remove only this bot's assignment. Omit to remove the connection, every assignment, and the "
                  "credential."),
};

}  // namespace

// The specs stay below the field tables because namespace-scope objects in one file are
// initialised in the order they are written.
const RecordSpec kBotAskArgs{"BotAskArgs", "", kAskFields};
const RecordSpec kArchiveBotArgs{"ArchiveBotArgs", "", kArchiveFields};
const RecordSpec kRestoreBotArgs{"RestoreBotArgs", "", kRestoreFields};
const RecordSpec kBotMcpBotArgs{"BotMcpBotArgs", "", kListFields};
const RecordSpec kBotMcpNamedArgs{"BotMcpNamedArgs", "", kNamedFields};

std::expected<BotAskArgs, std::string> deserialize_bot_ask_args(const nlohmann::json& v) {
  return read_record<BotAskArgs>(kBotAskArgs, v, [](ArgValues& a) {
    // The first three members are all strings, so swapping two indexes still compiles and fills
    // the wrong member.
    return BotAskArgs{a.text(0), a.text(1), a.text(2), a.opt_value(3)};
  });
}

std::expected<ArchiveBotArgs, std::string> deserialize_archive_bot_args(const nlohmann::json& v) {
  return read_record<ArchiveBotArgs>(kArchiveBotArgs, v, [](ArgValues& a) {
    return ArchiveBotArgs{a.text(0), a.text(1)};
  });
}

std::expected<RestoreBotArgs, std::string> deserialize_restore_bot_args(const nlohmann::json& v) {
  return read_record<RestoreBotArgs>(kRestoreBotArgs, v, [](ArgValues& a) {
    return RestoreBotArgs{a.text(0), a.text(1), a.opt_text(2)};
  });
}

std::expected<BotMcpBotArgs, std::string> deserialize_bot_mcp_bot_args(const nlohmann::json& v) {
  return read_record<BotMcpBotArgs>(kBotMcpBotArgs, v, [](ArgValues& a) {
    return BotMcpBotArgs{a.text(0), a.opt_text(1)};
  });
}

std::expected<BotMcpNamedArgs, std::string> deserialize_bot_mcp_named_args(const nlohmann::json& v) {
  return read_record<BotMcpNamedArgs>(kBotMcpNamedArgs, v, [](ArgValues& a) {
    return BotMcpNamedArgs{a.text(0), a.text(1), a.opt_text(2)};
  });
}

}  // namespace kavro::tool_kit
