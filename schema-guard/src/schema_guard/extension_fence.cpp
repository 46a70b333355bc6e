/*
 * Checks that the files of the extension area add new objects and nothing else.
 * check_extension_fence works in two passes: it first collects the identities defined by all
 * managed files, then tests the heads of each extension file against that set and against what
 * earlier extension files defined. Broken rules come back as findings, while a failed walk or an
 * unreadable or unclear source ends the check with a halt. render_fence_halt turns the findings
 * into the message shown to the operator.
 */
#include "schema_guard/extension_fence.hpp"

#include <map>
#include <set>

#include <fmt/format.h>

#include "schema_guard/define_only.hpp"
#include "schema_guard/detail/text.hpp"
#include "schema_guard/nested_ddl.hpp"
#include "schema_guard/source_walk.hpp"
#include "text/unicode.hpp"

namespace kavro::schema_guard {
namespace stdfs = std::filesystem;

namespace {

// Long unparsable statements are cut to keep one finding on one short line.
constexpr std::size_t kUnparsedTextBytes = 80;

// Labels a finding whose head has no usable name, using the verb and the statement with its white
// space normalized.
std::string unparsed_text(const DdlHead& head) {
  std::string text = detail::normalize_ws(head.statement);
  if (text.size() > kUnparsedTextBytes) {
    // The cut backs up to the start of a character so that the text stays valid UTF-8: with a
    // three-byte character starting at byte 79, 79 bytes are kept. The ellipsis comes on top of
    // the limit.
    text = text.substr(0, text::char_start_at_or_before(text, kUnparsedTextBytes)) + "\xE2\x80\xA6";  // …
  }
  return fmt::format("{} {}", verb_word(head.verb), text);
}

}  // namespace

std::string_view fence_reason_text(FenceReason reason) {
  switch (reason) {
    case FenceReason::kRedefinesManaged:
      return "re-DEFINEs a MANAGED object (extensions may only add NEW objects, never re-define managed ones — even a "
             "plain re-DEFINE is a destructive OVERWRITE)";
    case FenceReason::kAlters:
      return "ALTERs an object (extensions are additive-only; ALTER is never allowed from the extension area)";
    case FenceReason::kRemoves:
      return "REMOVEs an object (extensions are additive-only; REMOVE is never allowed from the extension area)";
    case FenceReason::kUnparsedHead:
      return "contains a DEFINE/ALTER/REMOVE whose identity could not be parsed (fail-closed)";
    case FenceReason::kDuplicateInExtension:
      return "DEFINEs an object already defined in the extension area (two extension files may not define the same "
             "object, and one file may not define it twice)";
  }
  // Reached just for a value outside the enumerators. The switch has no default, which lets a
  // compiler warn when a new reason lacks its text.
  return "";
}

// The verb printed is the argument; head.verb is not read. Kind is put in upper case, while the
// name and table stay as the head gives them.
std::string fence_head_text(DdlVerb verb, const DdlHead& head) {
  std::string text = fmt::format("{} {} {}", verb_word(verb), detail::ascii_upper(head.kind), head.name);
  if (head.table) text += fmt::format(" ON {}", *head.table);
  return text;
}

std::expected<std::vector<FenceFinding>, Halt> check_extension_fence(const stdfs::path& schema_dir) {
  std::vector<FenceFinding> findings;
  std::error_code ec;
  if (!stdfs::is_directory(schema_dir, ec)) return findings;
  std::vector<stdfs::path> files;
  if (auto walked = collect_surql_files(schema_dir, files); !walked) return std::unexpected(walked.error());
  sort_path_order(files);

  std::set<DdlIdentity> managed;
  // Extension files are set aside until the managed set is complete. Otherwise a managed file that
  // sorts after the area, say `950_late.surql`, would be missed when its object is defined again
  // in an extension.
  std::vector<std::pair<stdfs::path, std::string>> extension_files;
  for (const auto& file : files) {
    const std::string rel = relative_display(file, schema_dir);
    if (is_extension_area_path(rel)) {
      extension_files.emplace_back(file, rel);
      continue;
    }
    auto text = read_utf8_file(file);
    if (!text) return std::unexpected(read_source_halt(file, text.error()));
    if (auto clear = refuse_unclear_reading(*text, "database/schema/" + rel); !clear) {
      return std::unexpected(clear.error());
    }
    // A managed file yields no findings here; its parsed DEFINEs just feed the set, and its other
    // heads are passed over.
    for (const auto& head : parse_ddl_heads(*text)) {
      if (head.parsed && head.verb == DdlVerb::kDefine) managed.insert(identity_of(head));
    }
  }

  // Maps an object to the extension file that defined it first, which a duplicate finding then
  // names.
  std::map<DdlIdentity, std::string> first_defined;
  for (const auto& [file, display] : extension_files) {
    auto text = read_utf8_file(file);
    if (!text) return std::unexpected(read_source_halt(file, text.error()));
    if (auto clear = refuse_unclear_reading(*text, "database/schema/" + display); !clear) {
      return std::unexpected(clear.error());
    }
    // Takes the nested heads as well as the top-level ones, unlike the managed pass.
    for (const auto& head : all_ddl_heads(*text)) {
      // Tested before the verb because an identity needs a parsed head; an unparsed one is
      // reported, not skipped.
      if (!head.parsed) {
        findings.push_back({display, unparsed_text(head), FenceReason::kUnparsedHead});
        continue;
      }
      if (head.verb == DdlVerb::kAlter) {
        findings.push_back({display, fence_head_text(DdlVerb::kAlter, head), FenceReason::kAlters});
        continue;
      }
      if (head.verb == DdlVerb::kRemove) {
        findings.push_back({display, fence_head_text(DdlVerb::kRemove, head), FenceReason::kRemoves});
        continue;
      }
      const DdlIdentity id = identity_of(head);
      // There is no `continue` here, so one DEFINE can break two rules. If two extension files
      // both define a managed table `user`, the result is two kRedefinesManaged findings and one
      // kDuplicateInExtension.
      if (managed.contains(id)) {
        findings.push_back({display, fence_head_text(DdlVerb::kDefine, head), FenceReason::kRedefinesManaged});
      }
      // emplace leaves an existing entry alone, so a third definition is still reported against
      // the first file, not the second.
      const auto [it, inserted] = first_defined.emplace(id, display);
      if (!inserted) {
        const std::string note =
            it->second == display ? std::string("defined again in this file") : "also defined in " + it->second;
        findings.push_back({display, fmt::format("{} ({})", fence_head_text(DdlVerb::kDefine, head), note),
                            FenceReason::kDuplicateInExtension});
      }
    }
  }
  return findings;
}

// Writes the heading even for an empty list, so a caller should test for findings first.
std::string render_fence_halt(const std::vector<FenceFinding>& findings) {
  std::string message =
      "Schema apply halted: the reserved extension area (900_extension/) is ADDITIVE-ONLY. An extension file may "
      "DEFINE NEW objects (including a new field/event/index attached to a managed core table), but it may never "
      "re-DEFINE, ALTER, or REMOVE a MANAGED object — that is a core change and belongs in the managed tree, "
      "reviewed. Two extension files may not define the same object. Violations:\n";
  for (const auto& f : findings) {
    message += fmt::format("  - {} — {} (in {})\n", f.text, fence_reason_text(f.reason), f.file);
  }
  message +=
      "Fix: build the feature ON the substrate — add NEW objects under 900_extension/, and route any genuine change "
      "to a managed core object through the managed tree. This guard is fail-closed with NO environment override.\n";
  return message;
}

}  // namespace kavro::schema_guard
