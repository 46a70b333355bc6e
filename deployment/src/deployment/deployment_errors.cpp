/*
 * Turns the deployment error types into text, in a readable form and, for some, a debug form that
 * shows the kind and its nested cause. A DeploymentError is made by one of the factories, which
 * set the kind together with the data that belongs to it; text() and debug() later rely on that
 * pairing. The remaining functions map an enumerator to a fixed sentence, some with a detail
 * added. The tests compare such messages literally, so a changed wording is a changed result.
 */
#include "deployment/deployment_errors.hpp"

#include <fmt/format.h>

namespace kavro::deployment {

// Puts the text in double quotes and a backslash before each quote or backslash inside: `a"b`
// becomes `"a\"b"`. Other characters, line breaks included, pass through unchanged, and empty text
// gives just the two quotes.
std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

namespace {

// An `os_error` of 0 means that there is no system code, and the error is shown as Custom with its
// bare message. With code 2 the result starts `Os { code: 2, message: `; the doubled braces in the
// format stand for single ones.
std::string io_debug(const fs::Error& e) {
  if (e.os_error != 0) return fmt::format("Os {{ code: {}, message: {} }}", e.os_error, debug_quoted(e.text()));
  return fmt::format("Custom {{ error: {} }}", debug_quoted(e.message));
}

}  // namespace

std::string ReleaseDescriptorError::text() const {
  switch (code) {
    case ReleaseDescriptorErrc::kInvalidJson:
      return "release descriptor is not valid strict JSON";
    case ReleaseDescriptorErrc::kUnsupportedFormat:
      return "unsupported release descriptor format";
    case ReleaseDescriptorErrc::kInvalidSpecification:
      return "release descriptor contains an invalid resolved specification";
    case ReleaseDescriptorErrc::kInvalidOutputs:
      return "release descriptor outputs must be sorted, unique, safe, and role-distinct";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so compilers that
  // check for it can warn when a new enumerator is not handled.
  return "release descriptor is invalid";
}

std::string ReleaseDescriptorError::debug() const {
  switch (code) {
    case ReleaseDescriptorErrc::kInvalidJson:
      return "InvalidJson";
    case ReleaseDescriptorErrc::kUnsupportedFormat:
      return "UnsupportedFormat";
    case ReleaseDescriptorErrc::kInvalidSpecification:
      return "InvalidSpecification";
    case ReleaseDescriptorErrc::kInvalidOutputs:
      return "InvalidOutputs";
  }
  return "ReleaseDescriptorError";
}

// The reason goes into `refusal_` and the payload is left unset, which is why text() and debug()
// read this kind from a different member than the others.
DeploymentError DeploymentError::refused(std::string text) {
  DeploymentError e(Kind::kRefused);
  e.refusal_ = std::move(text);
  return e;
}

DeploymentError DeploymentError::io(fs::Error error) {
  DeploymentError e(Kind::kIo);
  e.payload_ = std::move(error);
  return e;
}

DeploymentError DeploymentError::publication_unconfirmed(std::filesystem::path destination, const fs::Error& source) {
  DeploymentError e(Kind::kPublicationUnconfirmed);
  e.destination_ = std::move(destination);
  // The source is flattened to its full I/O sentence and wrapped as a custom error, so only its
  // wording is carried on. The final text therefore holds `generation retained: local S1 target
  // I/O failed: ` followed by the cause.
  e.payload_ = fs::Error::custom(io(source).text());
  return e;
}

DeploymentError DeploymentError::json(json::ReadError error) {
  DeploymentError e(Kind::kJson);
  e.payload_ = std::move(error);
  return e;
}

DeploymentError DeploymentError::descriptor(ReleaseDescriptorError error) {
  DeploymentError e(Kind::kDescriptor);
  e.payload_ = error;
  return e;
}

// The type held in the payload decides, not the kind, so an unconfirmed publication gives its
// wrapped I/O text here. A refusal has no nested cause and ends at the last line.
std::optional<std::string> DeploymentError::cause_text() const {
  if (const auto* io = std::get_if<fs::Error>(&payload_)) return io->text();
  if (const auto* j = std::get_if<json::ReadError>(&payload_)) return j->text();
  if (const auto* d = std::get_if<ReleaseDescriptorError>(&payload_)) return d->text();
  return std::nullopt;
}

// Each branch that dereferences cause_text() needs a payload to be there. A new factory for such a
// kind must set one, or the dereference is undefined.
std::string DeploymentError::text() const {
  switch (kind_) {
    case Kind::kRefused:
      return "local S1 target refused: " + refusal_;
    case Kind::kIo:
      return "local S1 target I/O failed: " + *cause_text();
    case Kind::kPublicationUnconfirmed:
      return fmt::format("generation {} was published but synchronization is unconfirmed; generation retained: {}",
                         destination_.native(), *cause_text());
    case Kind::kJson:
      return "local S1 target metadata is invalid: " + *cause_text();
    case Kind::kDescriptor:
      return "local S1 release descriptor is invalid: " + *cause_text();
  }
  return "local S1 target failed";
}

std::string DeploymentError::debug() const {
  // std::get throws when the payload is of another type than the kind implies, so the type named
  // in each branch must match what its factory stores.
  switch (kind_) {
    case Kind::kRefused:
      return fmt::format("Refused({})", debug_quoted(refusal_));
    case Kind::kIo:
      return fmt::format("Io({})", io_debug(std::get<fs::Error>(payload_)));
    case Kind::kPublicationUnconfirmed:
      return fmt::format("PublicationUnconfirmed {{ destination: {}, source: {} }}",
                         debug_quoted(destination_.native()), io_debug(std::get<fs::Error>(payload_)));
    case Kind::kJson:
      // The JSON cause is quoted as text, while the descriptor below prints its bare name, as in
      // `Descriptor(InvalidJson)`.
      return fmt::format("Json({})", debug_quoted(std::get<json::ReadError>(payload_).text()));
    case Kind::kDescriptor:
      return fmt::format("Descriptor({})", std::get<ReleaseDescriptorError>(payload_).debug());
  }
  return "DeploymentError";
}

// Returns a view of a string literal, which stays valid for the whole run; the types that add a
// detail have to build a string instead.
std::string_view build_output_error_text(BuildOutputError error) {
  switch (error) {
    case BuildOutputError::kOutsideEnvelope:
      return "module build exceeded the selected output envelope";
    case BuildOutputError::kUnboundOutputs:
      return "built outputs must be sorted, unique, safe, and SHA-256 bound";
  }
  return "module build failed";
}

std::string_view source_payload_error_text(SourcePayloadError error) {
  switch (error) {
    case SourcePayloadError::kRepositoryUnavailable:
      return "local Git repository is unavailable";
    case SourcePayloadError::kRepositoryMismatch:
      return "local Git repository does not match the resolved source";
    case SourcePayloadError::kInfiniteLimit:
      return "payload size limit must be finite";
    case SourcePayloadError::kCommitUnavailable:
      return "resolved Git commit is unavailable";
    case SourcePayloadError::kUnsafePath:
      return "payload path is unsafe";
    case SourcePayloadError::kNotRegularFile:
      return "payload is not a regular file in the resolved commit";
    case SourcePayloadError::kOverLimit:
      return "payload exceeds the selected size limit";
    case SourcePayloadError::kUnreadable:
      return "exact Git payload could not be read";
  }
  return "source payload failed";
}

std::string PreparationError::text() const {
  // `detail` is used by the last three kinds, after the colon; for the others a value set there
  // does not appear in the message.
  switch (kind) {
    case Kind::kInfiniteLimits:
      return "preparation limits must be finite and nonzero";
    case Kind::kSourceMismatch:
      return "payload source does not match the manifest's exact source binding";
    case Kind::kKernelContractMismatch:
      return "prepared kernel contract does not match the module's exact S4 requirement";
    case Kind::kTooManyPayloads:
      return "manifest payload count exceeds the selected preparation limit";
    case Kind::kTooManyBytes:
      return "manifest payload bytes exceed the selected preparation limit at: " + detail;
    case Kind::kPayloadUnavailable:
      return "manifest payload is unavailable: " + detail;
    case Kind::kDigestMismatch:
      return "manifest payload digest does not match: " + detail;
  }
  return "preparation failed";
}

std::string KernelContractSourceError::text() const {
  // Only invalid JSON and a violated declaration show `detail`; the other kinds are complete
  // sentences without it.
  switch (kind) {
    case Kind::kInvalidJson:
      return "kernel contract source is not valid strict JSON: " + detail;
    case Kind::kInvalidDeclaration:
      return "kernel contract source declaration is invalid";
    case Kind::kSourceMismatch:
      return "kernel contract payload source does not match its exact source binding";
    case Kind::kUnavailable:
      return "kernel contract payload is unavailable";
    case Kind::kOverLimit:
      return "kernel contract payload exceeds the selected byte limit";
    case Kind::kDigestMismatch:
      return "kernel contract payload digest does not match";
    case Kind::kDeclarationViolated:
      return "kernel contract payload violates the S4 declaration: " + detail;
  }
  return "kernel contract source failed";
}

}  // namespace kavro::deployment
