/*
 * Checks the manifest reader against stored documents and against small edits of them. A fixture
 * is parsed into a JSON tree, changed in one place, written back to text and read with
 * `parse_module_manifest`; the test then looks at the error's code and text, or at the canonical
 * bytes written from the result. The older v4 format is read as well, upgraded to v5, and kept
 * beside the upgrade so that its own bytes can be written again. The last tests call the rules for
 * release ids, names, addresses and paths directly. The fixtures have to stay in canonical form,
 * because several tests compare with them byte for byte.
 */
#include "deployment/manifest_reader.hpp"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "deployment/value_rules.hpp"
#include "fixtures.hpp"

namespace kavro::deployment {
namespace {

using nlohmann::ordered_json;
using testing::fixture;

// Prefers the legacy manifest when there is one. Writing the upgraded manifest instead would give
// v5 bytes for a v4 document, and the round trip could not match.
std::string canonical(const ValidatedManifest& v) {
  return v.legacy ? canonical_manifest_bytes(*v.legacy) : canonical_manifest_bytes(v.manifest);
}

TEST(ManifestGolden, CurrentAndLegacyRoundTripByteForByte) {
  for (std::string name : {"manifest_v5.json", "manifest_v4.json"}) {
    SCOPED_TRACE(name);
    const std::string bytes = fixture(name);
    ASSERT_FALSE(bytes.empty());
    auto v = parse_module_manifest(bytes);
    ASSERT_TRUE(v.has_value()) << v.error().text();
    EXPECT_EQ(canonical(*v), bytes);
  }
}

// White space and member order are free on input but fixed on output, so two spellings of one
// manifest end in identical bytes.
TEST(ManifestGolden, PrettyReorderedDocumentWritesTheCanonicalBytes) {
  auto v = parse_module_manifest(fixture("manifest_v5_pretty.json"));
  ASSERT_TRUE(v.has_value()) << v.error().text();
  EXPECT_EQ(canonical(*v), fixture("manifest_v5.json"));
}

TEST(ManifestGolden, LegacyIsUpgradedAndKeptAsRead) {
  auto v = parse_module_manifest(fixture("manifest_v4.json"));
  ASSERT_TRUE(v.has_value());
  ASSERT_TRUE(v->legacy.has_value());
  EXPECT_EQ(v->manifest.format, "kavro.module-manifest/v5");
  EXPECT_EQ(v->legacy->format, "kavro.module-manifest/v4");
  ASSERT_EQ(v->legacy->build.size(), 1u);
  // repo and build merged in byte order of their paths.
  std::vector<std::string> paths;
  // The v4 document lists its one build payload apart from the repo payloads; after the upgrade
  // the build payload stands among them, in sorted place.
  for (const auto& p : v->manifest.repo) paths.push_back(p.path);
  // Byte order puts `README.md` first, because upper-case letters have lower values than
  // lower-case ones. The escaped bytes are the UTF-8 form of an accented letter, written out so
  // that the expected value does not depend on the source file's encoding.
  EXPECT_EQ(paths, (std::vector<std::string>{"README.md", "notes/welcome \xc3\xa9t\xc3\xa9.md",
                                             "system/declaration.json", "system/web-app/dist/index.html"}));
}

TEST(ManifestGolden, ArrayFormReadsLikeTheObject) {
  // The ordered type matters here. The array form identifies members by position, and the plain
  // JSON type would sort the keys and so move the values to other positions.
  auto doc = ordered_json::parse(fixture("manifest_v5.json"));
  ordered_json array = ordered_json::array();
  for (auto& [key, value] : doc.items()) {
    if (key == "source") {
      // `source` is turned into an array as well, while the other nested objects stay objects. The
      // two forms may therefore be mixed within one document.
      array.push_back(ordered_json::array({value["repository"], value["commit"], value["root"]}));
    } else {
      array.push_back(value);
    }
  }
  auto v = parse_module_manifest(array.dump());
  ASSERT_TRUE(v.has_value()) << v.error().text();
  EXPECT_EQ(canonical(*v), fixture("manifest_v5.json"));
}

// The fixture as a tree, changed by `edit`, then read.
std::expected<ValidatedManifest, ManifestError> read_edited(const std::string& name,
                                                            const std::function<void(ordered_json&)>& edit) {
  // The fixture is parsed afresh for each call, so an edit cannot leak into the next case. The
  // ordered tree keeps the remaining members in their original order.
  auto doc = ordered_json::parse(fixture(name));
  edit(doc);
  return parse_module_manifest(doc.dump());
}

// One broken rule: the edit that breaks it, and the code and exact text that must come back. The
// edits take the document by reference and change it in place.
struct RuleCase {
  std::string_view name;
  std::function<void(ordered_json&)> edit;
  ManifestErrc want;
  std::string_view text;
};

// A well-formed digest, so that payload cases using it fail or pass because of their paths and not
// because of the hash.
const std::string kDigest(64, 'a');

TEST(ManifestChecks, EachRuleGivesItsKindAndText) {
  // The edits start from a valid manifest, and nearly all of them break a single rule, which makes
  // the expected code unambiguous. In the first case the document claims v4 but has the members of
  // v5, so it is the format that is refused. The control and no-break space cases use characters
  // outside ASCII, which a check of single ASCII bytes would let through.
  const RuleCase cases[] = {
      {"v4 format on nine members", [](auto& d) { d["format"] = "kavro.module-manifest/v4"; },
       ManifestErrc::kUnsupportedManifestFormat, "unsupported module manifest format"},
      {"contract identity", [](auto& d) { d["kernel_contract"]["identity"] = "knowledge-corpus-s5"; },
       ManifestErrc::kUnsupportedKernelContract,
       "kernel contract requirement must name one exact supported S4 contract"},
      {"contract digest upper case", [](auto& d) { d["kernel_contract"]["sha256"] = std::string(64, 'A'); },
       ManifestErrc::kUnsupportedKernelContract,
       "kernel contract requirement must name one exact supported S4 contract"},
      {"readiness unordered",
       [](auto& d) {
         // Two plain strings in braces become a JSON array, not an object; the library makes an
         // object only when each element is itself a pair that begins with a string.
         d["readiness"] = {"b", "a"};
       },
       ManifestErrc::kInvalidReadiness, "readiness must contain at least one sorted, unique logical name"},
      {"readiness repeated",
       [](auto& d) {
         // The order is strict: equal neighbours are refused just like descending ones.
         d["readiness"] = {"a", "a"};
       },
       ManifestErrc::kInvalidReadiness, "readiness must contain at least one sorted, unique logical name"},
      {"readiness upper case", [](auto& d) { d["readiness"] = {"Ready"}; }, ManifestErrc::kInvalidReadiness,
       "readiness must contain at least one sorted, unique logical name"},
      {"readiness empty", [](auto& d) { d["readiness"] = ordered_json::array(); }, ManifestErrc::kInvalidReadiness,
       "readiness must contain at least one sorted, unique logical name"},
      {"identity low line", [](auto& d) { d["identity"] = "my_notes"; }, ManifestErrc::kInvalidIdentity,
       "module identity is invalid"},
      {"empty readiness loses to identity",
       [](auto& d) {
         // Two rules are broken at once, to fix the order of the checks. The identity is judged
         // before the readiness, so its error is the one returned.
         d["readiness"] = ordered_json::array();
         d["identity"] = "-x";
       },
       ManifestErrc::kInvalidIdentity, "module identity is invalid"},
      {"plain http", [](auto& d) { d["source"]["repository"] = "http://h/r"; }, ManifestErrc::kInexactRepository,
       "source repository is not an exact remote repository identity"},
      {"git@ without colon", [](auto& d) { d["source"]["repository"] = "git@host/r"; },
       ManifestErrc::kInexactRepository, "source repository is not an exact remote repository identity"},
      {"number sign", [](auto& d) { d["source"]["repository"] = "https://h/r#x"; }, ManifestErrc::kInexactRepository,
       "source repository is not an exact remote repository identity"},
      {"query", [](auto& d) { d["source"]["repository"] = "https://h/r?x"; }, ManifestErrc::kInexactRepository,
       "source repository is not an exact remote repository identity"},
      {"space", [](auto& d) { d["source"]["repository"] = "https://h/ r"; }, ManifestErrc::kInexactRepository,
       "source repository is not an exact remote repository identity"},
      {"no-break space", [](auto& d) { d["source"]["repository"] = "https://h/\u00a0r"; },
       ManifestErrc::kInexactRepository, "source repository is not an exact remote repository identity"},
      {"local path", [](auto& d) { d["source"]["repository"] = "/srv/git/r"; }, ManifestErrc::kInexactRepository,
       "source repository is not an exact remote repository identity"},
      {"commit of 39", [](auto& d) { d["source"]["commit"] = std::string(39, 'a'); }, ManifestErrc::kInexactCommit,
       "source commit is not a full lowercase Git object id"},
      {"commit upper case", [](auto& d) { d["source"]["commit"] = "A" + std::string(39, 'a'); },
       ManifestErrc::kInexactCommit, "source commit is not a full lowercase Git object id"},
      {"root lone solidus", [](auto& d) { d["source"]["root"] = "/"; }, ManifestErrc::kUnsafeSourceRoot,
       "source module root must be a safe relative path"},
      {"root trailing solidus", [](auto& d) { d["source"]["root"] = "a/"; }, ManifestErrc::kUnsafeSourceRoot,
       "source module root must be a safe relative path"},
      {"root dot dot", [](auto& d) { d["source"]["root"] = "a/../b"; }, ManifestErrc::kUnsafeSourceRoot,
       "source module root must be a safe relative path"},
      {"root dot", [](auto& d) { d["source"]["root"] = "./a"; }, ManifestErrc::kUnsafeSourceRoot,
       "source module root must be a safe relative path"},
      {"root backslash", [](auto& d) { d["source"]["root"] = "a\\b"; }, ManifestErrc::kUnsafeSourceRoot,
       "source module root must be a safe relative path"},
      {"root C1 control", [](auto& d) { d["source"]["root"] = "a\u0085b"; }, ManifestErrc::kUnsafeSourceRoot,
       "source module root must be a safe relative path"},
      {"schema unordered", [](auto& d) { std::swap(d["schema"][0], d["schema"][1]); },
       ManifestErrc::kUnboundSchemaPayloads, "schema payloads must be sorted, unique, safe, and SHA-256 bound"},
      {"schema digest short", [](auto& d) { d["schema"][0]["sha256"] = std::string(63, 'a'); },
       ManifestErrc::kUnboundSchemaPayloads, "schema payloads must be sorted, unique, safe, and SHA-256 bound"},
      {"repo repeated", [](auto& d) { d["repo"][1] = d["repo"][0]; }, ManifestErrc::kUnboundRepoPayloads,
       "repo payloads must be sorted, unique, safe, and SHA-256 bound"},
      {"schema under repo path",
       [](auto& d) {
         // `system` is a whole leading component of a schema path, so one payload would have to be
         // a file and a directory at once. Each list is well formed by itself; the clash appears
         // only across the two roles.
         d["repo"] = {{{"path", "system"}, {"sha256", kDigest}}};
       },
       ManifestErrc::kOverlappingPayloadPaths, "source payload paths must be component-distinct across roles"},
      {"overlap within schema",
       [](auto& d) {
         // The hyphen (0x2d) sorts before the solidus (0x2f), so `a`, `a-b`, `a/b` is correct byte
         // order, and yet `a` contains `a/b`. The two are not neighbours, which means that
         // comparing each path with the next one alone would miss the overlap.
         d["schema"] = {{{"path", "a"}, {"sha256", kDigest}},
                        {{"path", "a-b"}, {"sha256", kDigest}},
                        {{"path", "a/b"}, {"sha256", kDigest}}};
       },
       ManifestErrc::kOverlappingPayloadPaths, "source payload paths must be component-distinct across roles"},
      {"parent empty", [](auto& d) { d["parent"] = ""; }, ManifestErrc::kInvalidParent,
       "parent module address is invalid"},
      {"parent leading solidus", [](auto& d) { d["parent"] = "/root"; }, ManifestErrc::kInvalidParent,
       "parent module address is invalid"},
      {"parent trailing solidus", [](auto& d) { d["parent"] = "root/"; }, ManifestErrc::kInvalidParent,
       "parent module address is invalid"},
      {"dependencies unordered", [](auto& d) { std::swap(d["dependencies"][0], d["dependencies"][1]); },
       ManifestErrc::kInvalidDependencies, "dependencies must be sorted, unique, exact, and cannot name this module"},
      {"dependency twice", [](auto& d) { d["dependencies"][1]["identity"] = "calendar"; },
       ManifestErrc::kInvalidDependencies, "dependencies must be sorted, unique, exact, and cannot name this module"},
      {"dependency on itself", [](auto& d) { d["dependencies"][1]["identity"] = "notes"; },
       ManifestErrc::kInvalidDependencies, "dependencies must be sorted, unique, exact, and cannot name this module"},
      {"dependency release of 63", [](auto& d) { d["dependencies"][0]["release"] = std::string(63, 'a'); },
       ManifestErrc::kInvalidDependencies, "dependencies must be sorted, unique, exact, and cannot name this module"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = read_edited("manifest_v5.json", c.edit);
    ASSERT_FALSE(v.has_value());
    // Compares the names of the codes instead of their values, so that a failure prints something
    // readable.
    EXPECT_EQ(manifest_errc_name(v.error().code), manifest_errc_name(c.want));
    EXPECT_EQ(v.error().text(), c.text);
  }
}

TEST(ManifestChecks, AcceptedEdges) {
  // The near side of the limits tested above: the longest allowed name has 200 characters, the
  // source root may be empty, and the payload and dependency lists may be empty, while the
  // readiness list may not.
  const std::pair<std::string_view, std::function<void(ordered_json&)>> cases[] = {
      {"empty root", [](auto& d) { d["source"]["root"] = ""; }},
      {"ssh repository", [](auto& d) { d["source"]["repository"] = "ssh://git@h/r"; }},
      {"scp-like repository", [](auto& d) { d["source"]["repository"] = "git@h:r.git"; }},
      {"hyphen continuation is distinct",
       [](auto& d) {
         // `a-b` begins with the letters of `a` but is a different component, so the two paths do
         // not overlap. This guards against a plain prefix comparison.
         d["schema"] = {{{"path", "a"}, {"sha256", kDigest}}, {{"path", "a-b"}, {"sha256", kDigest}}};
       }},
      {"logical name of 200", [](auto& d) { d["identity"] = std::string(200, 'a'); }},
      {"no dependencies", [](auto& d) { d["dependencies"] = ordered_json::array(); }},
      {"no payloads",
       [](auto& d) {
         d["schema"] = ordered_json::array();
         d["repo"] = ordered_json::array();
       }},
  };
  for (const auto& [name, edit] : cases) {
    SCOPED_TRACE(name);
    auto v = read_edited("manifest_v5.json", edit);
    EXPECT_TRUE(v.has_value()) << v.error().text();
  }
}

TEST(ManifestChecks, LegacyUpgradeOrder) {
  auto build_unordered = read_edited("manifest_v4.json", [](auto& d) {
    // The build list is checked under its own name before it is merged. Sorting it into the repo
    // list first would hide that z came before y.
    d["build"] = {{{"path", "z"}, {"sha256", kDigest}}, {{"path", "y"}, {"sha256", kDigest}}};
  });
  ASSERT_FALSE(build_unordered.has_value());
  EXPECT_EQ(build_unordered.error().text(), "build payloads must be sorted, unique, safe, and SHA-256 bound");

  // Each list is valid alone, but after merging the same path stands twice. The fault is therefore
  // reported for the repo payloads, although the v4 document had it spread over two lists.
  auto same_in_repo_and_build = read_edited("manifest_v4.json", [](auto& d) { d["build"][0] = d["repo"][0]; });
  ASSERT_FALSE(same_in_repo_and_build.has_value());
  EXPECT_EQ(same_in_repo_and_build.error().code, ManifestErrc::kUnboundRepoPayloads);

  // A `build` member does not belong to v5, so the format and the set of members have to agree in
  // this direction too.
  auto v5_with_build = read_edited("manifest_v4.json", [](auto& d) { d["format"] = "kavro.module-manifest/v5"; });
  ASSERT_FALSE(v5_with_build.has_value());
  EXPECT_EQ(v5_with_build.error().code, ManifestErrc::kUnsupportedManifestFormat);

  // The build path is a directory above a schema payload. The overlap rule must still see it after
  // the build entries have been folded into the repo list.
  auto build_over_schema = read_edited("manifest_v4.json", [](auto& d) {
    d["build"] = {{{"path", "system/database/schema"}, {"sha256", kDigest}}};
  });
  ASSERT_FALSE(build_over_schema.has_value());
  EXPECT_EQ(build_over_schema.error().code, ManifestErrc::kOverlappingPayloadPaths);
}

TEST(ManifestJson, ShapeFaultsAreOneUntaggedText) {
  // Any fault of shape gives this one text, wherever it lies, so a caller cannot learn from it
  // which member was wrong.
  const std::string no_variant =
      "module manifest is not valid strict JSON: data did not match any variant of untagged enum StoredManifest";
  const std::string v5 = fixture("manifest_v5.json");
  // Cutting the last character removes the closing brace, so that a member can be appended by
  // hand; this relies on the fixture having no line feed at its end. The repeated member has to be
  // made as text, because a JSON tree holds one value per key. It repeats the same identity and is
  // refused all the same.
  const std::pair<std::string_view, std::string> cases[] = {
      {"extra member", v5.substr(0, v5.size() - 1) + ",\"extra\":\"x\"}"},
      {"repeated member", v5.substr(0, v5.size() - 1) + ",\"identity\":\"notes\"}"},
      {"number for a string",
       [] {
         auto d = ordered_json::parse(fixture("manifest_v5.json"));
         d["identity"] = 7;
         return d.dump();
       }()},
      {"missing readiness",
       [] {
         auto d = ordered_json::parse(fixture("manifest_v5.json"));
         d.erase("readiness");
         return d.dump();
       }()},
      {"nested extra member",
       [] {
         auto d = ordered_json::parse(fixture("manifest_v5.json"));
         d["source"]["branch"] = "main";
         return d.dump();
       }()},
      {"not an object", "\"manifest\""},
  };
  for (const auto& [name, doc] : cases) {
    SCOPED_TRACE(name);
    auto v = parse_module_manifest(doc);
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().code, ManifestErrc::kInvalidManifestJson);
    EXPECT_EQ(v.error().text(), no_variant);
  }
}

TEST(ManifestJson, SyntaxFaultsCarryTheirPosition) {
  const std::string v5 = fixture("manifest_v5.json");
  auto trailing_newline = parse_module_manifest(v5 + "\n");
  EXPECT_TRUE(trailing_newline.has_value());

  auto trailing = parse_module_manifest(v5 + "\nx");
  ASSERT_FALSE(trailing.has_value());
  EXPECT_EQ(trailing.error().text(),
            "module manifest is not valid strict JSON: trailing characters at line 2 column 1");

  auto cut = parse_module_manifest("{\"format\":");
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().text(),
            "module manifest is not valid strict JSON: EOF while parsing a value at line 1 column 11");
}

TEST(ManifestCanonical, EscapesOnlyWhatJsonNeeds) {
  auto v = parse_module_manifest(fixture("manifest_v5.json"));
  ASSERT_TRUE(v.has_value());
  // The parent is changed after reading, to a value the reader would refuse, because the writer
  // does not check values again. It shows three treatments: the solidus stays as it is, the tab
  // gets its short escape, and 0x1f gets the long form with lower-case digits.
  v->manifest.parent = "a/b\t\x1f";
  EXPECT_NE(canonical_manifest_bytes(v->manifest).find(R"("parent":"a/b\t\u001f")"), std::string::npos);
}

TEST(ReleaseId, ExactlySixtyFourLowerHex) {
  EXPECT_TRUE(parse_release_id(std::string(64, 'f')).has_value());
  // One too short, one too long, one with an upper-case digit, and one made of `g`, the first
  // letter past the hexadecimal range.
  for (const std::string& bad :
       {std::string(63, 'a'), std::string(65, 'a'), "A" + std::string(63, 'a'), std::string(64, 'g')}) {
    auto r = parse_release_id(bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "release id must be exactly 64 lowercase hexadecimal characters");
  }
}

TEST(ValueRules, LogicalNamesAndAddresses) {
  EXPECT_TRUE(is_logical_name("a-1"));
  EXPECT_TRUE(is_logical_name(std::string(200, 'z')));
  // Hyphens may only join two parts: not at either end and not doubled. The last entry is a letter
  // outside ASCII, which is refused even though it is a letter.
  for (std::string_view bad : {"", "-a", "a-", "a--b", "a_b", "A", "a.b", "\xc3\xa9"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(is_logical_name(bad));
  }
  EXPECT_FALSE(is_logical_name(std::string(201, 'z')));
  EXPECT_TRUE(is_module_address("root/child"));
  // An address is names joined by single solidi, so an empty part at the start, in the middle or
  // at the end makes it invalid.
  for (std::string_view bad : {"", "/root", "root/", "root//child"}) EXPECT_FALSE(is_module_address(bad));
}

TEST(ValueRules, SafePathsAllowSpacesAndNonAscii) {
  EXPECT_TRUE(is_safe_manifest_path("a b/\xc3\xa9.md"));
  // Dots are refused only when a whole component is `.` or `..`. Here they are part of longer
  // names and do not lead anywhere.
  EXPECT_TRUE(is_safe_manifest_path("..a/b.."));
  // The control characters come from three ranges: 0x01 below the space, 0x7f just above the
  // printable ASCII characters, and U+009F, which takes two bytes in UTF-8 and is the last of the
  // C1 controls.
  for (std::string_view bad : {"", "/a", "a/", "a//b", ".", "a/./b", "..", "a\\b", "a\x7f", "a\x01", "a\xc2\x9f"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(is_safe_manifest_path(bad));
  }
}

}  // namespace
}  // namespace kavro::deployment
