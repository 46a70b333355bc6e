#include "tool_kit/module_git_args.hpp"

#include <array>

#include "tool_kit/arg_fields.hpp"
#include "tool_kit/arg_reader.hpp"

namespace kavro::tool_kit {
namespace {

constexpr std::array<std::string_view, 14> kGitActions = {
    "status",       "save_connection",     "remove_connection", "remove_tolvarn",
    "add_tolvarn",  "configure",           "pull_upstream",     "commit",
    "push",         "inspect_publication", "prepare_source",    "push_source",
    "begin_github", "cancel_github"};
constexpr VariantDoc kDocumentedGitActions[] = {
    {"begin_github", "Start GitHub device approval. The response is repository metadata, never a token."},
    {"cancel_github", "Stop an in-progress GitHub approval. No connection is saved."},
};

constexpr FieldSpec optional_page_size(std::string_view name, std::uint64_t min, std::optional<std::uint64_t> max,
                                       std::string_view description) {
  return {.name = name,
          .form = Form::kUsize,
          .presence = Presence::kOptional,
          .description = description,
          .minimum = min,
          .maximum = max};
}

const FieldSpec kGitRequestFields[] = {
    required_enum("action", kGitAction,
                  "Which operation. Argument requirements for that operation are this schema's allOf."),
    optional_text("connection_id"),
    optional_text("connection_name"),
    optional_text("credential"),
    optional_text("secret", "Raw repository token. The server stores it in module_env group git."),
    optional_text("repository"),
    optional_text("branch"),
    optional_text("directory"),
    optional_text("upstream"),
    optional_text("upstream_branch"),
    optional_text("upstream_connection"),
    optional_text("repository_connection"),
    optional_text("message", "Required for commit and prepare_source: nonempty, at most 4096 characters."),
    optional_of("connections", Form::kStringMap,
                "Repository URL to tolvarn, anonymous, or secret:NAME. Secret values are managed through "
                "module_secrets."),
    optional_text("pull_source",
                  "pull_upstream only. upstream (Pull from) or repository (this module's own). Omit for Pull from."),
    optional_of("exclude_paths", Form::kStrings, "prepare_source only. Exact relative paths, no globs."),
    optional_text("publication_commit",
                  "inspect_publication may name the candidate. push_source requires the returned commit."),
    optional_text("publication_review",
                  "push_source only, and required there. inspect_publication does not accept it."),
    optional_page_size("offset", 0, std::nullopt, "inspect_publication only. Page start, default 0."),
    optional_page_size("limit", 1, 64, "inspect_publication only. Page size 1 through 64, default 32."),
};

const FieldSpec kGitModuleFields[] = {required_text("module")};

// The per-action argument rules that the tool checks requests against.
constexpr std::string_view kActionRules = R"json({"allOf": [
  {"if": {"properties": {"action": {"const": "save_connection"}}, "required": ["action"]},
   "then": {"required": ["connection_id", "connection_name"],
            "properties": {"connection_id": {"type": "string", "maxLength": 160,
                                             "pattern": "^(tolvarn|connection:.*|secret:.*)$"},
                           "connection_name": {"type": "string", "minLength": 1, "maxLength": 128}}}},
  {"if": {"properties": {"action": {"enum": ["commit", "prepare_source"]}}, "required": ["action"]},
   "then": {"required": ["message"],
            "properties": {"message": {"type": "string", "minLength": 1, "maxLength": 4096,
                                       "pattern": "[\\s\\S]*\\S[\\s\\S]*"}}}},
  {"if": {"properties": {"action": {"const": "push_source"}}, "required": ["action"]},
   "then": {"required": ["publication_commit", "publication_review"],
            "properties": {"publication_commit": {"type": "string", "minLength": 1},
                           "publication_review": {"type": "string", "minLength": 1}}}},
  {"if": {"properties": {"publication_review": {"type": "string"}}, "required": ["publication_review"]},
   "then": {"properties": {"action": {"const": "push_source"}}, "required": ["action"]}},
  {"if": {"properties": {"publication_commit": {"type": "string"}}, "required": ["publication_commit"]},
   "then": {"properties": {"action": {"enum": ["inspect_publication", "push_source"]}}, "required": ["action"]}},
  {"if": {"properties": {"exclude_paths": {"type": "array"}}, "required": ["exclude_paths"]},
   "then": {"properties": {"action": {"const": "prepare_source"}}, "required": ["action"]}},
  {"if": {"anyOf": [{"properties": {"offset": {"type": "integer"}}, "required": ["offset"]},
                    {"properties": {"limit": {"type": "integer"}}, "required": ["limit"]}]},
   "then": {"properties": {"action": {"const": "inspect_publication"}}, "required": ["action"]}},
  {"if": {"properties": {"pull_source": {"type": "string", "pattern": "\\S"}}, "required": ["pull_source"]},
   "then": {"properties": {"action": {"const": "pull_upstream"},
                           "pull_source": {"type": "string", "pattern": "^\\s*(upstream|repository)\\s*$"}},
            "required": ["action"]}}
]})json";

GitRequest build_git_request(ArgValues& a, std::size_t at) {
  GitRequest r;
  r.action = static_cast<GitAction>(a.variant(at + 0));
  r.connection_id = a.opt_text(at + 1);
  r.connection_name = a.opt_text(at + 2);
  r.credential = a.opt_text(at + 3);
  r.secret = a.opt_text(at + 4);
  r.repository = a.opt_text(at + 5);
  r.branch = a.opt_text(at + 6);
  r.directory = a.opt_text(at + 7);
  r.upstream = a.opt_text(at + 8);
  r.upstream_branch = a.opt_text(at + 9);
  r.upstream_connection = a.opt_text(at + 10);
  r.repository_connection = a.opt_text(at + 11);
  r.message = a.opt_text(at + 12);
  r.connections = a.opt_text_map(at + 13);
  r.pull_source = a.opt_text(at + 14);
  r.exclude_paths = a.opt_texts(at + 15);
  r.publication_commit = a.opt_text(at + 16);
  r.publication_review = a.opt_text(at + 17);
  r.offset = a.opt_unsigned(at + 18);
  r.limit = a.opt_unsigned(at + 19);
  return r;
}

}  // namespace

const EnumSpec kGitAction{"GitAction", kGitActions, kDocumentedGitActions, true};

const RecordSpec kGitRequest{"GitRequest",
                             "One Git operation as both doors accept it. MCP names the module beside it;\n"
                             "Settings \xE2\x86\x92 Git takes the module from its admitted binding.",
                             kGitRequestFields};

const RecordSpec kModuleGitArgs{
    .name = "ModuleGitArgs",
    .description =
        "Administrator Git for one module. commit and prepare_source require a nonempty\n"
        "message; only push_source accepts publication_review, and it requires that\n"
        "review plus publication_commit; inspect_publication accepts publication_commit,\n"
        "offset, and limit.",
    .fields = kGitModuleFields,
    .flattened = &kGitRequest,
    .root_extra = kActionRules,
};

std::expected<ModuleGitArgs, std::string> deserialize_module_git_args(const nlohmann::json& v) {
  return read_record<ModuleGitArgs>(kModuleGitArgs, v, [](ArgValues& a) {
    return ModuleGitArgs{a.text(0), build_git_request(a, 1)};
  });
}

std::expected<GitRequest, std::string> deserialize_git_request(const nlohmann::json& v) {
  return read_record<GitRequest>(kGitRequest, v, [](ArgValues& a) { return build_git_request(a, 0); });
}

}  // namespace kavro::tool_kit
