// The child row readers and checks: dependency order and uniqueness, the
// field-by-field comparison with a reservation (first difference wins), the
// two reads' verdicts on enabled and disabled rows, and the comparison with
// the release staging is about to install.

#include <gtest/gtest.h>

#include "json/reader.hpp"
#include "module_substrate/child_rows.hpp"

namespace kavro::module_substrate {
namespace {

// A release id is 64 lowercase hexadecimal characters. A run of one letter has that shape, so
// these ids pass the format check.
const std::string kRelease(64, 'a');
const std::string kOtherRelease(64, 'b');
// The two incarnations differ in their last character only, so mixing up child and parent, or
// comparing just a prefix, would show.
constexpr std::string_view kChildInc = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
constexpr std::string_view kParentInc = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5c";

// Dereferences the parse result unchecked, so it may only be given text that is valid JSON.
json::Value json_of(std::string_view text) { return *json::read(text); }

// The name and the key are optional, and an absent one is not compared: `reservation()` still
// accepts a row named `Kid` with the key `kid`, as the quoted id case shows.
ChildReservation reservation(std::optional<std::string> name = {}, std::optional<std::string> key = {}) {
  return ChildReservation{ModuleId("kid"), kRelease, {}, std::move(name), std::move(key), ModuleId("root")};
}

// A disabled row that agrees with `reservation()` in every compared field. Cases change one field
// of it, so the resulting error can be traced to that field.
ChildModuleRow good_row() {
  return ChildModuleRow{"module:kid", "Kid",   "kid", std::string(kChildInc), "module:root", std::string(kParentInc),
                        false,        kRelease};
}

TEST(ParseInitialDependencies, SortsAndRefusesRepeatsAndSelf) {
  using D = deployment::ModuleDependency;
  // The input order is `b`, `a` and the result is `a`, `b`. The order is by identity and not by
  // the second value, where `b` has the smaller one.
  auto sorted = parse_initial_dependencies(ModuleId("kid"), ModuleId("root"), kRelease, {D{"b", "1"}, D{"a", "2"}});
  ASSERT_TRUE(sorted) << sorted.error().text();
  ASSERT_EQ(sorted->dependencies.size(), 2u);
  EXPECT_EQ(sorted->dependencies[0].identity, "a");
  EXPECT_EQ(sorted->dependencies[1].identity, "b");
  EXPECT_EQ(sorted->parent, ModuleId("root"));
  EXPECT_FALSE(sorted->name.has_value());

  struct Case {
    std::string_view name;
    std::vector<D> deps;
    std::string want;
  };
  const std::string unique = "database: initial module dependencies must be unique and may not name self";
  // The two `b` entries are not adjacent and have different second values, so uniqueness concerns
  // the identity alone. Blanks are trimmed before the comparison with the child's own id,
  // otherwise `  kid ` would slip past it.
  const Case cases[] = {
      {"repeat", {D{"b", "1"}, D{"a", "2"}, D{"b", "3"}}, unique},
      {"self", {D{"kid", "1"}}, unique},
      {"self with blanks", {D{"  kid ", "1"}}, unique},
      {"not an address", {D{"Not Valid!", "1"}}, "database: invalid module address `Not Valid!`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parse_initial_dependencies(ModuleId("kid"), ModuleId("root"), kRelease, c.deps);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), c.want);
  }
}

// Each case damages a good row in one place and expects the text for that place. The texts differ,
// so the order and wording of the checks are both visible to callers.
TEST(ChildSelectionCheck, FirstDifferenceWins) {
  struct Case {
    std::string_view name;
    ChildReservation reservation;
    // Edits the good row just before the check. A lambda with an empty body leaves the row as it
    // is.
    std::function<void(ChildModuleRow&)> change;
    std::string want;  // empty: passes
  };
  // An upper-case release also differs from the selected one, but the format error is what comes
  // out, so the shape is checked before the value. A missing name fails only if the reservation
  // asked for one. An id written with angle brackets counts as the same record.
  const Case cases[] = {
      {"matching row", reservation("Kid", "kid"), [](auto&) {}, ""},
      {"null name, reservation without name", reservation(), [](auto& r) { r.name.reset(); }, ""},
      {"null name, reservation with name", reservation("Kid"), [](auto& r) { r.name.reset(); },
       "database: child name differs from selected placement"},
      {"key missing", reservation({}, "docs"), [](auto& r) { r.key.reset(); },
       "database: child key differs from selected placement"},
      {"other id", reservation(), [](auto& r) { r.id = "module:other"; },
       "database: child registry row is not the selected submodule identity"},
      {"parent incarnation null", reservation(), [](auto& r) { r.parent_incarnation.reset(); },
       "database: submodule `kid` has an incomplete parent lifetime"},
      {"other parent", reservation(), [](auto& r) { r.parent = "module:elsewhere"; },
       "database: submodule `kid` is stored beneath a different parent than selected"},
      {"upper-case release", reservation(), [](auto& r) { r.initial_release = std::string(64, 'A'); },
       "database: release id must be exactly 64 lowercase hexadecimal characters"},
      {"other release", reservation(), [](auto& r) { r.initial_release = kOtherRelease; },
       "database: submodule `kid` differs from the selected release or dependencies"},
      {"quoted id", reservation(), [](auto& r) { r.id = "module:⟨kid⟩"; }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from a fresh row, so one case's change can't leak into the next.
    auto row = good_row();
    c.change(row);
    auto got = child_selection_check(row, c.reservation, ModuleId("root"));
    if (c.want.empty()) {
      ASSERT_TRUE(got) << got.error().text();
      // On success the record ids have become bare module ids, `module:kid` to `kid`, and the
      // incarnations come along from the row.
      EXPECT_EQ(got->module.module.text(), "kid");
      EXPECT_EQ(got->module.incarnation.text(), kChildInc);
      EXPECT_EQ(got->parent->module.text(), "root");
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), c.want);
    }
  }
}

// The two reads expect opposite values of `enabled`: a reserved row must still be disabled, an
// activated one must be enabled and must belong to the same lifetime as the row staged before.
TEST(ChildRowReads, ReservedAndActivatedVerdicts) {
  // Only `enabled` varies between calls. The unknown key `extra` is there to show that additional
  // columns don't make a row unreadable.
  const auto row_json = [](bool enabled) {
    return json_of(std::string(R"({"id":"module:kid","name":"Kid","key":"kid","incarnation":")") +
                   std::string(kChildInc) + R"(","parent":"module:root","parent_incarnation":")" +
                   std::string(kParentInc) + R"(","enabled":)" + (enabled ? "true" : "false") +
                   R"(,"initial_release":")" + kRelease + R"(","extra":1})");
  };
  // No row is a success that holds an empty optional. Callers therefore have three outcomes to
  // handle: an error, no row, and a checked row.
  auto none = check_reserved_child_row(json::Value(), reservation());
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  auto reserved = check_reserved_child_row(row_json(false), reservation("Kid", "kid"));
  ASSERT_TRUE(reserved && *reserved) << (reserved ? "" : reserved.error().text());
  // An enabled row at this stage means that the submodule is already live, so the reservation must
  // not take it over.
  auto active_as_reserved = check_reserved_child_row(row_json(true), reservation());
  ASSERT_FALSE(active_as_reserved);
  EXPECT_EQ(active_as_reserved.error().text(), "database: submodule `kid` already exists in the registry");

