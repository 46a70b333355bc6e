// The initial registry's checks that touch no database: placement inputs,
// the selected tree, the proof of a registry answer, the activation batch.

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "deployment/initial_registry.hpp"
#include "deployment/registry_activation.hpp"
#include "json/reader.hpp"
#include "temp_dir.hpp"

namespace kavro::deployment {
namespace {

namespace stdfs = std::filesystem;

// Release ids built from one repeated hexadecimal digit, 64 characters long, which is the shape
// the registry check demands. Three different ones let a test put one release where another is
// expected without making the id itself malformed.
const std::string kA(64, 'a');
const std::string kB(64, 'b');
const std::string kC(64, 'c');
// The incarnations differ in their last digit alone. A row that names the right module with the
// wrong one of these therefore fails on the lifetime and not on the format.
constexpr std::string_view kRootInc = "0190aaaa-0000-7000-8000-000000000001";
constexpr std::string_view kChildInc = "0190aaaa-0000-7000-8000-000000000002";
constexpr std::string_view kOtherInc = "0190aaaa-0000-7000-8000-000000000003";

// Builds a placement whose recorded facts agree: the target and the release both carry `id`, and
// the target's release is the selected one. The tests start from this and spoil one field, so a
// refusal can be traced to that field.
InitialModulePlacement input(const std::string& id, std::optional<std::string> parent, stdfs::path target,
                             const std::string& release) {
  InitialModulePlacement p;
  p.module_id = id;
  p.parent_id = std::move(parent);
  p.target = std::move(target);
  p.selected_release = release;
  p.target_module_id = id;
  p.release_module_id = id;
  p.target_release = release;
  return p;
}

// Folds success and refusal into one string, so that a table can hold the accepted case beside the
// refused ones. A message that changes by a word fails the comparison.
std::string check_text(const InitialModulePlacement& root, const std::vector<InitialModulePlacement>& children) {
  auto r = check_initial_placements(root, children);
  return r ? "ok" : r.error().message();
}

TEST(InitialRegistry, PlacementInputs) {
  kavro::test::TempDir tmp;
  const auto base = tmp.path();
  // Only `p`, `p/b` and the link to `p` exist on disk. Targets such as `p/root` and `p/a` are not
  // there, and the good case shows that a target need not exist as long as its parent does.
  stdfs::create_directories(base / "p" / "b");
  stdfs::create_directory_symlink(base / "p", base / "link");
  const auto root = input("root", std::nullopt, base / "p" / "root", kA);
  auto child = [&](std::string id, stdfs::path target) { return input(id, "root", std::move(target), kB); };
  // Each of these two copies disagrees in one recorded fact: `a` with a release that says `x`, and
  // `a` selected at kB while its target records kC.
  auto mismatched = child("a", base / "p" / "a");
  mismatched.release_module_id = "x";
  auto other_release = child("a", base / "p" / "a");
  other_release.target_release = kC;
  struct Case {
    const char* name;
    InitialModulePlacement root;
    std::vector<InitialModulePlacement> children;
    std::string expected;
  };
  const std::string overlap = "initial physical roots must be distinct and nonoverlapping";
  // `b` and `bc` in the good case share a string prefix but are siblings, so overlap has to be
  // judged by whole path components. The link case spells one directory in two ways, `p/a` and
  // `link/a`, which are the same place once the link is resolved; a comparison of the spelled
  // paths would miss it.
  const Case cases[] = {
      {"good", root, {child("b", base / "p" / "b"), child("bc", base / "p" / "bc")}, "ok"},
      {"root named otherwise",
       input("top", std::nullopt, base / "p" / "top", kA),
       {},
       "initial placement requires module:root"},
      {"root with parent",
       input("root", "root", base / "p" / "root", kA),
       {},
       "initial placement requires module:root"},
      {"recorded id differs", root, {mismatched}, "initial placement input for `a` has a mismatched target or release"},
      {"recorded release differs",
       root,
       {other_release},
       "initial placement input for `a` has a mismatched target or release"},
      {"relative target",
       root,
       {child("a", "p/a")},
       "initial placement input for `a` has a mismatched target or release"},
      {"same target", root, {child("a", base / "p" / "a"), child("b", base / "p" / "a")}, overlap},
      {"nested target", root, {child("a", base / "p" / "b"), child("c", base / "p" / "b" / "c")}, overlap},
      {"same through a link", root, {child("a", base / "p" / "a"), child("b", base / "link" / "a")}, overlap},
      {"file-system root", root, {child("a", "/")}, "initial physical root lacks a parent"},
      {"parent step", root, {child("a", base / "p" / "..")}, "initial physical root lacks a name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(check_text(c.root, c.children), c.expected);
  }
  // A parent directory that does not exist comes back as an I/O error, not as one of the fixed
  // refusal texts, so this case checks the error's kind and stays out of the table.
  auto missing = check_initial_placements(root, {child("a", base / "nowhere" / "a")});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), error::LibError::Kind::kIo);
}

// The children go in as b, a and must come out as a, b behind the root, so the result does not
// depend on the caller's order. The dependencies in the accepted tree run both ways between root
// and child: the root names b, and a names the root.
TEST(InitialRegistry, TreeIsTheRootThenItsChildrenById) {
  const InitialTreeModule root{"root", kA, {{"b", kB}}, std::nullopt};
  const InitialTreeModule b{"b", kB, {}, "root"};
  const InitialTreeModule a{"a", kC, {{"root", kA}}, "root"};
  auto tree = build_initial_tree(root, {b, a});
  ASSERT_TRUE(tree.has_value());
  ASSERT_EQ(tree->size(), 3u);
  EXPECT_EQ((*tree)[0].id, "root");
  EXPECT_EQ((*tree)[1].id, "a");
  EXPECT_EQ((*tree)[2].id, "b");

  const std::string unique = "initial tree children must be unique direct children of module:root";
  struct Case {
    const char* name;
    InitialTreeModule root;
    std::vector<InitialTreeModule> children;
    std::string expected;
  };
  // A dependency has to match on both id and release. In the last case the root asks for `b` at kC
  // while the tree holds `b` at kB, which is refused although the id is present.
  const Case cases[] = {
      {"no root", InitialTreeModule{"top", kA, {}, std::nullopt}, {}, "initial tree requires module:root"},
      {"child twice", root, {b, b}, unique},
      {"grandchild", root, {b, InitialTreeModule{"c", kC, {}, "b"}}, unique},
      {"child named root", root, {InitialTreeModule{"root", kC, {}, "root"}}, unique},
      {"outside dependency",
       InitialTreeModule{"root", kA, {{"z", kB}}, std::nullopt},
       {},
       "initial dependency `z` is outside the selected tree"},
      {"wrong release",
       InitialTreeModule{"root", kA, {{"b", kC}}, std::nullopt},
       {b},
       "initial dependency `b` does not name its selected release"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = build_initial_tree(c.root, c.children);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.expected);
  }
}

// Writes one registry row as JSON text without checking any value, so malformed ids and releases
// can be produced too. An absent parent or parent incarnation leaves its member out altogether
// instead of writing null. In the format strings a doubled brace stands for one literal brace.
std::string row(std::string_view id, std::string_view inc, std::optional<std::string_view> parent,
                std::optional<std::string_view> parent_inc, bool enabled, std::string_view release) {
  std::string out = fmt::format(R"({{"id":"{}","incarnation":"{}")", id, inc);
  if (parent) out += fmt::format(R"(,"parent":"{}")", *parent);
  if (parent_inc) out += fmt::format(R"(,"parent_incarnation":"{}")", *parent_inc);
  return out + fmt::format(R"(,"enabled":{},"initial_release":"{}"}})", enabled, release);
}

TEST(InitialRegistry, RegistryAnswerIsProvedAgainstTheTree) {
  const std::vector<InitialTreeModule> tree{{"root", kA, {}, std::nullopt}, {"a", kB, {}, "root"}};
  const auto root_row = row("module:root", kRootInc, std::nullopt, std::nullopt, false, kA);
  const auto child_row = row("module:a", kChildInc, "module:root", kRootInc, false, kB);
  auto verify = [&](const std::string& rows) {
    auto value = json::read(R"({"modules":[)" + rows + "]}");
    EXPECT_TRUE(value.has_value()) << rows;
    return verify_initial_registry(*value, tree);
  };

  // The result has two layers: the outer one tells whether the answer could be proved, the inner
  // one whether there is a registry at all. The rows are keyed by the bare id `a`, although the
  // record is called `module:a`.
  auto good = verify(root_row + "," + child_row);
  ASSERT_TRUE(good.has_value() && good->has_value());
  EXPECT_FALSE((*good)->enabled);
  EXPECT_EQ((*good)->rows.at("a").parent->incarnation.text(), kRootInc);
  // An answer with no modules is not an error. It succeeds with an empty inner value, which a
  // caller must tell apart from a registry that contradicts the tree.
  auto empty = verify("");
  ASSERT_TRUE(empty.has_value());
  EXPECT_FALSE(empty->has_value());

  struct Case {
    const char* name;
    std::string rows;
    std::string expected;
  };
  // Most cases keep two rows, the same number as the tree, so that they get past the comparison of
  // sizes and reach the check they are named for. In the stale lifetime case the child names
  // `module:root` correctly but with kOtherInc, while the root row carries kRootInc.
  const Case cases[] = {
      {"row missing", root_row, "root registry does not exactly equal the selected initial tree"},
      {"row too many",
       root_row + "," + child_row + "," + row("module:b", kOtherInc, "module:root", kRootInc, false, kC),
       "root registry does not exactly equal the selected initial tree"},
      {"unselected", root_row + "," + row("module:b", kChildInc, "module:root", kRootInc, false, kB),
       fmt::format("root registry contains unselected initial module `b@{}`", kChildInc)},
      {"parent without incarnation",
       root_row + "," + row("module:a", kChildInc, "module:root", std::nullopt, false, kB),
       fmt::format("initial module `a@{}` has incomplete parent identity", kChildInc)},
      {"upper-case release",
       root_row + "," + row("module:a", kChildInc, "module:root", kRootInc, false, std::string(63, 'b') + "B"),
       "release id must be exactly 64 lowercase hexadecimal characters"},
      {"other release", root_row + "," + row("module:a", kChildInc, "module:root", kRootInc, false, kC),
       fmt::format("initial module `a@{}` differs from the selected storage facts", kChildInc)},
      {"mixed enabled", root_row + "," + row("module:a", kChildInc, "module:root", kRootInc, true, kB),
       fmt::format("initial registry has a forbidden mixed enabled state")},
      {"stale parent lifetime", root_row + "," + row("module:a", kChildInc, "module:root", kOtherInc, false, kB),
       "initial registry is not one exact root with direct children"},
      {"not a record id", root_row + "," + row("a", kChildInc, "module:root", kRootInc, false, kB),
       "initial module must be a module record id, got `a`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = verify(c.rows);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.expected);
  }

  // The row lacks its incarnation and also has `x` as a release, and the answer holds one row for
  // a tree of two. The missing field is what gets reported, as a JSON error, so the shape of a row
  // is read before its values are compared.
  auto missing = json::read(R"({"modules":[{"id":"module:root","enabled":false,"initial_release":"x"}]})");
  auto r = verify_initial_registry(*missing, tree);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), error::LibError::Kind::kJson);
  EXPECT_EQ(r.error().json()->message, "missing field `incarnation`");
}

