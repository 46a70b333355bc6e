// The connection book and the actions that change it.

#include "module_git/connection_actions.hpp"
#include "module_git/connection_book.hpp"
#include "module_git/official_repository.hpp"
#include "module_git_fixture.hpp"

namespace kavro::module_git::testing {
namespace {

// Expected for an id recorded in the book's removed set. The next text is for an id that was never
// listed, so the two tell apart a deliberate removal and an unknown choice.
constexpr std::string_view kRemoved = "The selected connection was removed. Select another connection.";
constexpr std::string_view kUnavailable = "The selected connection is unavailable. Select another connection.";

// Adds access to the stored book. Tests that write the file directly create its folder first.
class ConnectionsTest : public ModuleGitTest {
 protected:
  [[nodiscard]] stdfs::path book_file() const { return paths().home / "connections.json"; }
  // Reads from disk on each call, so expectations see what an action really saved. A failed read
  // is recorded as a test failure and yields an empty book, which lets the test continue without
  // touching a missing value.
  [[nodiscard]] ConnectionBook book() const {
    auto b = read_connection_book(root());
    EXPECT_TRUE(b) << b.error().message;
    return b ? *b : ConnectionBook{};
  }
};

TEST_F(ConnectionsTest, WithoutAFileTheBuiltInConnectionIsActive) {
  // A missing file stands for a book that holds just the built-in entry, not for an empty one.
  EXPECT_EQ(book().entries.size(), 1u);
  EXPECT_TRUE(*builtin_connection_active(root()));
  EXPECT_EQ(*resolve_connection_choice(root(), "tolvarn"), "tolvarn");
  EXPECT_EQ(*resolve_connection_choice(root(), "anonymous"), "anonymous");
  // A "secret:" choice resolves to itself without being listed, while a "connection:" id needs an
  // entry that says which credential it uses.
  EXPECT_EQ(*resolve_connection_choice(root(), "secret:ANY"), "secret:ANY");
  EXPECT_EQ(resolve_connection_choice(root(), "connection:pack").error().message, kUnavailable);
  EXPECT_EQ(resolve_connection_choice(root(), "connection:pack").error().code,
            git_run::ModuleGitErrc::kConnectionUnknown);
  // Looking things up must not create the file.
  EXPECT_FALSE(stdfs::exists(book_file()));
}

TEST_F(ConnectionsTest, DamagedBooksAreUnavailableToEveryReader) {
  stdfs::create_directories(paths().home);
  // In order: no removed list, text after the closing brace, a repeated top-level key, an entry
  // without a credential, entries given as an array, and a document that is cut off.
  for (std::string_view text :
       {R"({"entries":{}})", R"({"entries":{},"removed":[]} x)", R"({"entries":{},"removed":[],"removed":[]})",
        R"({"entries":{"a":{"id":"a","name":"n"}},"removed":[]})", R"({"entries":[],"removed":[]})", "{"}) {
    SCOPED_TRACE(text);
    write_file(book_file(), std::string(text));
    EXPECT_EQ(read_connection_book(root()).error().message, "Connections unavailable.");
    EXPECT_EQ(resolve_connection_choice(root(), "tolvarn").error().message, "Connections unavailable.");
    // Its words hold "unavailable" too; its kind tells it from an unknown id.
    EXPECT_EQ(resolve_connection_choice(root(), "connection:pack").error().code, git_run::ModuleGitErrc::kFailed);
    // Tests the result itself, not the value in it: a damaged book gives an error, not the answer
    // "inactive".
    EXPECT_FALSE(builtin_connection_active(root()));
    // The damaged file stays as it was, so its contents can still be recovered by hand.
    EXPECT_EQ(read_file(book_file()), text);
  }
  write_file(
      book_file(),
      R"({"x":1,"entries":{"a":{"id":"a","name":"first","credential":"c"},"a":{"id":"a","name":"second","credential":"c","extra":true}},"removed":["r","r"]})");
  // Some irregularities are accepted: unknown keys are ignored, the later of two entries with one
  // id wins, and a repeated removed id counts once. This differs from the repeated top-level key
  // refused above.
  EXPECT_EQ(book().entries.at("a").name, "second");
  EXPECT_EQ(book().removed, std::set<std::string>{"r"});
}

TEST_F(ConnectionsTest, TheWrittenBookHasItsFixedLayout) {
  ConnectionBook b;
  // Inserted with z before a, yet written in sorted order, as are the removed ids. The same book
  // therefore gives the same bytes however it was built up.
  b.entries["connection:z"] = {"connection:z", "Zed", "secret:Z"};
  b.entries["connection:a"] = {"connection:a", "Ay", "secret:A"};
  b.removed = {"tolvarn", "connection:old"};
  stdfs::create_directories(paths().home);
  ASSERT_TRUE(write_connection_book(root(), b));
  EXPECT_EQ(read_file(book_file()),
            "{\n  \"entries\": {\n    \"connection:a\": {\n      \"id\": \"connection:a\",\n      \"name\": \"Ay\",\n"
            "      \"credential\": \"secret:A\"\n    },\n    \"connection:z\": {\n      \"id\": \"connection:z\",\n"
            "      \"name\": \"Zed\",\n      \"credential\": \"secret:Z\"\n    }\n  },\n  \"removed\": [\n"
            "    \"connection:old\",\n    \"tolvarn\"\n  ]\n}");
  EXPECT_EQ(book(), b);
  // Empty collections stay on one line, and the text ends at the closing brace without a newline.
  EXPECT_EQ(connection_book_text(ConnectionBook{}), "{\n  \"entries\": {},\n  \"removed\": []\n}");
}

TEST_F(ConnectionsTest, ActionsFollowTheStateTable) {
  // absent -> listed (with a credential)
  auto saved =
      save_connection(root(), "connection:github", "  GitHub  ", std::string("secret:GITHUB_connection_github"));
  ASSERT_TRUE(saved) << saved.error().message;
  // Spaces around the name are trimmed before it is stored.
  EXPECT_EQ(book().entries.at("connection:github"),
            (GitConnection{"connection:github", "GitHub", "secret:GITHUB_connection_github"}));
  // The new connection and the built-in one, which a missing file already implies. Sorted by id,
  // "connection:github" comes before "tolvarn".
  ASSERT_EQ(saved->credential_connections.size(), 2u);
  EXPECT_EQ(saved->credential_connections[0].id, "connection:github");

  // listed -> listed, keeping the credential when none is given
  ASSERT_TRUE(save_connection(root(), "connection:github", "Renamed", std::nullopt));
  EXPECT_EQ(book().entries.at("connection:github").credential, "secret:GITHUB_connection_github");
  EXPECT_EQ(book().entries.at("connection:github").name, "Renamed");

  // listed -> removed; removed without a credential stays removed
  auto removed = remove_connection(root(), "connection:github");
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->removed_connections, std::vector<std::string>{"connection:github"});
  EXPECT_FALSE(book().entries.contains("connection:github"));
  auto again = save_connection(root(), "connection:github", "GitHub", std::nullopt);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, kRemoved);
  EXPECT_TRUE(book().removed.contains("connection:github"));

