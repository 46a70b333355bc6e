/*
 * Pins the exact wording of deployment errors: the text, cause and debug form of DeploymentError,
 * then the texts of the preparation, kernel contract, payload and manifest errors. The expected
 * strings are written out in full, so a change in one of these messages shows up as a failure.
 */
#include "deployment/deployment_errors.hpp"

#include <gtest/gtest.h>

#include "deployment/release_snapshot.hpp"

namespace kavro::deployment {
namespace {

TEST(DeploymentError, TextsCausesAndDiagnostics) {
  auto descriptor = DeploymentError::descriptor({ReleaseDescriptorErrc::kInvalidOutputs});
  EXPECT_EQ(descriptor.text(),
            "local S1 release descriptor is invalid: release descriptor outputs must be sorted, unique, safe, and "
            "role-distinct");
  EXPECT_EQ(descriptor.debug(), "Descriptor(InvalidOutputs)");

  // A refusal wraps no lower error, so it has no cause text.
  auto refused = DeploymentError::refused("generation destination is occupied");
  EXPECT_EQ(refused.text(), "local S1 target refused: generation destination is occupied");
  EXPECT_FALSE(refused.cause_text().has_value());
  EXPECT_EQ(refused.debug(), "Refused(\"generation destination is occupied\")");

  // EIO is 5 on Linux, and the number is part of the text; the cause is the same text without the
  // prefix.
  auto io = DeploymentError::io(fs::Error::from_errno(EIO));
  EXPECT_EQ(io.text(), "local S1 target I/O failed: Input/output error (os error 5)");
  EXPECT_EQ(io.cause_text(), "Input/output error (os error 5)");

  // The fs error is wrapped as an I/O DeploymentError first, so the cause here carries the "local
  // S1 target I/O failed: " prefix that the plain io cause above lacks.
  auto unconfirmed = DeploymentError::publication_unconfirmed("/srv/gen/1", fs::Error::from_errno(EIO));
  EXPECT_EQ(unconfirmed.text(),
            "generation /srv/gen/1 was published but synchronization is unconfirmed; generation retained: local S1 "
            "target I/O failed: Input/output error (os error 5)");
  EXPECT_EQ(unconfirmed.cause_text(), "local S1 target I/O failed: Input/output error (os error 5)");
  EXPECT_EQ(unconfirmed.debug(),
            "PublicationUnconfirmed { destination: \"/srv/gen/1\", source: Custom { error: \"local S1 target I/O "
            "failed: Input/output error (os error 5)\" } }");

  // Of the three position numbers only the last two show up, 1 as the line and 4 as the column.
  auto json = DeploymentError::json(json::ReadError{json::ReadErrc::kTrailing, "trailing characters", {3, 1, 4}});
  EXPECT_EQ(json.text(), "local S1 target metadata is invalid: trailing characters at line 1 column 4");
}

TEST(ReleaseSideErrors, DetailTexts) {
  // The extra parentheses keep the comma inside the braces from being read as a macro argument
  // separator.
  EXPECT_EQ((PreparationError{PreparationError::Kind::kTooManyBytes, "system/a"}).text(),
            "manifest payload bytes exceed the selected preparation limit at: system/a");
  EXPECT_EQ((PreparationError{PreparationError::Kind::kDigestMismatch, "x"}).text(),
            "manifest payload digest does not match: x");
  EXPECT_EQ((KernelContractSourceError{KernelContractSourceError::Kind::kInvalidJson, "EOF"}).text(),
            "kernel contract source is not valid strict JSON: EOF");
  EXPECT_EQ((KernelContractSourceError{KernelContractSourceError::Kind::kDeclarationViolated, "d"}).text(),
            "kernel contract payload violates the S4 declaration: d");
  EXPECT_EQ(source_payload_error_text(SourcePayloadError::kUnreadable), "exact Git payload could not be read");
  EXPECT_EQ(manifest_error_text(ManifestError{ManifestErrc::kInvalidReleaseId, {}}).text(),
            "database: release id must be exactly 64 lowercase hexadecimal characters");
}

}  // namespace
}  // namespace kavro::deployment