  // The first dereference opens the result and the second the optional; both were asserted above.
  // This checked row is what the activation read is compared with.
  const CheckedChildRow staged = **reserved;
  auto still_disabled = check_activated_child_row(row_json(false), staged);
  ASSERT_FALSE(still_disabled);
  EXPECT_EQ(still_disabled.error().text(), "database: submodule `kid` did not enable");
  auto active = check_activated_child_row(row_json(true), staged);
  ASSERT_TRUE(active && *active);

  auto other_lifetime = staged;
  // The module id stays the same and only the incarnation changes, as when a module is removed and
  // created anew. Matching on the id alone would accept the wrong lifetime.
  other_lifetime.module.incarnation = module::ModuleIncarnation("0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a00");
  auto changed = check_activated_child_row(row_json(true), other_lifetime);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().text(), "database: submodule `kid` changed incarnation during activation");
}

TEST(DecodeChildModuleRow, ArrayFormAndShapeFaults) {
  // A row may also arrive as an array, read by position in the field order of `ChildModuleRow`. A
  // null in a nullable position becomes an empty optional.
  auto array = decode_child_module_row(json_of(std::string(R"(["module:kid",null,null,")") + std::string(kChildInc) +
                                               R"(",null,null,false,")" + kRelease + R"("])"));
  ASSERT_TRUE(array) << array.error().text();
  EXPECT_FALSE(array->name.has_value());
  EXPECT_FALSE(array->parent.has_value());

  // An object that lacks fields, one whose id is a number, and a value that is no row at all. All
  // of them must be reported as JSON faults, so the test looks at the kind and not at the text.
  for (std::string_view bad : {R"({"id":"module:kid","enabled":false})", R"({"id":1})", R"("row")"}) {
    SCOPED_TRACE(bad);
    auto got = decode_child_module_row(json_of(bad));
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().is(error::LibError::Kind::kJson)) << got.error().text();
  }
}

TEST(ChildRowMatchesPlacement, ComparesIdentityReleaseParentAndDependencyOrder) {
  using D = deployment::ModuleDependency;
  deployment::ReleaseDescriptor descriptor;
  descriptor.release_id = kRelease;
  descriptor.specification.manifest.identity = "kid";
  descriptor.specification.manifest.parent = "root";
  // Listed in the same order as in the staged row below, since the lists are compared position by
  // position.
  descriptor.specification.manifest.dependencies = {D{"a", "1"}, D{"b", "2"}};
  CheckedChildRow staged{{ModuleId("kid"), module::ModuleIncarnation(std::string(kChildInc))},
                         kRelease,
                         {D{"a", "1"}, D{"b", "2"}},
                         ModuleRef{ModuleId("root"), module::ModuleIncarnation(std::string(kParentInc))}};
  EXPECT_TRUE(child_row_matches_placement(staged, descriptor));
  // The same two dependencies in swapped order don't match. Both sides must therefore be sorted
  // beforehand, as `parse_initial_dependencies` does for a reservation.
  auto reordered = staged;
  std::swap(reordered.dependencies[0], reordered.dependencies[1]);
  EXPECT_FALSE(child_row_matches_placement(reordered, descriptor));
  // Every further check starts from a new copy of `staged`, so only the one changed field can be
  // the cause of the mismatch.
  auto other_release = staged;
  other_release.release = kOtherRelease;
  EXPECT_FALSE(child_row_matches_placement(other_release, descriptor));
  auto other_parent = staged;
  other_parent.parent->module = ModuleId("other");
  EXPECT_FALSE(child_row_matches_placement(other_parent, descriptor));
}

}  // namespace
}  // namespace kavro::module_substrate