  // removed -> listed with a credential
  ASSERT_TRUE(save_connection(root(), "connection:github", "GitHub", std::string("secret:NEW")));
  // Listing an id again has to clear its removal mark, or the next lookup would still answer that
  // it was removed.
  EXPECT_FALSE(book().removed.contains("connection:github"));
  EXPECT_EQ(*resolve_connection_choice(root(), "connection:github"), "secret:NEW");

  // absent, without a credential: only a "secret:" id resolves
  EXPECT_EQ(save_connection(root(), "connection:pack", "Pack repository", std::nullopt).error().message, kUnavailable);
  ASSERT_TRUE(save_connection(root(), "secret:DEPLOY", "Deploy", std::nullopt));
  // The id of a "secret:" connection doubles as its credential, so none has to be given.
  EXPECT_EQ(book().entries.at("secret:DEPLOY").credential, "secret:DEPLOY");

  // absent -> removed, even for a "secret:" choice that would otherwise pass
  ASSERT_TRUE(remove_connection(root(), "secret:NEVER"));
  // The removed set takes precedence over the rule that lets an unlisted "secret:" choice resolve
  // to itself.
  EXPECT_EQ(resolve_connection_choice(root(), "secret:NEVER").error().message, kRemoved);
  EXPECT_EQ(resolve_connection_choice(root(), "secret:NEVER").error().code, git_run::ModuleGitErrc::kConnectionRemoved);
}

