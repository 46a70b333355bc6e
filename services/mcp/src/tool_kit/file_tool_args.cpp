#include "tool_kit/file_tool_args.hpp"

#include <array>

#include <nlohmann/json.hpp>

#include "tool_kit/arg_fields.hpp"
#include "tool_kit/arg_reader.hpp"

namespace kavro::tool_kit {
namespace {

constexpr std::array<std::string_view, 2> kRepresentations = {"canonical", "converted"};
constexpr std::array<std::string_view, 4> kOperations = {"pdf_text", "ocr", "describe", "transcribe"};

// Shared phrasing of the path fields of the single-file readers.
constexpr std::string_view kFilePath = "Canonical module-relative path, e.g. `docs/Guide.md`.";

constexpr FieldSpec module_field(std::string_view description = {}) { return required_text("module", description); }
// The optional texts of these records all advertise "default": null.
constexpr FieldSpec nullable_text(std::string_view name, std::string_view description) {
  return optional_text(name, description, true);
}
constexpr FieldSpec optional_count(std::string_view name, Form form, std::uint64_t min,
                                   std::optional<std::uint64_t> max, std::string_view description) {
  return {name, form, Presence::kOptional, description, nullptr, min, max, true};
}
constexpr FieldSpec representation_field(std::string_view description) {
  return {"representation", Form::kEnum, Presence::kDefaulted, description, &kDocumentRepresentation};
}

const FieldSpec kListRepoDirFields[] = {
    module_field("Admitted module this listing runs in. Broker-admitted per call."),
    nullable_text("path",
                  "Directory to list, repo-relative. Omit, null, or \"\" for the module root.\n"
                  "Example: `\"users/alice\"`. A trailing slash is ignored. This is a directory,\n"
                  "not a file path."),
    optional_count("depth", Form::kU32, 1, 1024,
                   "How many directory levels below `path` to include. `1` (default) is\n"
                   "immediate children only \xE2\x80\x94 an `ls`. Higher depth nests further (ceiling from limits "
                   "registry).\n"
                   "Omitted or null uses 1."),
    optional_count("limit", Form::kUsize, 1, 100000,
                   "Max entries to return (default maxed). Truncation is reported\n"
                   "honestly; it is not a failed listing. Volume also fenced by the tool-result char cap."),
    nullable_text("after",
                  "Exclusive BFS-path cursor: skip until this exact previous last path,\n"
                  "then return the next page. Omit to start from the beginning. If that\n"
                  "path is gone, the tool refuses; omit `after` and retry."),
};

const FieldSpec kLinksFields[] = {
    module_field(),
    required_text("path", "Canonical module-relative path of the note, e.g. `notes/A.md`."),
    optional_count("limit", Form::kUsize, 1, 100000,
                   "Max neighbors per direction (default maxed; ceiling from limits registry). Truncation is "
                   "reported."),
};

const FieldSpec kOutlineFields[] = {
    module_field(),
    representation_field("Read canonical UTF-8 (default) or source-validated converted media text."),
    required_text("path", kFilePath),
    nullable_text("header_pat", "Per-line header regex. Default markdown ATX `^#{1,6}\\s`."),
    optional_count("limit", Form::kUsize, 1, 100000,
                   "Cap returned headers, 1..=100000 (default maxed). Volume also fenced by the tool-result char "
                   "cap."),
};

const FieldSpec kReadSectionFields[] = {
    module_field(),
    representation_field("Converted media text is read-only and retains the original file grant."),
    required_text("path", kFilePath),
    {"start", Form::kUsize, Presence::kOptional,
     "Numeric mode: 0-based start line. Boundary mode: 0-based section index.", nullptr, std::nullopt, std::nullopt,
     true},
    optional_count("count", Form::kUsize, 1, 100000,
                   "Numeric mode: whole lines to return (1..=100000, default maxed).\n"
                   "Also caps boundary-mode section reads."),
    nullable_text("boundary_pat", "When set, `start` selects the Nth whole section delimited by this per-line regex."),
};

const FieldSpec kGrepFields[] = {
    module_field(),
    representation_field("Select converted to search an OCR, image-description or audio result."),
    required_text("path", kFilePath),
    required_text("pattern",
                  "RE2 regular expression, matched against each line on its own; alternation, character classes, "
                  "{n,m} and (?i) work, lookaround and backreferences do not."),
    optional_count("context", Form::kUsize, 0, 100000, "\xC2\xB1N surrounding lines, 0..=100000 (default 0)."),
    optional_count("limit", Form::kUsize, 1, 100000,
                   "Cap returned matches, 1..=100000 (default maxed). Volume also fenced by the tool-result char "
                   "cap."),
};

const FieldSpec kCountFields[] = {
    module_field(),
    representation_field("Select converted to count derived text; canonical is the default."),
    required_text("path", kFilePath),
};

const FieldSpec kCreateFileFields[] = {
    module_field("Exact module selected by this call. Required-bound services broker-admit it."),
    required_text("path"),
    required_text("body"),
};

const FieldSpec kEditFields[] = {module_field(), required_text("path"), required_text("old_text"),
                                 required_text("new_text")};

const FieldSpec kMoveFields[] = {
    module_field(),
    required_text("from_path", "Existing canonical relative source path."),
    required_text("to_path", "New canonical relative destination path. Must not already exist."),
};

const FieldSpec kDeleteFileFields[] = {module_field(), required_text("path")};

const FieldSpec kDeleteDirectoryFields[] = {
    module_field(),
    required_text("path", "Canonical relative directory path. Not the module root. No trailing slash."),
    nullable_text("revision",
                  "64-lowercase-hex inventory fingerprint from a prior preview call. Omit to\n"
                  "preview only (`file_count`, `revision`, `empty`)."),
};

const FieldSpec kConvertFields[] = {
    module_field(),
    required_text("path"),
    {"operation", Form::kEnum, Presence::kRequired,
     "pdf_text extracts PDF text locally without a provider; ocr uses a provider for PDF/text images, describe for "
     "visual images, transcribe for audio.",
     &kConversionOperation},
};

const FieldSpec kBootstrapFields[] = {
    {"module", Form::kString, Presence::kOptional},
    nullable_text("known_operating_revision",
                  "When this matches the operating-discipline revision, the briefing omits the text."),
};

DocumentRepresentation representation(const ArgValues& a, std::size_t i) {
  return static_cast<DocumentRepresentation>(a.variant(i));
}

}  // namespace

const EnumSpec kDocumentRepresentation{"DocumentRepresentation", kRepresentations};
const EnumSpec kConversionOperation{"ConversionOperation", kOperations};

const RecordSpec kListRepoDirArgs{"ListRepoDirArgs", "List one directory in an admitted module from canonical disk.",
                                  kListRepoDirFields};
const RecordSpec kLinksArgs{"LinksArgs", "One-hop grant-visible repo_link neighbors of a note identified by path.",
                            kLinksFields};
const RecordSpec kOutlineRepoFileArgs{
    "OutlineRepoFileArgs", "Outline one granted UTF-8 file by header lines. Never returns the body.", kOutlineFields};
const RecordSpec kReadRepoFileSectionArgs{
    "ReadRepoFileSectionArgs", "Read one whole-line slice or one header-delimited section.", kReadSectionFields};
const RecordSpec kGrepRepoFileArgs{
    "GrepRepoFileArgs", "Grep one granted UTF-8 file; returns matching lines plus optional context.", kGrepFields};
const RecordSpec kCountRepoFileArgs{
    "CountRepoFileArgs", "Count characters, lines, words, blank lines, and the longest line. No body.", kCountFields};
const RecordSpec kCreateFileArgs{
    "CreateFileArgs",
    "Create one ordinary UTF-8 repo file at an exact caller-reviewed path.\n\nThis is deliberately smaller than "
    "`patch_node`: it never replaces an\nexisting file and carries no node, ticket, lifecycle, or file sync policy.",
    kCreateFileFields};
const RecordSpec kEditRepoFileArgs{
    "EditRepoFileArgs", "Replace one unique exact text span in the current canonical UTF-8 file.", kEditFields};
const RecordSpec kMoveRepoFileArgs{"MoveRepoFileArgs",
                                   "Move or rename one existing regular file inside an admitted module.", kMoveFields};
const RecordSpec kDeleteRepoFileArgs{"DeleteRepoFileArgs",
                                     "Delete one existing regular file at an exact admitted path.", kDeleteFileFields};
const RecordSpec kDeleteRepoDirectoryArgs{
    "DeleteRepoDirectoryArgs", "Preview or remove one explicitly selected empty directory.", kDeleteDirectoryFields};
const RecordSpec kConvertFileArgs{
    "ConvertFileArgs", "Explicit administrator request; the admitted Dedidiv performs one conversion.", kConvertFields};
const RecordSpec kBootstrapSessionArgs{"BootstrapSessionArgs", "", kBootstrapFields};

std::expected<ListRepoDirArgs, ReadError> deserialize_list_repo_dir_args(const nlohmann::json& v) {
  return read_record<ListRepoDirArgs>(kListRepoDirArgs, v, [](ArgValues& a) {
    auto depth = a.opt_unsigned(2);
    return ListRepoDirArgs{a.text(0), a.opt_text(1),
                           depth ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(*depth)) : std::nullopt,
                           a.opt_unsigned(3), a.opt_text(4)};
  });
}

