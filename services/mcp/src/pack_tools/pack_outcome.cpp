/*
 * Turns the product of each pack action into a PreparedPackAction: the JSON the tool reports, plus
 * the flags, ids and statements that tell the follow-up which steps to run. The code only builds
 * values; it runs no statement and carries out no removal itself. Where a builder takes its
 * product by value, it serializes first and moves afterwards, and that order has to stay. The
 * trimming helpers treat a blank argument like an absent one, while pack_args_json and
 * pack_args_for_module carry the arguments out to the audit row and in from a web request.
 */
#include "pack_tools/pack_outcome.hpp"

#include <utility>

#include "json/nlohmann_bridge.hpp"
#include "json/writer.hpp"
#include "pack/pack_lock_prefixes.hpp"
#include "pack/pack_touches.hpp"
#include "pack/pack_web.hpp"
#include "text/utf8.hpp"

namespace kavro::pack_tools {
namespace {

using njson = nlohmann::json;

// Indexed by the enumerator's numeric value, so the order here has to follow PackAction's
// declaration: a name added or moved on one side alone shifts the reported names or runs past the
// table's end.
constexpr std::string_view kPackActionNames[] = {"list",    "preview", "install",    "update",  "remove",  "init",
                                                 "connect", "adopt",   "fork",       "restore", "migrate", "push",
                                                 "apply",   "resolve", "credential", "outdated"};

njson pack_nullable_text(const std::optional<std::string>& value) { return value ? njson(*value) : njson(nullptr); }

// The library's values are written in their own member order; the tool's
// objects keep members in byte order, so they pass through the sorted form.
njson pack_sorted_json(const json::Value& value) { return json::to_nlohmann(value); }

// Unicode white space alone counts as blank, so a value of two spaces is treated like a missing
// argument.
bool pack_arg_blank(const std::optional<std::string>& value) { return !value || text::trim_unicode(*value).empty(); }

std::optional<std::string> pack_trimmed_or_none(const std::optional<std::string>& value) {
  if (pack_arg_blank(value)) return std::nullopt;
  return std::string(text::trim_unicode(*value));
}

}  // namespace

// The enumerator is used as the index unchecked: value 0 reads "list", value 1 "preview".
std::string_view pack_action_name(tool_kit::PackAction action) {
  return kPackActionNames[static_cast<std::size_t>(action)];
}

// For the field "name", " crm " comes back as "crm", while a value of spaces alone gives "pack:
// name is required".
std::expected<std::string, std::string> required_pack_arg(const std::optional<std::string>& value,
                                                          std::string_view field) {
  if (pack_arg_blank(value)) return std::unexpected("pack: " + std::string(field) + " is required");
  return std::string(text::trim_unicode(*value));
}

std::string trimmed_pack_arg(const std::optional<std::string>& value) {
  return value ? std::string(text::trim_unicode(*value)) : std::string();
}

// The text is compared as given, with no trimming or case folding: "Purge" or an empty string is
// refused, and it takes an absent mode to fall back to the dry run.
std::expected<pack::PackRemovalMode, std::string> parse_removal_mode(const std::optional<std::string>& mode) {
  if (!mode || *mode == "dry_run") return pack::PackRemovalMode::kDryRun;
  if (*mode == "detach") return pack::PackRemovalMode::kDetach;
  if (*mode == "purge") return pack::PackRemovalMode::kPurge;
  return std::unexpected(std::string("pack: mode is dry_run, detach, or purge"));
}

// Lengths are counted in bytes. A text of exactly 500 bytes passes whole; a longer one is
// shortened with no mark that anything is gone.
std::string cut_pack_error(std::string_view text) {
  if (text.size() <= kPackErrorCut) return std::string(text);
  return std::string(text::cut_at_char_boundary(text, kPackErrorCut));
}

// The ellipsis comes on top of the limit: it takes three bytes in UTF-8, so a cut text can reach
// 2003 bytes.
std::string cut_web_app_error(std::string_view text) {
  if (text.size() <= kWebAppErrorCut) return std::string(text);
  return std::string(text::cut_at_char_boundary(text, kWebAppErrorCut)) + "\u2026";
}

std::optional<std::string> pack_credential_repository(tool_kit::PackAction action,
                                                      const std::optional<std::string>& repository,
                                                      const std::optional<std::string>& name,
                                                      const std::vector<pack::InstallRecord>& installed) {
  switch (action) {
    case tool_kit::PackAction::kPreview:
    case tool_kit::PackAction::kInstall:
    case tool_kit::PackAction::kFork:
      return pack_trimmed_or_none(repository);
    case tool_kit::PackAction::kUpdate:
    case tool_kit::PackAction::kConnect:
    case tool_kit::PackAction::kAdopt:
    case tool_kit::PackAction::kPush:
      // A matching installed record that has a repository outranks the argument.
      // resolve_pack_credential leaves the list empty when the caller gave a repository, so in
      // that case the argument decides.
      if (name) {
        for (const auto& record : installed) {
          if (record.name == *name && !record.repository.empty()) return record.repository;
        }
      }
      return pack_trimmed_or_none(repository);
    case tool_kit::PackAction::kRestore:
    case tool_kit::PackAction::kOutdated:
      // These actions cover the whole set of packs but get a single credential, bound to the first
      // record that has a repository.
      for (const auto& record : installed) {
        if (!record.repository.empty()) return record.repository;
      }
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

njson install_record_json(const pack::InstallRecord& record) {
  return pack_sorted_json(pack::install_record_to_value(record));
}

njson install_preview_json(const pack::InstallPreview& preview) {
  // The optional parts are written by the library into its own value type first; after the
  // conversion the plain fields join them in the sorted object.
  json::Value nested = json::Value::object({});
  pack::write_depends_field(nested, preview.depends);
  pack::write_web_field(nested, preview.web);
  pack::write_touches_field(nested, preview.touches);
  njson out = pack_sorted_json(nested);
  out["id"] = preview.id;
  out["name"] = preview.name;
  out["declared_prefix"] = preview.declared_prefix;
  out["bound_prefix"] = preview.bound_prefix;
  out["repository"] = preview.repository;
  out["source_ref"] = preview.source_ref;
  out["commit"] = preview.commit;
  out["version"] = preview.version;
  out["warning"] = preview.warning;
  return out;
}

njson serialize_pack_removal_report(const pack::PackRemovalReport& report) {
  njson out{{"applied", report.applied},
            {"files", report.files},
            {"id", report.id},
            {"mode", pack::pack_removal_mode_name(report.mode)},
            {"name", report.name},
            {"schema_dir", report.schema_dir},
            {"statements", report.statements}};
  // Without a note the key is left out rather than written as null.
  if (report.note) out["note"] = *report.note;
  return out;
}

PreparedPackAction prepared_from_record(pack::InstallRecord record) {
  PreparedPackAction prepared;
  // Serialized before the record is moved from. No undo is set here: a caller whose refused schema
  // apply must be reversed adds fresh_install or a rollback id.
  prepared.result = install_record_json(record);
  prepared.record = std::move(record);
  prepared.apply_schema = true;
  return prepared;
}

PreparedPackAction prepared_from_saved_record(pack::InstallRecord record) {
  // Copied first, because the record is moved away on the next line.
  std::string id = record.id;
  PreparedPackAction prepared = prepared_from_record(std::move(record));
  prepared.rollback_pack_id = std::move(id);
  return prepared;
}

PreparedPackAction prepared_from_update(pack::PackUpdateOutcome outcome) {
  PreparedPackAction prepared;
  njson result{
      {"record", install_record_json(outcome.record)}, {"conflicts", outcome.conflicts}, {"updated", outcome.applied}};
  // Copied into the answer here, since the list itself may be moved into update_removals below.
  // The caller thus sees the statements even when the update did not apply.
  if (!outcome.removal_statements.empty()) result["removals"] = outcome.removal_statements;
  prepared.result = std::move(result);
  // An update that did not apply, for example one stopped by conflicts, asks for no schema apply,
  // no drops and no rollback.
  if (outcome.applied) {
    prepared.update_removals = std::move(outcome.removal_statements);
    prepared.rollback_pack_id = outcome.record.id;
    prepared.apply_schema = true;
  }
  // Moved last, after its JSON and id have been read. It is handed on in both cases, so the
  // follow-up also writes the row of an update that did not apply.
  prepared.record = std::move(outcome.record);
  return prepared;
}

PreparedPackAction prepared_from_install_result(pack::InstallResult result) {
  PreparedPackAction prepared;
  // A preview instead of a record means nothing was installed yet: no record and no apply_schema,
  // so the follow-up has nothing to do and the caller reads "needs_acceptance".
  if (auto* preview = std::get_if<pack::InstallPreview>(&result)) {
    prepared.result = install_preview_json(*preview);
    prepared.result["outcome"] = "needs_acceptance";
    return prepared;
  }
  auto& record = std::get<pack::InstallRecord>(result);
  prepared.result = install_record_json(record);
  prepared.result["outcome"] = "installed";
  prepared.record = std::move(record);
  prepared.apply_schema = true;
  prepared.fresh_install = true;
  return prepared;
}

PreparedPackAction prepared_from_restored_records(std::vector<pack::InstallRecord> records) {
  PreparedPackAction prepared;
  prepared.result = njson::array();
  for (const auto& record : records) prepared.result.push_back(install_record_json(record));
  // Read before the move below empties the vector. Restoring no packs asks for no schema apply.
  prepared.apply_schema = !records.empty();
  prepared.records = std::move(records);
  return prepared;
}

PreparedPackAction prepared_from_removal_report(const pack::PackRemovalReport& report, pack::PackRemovalMode mode) {
  PreparedPackAction prepared;
  prepared.result = serialize_pack_removal_report(report);
  prepared.removal_statements = report.statements;
  // A dry run leaves both ids unset and purge false, so its statements are reported but not run.
  const bool removes = mode == pack::PackRemovalMode::kDetach || mode == pack::PackRemovalMode::kPurge;
  if (removes && !report.id.empty()) prepared.removed_pack_id = report.id;
  if (mode == pack::PackRemovalMode::kPurge && !report.id.empty()) {
    // The prefix is the last path segment: "database/schema/900_extension/crm" gives "crm". A
    // segment that is no lowercase word is dropped, and then no sync state is forgotten.
    const auto slash = report.schema_dir.rfind('/');
    std::string last = slash == std::string::npos ? report.schema_dir : report.schema_dir.substr(slash + 1);
    if (pack::is_lowercase_word(last)) prepared.purged_prefix = std::move(last);
  }
  prepared.purge = mode == pack::PackRemovalMode::kPurge;
  return prepared;
}

njson pack_args_json(const tool_kit::PackArgs& args) {
  njson views = njson::array();
  for (const auto& view : args.views) views.push_back(njson{{"id", view.id}, {"label", view.label}});
  return njson{{"module", args.module},
               {"action", pack_action_name(args.action)},
               {"repository", pack_nullable_text(args.repository)},
               {"name", pack_nullable_text(args.name)},
               {"source_ref", pack_nullable_text(args.source_ref)},
               {"accept_commit", pack_nullable_text(args.accept_commit)},
               {"bound_prefix", pack_nullable_text(args.bound_prefix)},
               {"mode", pack_nullable_text(args.mode)},
               {"message", pack_nullable_text(args.message)},
               {"version", pack_nullable_text(args.version)},
               {"prefix", pack_nullable_text(args.prefix)},
               {"tools", args.tools},
               {"heartbeats", args.heartbeats},
               {"screens", pack_nullable_text(args.screens)},
               {"views", std::move(views)},
               {"connection", pack_nullable_text(args.connection)}};
}

std::expected<tool_kit::PackArgs, PackRequestError> pack_args_for_module(std::string_view module, njson body) {
  if (!body.is_object()) return std::unexpected(PackRequestError::kInvalid);
  // A module named in the body must equal the path's. One that is absent or not a string passes
  // this check and is replaced below.
  if (auto found = body.find("module");
      found != body.end() && found->is_string() && found->get_ref<const std::string&>() != module) {
    return std::unexpected(PackRequestError::kModuleMismatch);
  }
  // Set before parsing, so the parsed arguments carry the path's module whatever the body held.
  body["module"] = std::string(module);
  auto args = tool_kit::deserialize_pack_args(body);
  if (!args) return std::unexpected(PackRequestError::kInvalid);
  return std::move(*args);
}

}  // namespace kavro::pack_tools
