/*
 * Runs the document tools as coroutines that turn parsed arguments into a JSON reply or an error
 * text. A body goes through start_pipeline, checks its own arguments, reads the document within
 * the byte limit from the settings, counts or cuts the text and passes the members to finish. The
 * settings load first because the ranges of count, limit and context come from them, and those
 * ranges are checked before the document is read. document_first_reads names the settings and
 * grant reads ahead of a call; it shares grant_beside_settings with start_pipeline so that both
 * decide alike.
 */
#include "documents/document_tools.hpp"

#include <array>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "document/document_read.hpp"
#include "documents/document_lines.hpp"
#include "documents/document_sections.hpp"
#include "json/nlohmann_bridge.hpp"
#include "json/writer.hpp"
#include "limit_settings/session_settings.hpp"
#include "limit_settings/settings_value.hpp"
#include "repo/grant_query.hpp"
#include "text/utf8.hpp"
#include "tool_kit/tool_result_cap.hpp"

namespace kavro::documents {
namespace {

using Json = nlohmann::json;
using ToolResult = audit::ToolResult;

// One to six "#" and then white space at the start of a line: "## Setup" matches, while "#Setup"
// and seven "#" do not. Lines are tested one at a time, so "^" means the start of each line.
constexpr std::string_view kHeadingPattern = "^#{1,6}\\s";

// Invalid UTF-8 is written as the replacement character; the default handler would throw from dump
// instead.
std::string reply_text(const Json& reply) { return reply.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Maps the tool arguments' enum to the reader's enum of the same name; anything but kConverted
// becomes canonical.
document::DocumentRepresentation representation_of(tool_kit::DocumentRepresentation r) {
  return r == tool_kit::DocumentRepresentation::kConverted ? document::DocumentRepresentation::kConverted
                                                           : document::DocumentRepresentation::kCanonical;
}

// The doubled braces are fmt's escape and come out as single ones.
std::string path_required(std::string_view tool) {
  return fmt::format(R"({}: path is required. Example: {{"path":"docs/Guide.md"}})", tool);
}

bool is_blank(std::string_view text) { return text::trim_unicode(text).empty(); }

// The pipeline's end: the reply with "path" and the provenance, written out.
ToolResult finish(Json reply, std::string_view path, const document::DocumentText& doc) {
  // This is the trimmed path, so a caller who sent surrounding white space sees the path that was
  // read.
  reply["path"] = std::string(path);
  insert_converted_provenance(reply, doc.view ? &*doc.view : nullptr);
  return reply_text(reply);
}

// A canonical read asks the file's read grant right after Settings → Files,
// whatever the checks in between decide, so the settings' request carries
// that question too; none for an empty path or a converted read.
std::optional<request::CompanionRead> grant_beside_settings(std::string_view trimmed_path,
                                                            document::DocumentRepresentation representation) {
  if (trimmed_path.empty() || representation != document::DocumentRepresentation::kCanonical) return std::nullopt;
  return repo::path_grant_read(repo::GrantNeed::kFile, std::string(trimmed_path));
}

// The pipeline's first steps: Settings → Files and the trimmed path.
struct Started {
  limit_settings::FilesLimits limits;
  // A view into the caller's argument string. The bodies hold args by value in their coroutine
  // frame, so it stays valid across their suspensions.
  std::string_view path;
};
boost::asio::awaitable<std::expected<Started, std::string>> start_pipeline(
    std::string_view tool, std::string_view raw_path, request::RequestSession& session,
    document::DocumentRepresentation representation) {
  const auto path = text::trim_unicode(raw_path);
  std::expected<limit_settings::FilesLimits, std::string> limits;
  if (auto grant = grant_beside_settings(path, representation)) {
    limits = co_await limit_settings::load_files_settings(session, std::move(*grant));
  } else {
    limits = co_await limit_settings::load_files_settings(std::as_const(session));
  }
  // A settings failure is reported before a missing path, and an empty path still loads the
  // settings first.
  if (!limits) co_return std::unexpected(std::move(limits.error()));
  if (path.empty()) co_return std::unexpected(path_required(tool));
  co_return Started{*limits, path};
}

// The path and representation the tool's arguments give, where they parse.
template <class Args>
std::optional<std::pair<std::string, tool_kit::DocumentRepresentation>> path_of(
    std::expected<Args, tool_kit::ReadError> args) {
  if (!args) return std::nullopt;
  return std::pair{std::move(args->path), args->representation};
}

}  // namespace

// The result is empty when no settings and grant pair can be foretold: arguments that are not an
// object or do not parse, another tool name, an empty path or a converted read. An empty result is
// no error; the body still makes its own checks and reports what is wrong. args is taken by value
// because the module in it is overwritten.
request::CompanionReads document_first_reads(std::string_view tool, nlohmann::json args) {
  if (!args.is_object()) return {};
  // The module the call works on is not part of what the body reads first.
  args["module"] = "";
  std::optional<std::pair<std::string, tool_kit::DocumentRepresentation>> given;
  if (tool == "count_file")
    given = path_of(tool_kit::deserialize_count_repo_file_args(args));
  else if (tool == "read_file_section")
    given = path_of(tool_kit::deserialize_read_repo_file_section_args(args));
  else if (tool == "search_file")
    given = path_of(tool_kit::deserialize_grep_repo_file_args(args));
  else if (tool == "outline_file")
    given = path_of(tool_kit::deserialize_outline_repo_file_args(args));
  if (!given) return {};
  // The trimmed path is a view into given, which must stay alive until the grant read has been
  // built from it.
  auto grant = grant_beside_settings(text::trim_unicode(given->first), representation_of(given->second));
  if (!grant) return {};
  request::CompanionReads reads;
  reads.push_back(request::CompanionRead{std::string(limit_settings::kFilesSection.query), {}});
  reads.push_back(std::move(*grant));
  return reads;
}

// A null record means the text is not a converted one, and the reply stays as it is. A record that
// is not an object still marks the reply as converted but adds no further members, and a key the
// record lacks is left out of the reply.
void insert_converted_provenance(Json& reply, const kavro::json::Value* record) {
  if (record == nullptr) return;
  reply["representation"] = "converted";
  if (!record->is_object()) return;
  static constexpr std::array<std::string_view, 4> kKeys{"source_sha256", "body_sha256", "operation", "state"};
  for (const auto key : kKeys) {
    if (const auto* v = record->find(key)) reply[std::string(key)] = kavro::json::to_nlohmann(*v);
  }
}

boost::asio::awaitable<ToolResult> count_file_body(tool_kit::CountRepoFileArgs args, request::RequestSession& session) {
  constexpr std::string_view kTool = "count_file";
  auto started = co_await start_pipeline(kTool, args.path, session, representation_of(args.representation));
  if (!started) co_return std::unexpected(std::move(started.error()));
  const auto& limits = started->limits;
  const auto path = started->path;
  auto doc = co_await document::read_document_text(kTool, path, limits.document_read_bytes, session,
                                                   representation_of(args.representation));
  if (!doc) co_return std::unexpected(std::move(doc.error()));
  const auto c = document_text_counts(doc->text);
  // The counts cover the whole text that was read, so this reply has no "truncated" member.
  co_return finish(Json{{"chars", c.chars},
                        {"lines", c.lines},
                        {"words", c.words},
                        {"blank_lines", c.blank_lines},
                        {"longest_line", c.longest_line}},
                   path, *doc);
}

boost::asio::awaitable<ToolResult> read_file_section_body(tool_kit::ReadRepoFileSectionArgs args,
                                                          request::RequestSession& session) {
  constexpr std::string_view kTool = "read_file_section";
  auto started = co_await start_pipeline(kTool, args.path, session, representation_of(args.representation));
  if (!started) co_return std::unexpected(std::move(started.error()));
  const auto& limits = started->limits;
  const auto path = started->path;
  // Zero is refused here because the section functions need a count of at least 1. With a maximum
  // of 200, for example, 1 and 200 pass while 0 and 201 fail, and a count left out becomes 200.
  if (args.count && (*args.count == 0 || *args.count > limits.section_count_max)) {
    co_return std::unexpected(fmt::format(
        R"(read_file_section: invalid_count: count must be between 1 and {}. Raise Settings → Files → Sections or pass a smaller count. Example: {{"path":"docs/Guide.md","start":0,"count":20}})",
        limits.section_count_max));
  }
  const auto count = args.count.value_or(limits.section_count_max);
  // The meaning of start depends on the mode chosen below: a line index for a numeric range, the
  // ordinal of a matching line for a boundary section.
  const auto start = args.start.value_or(0);
  auto doc = co_await document::read_document_text(kTool, path, limits.document_read_bytes, session,
                                                   representation_of(args.representation));
  if (!doc) co_return std::unexpected(std::move(doc.error()));

  std::optional<std::string_view> boundary;
  if (args.boundary_pat) {
    if (is_blank(*args.boundary_pat)) {
      co_return std::unexpected(
          std::string("read_file_section: boundary_pat cannot be blank. Omit it for numeric line ranges."));
    }
    // The pattern is used as given, since white space at its ends may be part of what it matches.
    boundary = *args.boundary_pat;
  } else if (!args.count && path.ends_with(".md")) {
    boundary = kHeadingPattern;
  }
  if (!boundary) co_return finish(numeric_document_section(doc->text, start, count), path, *doc);
  auto section = boundary_document_section(doc->text, *boundary, start, count);
  // The section functions report a bad pattern without a tool name, so it is added here.
  if (!section) co_return std::unexpected(fmt::format("{}: {}", kTool, section.error()));
  co_return finish(std::move(*section), path, *doc);
}

boost::asio::awaitable<ToolResult> search_file_body(tool_kit::GrepRepoFileArgs args, request::RequestSession& session) {
  constexpr std::string_view kTool = "search_file";
  auto started = co_await start_pipeline(kTool, args.path, session, representation_of(args.representation));
  if (!started) co_return std::unexpected(std::move(started.error()));
  const auto& limits = started->limits;
  const auto path = started->path;
  const auto pattern = text::trim_unicode(args.pattern);
  if (pattern.empty()) {
    co_return std::unexpected(std::string(
        R"(search_file: pattern is required. Example: {"path":"docs/Guide.md","pattern":"TODO","context":2})"));
  }
  // A limit left out becomes the maximum from the settings, so the check that follows covers both
  // the given and the default value.
  const auto limit = args.limit.value_or(limits.grep_limit_max);
  if (limit == 0 || limit > limits.grep_limit_max) {
    co_return std::unexpected(
        fmt::format("search_file: invalid_limit: limit must be between 1 and {}", limits.grep_limit_max));
  }
  const auto context = args.context.value_or(0);
  if (context > limits.grep_context_max) {
    co_return std::unexpected(fmt::format(
        R"(search_file: invalid_context: context must be between 0 and {}. Raise Settings → Files → Grep or pass a smaller context. Example: {{"path":"docs/Guide.md","pattern":"TODO","context":2}})",
        limits.grep_context_max));
  }
  auto doc = co_await document::read_document_text(kTool, path, limits.document_read_bytes, session,
                                                   representation_of(args.representation));
  if (!doc) co_return std::unexpected(std::move(doc.error()));
  // The matches get what the tool-result cap leaves beside the rest of the
  // reply, "truncated" written as its longer value.
  Json frame{{"matches", Json::array()}, {"pattern", std::string(pattern)}, {"truncated", false}};
  // The frame repeats what finish adds, the path and the provenance, so that they are counted too.
  // A member added to the reply later must also be added here, or the written reply could pass the
  // cap.
  frame["path"] = std::string(path);
  insert_converted_provenance(frame, doc->view ? &*doc->view : nullptr);
  const auto used = text::code_point_count(reply_text(frame)) + 1;
  // A frame written in 200 characters makes used 201 and leaves the cap less 201 for the matches.
  // The comparison keeps the unsigned subtraction from wrapping when a long path or pattern fills
  // the cap; the budget is then 0.
  const auto budget = used < tool_kit::kToolResultCharCap ? tool_kit::kToolResultCharCap - used : 0;
  auto found = search_document_lines(doc->text, pattern, context, limit, budget);
  if (!found) co_return std::unexpected(fmt::format("{}: {}", kTool, found.error()));
  (*found)["pattern"] = std::string(pattern);
  co_return finish(std::move(*found), path, *doc);
}

// An absent pattern means Markdown headings, a blank one is an error, and any other is returned
// untrimmed. argument is the name the error gives to the blank value. The default pattern contains
// braces, which is harmless in the message because fmt does not parse its arguments as format
// text.
std::expected<std::string, std::string> resolve_header_pattern(std::string_view tool, std::string_view argument,
                                                               const std::optional<std::string>& pattern) {
  if (!pattern) return std::string(kHeadingPattern);
  if (is_blank(*pattern)) {
    return std::unexpected(
        fmt::format(R"({}: {} cannot be blank. Example header_pat: "{}")", tool, argument, kHeadingPattern));
  }
  return *pattern;
}

boost::asio::awaitable<ToolResult> outline_file_body(tool_kit::OutlineRepoFileArgs args,
                                                     request::RequestSession& session) {
  constexpr std::string_view kTool = "outline_file";
  auto started = co_await start_pipeline(kTool, args.path, session, representation_of(args.representation));
  if (!started) co_return std::unexpected(std::move(started.error()));
  const auto& limits = started->limits;
  const auto path = started->path;
  // The pattern is settled before the limit is checked, so a call with both wrong hears about the
  // blank pattern first. Whether the pattern compiles shows only after the read, in
  // outline_document.
  auto pattern = resolve_header_pattern(kTool, "header_pat", args.header_pat);
  if (!pattern) co_return std::unexpected(std::move(pattern.error()));
  const auto limit = args.limit.value_or(limits.outline_limit_max);
  if (limit == 0 || limit > limits.outline_limit_max) {
    co_return std::unexpected(
        fmt::format("outline_file: invalid_limit: limit must be between 1 and {}", limits.outline_limit_max));
  }
  auto doc = co_await document::read_document_text(kTool, path, limits.document_read_bytes, session,
                                                   representation_of(args.representation));
  if (!doc) co_return std::unexpected(std::move(doc.error()));
  auto outline = outline_document(doc->text, *pattern, limit);
  if (!outline) co_return std::unexpected(fmt::format("{}: {}", kTool, outline.error()));
  (*outline)["header_pat"] = std::move(*pattern);
  // The reply names the pattern that was used, so a caller who gave none sees the default. It was
  // moved into the reply after outline_document had finished with it.
  co_return finish(std::move(*outline), path, *doc);
}

}  // namespace kavro::documents
