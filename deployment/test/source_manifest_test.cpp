/*
 * Checks how a module's source manifest becomes a full module manifest. A source manifest is
 * serialized to JSON bytes, and resolve_source_manifest parses these together with a resolution,
 * which adds the parent address and the release of the dependencies. Going through bytes means
 * that the reader and the validation are tested together. The tests start from one valid fixture
 * and change single parts, so that a refusal can be traced to its cause.
 */
#include "deployment/source_manifest.hpp"

#include <gtest/gtest.h>

#include "deployment/manifest_reader.hpp"
#include "fixtures.hpp"

namespace kavro::deployment {
namespace {

using testing::fixture;

// The fixture module as its materializer would describe it, no dependencies.
ModuleSourceManifest source_of_fixture() {
  // Starts from a full manifest that already parses, so its parts are valid and a refusal in a
  // test comes from what that test changed.
  auto v = parse_module_manifest(fixture("manifest_v5.json"));
  EXPECT_TRUE(v.has_value());
  // Refers into v, which ends with this function; the initialiser below copies the fields out
  // before that.
  const auto& m = v->manifest;
  return ModuleSourceManifest{
      std::string(kSourceManifestFormat), m.identity, m.source, m.kernel_contract, {}, m.readiness, m.schema, m.repo};
}

// Folds success into "ok", so that a table of expected texts also shows a case that was wrongly
// accepted.
std::string outcome(const std::expected<ValidatedManifest, ManifestError>& r) { return r ? "ok" : r.error().text(); }

TEST(SourceManifest, RootResolutionYieldsTheCurrentFormManifest) {
  const auto source = source_of_fixture();
  const auto bytes = serialize_source_manifest(source);
  // Serializing is repeatable: equal input gives equal bytes. The prefix check below also fixes
  // the order of the first keys.
  EXPECT_EQ(bytes, serialize_source_manifest(source));
  EXPECT_TRUE(bytes.starts_with(R"({"format":"kavro.module-source-manifest/v5","identity":"notes","source":{)"))
      << bytes;
  auto resolved = resolve_source_manifest(bytes, SourceResolution{"root", {}});
  ASSERT_TRUE(resolved.has_value()) << resolved.error().text();
  // The source format name is replaced by that of the full manifest, and the parent comes from the
  // resolution, as the source manifest has none.
  EXPECT_EQ(resolved->manifest.format, "kavro.module-manifest/v5");
  EXPECT_EQ(resolved->manifest.parent, "root");
  EXPECT_TRUE(resolved->manifest.dependencies.empty());
  EXPECT_EQ(resolved->manifest.schema, source.schema);
  EXPECT_EQ(resolved->legacy, std::nullopt);
}

// Several cases carry two faults to show which is judged first. A parent that is refused on its
// own gives way to a bad identity and to badly ordered dependencies, but wins over empty
// readiness. Moving a check in the resolver therefore changes these texts.
TEST(SourceManifest, RefusalsInTheirOrder) {
  const std::string release(64, 'a');
  struct Case {
    std::string_view name;
    // A plain function pointer, so the lambdas in the table cannot capture. Local values such as
    // release go in through the resolution instead.
    void (*edit)(ModuleSourceManifest&);
    SourceResolution resolution;
    std::string text;
  };
  // A dependency whose name matches but whose release is malformed gets the dependency rule's
  // text, not the one about a mismatch with the declaration.
  const Case cases[] = {
      {"other format",
       [](ModuleSourceManifest& m) { m.format = "kavro.module-manifest/v5"; },
       {"root", {}},
       "unsupported module source manifest format"},
      {"deps out of order",
       [](ModuleSourceManifest& m) {
         // Wrong in the declaration itself, so it is refused before the declaration is compared
         // with the resolved list.
         m.dependencies = {"b", "a"};
       },
       {"", {}},
       "dependencies must be sorted, unique, exact, and cannot name this module"},
      {"dep names itself",
       [](ModuleSourceManifest& m) { m.dependencies = {m.identity}; },
       {"root", {}},
       "dependencies must be sorted, unique, exact, and cannot name this module"},
      {"empty parent", [](ModuleSourceManifest&) {}, {"", {}}, "parent module address is invalid"},
      {"trailing slash", [](ModuleSourceManifest&) {}, {"root/", {}}, "parent module address is invalid"},
      {"declared, resolved none",
       [](ModuleSourceManifest& m) { m.dependencies = {"base"}; },
       {"root", {}},
       "resolved dependencies do not exactly match the source declaration"},
      {"resolved in other order",
       [](ModuleSourceManifest& m) {
         // Declared correctly and resolved with valid releases, but as b, a. The two lists are
         // matched position by position, not as sets.
         m.dependencies = {"a", "b"};
       },
       {"root", {{"b", release}, {"a", release}}},
       "resolved dependencies do not exactly match the source declaration"},
      {"bad release",
       [](ModuleSourceManifest& m) { m.dependencies = {"base"}; },
       {"root", {{"base", "ABC"}}},
       "dependencies must be sorted, unique, exact, and cannot name this module"},
      {"empty readiness judged last",
       [](ModuleSourceManifest& m) { m.readiness.clear(); },
       {"root", {}},
       "readiness must contain at least one sorted, unique logical name"},
      {"empty readiness after parent",
       [](ModuleSourceManifest& m) { m.readiness.clear(); },
       {"", {}},
       "parent module address is invalid"},
      {"bad identity", [](ModuleSourceManifest& m) { m.identity = "Notes"; }, {"", {}}, "module identity is invalid"},
  };
  for (const auto& c : cases) {
    // Built afresh for each case, so that an edit does not reach the next one.
    auto m = source_of_fixture();
    c.edit(m);
    EXPECT_EQ(outcome(resolve_source_manifest(serialize_source_manifest(m), c.resolution)), c.text) << c.name;
  }
  // The lambda is called on the spot to give an edited copy for this one argument.
  auto resolved = resolve_source_manifest(serialize_source_manifest([&] {
                                            auto m = source_of_fixture();
                                            m.dependencies = {"base"};
                                            return m;
                                          }()),
                                          SourceResolution{"root/workspace", {{"base", release}}});
  ASSERT_TRUE(resolved.has_value()) << resolved.error().text();
  // The declaration gives the name and the resolution the release. The parent root/workspace is
  // accepted, whereas root/ in the table is not.
  EXPECT_EQ(resolved->manifest.dependencies, (std::vector<ModuleDependency>{{"base", release}}));
}

TEST(SourceManifest, StrictJson) {
  auto bytes = serialize_source_manifest(source_of_fixture());
  // Cuts off the closing brace and adds one more member, so the text is still well-formed JSON. It
  // is refused for the key, since the parent may come from the resolution alone.
  auto with_parent = bytes.substr(0, bytes.size() - 1) + R"(,"parent":"root"})";
  auto r = resolve_source_manifest(with_parent, SourceResolution{"root", {}});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().text().starts_with("module manifest is not valid strict JSON: ")) << r.error().text();
  EXPECT_NE(r.error().text().find("parent"), std::string::npos) << r.error().text();
  auto trailing = resolve_source_manifest(bytes + " x", SourceResolution{"root", {}});
  ASSERT_FALSE(trailing.has_value());
  // The column is left open because it depends on the length of the fixture's manifest.
  EXPECT_NE(trailing.error().text().find(" at line 1 column "), std::string::npos) << trailing.error().text();
}

}  // namespace
}  // namespace kavro::deployment
