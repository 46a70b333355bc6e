#pragma once
// The error values of the release side, kept together because callers match
// on their kinds and several embed one another: DeploymentError (writing or
// reading a placed generation), ReleaseDescriptorError, BuildOutputError,
// SourcePayloadError, PreparationError and KernelContractSourceError. Every
// kind has a fixed display text.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "fs/fs_error.hpp"
#include "json/read_error.hpp"

namespace kavro::deployment {

// The text in double quotes with quotation marks and reverse solidi escaped,
// as the debug renderings write strings.
[[nodiscard]] std::string debug_quoted(std::string_view text);

enum class ReleaseDescriptorErrc : std::uint8_t {
  kInvalidJson,
  kUnsupportedFormat,
  kInvalidSpecification,
  kInvalidOutputs
};

struct ReleaseDescriptorError {
  ReleaseDescriptorErrc code;
  [[nodiscard]] std::string text() const;
  [[nodiscard]] std::string debug() const;  // the kind name
};

class DeploymentError {
 public:
  enum class Kind : std::uint8_t { kRefused, kIo, kPublicationUnconfirmed, kJson, kDescriptor };

  [[nodiscard]] static DeploymentError refused(std::string text);
  [[nodiscard]] static DeploymentError io(fs::Error error);
  // `source` is the I/O error of the failed final synchronisation; it is
  // carried as an I/O error whose text is the Io deployment error's text.
  [[nodiscard]] static DeploymentError publication_unconfirmed(std::filesystem::path destination,
                                                               const fs::Error& source);
  [[nodiscard]] static DeploymentError json(json::ReadError error);
  [[nodiscard]] static DeploymentError descriptor(ReleaseDescriptorError error);

  [[nodiscard]] Kind kind() const { return kind_; }
  // Refused: the refusal text; otherwise empty.
  [[nodiscard]] const std::string& refusal() const { return refusal_; }
  [[nodiscard]] const fs::Error* io_error() const { return std::get_if<fs::Error>(&payload_); }
  [[nodiscard]] const std::filesystem::path& destination() const { return destination_; }
  [[nodiscard]] const ReleaseDescriptorError* descriptor_error() const {
    return std::get_if<ReleaseDescriptorError>(&payload_);
  }

  // The display text, e.g. "local S1 target refused: <text>".
  [[nodiscard]] std::string text() const;
  // The display text of the cause: the payload for every kind but Refused.
  [[nodiscard]] std::optional<std::string> cause_text() const;
  // Kind name and payload: Refused("x"), PublicationUnconfirmed { destination: "..", source: .. }.
  [[nodiscard]] std::string debug() const;

 private:
  explicit DeploymentError(Kind kind) : kind_(kind) {}

  Kind kind_;
  std::string refusal_;
  std::filesystem::path destination_;
  std::variant<std::monostate, fs::Error, json::ReadError, ReleaseDescriptorError> payload_;
};

// A refusal, or an I/O failure, as the error side of a result.
[[nodiscard]] inline std::unexpected<DeploymentError> deployment_refusal(std::string text) {
  return std::unexpected(DeploymentError::refused(std::move(text)));
}
[[nodiscard]] inline std::unexpected<DeploymentError> deployment_io_failure(fs::Error error) {
  return std::unexpected(DeploymentError::io(std::move(error)));
}

// Refusals of release preparation.
enum class BuildOutputError : std::uint8_t {
  kOutsideEnvelope = 0,  // "module build exceeded the selected output envelope"
  kUnboundOutputs = 1,   // "built outputs must be sorted, unique, safe, and SHA-256 bound"
};
[[nodiscard]] std::string_view build_output_error_text(BuildOutputError error);

// Failures of source binding and payload reading.
enum class SourcePayloadError : std::uint8_t {
  kRepositoryUnavailable = 0,
  kRepositoryMismatch = 1,
  kInfiniteLimit = 2,
  kCommitUnavailable = 3,
  kUnsafePath = 4,
  kNotRegularFile = 5,
  kOverLimit = 6,
  kUnreadable = 7,
};
[[nodiscard]] std::string_view source_payload_error_text(SourcePayloadError error);

// Failures of preparing a child release; kinds 4 to 6 end in a detail.
struct PreparationError {
  enum class Kind : std::uint8_t {
    kInfiniteLimits = 0,
    kSourceMismatch = 1,
    kKernelContractMismatch = 2,
    kTooManyPayloads = 3,
    kTooManyBytes = 4,
    kPayloadUnavailable = 5,
    kDigestMismatch = 6,
  };
  Kind kind;
  std::string detail;
  [[nodiscard]] std::string text() const;
};

// Failures of the kernel contract source; kinds 0 and 6 end in a detail.
struct KernelContractSourceError {
  enum class Kind : std::uint8_t {
    kInvalidJson = 0,
    kInvalidDeclaration = 1,
    kSourceMismatch = 2,
    kUnavailable = 3,
    kOverLimit = 4,
    kDigestMismatch = 5,
    kDeclarationViolated = 6,
  };
  Kind kind;
  std::string detail;
  [[nodiscard]] std::string text() const;
};

}  // namespace kavro::deployment