TEST(InitialRegistry, BatchEnablesTheChildrenFirstAndTheRootLast) {
  // The statement parameters are numbered by position in this list: a is 0, b is 1 and the root is
  // 2.
  const auto text = activation_batch_text({{"a", "root"}, {"b", "root"}, {"root", std::nullopt}});
  const auto a = text.find("UPDATE ONLY type::record('module', $activate_0_id)");
  const auto b = text.find("UPDATE ONLY type::record('module', $activate_1_id)");
  const auto root = text.find("UPDATE ONLY type::record('module', $activate_2_id)");
  // This has to be asserted first. A failed find gives npos, the largest value, so a missing root
  // update would let `b < root` pass. A missing update for a or b needs no such guard, since npos
  // would fail its own comparison.
  ASSERT_NE(root, std::string::npos);
  EXPECT_LT(a, b);
  EXPECT_LT(b, root);
  EXPECT_LT(text.rfind("THROW"), a);  // every check before the first write
  EXPECT_NE(text.find("initial root changed before batch activation"), std::string::npos);
  // The root has no parent, so no parent parameter may be mentioned for position 2.
  EXPECT_EQ(text.find("$activate_2_parent"), std::string::npos);
  EXPECT_TRUE(text.starts_with("BEGIN TRANSACTION;\n"));
  EXPECT_TRUE(text.ends_with("COMMIT TRANSACTION;\n"));
}

}  // namespace
}  // namespace kavro::deployment
