/*
 * Reads the JSON arguments of find_tools and use_tool into structs. Each deserialize function
 * passes its RecordSpec and the JSON to read_record, and its lambda builds the struct from the
 * values by table position. Most of what the descriptions promise, such as the limit of 32 modules
 * or the refusal of a kind, is not enforced by these tables or lambdas, so changing such a rule
 * means changing the text here as well as the code that applies it.
 */
#include "tool_kit/catalogue_args.hpp"

#include "tool_kit/arg_fields.hpp"
#include "tool_kit/arg_reader.hpp"

namespace kavro::tool_kit {
namespace {

// Every field is optional, so a search with no criteria can be expressed. module and modules stay
// separate fields; combining them and dropping duplicates, as described, is not done in this file.
const FieldSpec kFindFields[] = {
    optional_text("query", "Case-insensitive text matched against tool names and descriptions. Omit to list.", true),
    optional_of("limit", Form::kUsize,
                "Maximum results (registry ceiling; default maxed). Problem reports are additional.", true),
    optional_of("include_schema", Form::kBool, "Include each tool's JSON input schema.", true),
    optional_of("include_detail", Form::kBool,
                "Include each row's full procedure. Ordinary rows stay a name and one line.", true),
    optional_text(
        "kind", "Omit it, or pass `tool`. `technique` is retired and refused. A search returns each tool once.", true),
    optional_text("module",
                  "Module ID or child key/path relative to the connection module; defaults to that module. Reads "
                  "that\n"
                  "admitted module's `tools/` files through `repo_node`.\n"
                  "Combined with `modules` when both are present.\n"
                  "Results are hints; use_tool rechecks the tool file and its grant, then\n"
                  "invokes `fn::<handler>($args)` on the admitted module.",
                  true),
    optional_of("modules", Form::kStrings,
                "Additional module IDs or connection-relative child key paths, in caller order, after `module`.\n"
                "Duplicates are dropped. Unnamed children are not searched unless\n"
                "`cascade` is true.",
                true),
    optional_of("cascade", Form::kBool,
                "When true, also search descendants of each named module that you can enter.\n"
                "Siblings are not included. Every named module is checked before any named\n"
                "module receives an account, so a name you cannot enter refuses the call\n"
                "before those accounts exist and before descendants are entered. An account\n"
                "that was already there stays. A descendant you cannot enter is omitted, and\n"
                "its children are not searched. That failed entry does not keep an account\n"
                "it just created. At most 32 modules are searched, named ones first, then\n"
                "descendants breadth-first in module-id order. The first entry into a\n"
                "searched descendant creates your account there. Modules past 32 are not\n"
                "entered. A module you named is entered during that required check.",
                true),
};

// module is declared optional although its description calls it required, so the struct can arrive
// without one and its user has to handle that. args differs from an optional field: it has the
// default {}, which is why its member is a plain JSON value.
const FieldSpec kUseFields[] = {
    required_text("tool", "Exact local tool name returned by find_tools."),
    optional_text("module", "Publishing module ID or child key/path relative to this connection's module. Required.",
                  true),
    defaulted("args", Form::kAnyMap, "{}",
              "Arguments passed to the compiled handler or as `$args` to `fn::<handler>`."),
};

}  // namespace

const RecordSpec kFindToolsArgs{"FindToolsArgs", "", kFindFields};
const RecordSpec kUseToolArgs{"UseToolArgs", "", kUseFields};

std::expected<FindToolsArgs, std::string> deserialize_find_tools_args(const nlohmann::json& v) {
  return read_record<FindToolsArgs>(kFindToolsArgs, v, [](ArgValues& a) {
    // limit is the one number here, read as unsigned at index 1; the flags are at 2, 3 and 7.
    // Members 2 and 3 are both optional bools, so exchanging include_schema and include_detail
    // would go unnoticed by the compiler.
    return FindToolsArgs{a.opt_text(0), a.opt_unsigned(1), a.opt_flag(2),  a.opt_flag(3),
                         a.opt_text(4), a.opt_text(5),     a.opt_texts(6), a.opt_flag(7)};
  });
}

std::expected<UseToolArgs, std::string> deserialize_use_tool_args(const nlohmann::json& v) {
  return read_record<UseToolArgs>(kUseToolArgs, v, [](ArgValues& a) {
    // value(2) rather than opt_value, in keeping with the default in the table.
    return UseToolArgs{a.text(0), a.opt_text(1), a.value(2)};
  });
}

}  // namespace kavro::tool_kit