std::expected<LinksArgs, ReadError> deserialize_links_args(const nlohmann::json& v) {
  return read_record<LinksArgs>(kLinksArgs, v, [](ArgValues& a) {
    return LinksArgs{a.text(0), a.text(1), a.opt_unsigned(2)};
  });
}

std::expected<OutlineRepoFileArgs, ReadError> deserialize_outline_repo_file_args(const nlohmann::json& v) {
  return read_record<OutlineRepoFileArgs>(kOutlineRepoFileArgs, v, [](ArgValues& a) {
    return OutlineRepoFileArgs{a.text(0), representation(a, 1), a.text(2), a.opt_text(3), a.opt_unsigned(4)};
  });
}

std::expected<ReadRepoFileSectionArgs, ReadError> deserialize_read_repo_file_section_args(const nlohmann::json& v) {
  return read_record<ReadRepoFileSectionArgs>(kReadRepoFileSectionArgs, v, [](ArgValues& a) {
    return ReadRepoFileSectionArgs{a.text(0),         representation(a, 1), a.text(2),
                                   a.opt_unsigned(3), a.opt_unsigned(4),    a.opt_text(5)};
  });
}

std::expected<GrepRepoFileArgs, ReadError> deserialize_grep_repo_file_args(const nlohmann::json& v) {
  return read_record<GrepRepoFileArgs>(kGrepRepoFileArgs, v, [](ArgValues& a) {
    return GrepRepoFileArgs{a.text(0), representation(a, 1), a.text(2),
                            a.text(3), a.opt_unsigned(4),    a.opt_unsigned(5)};
  });
}

