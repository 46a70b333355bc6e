/*
 * Pins the bytes, digests and refusals of release descriptors. A fixture manifest is parsed into a
 * specification, prepare_release joins it with build outputs under an envelope, and the resulting
 * descriptor is compared with stored fixtures and fixed digests. The stored documents are then
 * read back and encoded again, so writer and reader must agree to the byte. The remaining tests
 * feed output lists that break a limit or a path rule, and edited documents that the reader must
 * refuse with a given kind.
 */
#include "deployment/release_descriptor.hpp"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "crypto/sha256.hpp"
#include "deployment/manifest_reader.hpp"
#include "fixtures.hpp"

namespace kavro::deployment {
namespace {

using nlohmann::ordered_json;
using testing::fixture;

ProvedSpecification spec(const std::string& manifest_fixture) {
  auto v = parse_module_manifest(fixture(manifest_fixture));
  EXPECT_TRUE(v.has_value());
  return ProvedSpecification{*v, {}, {}};
}

// Paths are in ascending order ("assets" before "index.html"), which prepare_release requires. The
// contents, final newlines included, feed the fixed digests below.
std::vector<PayloadFile> golden_outputs() {
  return {{"system/web-app/dist/assets/app.js", "console.log('hi');\n"},
          {"system/web-app/dist/index.html", "<!doctype html>\n"}};
}

TEST(ReleaseGolden, PreparedDescriptorMatchesTheFixtureAndItsDigest) {
  auto r = prepare_release(spec("manifest_v5.json"), golden_outputs(), kChildReleaseEnvelope);
  ASSERT_TRUE(r.has_value());
  auto bytes = release_descriptor_bytes(*r);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(*bytes, fixture("descriptor_v2.json"));
  // With the equality above, this also shows that the fixture ends without a newline; one added by
  // an editor would change the digest.
  EXPECT_EQ(bytes->back(), '}');
  // Computed independently of this code when the fixture was made.
  EXPECT_EQ(r->descriptor.release_id, "f538f1f3e0355d31524bab1b7a85810a596130f5a4c6160bd4ba19e068a5afe6");
  // The id is the hash of the descriptor's own bytes, so it cannot be stored inside them; the
  // reader refuses a document that has a release_id key.
  EXPECT_EQ(r->descriptor.release_id, crypto::sha256_hex(*bytes));
}

// No format is passed in: the older manifest alone selects the v1 descriptor.
TEST(ReleaseGolden, LegacySourceGivesV1WithTheLegacyRecord) {
  auto r = prepare_release(spec("manifest_v4.json"), {{"system/web-app/out/app.js", "legacy"}}, kChildReleaseEnvelope);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*release_descriptor_bytes(*r), fixture("descriptor_v1.json"));
  EXPECT_EQ(r->descriptor.release_id, "20d8b266b6de4544f5d8b6ec35c9397abae863843dd7e1201c295b58f0734f79");
}

TEST(ReleaseGolden, StoredDescriptorsReadBackByteForByte) {
  for (std::string name : {"descriptor_v2.json", "descriptor_v1.json"}) {
    SCOPED_TRACE(name);
    const std::string bytes = fixture(name);
    auto d = read_release_descriptor(bytes);
    ASSERT_TRUE(d.has_value()) << d.error().text();
    // Encoding from the parsed parts must restore the input exactly; a field lost or reordered
    // while reading would give the same release another id.
    EXPECT_EQ(descriptor_bytes(d->specification, d->outputs), bytes);
    EXPECT_EQ(d->release_id, crypto::sha256_hex(bytes));
  }
}

TEST(ReleasePrepare, SameInputSameIdAndOneByteChangesIt) {
  auto a = prepare_release(spec("manifest_v5.json"), golden_outputs(), kChildReleaseEnvelope);
  auto b = prepare_release(spec("manifest_v5.json"), golden_outputs(), kChildReleaseEnvelope);
  auto outputs = golden_outputs();
  // Replacing '<' with '[' keeps the file at 16 bytes, so only its content can account for the new
  // id.
  outputs[1].bytes[0] = '[';
  auto c = prepare_release(spec("manifest_v5.json"), outputs, kChildReleaseEnvelope);
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->descriptor.release_id, b->descriptor.release_id);
  EXPECT_NE(a->descriptor.release_id, c->descriptor.release_id);
}

TEST(ReleasePrepare, NoOutputsIsARelease) {
  auto r = prepare_release(spec("manifest_v5.json"), {}, kChildReleaseEnvelope);
  ASSERT_TRUE(r.has_value());
  // An empty list is still written as an array, and outputs stays the last key.
  EXPECT_TRUE(release_descriptor_bytes(*r)->ends_with(",\"outputs\":[]}"));
}

