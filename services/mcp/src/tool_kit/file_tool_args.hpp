#pragma once
// The arguments records of the repository reading and writing tools and of
// the session briefing, each with its table and its reader. A reader checks
// JSON forms only: no trimming, no ranges, no look at the module or paths.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "tool_kit/arg_spec.hpp"

namespace kavro::tool_kit {

enum class DocumentRepresentation : std::uint8_t { kCanonical, kConverted };
enum class ConversionOperation : std::uint8_t { kPdfText, kOcr, kDescribe, kTranscribe };

extern const EnumSpec kDocumentRepresentation;
extern const EnumSpec kConversionOperation;

struct ListRepoDirArgs {
  std::string module;
  std::optional<std::string> path;
  std::optional<std::uint32_t> depth;
  std::optional<std::uint64_t> limit;
  std::optional<std::string> after;
};
struct LinksArgs {
  std::string module;
  std::string path;
  std::optional<std::uint64_t> limit;
};
struct OutlineRepoFileArgs {
  std::string module;
  DocumentRepresentation representation = DocumentRepresentation::kCanonical;
  std::string path;
  std::optional<std::string> header_pat;
  std::optional<std::uint64_t> limit;
};
struct ReadRepoFileSectionArgs {
  std::string module;
  DocumentRepresentation representation = DocumentRepresentation::kCanonical;
  std::string path;
  std::optional<std::uint64_t> start;
  std::optional<std::uint64_t> count;
  std::optional<std::string> boundary_pat;
};
struct GrepRepoFileArgs {
  std::string module;
  DocumentRepresentation representation = DocumentRepresentation::kCanonical;
  std::string path;
  std::string pattern;
  std::optional<std::uint64_t> context;
  std::optional<std::uint64_t> limit;
};
struct CountRepoFileArgs {
  std::string module;
  DocumentRepresentation representation = DocumentRepresentation::kCanonical;
  std::string path;
};
struct CreateFileArgs {
  std::string module;
  std::string path;
  std::string body;
};
struct EditRepoFileArgs {
  std::string module;
  std::string path;
  std::string old_text;
  std::string new_text;
};
struct MoveRepoFileArgs {
  std::string module;
  std::string from_path;
  std::string to_path;
};
struct DeleteRepoFileArgs {
  std::string module;
  std::string path;
};
struct DeleteRepoDirectoryArgs {
  std::string module;
  std::string path;
  std::optional<std::string> revision;
};
struct ConvertFileArgs {
  std::string module;
  std::string path;
  ConversionOperation operation = ConversionOperation::kPdfText;
};
struct BootstrapSessionArgs {
  std::optional<std::string> module;
  std::optional<std::string> known_operating_revision;
};

extern const RecordSpec kListRepoDirArgs;
extern const RecordSpec kLinksArgs;
extern const RecordSpec kOutlineRepoFileArgs;
extern const RecordSpec kReadRepoFileSectionArgs;
extern const RecordSpec kGrepRepoFileArgs;
extern const RecordSpec kCountRepoFileArgs;
extern const RecordSpec kCreateFileArgs;
extern const RecordSpec kEditRepoFileArgs;
extern const RecordSpec kMoveRepoFileArgs;
extern const RecordSpec kDeleteRepoFileArgs;
extern const RecordSpec kDeleteRepoDirectoryArgs;
extern const RecordSpec kConvertFileArgs;
extern const RecordSpec kBootstrapSessionArgs;

// Each fails with the reader's text ("missing field `module`", …).
using ReadError = std::string;
[[nodiscard]] std::expected<ListRepoDirArgs, ReadError> deserialize_list_repo_dir_args(const nlohmann::json& v);
[[nodiscard]] std::expected<LinksArgs, ReadError> deserialize_links_args(const nlohmann::json& v);
[[nodiscard]] std::expected<OutlineRepoFileArgs, ReadError> deserialize_outline_repo_file_args(const nlohmann::json& v);
[[nodiscard]] std::expected<ReadRepoFileSectionArgs, ReadError> deserialize_read_repo_file_section_args(
    const nlohmann::json& v);
[[nodiscard]] std::expected<GrepRepoFileArgs, ReadError> deserialize_grep_repo_file_args(const nlohmann::json& v);
[[nodiscard]] std::expected<CountRepoFileArgs, ReadError> deserialize_count_repo_file_args(const nlohmann::json& v);
[[nodiscard]] std::expected<CreateFileArgs, ReadError> deserialize_create_file_args(const nlohmann::json& v);
[[nodiscard]] std::expected<EditRepoFileArgs, ReadError> deserialize_edit_repo_file_args(const nlohmann::json& v);
[[nodiscard]] std::expected<MoveRepoFileArgs, ReadError> deserialize_move_repo_file_args(const nlohmann::json& v);
[[nodiscard]] std::expected<DeleteRepoFileArgs, ReadError> deserialize_delete_repo_file_args(const nlohmann::json& v);
[[nodiscard]] std::expected<DeleteRepoDirectoryArgs, ReadError> deserialize_delete_repo_directory_args(
    const nlohmann::json& v);
[[nodiscard]] std::expected<ConvertFileArgs, ReadError> deserialize_convert_file_args(const nlohmann::json& v);
[[nodiscard]] std::expected<BootstrapSessionArgs, ReadError> deserialize_bootstrap_session_args(
    const nlohmann::json& v);

}  // namespace kavro::tool_kit