std::expected<CountRepoFileArgs, ReadError> deserialize_count_repo_file_args(const nlohmann::json& v) {
  return read_record<CountRepoFileArgs>(kCountRepoFileArgs, v, [](ArgValues& a) {
    return CountRepoFileArgs{a.text(0), representation(a, 1), a.text(2)};
  });
}

std::expected<CreateFileArgs, ReadError> deserialize_create_file_args(const nlohmann::json& v) {
  return read_record<CreateFileArgs>(kCreateFileArgs, v, [](ArgValues& a) {
    return CreateFileArgs{a.text(0), a.text(1), a.text(2)};
  });
}

std::expected<EditRepoFileArgs, ReadError> deserialize_edit_repo_file_args(const nlohmann::json& v) {
  return read_record<EditRepoFileArgs>(kEditRepoFileArgs, v, [](ArgValues& a) {
    return EditRepoFileArgs{a.text(0), a.text(1), a.text(2), a.text(3)};
  });
}

std::expected<MoveRepoFileArgs, ReadError> deserialize_move_repo_file_args(const nlohmann::json& v) {
  return read_record<MoveRepoFileArgs>(kMoveRepoFileArgs, v, [](ArgValues& a) {
    return MoveRepoFileArgs{a.text(0), a.text(1), a.text(2)};
  });
}

std::expected<DeleteRepoFileArgs, ReadError> deserialize_delete_repo_file_args(const nlohmann::json& v) {
  return read_record<DeleteRepoFileArgs>(kDeleteRepoFileArgs, v, [](ArgValues& a) {
    return DeleteRepoFileArgs{a.text(0), a.text(1)};
  });
}

std::expected<DeleteRepoDirectoryArgs, ReadError> deserialize_delete_repo_directory_args(const nlohmann::json& v) {
  return read_record<DeleteRepoDirectoryArgs>(kDeleteRepoDirectoryArgs, v, [](ArgValues& a) {
    return DeleteRepoDirectoryArgs{a.text(0), a.text(1), a.opt_text(2)};
  });
}

std::expected<ConvertFileArgs, ReadError> deserialize_convert_file_args(const nlohmann::json& v) {
  return read_record<ConvertFileArgs>(kConvertFileArgs, v, [](ArgValues& a) {
    return ConvertFileArgs{a.text(0), a.text(1), static_cast<ConversionOperation>(a.variant(2))};
  });
}

std::expected<BootstrapSessionArgs, ReadError> deserialize_bootstrap_session_args(const nlohmann::json& v) {
  return read_record<BootstrapSessionArgs>(kBootstrapSessionArgs, v, [](ArgValues& a) {
    return BootstrapSessionArgs{a.opt_text(0), a.opt_text(1)};
  });
}

}  // namespace kavro::tool_kit
