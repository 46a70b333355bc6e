/*
 * Declares the record of `pack` as tables and copies what the shared reader finds into PackArgs.
 * The tables and the copying code are joined by position alone: a field's place in its table is
 * the index it is read by, and an action's place in the name list is its enum value. A change to
 * one side needs the same change to the other.
 */
#include "tool_kit/pack_args.hpp"

#include <array>

#include "tool_kit/arg_fields.hpp"
#include "tool_kit/arg_reader.hpp"

namespace kavro::tool_kit {
namespace {

// Same order as PackAction, since the index is cast to it: "fork" is entry 8 and kFork has the
// value 8. A new action goes into the same place in both.
constexpr std::array<std::string_view, 16> kPackActions = {
    "list", "preview", "install", "update", "remove", "init",    "connect",    "adopt",
    "fork", "restore", "migrate", "push",   "apply",  "resolve", "credential", "outdated"};
constexpr VariantDoc kDocumentedPackActions[] = {
    {"apply", "Validate and apply local source without publishing."},
    {"outdated", "Read each locked pack's commit and version against its repository's newest."},
};

const FieldSpec kViewFields[] = {required_text("id"), required_text("label")};

// Positions count from 0: `module` is 0, `tools` 11, `views` 14 and `connection` 16. A field put
// in the middle moves every later index in deserialize_pack_args, and as many neighbours share a
// type, a missed one would still compile.
const FieldSpec kPackFields[] = {
    required_text("module"),
    required_enum("action", kPackAction),
    optional_text("repository"),
    optional_text("name"),
    optional_text("source_ref"),
    optional_text("accept_commit"),
    optional_text("bound_prefix"),
    optional_text("mode"),
    optional_text("message"),
    optional_text("version"),
    optional_text("prefix"),
    defaulted("tools", Form::kStrings, "[]", "Tool stems to move from system/tools into the pack. Adopt only."),
    defaulted("heartbeats", Form::kStrings, "[]",
              "Heartbeat stems to move from system/heartbeats into the pack. Adopt only."),
    optional_text("screens", "Module-relative screen directory that already contains index.tsx. Adopt only.", true),
    {.name = "views",
     .form = Form::kRecords,
     .presence = Presence::kDefaulted,
     .description = "View ids recorded when screens is set. Adopt only.",
     .record = &kPackViewArg,
     .default_value = "[]",
     .default_unadvertised = true},
    optional_text("token",
                  "Leftover pack token. A nonempty value is refused. Empty removes it.\n"
                  "Never copied into the audit record.",
                  true),
    optional_text("connection",
                  "Saved module Git connection id. Omitted uses the connection selected for packs.\n"
                  "Never a token. Included in the audit record.",
                  true),
};

}  // namespace

const EnumSpec kPackAction{"PackAction", kPackActions, kDocumentedPackActions};
// The `views` field above already holds this record's address, taken through the header's extern
// declaration.
const RecordSpec kPackViewArg{"PackViewArg", "", kViewFields};
const RecordSpec kPackArgs{"PackArgs", "", kPackFields};

std::expected<PackArgs, std::string> deserialize_pack_args(const nlohmann::json& v) {
  return read_record<PackArgs>(kPackArgs, v, [](ArgValues& a) {
    PackArgs r;
    r.module = a.text(0);
    r.action = static_cast<PackAction>(a.variant(1));
    r.repository = a.opt_text(2);
    r.name = a.opt_text(3);
    r.source_ref = a.opt_text(4);
    r.accept_commit = a.opt_text(5);
    r.bound_prefix = a.opt_text(6);
    r.mode = a.opt_text(7);
    r.message = a.opt_text(8);
    r.version = a.opt_text(9);
    r.prefix = a.opt_text(10);
    r.tools = a.texts(11);
    r.heartbeats = a.texts(12);
    r.screens = a.opt_text(13);
    // A nested record has its own numbering, from kViewFields: 0 is `id`, 1 is `label`. Views keep
    // the order given, and repeated ids are not merged here.
    for (auto& view : a.records(14)) r.views.push_back(PackViewArg{view.text(0), view.text(1)});
    r.token = a.opt_text(15);
    r.connection = a.opt_text(16);
    return r;
  });
}

}  // namespace kavro::tool_kit
