// Chains, admission routes and the lookup family, decided on the registry as
// the database front returns it (quoted and hyphenated ids included), and on
// hand-made snapshots for the faults the kernel schema does not let in.

#include "registry/admission_route.hpp"

#include <gtest/gtest.h>

#include "db/connection.hpp"
#include "json/writer.hpp"
#include "registry/module_chain.hpp"
#include "registry/module_lookup.hpp"
#include "registry/registry_snapshot.hpp"
#include "run_awaitable.hpp"
#include "seeded_registry.hpp"

namespace kavro::registry {
namespace {

using test::run;

// Throws when the read fails, since gtest's ASSERT macros cannot be used in a function that
// returns a value; gtest then reports the exception as the calling test's failure, with the
// error's text. Each call reads the rows anew, so a test that edits its snapshot changes nothing
// for the others.
RegistrySnapshot read_seeded() {
  auto snapshot = run(read_registry_rows(ModuleId("root"), test::seeded_registry().client));
  if (!snapshot) throw std::runtime_error(snapshot.error().text());
  return std::move(*snapshot);
}

// The module's id together with the lifetime the snapshot holds for it. An id the snapshot lacks
// makes at() throw, so a misspelt id in a test fails loudly instead of comparing against an empty
// value.
ModuleRef current(const RegistrySnapshot& s, std::string_view id) {
  return s.modules.at(ModuleId(std::string(id))).module;
}

// "<id>" in a text becomes the current lifetime of module id.
std::string fill(const RegistrySnapshot& s, std::string text) {
  for (const auto& [id, entry] : s.modules) {
    const std::string tag = "<" + id.text() + ">";
    // The search starts again from the front after each replacement. It ends because the text put
    // in has the form id@incarnation, without angle brackets, so it brings in no new tag: "`<a2>`
    // ... `<a2>`" takes two rounds and then finds nothing.
    for (auto at = text.find(tag); at != std::string::npos; at = text.find(tag)) {
      text.replace(at, tag.size(), entry.module.text());
    }
  }
  return text;
}

TEST(SeededRegistry, DecodesTheIdsAsTheEngineWritesThem) {
  const auto& seeded = test::seeded_registry();
  // The engine quotes ids with a hyphen or a leading digit.
  auto raw = run(db::query_statement(db::QueryBindings(seeded.client, std::string(kRegistryRowsQuery))));
  ASSERT_TRUE(raw) << raw.error().text();
  const auto text = json::write_compact(*raw);
  // Looks at the raw reply, where the id stands between U+27E8 and U+27E9. The snapshot below is
  // asked for the plain `alpha-1` and `9lives`, so decoding has to take these brackets off.
  EXPECT_NE(text.find("\"module:\u27E8alpha-1\u27E9\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"module:\u27E89lives\u27E9\""), std::string::npos) << text;

  const auto s = read_seeded();
  EXPECT_EQ(s.modules.size(), 10u);
  EXPECT_EQ(s.grants.size(), 8u);
  const auto& a2 = s.modules.at(ModuleId("a2"));
  // A module's key is apart from its id: a2 is called `docs` under its parent, while alpha-1 has
  // the same text for both. The address and key path tests below depend on this difference.
  EXPECT_EQ(a2.key, "docs");
  EXPECT_EQ(a2.parent, current(s, "alpha-1"));
  EXPECT_EQ(s.modules.at(ModuleId("alpha-1")).key, "alpha-1");
  EXPECT_FALSE(s.modules.at(ModuleId("root")).parent);
  EXPECT_FALSE(s.modules.at(ModuleId("off")).enabled);
  // The parent link names a lifetime, not just an id. Kid points at an earlier lifetime of
  // old-parent, which is why walks up from it fail although a module old-parent is there.
  EXPECT_EQ(s.modules.at(ModuleId("kid")).parent->incarnation.text(), test::seeded_registry().old_parent_incarnation);
  // Grants are checked by position, so this relies on the rows coming in a fixed order: index 6 is
  // the grant the route cases call g7, the one that names the old lifetime of redo.
  EXPECT_EQ(s.grants[3].target, current(s, "9lives"));
  EXPECT_EQ(s.grants[6].target.incarnation.text(), test::seeded_registry().old_redo_incarnation);
}

TEST(SeededRegistry, AdmissionRoutes) {
  const auto s = read_seeded();
  const auto& seeded = test::seeded_registry();
  // The snapshot holds one entry per id, with its current lifetime, so references to an earlier
  // lifetime or to an id that is not there have to be put together by hand.
  const ModuleRef old_parent{ModuleId("old-parent"), ModuleIncarnation(seeded.old_parent_incarnation)};
  const ModuleRef old_redo{ModuleId("redo"), ModuleIncarnation(seeded.old_redo_incarnation)};
  const ModuleRef ghost{ModuleId("ghost"), ModuleIncarnation("01a28320-0000-7000-8000-000000000009")};
  // `old-redo` and `ghost` are caught before the lookup because neither is an id in the snapshot;
  // current() would throw on them.
  auto ref = [&](std::string_view id) -> ModuleRef {
    if (id == "old-redo") return old_redo;
    if (id == "ghost") return ghost;
    return current(s, id);
  };
  struct Case {
    std::string_view home, target;
    std::string_view issuer;  // "" = admitted without a grant, "-" = refused
    std::string want_error = "";
  };
  const std::string stale_parent = "module lifetime `" + old_parent.text() + "` is not current";
  // A home that is the target itself or an ancestor of it needs no grant: root reaches a2 through
  // alpha-1. Where the chain of either side is broken (disabled, stale or unknown), the row
  // expects that fault by name and not a missing grant, as with kid -> root and root -> kid.
  const Case cases[] = {
      {"root", "a2", ""},
      {"alpha-1", "a2", ""},
      {"a2", "a2", ""},
      {"root", "root", ""},
      // Upward needs a grant from a current ancestor of both sides: g1's
      // issuer is the home itself, g2 is disabled.
      {"a2", "alpha-1", "-", "module `<a2>` is not admitted to `<alpha-1>`"},
      {"b2", "alpha-1", "alpha-1"},  // the target itself, an ancestor of the home
      {"a2", "9lives", "root"},
      {"a2", "b2", "alpha-1"},  // g5 and g6 both count; the earlier is named
      {"b2", "a2", "-", "module `<b2>` is not admitted to `<a2>`"},
      {"b2", "redo", "-", "module `<b2>` is not admitted to `<redo>`"},  // g7 names redo's old lifetime
      {"a2", "redo", "-", "module `<a2>` is not admitted to `<redo>`"},  // g8's issuer is no ancestor of a2
      {"a2", "root", "-", "module `<a2>` is not admitted to `<root>`"},
      {"root", "under-off", "-", "disabled module `off`"},
      {"under-off", "root", "-", "disabled module `off`"},
      {"off", "off", "-", "disabled module `off`"},
      {"kid", "root", "-", stale_parent},
      {"root", "kid", "-", stale_parent},
      {"old-redo", "root", "-", "module lifetime `" + old_redo.text() + "` is not current"},
      {"a2", "ghost", "-", "unknown module `ghost`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.home) + " -> " + std::string(c.target));
    auto route = admission_route(s, ref(c.home), ref(c.target));
    if (c.issuer == "-") {
      ASSERT_FALSE(route);
      EXPECT_EQ(route.error().text(), fill(s, c.want_error));
      // Tests the text as written in the table, before fill. Only the refusals for want of a grant
      // begin with "module `<"; the other faults begin with "module lifetime", "disabled" or
      // "unknown", and for them the text alone is compared.
      if (c.want_error.starts_with("module `<")) {
        EXPECT_TRUE(route.error().is<module::substrate::NotAdmitted>());
      }
      continue;
    }
    ASSERT_TRUE(route) << route.error().text();
    EXPECT_EQ(route->home, ref(c.home));
    EXPECT_EQ(route->target, ref(c.target));
    if (c.issuer.empty()) {
      EXPECT_FALSE(route->issuer);
    } else {
      // Compares id and lifetime, so an issuer named by an earlier lifetime would fail here.
      EXPECT_EQ(route->issuer, ref(c.issuer));
    }
  }
}

TEST(SeededRegistry, SessionModulesAndChains) {
  const auto s = read_seeded();
  auto route = admission_route(s, current(s, "a2"), current(s, "b2"));
  ASSERT_TRUE(route);
  auto records = collect_session_modules(s, *route);
  ASSERT_TRUE(records);
  std::vector<std::string> ids;
  for (const auto& r : *records) ids.push_back(r.module.module.text());
  // The ancestries of both sides joined, in id order: a2 gives a2, alpha-1 and root, b2 gives b2,
  // alpha-1 and root, and the two they share are listed once.
  EXPECT_EQ(ids, (std::vector<std::string>{"a2", "alpha-1", "b2", "root"}));
  EXPECT_EQ((*records)[0], s.modules.at(ModuleId("a2")));

  auto chain = resolve_module_chain(s, current(s, "a2"));
  ASSERT_TRUE(chain);
  // A chain runs from the top down and leaves the root out, so the root's own chain is empty. Each
  // link pairs the module's lifetime with its key, hence `docs` and not `a2`.
  EXPECT_EQ(*chain, (ModuleChain{{current(s, "alpha-1"), "alpha-1"}, {current(s, "a2"), "docs"}}));
  EXPECT_TRUE(resolve_module_chain(s, current(s, "root"))->empty());
  auto ancestry = module_ancestry(s, current(s, "b2"));
  ASSERT_TRUE(ancestry);
  // Unlike a chain, the ancestry holds the root as well as the module itself.
  EXPECT_EQ(*ancestry, (AncestrySet{current(s, "b2"), current(s, "alpha-1"), current(s, "root")}));

  EXPECT_EQ(module_key_path(s, ModuleId("b2")).value(), (std::vector<std::string>{"alpha-1", "notes"}));
  EXPECT_TRUE(module_key_path(s, ModuleId("root")).value().empty());
  EXPECT_EQ(module_key_path(s, ModuleId("ghost")).error().text(), "unknown module `ghost`");
  // Here both ends are left out, the module and the root, so alpha-1, directly under the root, has
  // no ancestors to name.
  EXPECT_EQ(module_ancestor_ids(s, ModuleId("a2")).value(), (std::vector<ModuleId>{ModuleId("alpha-1")}));
  EXPECT_TRUE(module_ancestor_ids(s, ModuleId("alpha-1")).value().empty());
  EXPECT_TRUE(module_ancestor_ids(s, ModuleId("root")).value().empty());
  EXPECT_EQ(module_ancestor_ids(s, ModuleId("under-off")).error().text(), "disabled module `off`");

  const std::vector<ModuleId> listed{ModuleId("root"), ModuleId("alpha-1"), ModuleId("a2")};
  EXPECT_EQ(nearest_listed_module(s, ModuleId("a2"), listed).value(), ModuleId("a2"));
  EXPECT_EQ(nearest_listed_module(s, ModuleId("b2"), listed).value(), ModuleId("alpha-1"));
  // The root is listed and still is not an answer, neither for itself nor for 9lives right below
  // it; the caller gets nullopt. Below the root the module itself is tried first, then its
  // ancestors, so b2 falls back to alpha-1.
  EXPECT_EQ(nearest_listed_module(s, ModuleId("root"), listed).value(), std::nullopt);
  EXPECT_EQ(nearest_listed_module(s, ModuleId("9lives"), listed).value(), std::nullopt);

  // Disabled subtrees and children of an earlier parent lifetime are not
  // reached; siblings come in lifetime order, breadth first.
  std::vector<std::string> subtree;
  const auto root_subtree = module_subtree(s, ModuleId("root"));
  ASSERT_TRUE(root_subtree);
  for (const auto& m : *root_subtree) subtree.push_back(m.module.text());
  // Seven of the ten modules: off and under-off drop out with the disabled subtree, and kid with
  // its stale parent link. They are skipped without an error, whereas starting at kid, as below,
  // is one.
  EXPECT_EQ(subtree, (std::vector<std::string>{"root", "9lives", "alpha-1", "old-parent", "redo", "a2", "b2"}));
  auto members = collect_subtree_chains(s, current(s, "alpha-1"));
  ASSERT_TRUE(members);
  ASSERT_EQ(members->size(), 3u);
  // The members start with alpha-1 itself, so b2 is the third. Its chain is still counted from the
  // root and not from the module the subtree was asked for, so alpha-1 stays in it.
  EXPECT_EQ((*members)[2].chain, (ModuleChain{{current(s, "alpha-1"), "alpha-1"}, {current(s, "b2"), "notes"}}));
  EXPECT_EQ(module_subtree(s, ModuleId("kid")).error().text(),
            "module lifetime `old-parent@" + test::seeded_registry().old_parent_incarnation + "` is not current");
}

TEST(SeededRegistry, ModuleAddresses) {
  const auto s = read_seeded();
  struct Case {
    std::string_view base;
    std::vector<std::string> segments;
    std::optional<std::string> want;
  };
  // A single segment may be an id or a key under the base; longer addresses are followed by key,
  // one level at a time, and stop at a disabled module. Case counts, and an empty address names
  // nothing, not even the base. A base that is broken or unknown gives nullopt rather than an
  // error.
  const Case cases[] = {
      {"root", {"alpha-1", "docs"}, "a2"},
      {"root", {"nine"}, "9lives"},    // a key under the base
      {"root", {"9lives"}, "9lives"},  // an id
      {"alpha-1", {"notes"}, "b2"},
      {"root", {"off"}, "off"},  // one segment naming an id: enabled or not
      {"root", {"off", "under-off"}, std::nullopt},
      {"root", {"alpha-1", "nope"}, std::nullopt},
      {"root", {"Alpha-1"}, std::nullopt},
      {"root", {}, std::nullopt},
      {"kid", {"x"}, std::nullopt},  // broken base
      {"ghost", {"alpha-1", "docs"}, std::nullopt},
  };
  for (const auto& c : cases) {
    // front() on an empty vector is undefined, and one case has no segments.
    SCOPED_TRACE(std::string(c.base) + " " + (c.segments.empty() ? "" : c.segments.front()));
    auto got = resolve_module_address(s, ModuleId(std::string(c.base)), c.segments);
    EXPECT_EQ(got ? std::optional<std::string>(got->text()) : std::nullopt, c.want);
  }
}

TEST(SeededRegistry, ChildKeyPathsFromTheRoot) {
  const auto s = read_seeded();
  struct Case {
    std::vector<std::string> keys;
    // nullopt means that the path was not found; an empty list is a result of its own, the root
    // reached with no keys. A path found gives one id per key, without the root: alpha-1, docs
    // becomes alpha-1, a2.
    std::optional<std::vector<std::string>> want;
  };
  using Ids = std::vector<std::string>;
  const Case cases[] = {
      {{}, Ids{}},
      {{"alpha-1", "docs"}, Ids{"alpha-1", "a2"}},
      {{"nine"}, Ids{"9lives"}},
      {{"9lives"}, std::nullopt},             // an id is not a key here
      {{"docs"}, std::nullopt},               // a grandchild's key under the root
      {{"off"}, std::nullopt},                // disabled
      {{"old-parent", "kid"}, std::nullopt},  // kid names an earlier lifetime of its parent
      {{"alpha-1", "docs", "x"}, std::nullopt},
      {{"alpha-1/docs"}, std::nullopt},  // one key, never split
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keys.empty() ? std::string("(none)") : c.keys.front());
    auto got = resolve_child_key_path(s, c.keys);
    std::optional<Ids> texts;
    if (got) {
      // Makes the list present before it is filled, so that an empty path found does not compare
      // equal to nullopt.
      texts.emplace();
      for (const auto& id : *got) texts->push_back(id.text());
    }
    EXPECT_EQ(texts, c.want);
  }
  // Any parent, enabled or not; the first in id order.
  EXPECT_EQ(find_module_by_key(s, "docs"), ModuleId("a2"));
  EXPECT_EQ(find_module_by_key(s, "kid"), ModuleId("kid"));
  EXPECT_EQ(find_module_by_key(s, "under-off"), ModuleId("under-off"));
  EXPECT_EQ(find_module_by_key(s, "a2"), std::nullopt);
  // In this copy the key `docs` moves from a2 to b2, and the answer has to follow the keys the
  // entries hold now.
  auto shared = s;
  shared.modules.at(ModuleId("b2")).key = "docs";
  shared.modules.at(ModuleId("a2")).key = "zz";
  EXPECT_EQ(find_module_by_key(shared, "docs"), ModuleId("b2"));

  auto rootless = s;
  rootless.root = ModuleId("ghost");
  // With no entry for the configured root even the empty path fails, though it gives an empty list
  // on the snapshot as read.
  EXPECT_EQ(resolve_child_key_path(rootless, {}), std::nullopt);
}

// ---- Snapshots the kernel schema would refuse to hold -----------------------

ModuleRef lt(std::string_view id, char n = '1') {
  return ModuleRef{ModuleId(std::string(id)),
                   ModuleIncarnation(std::string("01a28320-0000-7000-8000-00000000000") + n)};
}

RegistrySnapshot snapshot_of(std::vector<RegistryModuleEntry> entries, std::string root = "root") {
  RegistrySnapshot s{ModuleId(std::move(root)), {}, {}};
  // Files each entry under its own id, so of two entries with one id the later stays. The snapshot
  // has no grants.
  for (auto& e : entries) s.modules.insert_or_assign(e.module.module, std::move(e));
  return s;
}

TEST(HandMadeSnapshot, WalkFaults) {
  const auto cycle = snapshot_of(
      {{lt("root"), "root", std::nullopt, true}, {lt("a"), "a", lt("b"), true}, {lt("b"), "b", lt("a"), true}});
  // The walk from a goes to b and back to a, and the error names the module met a second time.
  // Starting at b, as the route's target does below, it names b.
  EXPECT_EQ(resolve_module_chain(cycle, lt("a")).error().text(), "module ancestry cycle at `a`");
  EXPECT_EQ(admission_route(cycle, lt("root"), lt("b")).error().text(), "module ancestry cycle at `b`");

  const auto detached = snapshot_of({{lt("root"), "root", std::nullopt, true},
                                     {lt("island"), "island", std::nullopt, true},
                                     {lt("c"), "c", lt("island"), true}});
  EXPECT_EQ(resolve_module_chain(detached, lt("c")).error().text(),
            "module `island` does not terminate at the configured root");
  // A fault counts only on the path walked: the detached island does not disturb the root's own
  // chain in the same snapshot.
  EXPECT_TRUE(resolve_module_chain(detached, lt("root")));
  // The root is whatever the snapshot was read for.
  const auto other_root = snapshot_of({{lt("root"), "root", std::nullopt, true}}, "main");
  EXPECT_EQ(resolve_module_chain(other_root, lt("root")).error().text(),
            "module `root` does not terminate at the configured root");

  const auto root_off = snapshot_of({{lt("root"), "root", std::nullopt, false}, {lt("a"), "a", lt("root"), true}});
  for (const auto& start : {lt("root"), lt("a")}) {
    EXPECT_EQ(resolve_module_chain(root_off, start).error().text(), "disabled module `root`");
  }
  // The lifetime asked for does not match the entry, and this is reported ahead of the disabled
  // root further up the same walk.
  EXPECT_EQ(resolve_module_chain(root_off, lt("a", '2')).error().text(),
            "module lifetime `a@01a28320-0000-7000-8000-000000000002` is not current");
}

TEST(HandMadeSnapshot, SiblingsSharingAKeyNameNeither) {
  auto s = snapshot_of({{lt("root"), "root", std::nullopt, true},
                        {lt("x"), "same", lt("root"), true},
                        {lt("y"), "same", lt("root"), true}});
  // Two enabled siblings answer to the key, so it is ambiguous and names neither. Once y is
  // disabled it no longer counts, and x is found.
  EXPECT_EQ(resolve_module_address(s, ModuleId("root"), {"same"}), std::nullopt);
  s.modules.at(ModuleId("y")).enabled = false;
  EXPECT_EQ(resolve_module_address(s, ModuleId("root"), {"same"}), ModuleId("x"));
  // An id wins over a key of the same text.
  s.modules.insert_or_assign(ModuleId("z"), RegistryModuleEntry{lt("z"), "x", lt("root"), true});
  EXPECT_EQ(resolve_module_address(s, ModuleId("root"), {"x"}), ModuleId("x"));
  EXPECT_EQ(resolve_module_address(RegistrySnapshot{ModuleId("root"), {}, {}}, ModuleId("root"), {"x"}), std::nullopt);
}

TEST(RetryableRegistryError, ClassesByVariantAndText) {
  namespace s = module::substrate;
  struct Case {
    module::ModuleSubstrateError error;
    bool retry;
  };
  // Neither the kind of error nor its text decides alone. "Resource busy" is worth a retry from
  // TargetOperationFailed but not from AttestationFailed, and a TargetTransactionConflict counts
  // only when its text says that the transaction can be retried.
  const Case cases[] = {
      {s::RegistryReadFailed{"index by_ns_key already contains `x`"}, true},
      {s::TargetPrincipalLookupFailed{"Resource busy"}, true},
      {s::TargetTransactionConflict{"Transaction conflict: write, this transaction can be retried"}, true},
      {s::TargetTransactionConflict{"Transaction conflict: write"}, false},
      {s::AdmissionRevalidationFailed{"by_ns_key"}, false},
      {s::TargetSessionGrantFailed{"resource busy"}, false},
      {s::TargetOperationFailed{"Resource busy"}, true},
      {s::UnknownModule{ModuleId("Resource busy")}, false},
      {s::AttestationFailed{"Resource busy"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.debug());
    EXPECT_EQ(is_retryable_registry_error(c.error), c.retry);
  }
}

}  // namespace
}  // namespace kavro::registry