TEST(ReleasePrepare, EnvelopeLimitsAreInclusive) {
  std::vector<PayloadFile> many;
  // Starting at 100000 keeps every number six digits long, so text order equals numeric order.
  // Plain numbers would put out/10 before out/9 and fail the ordering rule instead of testing the
  // count.
  for (int i = 0; i < 4096; ++i) many.push_back({"out/" + std::to_string(100000 + i), ""});
  EXPECT_TRUE(prepare_release(spec("manifest_v5.json"), many, kChildReleaseEnvelope).has_value());
  // Sorts after out/104095, so the 4097th entry breaks nothing but the count.
  many.push_back({"out/999999", ""});
  EXPECT_EQ(prepare_release(spec("manifest_v5.json"), many, kChildReleaseEnvelope).error(),
            BuildOutputError::kOutsideEnvelope);

  // 40 MiB plus 24 MiB is exactly 64 MiB. The extra byte goes to the smaller file, which shows
  // that the sum is limited.
  std::vector<PayloadFile> big{{"a", std::string(40ull << 20, 'x')}, {"b", std::string(24ull << 20, 'y')}};
  EXPECT_TRUE(prepare_release(spec("manifest_v5.json"), big, kChildReleaseEnvelope).has_value());
  big[1].bytes.push_back('y');
  EXPECT_EQ(prepare_release(spec("manifest_v5.json"), big, kChildReleaseEnvelope).error(),
            BuildOutputError::kOutsideEnvelope);
  EXPECT_EQ(build_output_error_text(BuildOutputError::kOutsideEnvelope),
            "module build exceeded the selected output envelope");
}

TEST(ReleasePrepare, OutputSetRules) {
  // Paths must strictly ascend, and no output may equal, contain or lie beneath another output or
  // a manifest payload. All rows give the same error, so the trace name tells them apart.
  const std::pair<std::string_view, std::vector<PayloadFile>> refused[] = {
      {"descending", {{"b", ""}, {"a", ""}}},
      {"repeated", {{"a", ""}, {"a", ""}}},
      {"directory of another output", {{"out", ""}, {"out/x", ""}}},
      {"equal to a repo payload", {{"README.md", ""}}},
      {"beneath a schema payload", {{"system/database/schema/020_tables/tag.surql/x", ""}}},
      {"above payloads", {{"system", ""}}},
      {"unsafe", {{"../x", ""}}},
  };
  for (const auto& [name, outputs] : refused) {
    SCOPED_TRACE(name);
    auto r = prepare_release(spec("manifest_v5.json"), outputs, kChildReleaseEnvelope);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), BuildOutputError::kUnboundOutputs);
  }
  // The role check uses the upgraded lists for a legacy release too: build
  // paths moved into repo.
  auto legacy =
      prepare_release(spec("manifest_v4.json"), {{"system/web-app/dist/index.html", ""}}, kChildReleaseEnvelope);
  ASSERT_FALSE(legacy.has_value());
  // Sharing a prefix with README.md is no conflict; only the same path or a following '/' is.
  EXPECT_TRUE(prepare_release(spec("manifest_v5.json"), {{"README.md-2", ""}}, kChildReleaseEnvelope).has_value());
}

TEST(ReleaseRead, RefusalKinds) {
  // ordered_json keeps the keys in document order, where the default json type would sort them, so
  // the edit stays the only difference.
  auto edited = [](const std::function<void(ordered_json&)>& edit) {
    auto d = ordered_json::parse(fixture("descriptor_v2.json"));
    edit(d);
    return d.dump();
  };
  const std::string v2 = fixture("descriptor_v2.json");
  // The duplicate format key is spliced in as text because a parsed object cannot hold one key
  // twice. Naming v1 over a v2 body passes the format check and fails on the specification.
  const std::pair<std::string, ReleaseDescriptorErrc> cases[] = {
      {v2 + "x", ReleaseDescriptorErrc::kInvalidJson},
      {v2.substr(0, v2.size() - 1) + ",\"format\":\"kavro.module-release/v2\"}", ReleaseDescriptorErrc::kInvalidJson},
      {edited([](auto& d) { d["release_id"] = "x"; }), ReleaseDescriptorErrc::kInvalidJson},
      {edited([](auto& d) { d["format"] = "kavro.module-release/v3"; }), ReleaseDescriptorErrc::kUnsupportedFormat},
      {edited([](auto& d) { d["format"] = "kavro.module-release/v1"; }), ReleaseDescriptorErrc::kInvalidSpecification},
      {edited([](auto& d) { d["specification"]["identity"] = "Notes"; }), ReleaseDescriptorErrc::kInvalidSpecification},
      {edited([](auto& d) { std::swap(d["outputs"][0], d["outputs"][1]); }), ReleaseDescriptorErrc::kInvalidOutputs},
      {edited([](auto& d) { d["outputs"][0]["path"] = "README.md"; }), ReleaseDescriptorErrc::kInvalidOutputs},
      {edited([](auto& d) { d["outputs"][0]["sha256"] = "x"; }), ReleaseDescriptorErrc::kInvalidOutputs},
  };
  for (const auto& [doc, want] : cases) {
    SCOPED_TRACE(doc.substr(0, 40));
    auto r = read_release_descriptor(doc);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().debug(), ReleaseDescriptorError{want}.debug());
  }
}

}  // namespace
}  // namespace kavro::deployment
