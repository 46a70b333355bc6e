/*
 * Tables of JSON inputs and expected results for the code that turns a stored row into a typed
 * record and decides who may read it. The tests climb from single values and record keys, through
 * owner and upstream, to whole rows and then to access, which works on rows parsed from JSON.
 * Values that do not fit mostly become "no value" or a default; only an unusable owner, or a row
 * that is not an object, makes the whole row fail. No repository or file is involved.
 */
#include "hosted_git/repo_row.hpp"

#include <limits>

#include <gtest/gtest.h>

#include "json/reader.hpp"
#include "json/writer.hpp"

namespace kavro::hosted_git {
namespace {

// Text that does not parse fails the test but yields a default value, so the remaining cases of a
// table still run.
json::Value parse(std::string_view text) {
  auto v = json::read(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

TEST(RepoRowTest, JsonTextAndU64) {
  struct Case {
    const char* json;
    std::optional<std::string> text;
  } cases[] = {
      {R"("NONE")", std::nullopt},
      {R"("none")", "none"},
      {R"("")", std::nullopt},
      {"null", std::nullopt},
      {"0", "0"},
      {"5", "5"},
      {R"({"a":[1,true]})", R"({"a":[1,true]})"},
      {"false", "false"},
      {R"("x y")", "x y"},
  };
  // The exact text "NONE", the empty string and null all mean "no value", while lower-case "none"
  // is ordinary text. Values that are not strings come back as their compact JSON, so 0 and false
  // are values and not absences.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const auto v = parse(c.json);
    EXPECT_EQ(json_text(&v), c.text);
  }
  EXPECT_EQ(json_text(nullptr), std::nullopt);

  struct U64Case {
    const char* json;
    std::optional<std::uint64_t> value;
  } numbers[] = {{"0", 0},
                 {"42", 42},
                 {"18446744073709551615", 18446744073709551615ULL},
                 {"-1", std::nullopt},
                 {"1.5", std::nullopt},
                 {"1e3", std::nullopt},
                 {R"("7")", std::nullopt},
                 {"18446744073709551616", std::nullopt}};
  // Only a plain run of digits within 64 bits counts. 18446744073709551615 is the largest value,
  // and one more gives no value instead of being clamped. 1e3 is a whole number but is refused for
  // its form, and "7" for being a string.
  for (const auto& c : numbers) {
    SCOPED_TRACE(c.json);
    const auto v = parse(c.json);
    EXPECT_EQ(json_u64(&v), c.value);
  }
  EXPECT_EQ(json_u64(nullptr), std::nullopt);

  const auto object = parse(R"({"a":"NONE","b":"x","c":7})");
  EXPECT_EQ(json_field_text(object, "a"), std::nullopt);
  EXPECT_EQ(json_field_text(object, "b"), "x");
  EXPECT_EQ(json_field_text(object, "c"), "7");
  EXPECT_EQ(json_field_text(object, "d"), std::nullopt);
  // The outer value is an array, so there is no field to find even though "b" occurs in it.
  EXPECT_EQ(json_field_text(parse(R"(["b"])"), "b"), std::nullopt);
}

TEST(RepoRowTest, RecordKeys) {
  // The two results differ for objects. With an id of "x:y" the text form keeps the whole id,
  // while the key drops the part before the colon and gives "y". With an object nested inside id,
  // only the key reaches the inner "module:root".
  struct Case {
    const char* json;
    std::optional<std::string> key_text;
    std::optional<std::string> key;
  } cases[] = {
      {R"("git_token:⟨abc⟩")", "abc", "abc"},
      {R"("module:`core`")", "core", "core"},
      {R"("core")", "core", "core"},
      {R"({"id":"x:y"})", "x:y", "y"},
      {R"({"id":{"id":"module:root"}})", std::nullopt, "root"},
      {"5", std::nullopt, std::nullopt},
      {R"("::")", std::nullopt, std::nullopt},
      {R"("a:⟨b:c⟩")", "b:c", "b:c"},
      {R"("git_token:`a\\`b`")", "a`b", "a`b"},
      {R"("⟨`k`⟩")", std::nullopt, std::nullopt},
      {R"({"x":1})", std::nullopt, std::nullopt},
  };
  // Quoted keys keep their inner colons, so the bracketed b:c stays whole. In the escaped case
  // JSON first turns the double backslash into one, and that one then protects the inner backtick,
  // giving a`b. A key quoted twice yields nothing.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const auto v = parse(c.json);
    EXPECT_EQ(record_key_text(v), c.key_text);
    EXPECT_EQ(record_key(v), c.key);
  }
}

TEST(RepoRowTest, OwnerAndUpstreamRoundTrip) {
  const RepoOwner module{RepoOwner::Kind::kModule, "m1", "inc1"};
  // Compared as text, so the order of the fields is part of the expectation. A default owner is of
  // the release kind and writes nothing but its kind.
  EXPECT_EQ(json::write_compact(repo_owner_json(module)), R"({"kind":"module","module":"m1","incarnation":"inc1"})");
  EXPECT_EQ(json::write_compact(repo_owner_json(RepoOwner{})), R"({"kind":"release"})");
  const RepoUpstream upstream{"core", "m1", "inc1"};
  const auto up = repo_upstream_json(upstream);
  EXPECT_EQ(json::write_compact(up), R"({"repo":"core","via":{"module":"m1","incarnation":"inc1"}})");
  EXPECT_EQ(parse_repo_upstream(up), upstream);
  // An absent upstream is written as an explicit null, a form that the row parser accepts as
  // absent.
  EXPECT_TRUE(repo_upstream_json(std::nullopt).is_null());

  // The row is built from the writers' own output, so a field name changed on only one side breaks
  // the comparison below.
  const auto row = json::Value::object({{"owner", repo_owner_json(module), {}}, {"upstream", up, {}}});
  auto parsed = parse_hosted_repo_row("r1", row);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->owner, module);
  EXPECT_EQ(parsed->upstream, upstream);
}

TEST(RepoRowTest, ParseRow) {
  auto full = parse_hosted_repo_row("0123456789abcdefghjkmnpqrs", parse(R"({
      "id":"repository:other", "owner":{"kind":"module","module":"m","incarnation":"i"},
      "path":"system/x", "applied":"NONE", "name":"N", "description":7,
      "upstream":{"repo":"core","via":{"module":"m","incarnation":"i"}},
      "grants":[{"level":"everyone"},3], "grants_version":12})"));
  ASSERT_TRUE(full.has_value());
  // The id comes from the argument; the differing "id" inside the JSON is ignored.
  EXPECT_EQ(full->id, "0123456789abcdefghjkmnpqrs");
  EXPECT_EQ(full->path, "system/x");
  EXPECT_EQ(full->applied, std::nullopt);
  EXPECT_EQ(full->name, "N");
  EXPECT_EQ(full->description, "7");
  ASSERT_TRUE(full->upstream.has_value());
  // The parser keeps the number 3 among the grants. Sorting out entries of the wrong shape is left
  // to the access check.
  EXPECT_EQ(full->grants.size(), 2u);
  EXPECT_EQ(full->grants_version, 12);

  struct Refused {
    const char* name;
    const char* json;
  } refused[] = {
      {"no owner", R"({"path":"x"})"},
      {"owner not an object", R"({"owner":"release"})"},
      {"owner without kind", R"({"owner":{}})"},
      {"unknown kind", R"({"owner":{"kind":"user"}})"},
      {"module without incarnation", R"({"owner":{"kind":"module","module":"m"}})"},
      {"module incarnation NONE", R"({"owner":{"kind":"module","module":"m","incarnation":"NONE"}})"},
      {"module not a text", R"({"owner":{"kind":"module","module":5,"incarnation":"i"}})"},
      {"row not an object", R"([1])"},
  };
  // Every part of the owner must be usable. An incarnation of "NONE" counts as missing, and a
  // module given as the number 5 is refused, although a description of 7 in the row above was
  // accepted as text.
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(parse_hosted_repo_row("core", parse(c.json)).has_value());
  }

  struct Lenient {
    const char* name;
    const char* json;
    std::int64_t grants_version;
  } lenient[] = {
      {"upstream null", R"({"owner":{"kind":"release"},"upstream":null})", 0},
      {"upstream malformed", R"({"owner":{"kind":"release"},"upstream":{"repo":"x","via":{"module":1}}})", 0},
      {"grants not an array", R"({"owner":{"kind":"release"},"grants":{"a":1},"grants_version":"3"})", 0},
      {"version negative", R"({"owner":{"kind":"release"},"grants_version":-4})", -4},
      {"version too large", R"({"owner":{"kind":"release"},"grants_version":99999999999999999999})",
       std::numeric_limits<std::int64_t>::max()},
      {"version fraction", R"({"owner":{"kind":"release"},"grants_version":-2.9})", -2},
      {"version exponent", R"({"owner":{"kind":"release"},"grants_version":1.5e1})", 15},
      {"version huge exponent", R"({"owner":{"kind":"release"},"grants_version":1e300})",
       std::numeric_limits<std::int64_t>::max()},
  };
  // Outside the owner, a malformed field falls back to its default and the row survives. The
  // version is more forgiving than the unsigned reader above: -2.9 is cut toward zero to -2, 1.5e1
  // is 15, and 1e300 is held at the largest signed 64-bit value. A version in quotes becomes 0.
  for (const auto& c : lenient) {
    SCOPED_TRACE(c.name);
    auto row = parse_hosted_repo_row("root", parse(c.json));
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->owner.kind, RepoOwner::Kind::kRelease);
    EXPECT_FALSE(row->upstream.has_value());
    EXPECT_TRUE(row->grants.empty());
    EXPECT_EQ(row->grants_version, c.grants_version);
  }
}

TEST(RepoRowTest, ReadAccess) {
  // The base caller is usable and belongs to module "m", incarnation "i". Each variant changes one
  // field, so a different outcome can only come from that field.
  const HostedGitCaller caller{"t", "u", "m", "i", 0, std::nullopt, true};
  HostedGitCaller unusable = caller;
  unusable.usable = false;
  HostedGitCaller other_incarnation = caller;
  other_incarnation.incarnation = "i2";
  HostedGitCaller other_module = caller;
  other_module.module = "m2";

  // All rows get the id "repo1", which is what a granted access returns at the end.
  auto row = [](const char* json) {
    auto r = parse_hosted_repo_row("repo1", parse(json));
    EXPECT_TRUE(r.has_value()) << json;
    return r ? *r : HostedRepoRow{};
  };
  // There is no "applied" value here, so the active grant to everyone has no effect and only the
  // owning module, in the same incarnation, may read.
  const auto unapplied_with_everyone = row(
      R"({"owner":{"kind":"module","module":"m","incarnation":"i"},"grants":[{"level":"everyone","state":"active"}]})");
  const auto applied_own = row(R"({"owner":{"kind":"module","module":"m","incarnation":"i"},"applied":"abc"})");
  const auto release_plain = row(R"({"owner":{"kind":"release"}})");
  const auto release_everyone = row(R"({"owner":{"kind":"release"},"grants":[{"level":"everyone","state":"active"}]})");
  // One entry is paused and the other has no state at all; a grant to everyone counts only when
  // its state says "active".
  const auto release_everyone_paused =
      row(R"({"owner":{"kind":"release"},"grants":[{"level":"everyone","state":"paused"},{"level":"everyone"}]})");
  // The first two entries have the wrong shape and must be passed over without ending the search,
  // so that the third is still reached. This module grant works without a state, unlike one to
  // everyone.
  const auto release_module_grant = row(
      R"({"owner":{"kind":"release"},"grants":["x",{"level":5},{"level":"module","module":"m","incarnation":"i"}]})");

  struct Case {
    const char* name;
    // References are enough here: the callers and rows are locals declared above and outlive the
    // table.
    const HostedGitCaller& caller;
    const HostedRepoRow& row;
    bool readable;
  } cases[] = {
      {"unapplied: own module", caller, unapplied_with_everyone, true},
      {"unapplied: everyone grant ignored", other_module, unapplied_with_everyone, false},
      {"unapplied: other incarnation", other_incarnation, unapplied_with_everyone, false},
      {"unapplied: unusable caller", unusable, unapplied_with_everyone, false},
      {"applied: owner", caller, applied_own, true},
      {"applied: no grant", other_module, applied_own, false},
      {"release: no ownership", caller, release_plain, false},
      {"release: everyone active", other_module, release_everyone, true},
      {"release: everyone active but unusable", unusable, release_everyone, false},
      {"release: everyone not active", caller, release_everyone_paused, false},
      {"release: module grant", caller, release_module_grant, true},
      {"release: module grant, other incarnation", other_incarnation, release_module_grant, false},
  };
  // Whether a value is present is the verdict. An unusable caller is refused even where everyone
  // may read, and the same module in another incarnation is a stranger to both ownership and
  // grants.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto access = hosted_repo_read_access(c.caller, c.row);
    EXPECT_EQ(access.has_value(), c.readable);
    if (access) {
      EXPECT_EQ(*access, "repo1");
    }
  }
}

}  // namespace
}  // namespace kavro::hosted_git