TEST_F(ConnectionsTest, TheBuiltInConnectionSwitchesOffAndOn) {
  // Switching off is recorded as a removal, so lookups give the same answer as for any other
  // removed connection.
  ASSERT_TRUE(set_builtin_connection(root(), false));
  EXPECT_EQ(resolve_connection_choice(root(), "tolvarn").error().message, kRemoved);
  EXPECT_FALSE(*builtin_connection_active(root()));
  auto on = set_builtin_connection(root(), true);
  ASSERT_TRUE(on);
  EXPECT_TRUE(*builtin_connection_active(root()));
  EXPECT_EQ(*resolve_connection_choice(root(), "tolvarn"), "tolvarn");
  // Switching off dropped the entry, so switching on has to put the standard one back.
  EXPECT_EQ(book().entries.at("tolvarn"), builtin_connection());

  // An existing entry of that id is kept as it is.
  ASSERT_TRUE(save_connection(root(), "tolvarn", "Mirror", std::string("secret:MIRROR")));
  ASSERT_TRUE(set_builtin_connection(root(), false));
  EXPECT_FALSE(book().entries.contains("tolvarn"));
  // The switch-off above also dropped the customised entry, so it is saved again. Switching on
  // then meets a listed entry and must not replace it with the standard one.
  ASSERT_TRUE(save_connection(root(), "tolvarn", "Mirror", std::string("secret:MIRROR")));
  ASSERT_TRUE(set_builtin_connection(root(), true));
  EXPECT_EQ(book().entries.at("tolvarn"), (GitConnection{"tolvarn", "Mirror", "secret:MIRROR"}));
}

TEST_F(ConnectionsTest, InputChecks) {
  constexpr std::string_view kBadId = "module_git: connection_id must be tolvarn, connection:<name>, or secret:<name>";
  // Prefixes are case-sensitive and, unlike names, ids are not trimmed, so the trailing space is
  // fatal. The last id is 11 + 150 = 161 characters long, which is over the limit.
  for (const std::string& id : std::vector<std::string>{"Connection:x", "Secret:x", "tolvarn ", "other",
                                                        "connection:" + std::string(150, 'x')}) {
    EXPECT_EQ(save_connection(root(), id, "n", std::string("secret:A")).error().message, kBadId) << id;
  }
  // A bare prefix with nothing after it is accepted as an id, though "secret:" alone is refused as
  // a credential further down.
  EXPECT_TRUE(save_connection(root(), "connection:", "n", std::string("secret:A")));
  EXPECT_TRUE(save_connection(root(), "secret:", "n", std::string("secret:A")));
  // The last name ends in U+0085, a control character that takes two bytes in UTF-8, so looking
  // for control codes among ASCII bytes alone would miss it. Blank names fail because nothing is
  // left after trimming.
  for (const std::string& name : std::vector<std::string>{"a\tb", std::string(129, 'n'), "   ", "", "a\xC2\x85"}) {
    EXPECT_EQ(save_connection(root(), "connection:x", name, std::string("secret:A")).error().message,
              "Enter a valid connection name.");
  }
  EXPECT_TRUE(save_connection(root(), "connection:x", std::string(128, 'n'), std::string("secret:A")));
  // A secret needs a name without hyphens. The built-in id is a valid choice elsewhere but cannot
  // serve as a stored credential.
  for (const std::string& credential :
       std::vector<std::string>{"secret:", "secret:a-b", "secret:" + std::string(129, 'a'), "tolvarn"}) {
    EXPECT_EQ(save_connection(root(), "connection:x", "n", credential).error().message,
              "Choose a named secret for this connection.")
        << credential;
  }
  // The limit of 128 applies to the part after "secret:", so the whole credential may have 7 + 128
  // = 135 characters.
  EXPECT_TRUE(save_connection(root(), "connection:x", "n", "secret:" + std::string(128, 'a')));
  // The checks before the lock wrote nothing for refused ids.
  EXPECT_FALSE(book().entries.contains("other"));
}

TEST(ConnectionHelpersTest, RepositoryChoicesAndSecretNames) {
  const std::string official = official_root_repository_base();
  // A choice stored for the repository wins, even for the official address, which would otherwise
  // use the built-in connection.
  EXPECT_EQ(connection_for_repository({{official + ".git", "secret:X"}}, official + ".git"), "secret:X");
  // A trailing slash does not stop the address from being recognised as the official one.
  EXPECT_EQ(connection_for_repository({}, official + "/"), "tolvarn");
  EXPECT_EQ(connection_for_repository({}, "https://h.example.test/r"), "anonymous");
  EXPECT_EQ(github_env_key("connection:github"), "GITHUB_connection_github");
  EXPECT_EQ(github_env_key("connection:pack"), "GITHUB_connection_pack");
  // Replacement works per character, not per byte: the two-byte é gives one underscore and the
  // exclamation mark the other. Working on bytes would give three.
  EXPECT_EQ(github_env_key("caf\xC3\xA9!"), "GITHUB_caf__");
  // The 7-character prefix counts towards the limit, so 121 of the 200 letters remain. The result
  // still fits the 128 allowed for a secret name.
  EXPECT_EQ(github_env_key(std::string(200, 'a')).size(), 128u);
}

}  // namespace
}  // namespace kavro::module_git::testing
