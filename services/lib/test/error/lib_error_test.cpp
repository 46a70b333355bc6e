/*
 * Pins the wording of the library's errors, the rules for module addresses and the names a person
 * may give a module. Errors are built directly and compared as display text and as debug text. A
 * LibError can also be wrapped into a ModuleSubstrateError, and the tests check that its kind,
 * transport code and refusal flag survive the wrapping. The address tests run the same inputs
 * through several validators to show where they differ, and the last test ties the refusals told
 * to a person to the rule that makes a module's key.
 */
#include "error/lib_error.hpp"

#include <gtest/gtest.h>

#include "module/child_name_refusal.hpp"
#include "module/module_address.hpp"
#include "module/module_substrate_error.hpp"

namespace kavro {
namespace {

using error::LibError;

TEST(LibError, DisplayTexts) {
  struct Case {
    LibError error;
    std::string display;
    std::string debug;
  };
  // Most kinds put a prefix before their message, and an empty message leaves the bare prefix. An
  // unconfirmed publication and a schema halt show their message alone. The debug form names the
  // kind and escapes quotes, so x "q" becomes Db("x \"q\"").
  const Case cases[] = {
      {LibError::config("missing required environment variable SURREAL_USER"),
       "config: missing required environment variable SURREAL_USER",
       "Config(\"missing required environment variable SURREAL_USER\")"},
      {LibError::config(""), "config: ", "Config(\"\")"},
      {LibError::db("x \"q\""), "database: x \"q\"", "Db(\"x \\\"q\\\"\")"},
      {LibError::generation_publication_unconfirmed("whole text"), "whole text",
       "GenerationPublicationUnconfirmed(\"whole text\")"},
      {LibError::transaction_conflict(""), "database transaction conflict: ", "TransactionConflict(\"\")"},
      {LibError(http::HttpError{http::HttpErrc::kConnect, "connection refused"}), "http: connection refused",
       "Http(HttpError { kind: Connect, message: \"connection refused\" })"},
      {LibError(error::JsonError{"expected value", 1, 7}), "json: expected value at line 1 column 7",
       "Json(Error(\"expected value\", line: 1, column: 7))"},
      {LibError(error::IoError::from_errno(2)), "io: No such file or directory (os error 2)",
       "Io(Os { code: 2, message: \"No such file or directory (os error 2)\" })"},
      {LibError(error::IoError::custom(std::string(error::kInvalidUtf8Stream))),
       "io: stream did not contain valid UTF-8", "Io(Custom { message: \"stream did not contain valid UTF-8\" })"},
      {LibError(error::SchemaHalt{7, "halt: fix the schema"}), "halt: fix the schema",
       "SchemaHalt(SchemaHalt { code: 7, message: \"halt: fix the schema\" })"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.display);
    EXPECT_EQ(c.error.text(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

TEST(ModuleSubstrateError, DisplayTexts) {
  using namespace module;
  namespace s = module::substrate;
  // Display texts write a module reference as id@incarnation, here `alpha@one`.
  const ModuleRef alpha{ModuleId("alpha"), ModuleIncarnation("one")};
  const ModuleRef beta{ModuleId("beta"), ModuleIncarnation("two")};
  struct Case {
    ModuleSubstrateError error;
    std::string display;
  };
  // The field name is put into a fixed sentence, hence the doubled word in "module session session
  // namespace". A missing actual value is shown as `NONE`.
  const Case cases[] = {
      {s::SessionMismatch{"session namespace", "alpha", std::nullopt},
       "module session session namespace mismatch: expected `alpha`, got `NONE`"},
      {s::SessionMismatch{"session namespace", "alpha", "beta"},
       "module session session namespace mismatch: expected `alpha`, got `beta`"},
      {s::NotAdmitted{alpha, beta}, "module `alpha@one` is not admitted to `beta@two`"},
      {s::StaleModule{alpha}, "module lifetime `alpha@one` is not current"},
      {s::InvalidAddress{"stage", "X"}, "invalid stage address `X`"},
      {s::MissingTargetPrincipal{ModuleId("m"), "u1"}, "module `m` has no active target user for root subject `u1`"},
      {s::UnauthenticatedSession{}, "module session is not authenticated"},
      {lib_error_into_substrate(LibError::db("request session has an uncertain prior operation")),
       "target module operation failed: database: request session has an uncertain prior operation"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.display);
    EXPECT_EQ(c.error.text(), c.display);
  }
  // The debug form keeps an optional value visible as Some("a"), where the display text shows just
  // the value.
  EXPECT_EQ(ModuleSubstrateError(s::SessionMismatch{"f", "e", "a"}).debug(),
            "SessionMismatch { field: \"f\", expected: \"e\", actual: Some(\"a\") }");
  EXPECT_EQ(ModuleSubstrateError(s::StaleModule{alpha}).debug(),
            "StaleModule(ModuleRef { module: ModuleId(\"alpha\"), incarnation: ModuleIncarnation(\"one\") })");
  EXPECT_EQ(ModuleSubstrateError(s::UnknownMember{}).debug(), "UnknownMember");
  // The index is the position of UnknownMember among the variant's alternatives. Adding or moving
  // one ahead of it changes the number and fails this line.
  EXPECT_EQ(ModuleSubstrateError(s::UnknownMember{}).value().index(), 23u);
  // With true the debug text is spread over several lines, with four spaces of indent and a comma
  // after the last field too.
  EXPECT_EQ(debug_text(alpha, true),
            "ModuleRef {\n    module: ModuleId(\"alpha\"),\n    incarnation: ModuleIncarnation(\"one\"),\n}");
}

// The cause travels with the text, so a caller decides on what failed, never
// on words a statement or an address could also spell.
TEST(ModuleSubstrateError, KeepsTheDatabaseLayersCause) {
  using namespace module;
  using Kind = LibError::Kind;
  namespace s = module::substrate;
  // Takes the route of a real transport failure, HttpError to LibError to substrate error, so the
  // cause has two conversions to survive.
  const auto transport = [](http::HttpErrc kind, std::string message) {
    return lib_error_into_substrate(LibError(http::HttpError{kind, std::move(message)}));
  };
  struct Case {
    std::string name;
    ModuleSubstrateError error;
    // An empty kind means that no database cause is expected at all. The transport code is set
    // only for the HTTP rows.
    std::optional<Kind> kind;
    std::optional<http::HttpErrc> via;
    bool refused = false;
  };
  // Several rows carry misleading words on purpose: a URL that names SurrealDB, a statement that
  // quotes the size limit, a plain error worded like a refusal. Each must be judged by its kind
  // and flag. A transaction conflict counts as a refused statement too.
  const Case cases[] = {
      {"an answer past the client's bound",
       transport(http::HttpErrc::kTooLarge,
                 "error sending request for url (http://127.0.0.1:8000/sql): answer body exceeds the size limit"),
       Kind::kHttp, http::HttpErrc::kTooLarge},
      {"a refused connection to an address that names SurrealDB",
       transport(http::HttpErrc::kConnect, "error sending request for url (http://SurrealDB:8000/sql): refused"),
       Kind::kHttp, http::HttpErrc::kConnect},
      {"a statement that spells the bound's words",
       lib_error_into_substrate(
           LibError::statement_refused("SurrealDB query error: \"answer body exceeds the size limit\"")),
       Kind::kDb, std::nullopt, true},
      {"an answer that reads as a refused statement but is none",
       lib_error_into_substrate(LibError::db("SurrealDB query error: said by a status")), Kind::kDb, std::nullopt},
      {"a transaction conflict", lib_error_into_substrate(LibError::transaction_conflict("retry")),
       Kind::kTransactionConflict, std::nullopt, true},
      {"the session's own refusal", s::TargetOperationFailed{"request session has an uncertain prior operation"},
       std::nullopt, std::nullopt},
      {"another error", s::UnauthenticatedSession{}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto* cause = database_cause(c.error);
    ASSERT_EQ(cause != nullptr, c.kind.has_value());
    // The assertion above has already matched an absent cause against an empty kind, so nothing is
    // left to compare and the pointer must not be read.
    if (cause == nullptr) continue;
    EXPECT_EQ(cause->kind, *c.kind);
    EXPECT_EQ(cause->transport, c.via);
    EXPECT_EQ(cause->statement_refused, c.refused);
  }
}

TEST(ModuleAddress, Validators) {
  using namespace module;
  struct Case {
    std::string input;
    bool address, token, record_id;
  };
  // All three trim their input. An address may start with a digit but a token may not, and both
  // stop at 64 characters of lower case letters, digits and hyphens. A record id is looser: upper
  // case, underscores and 500 characters pass, dots and inner spaces do not.
  const Case cases[] = {
      {" alpha-1 ", true, true, true},
      {"9lives", true, false, true},
      {"Alpha", false, false, true},
      {"_alpha", false, false, true},
      {"alpha.beta", false, false, false},
      {"Bob_Smith-2", false, false, true},
      {"a b", false, false, false},
      {"\xc3\xa9", false, false, false},
      {std::string(64, 'a'), true, true, true},
      {std::string(65, 'a'), false, false, true},
      {std::string(500, 'a'), false, false, true},
      {"", false, false, false},
      {"   ", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(parse_module_address(c.input).has_value(), c.address);
    EXPECT_EQ(parse_address_token(c.input, "stage").has_value(), c.token);
    EXPECT_EQ(check_record_id_token(c.input, "user").has_value(), c.record_id);
  }
  // The error quotes the trimmed input, so three spaces appear as an empty address.
  EXPECT_EQ(parse_module_address("   ").error().text(), "invalid module address ``");
  EXPECT_EQ(parse_address_token(" 9x ", "stage").error().text(), "invalid stage address `9x`");
  EXPECT_EQ(check_record_id_token("a.b", "module_service").error().text(),
            "config: module_service must be a simple record id token");

  EXPECT_EQ(parse_user_record_id("user:bob"), "bob");
  // Spaces are trimmed around the whole text and again after the colon.
  EXPECT_EQ(parse_user_record_id(" user: bob "), "bob");
  // The prefix is matched with its case and must be "user", and the id behind it may be neither
  // empty nor hold a dot.
  for (auto no : {"User:bob", "user:", "user:a.b", "module:bob"}) EXPECT_EQ(parse_user_record_id(no), std::nullopt);
}

TEST(ModuleAddress, KeyFromName) {
  using namespace module;
  auto ok = module_key_from_name("  My  Module ");
  ASSERT_TRUE(ok.has_value());
  // The pair holds the name to show and the key. Only the ends of the name are trimmed; its inner
  // double space stays, while the key turns the run into one hyphen.
  EXPECT_EQ(ok->first, "My  Module");
  EXPECT_EQ(ok->second, "my-module");
  EXPECT_EQ(module_key_from_name("--Hello__World--")->second, "hello-world");
  // Hyphens are allowed characters, but they are dropped at both ends, so nothing is left for the
  // key and the address check fails on an empty text.
  EXPECT_EQ(module_key_from_name("---").error().text(), "database: invalid module address ``");
  EXPECT_EQ(module_key_from_name("Caf\xc3\xa9").error().text(),
            "database: module name must contain letters, numbers, spaces or dashes");
  // 1 + 255 + 1 makes 257 characters, one too many. The length is judged on the name, since its
  // key would be just "a-b".
  EXPECT_EQ(module_key_from_name("a" + std::string(255, ' ') + "b").error().text(),
            "database: module name is too long");
  // 70 letters are a permitted name, but the lower-cased key is over the 64 characters of an
  // address.
  EXPECT_EQ(module_key_from_name(std::string(70, 'A')).error().text(),
            "database: invalid module address `" + std::string(70, 'a') + "`");
}

// Names a person types for a new child: each refused one is told in words
// what is wrong and what to do; the names a module can be made of pass.
TEST(ModuleAddress, ChildNameRefusalsSayWhatToDo) {
  using module::child_name_refusal;
  // The two fragments enclose the offending character, so each row spells out only how that
  // character is shown.
  const std::string letters =
      "A module's name may hold only the letters A to Z, digits, spaces, hyphens and underscores, and ";
  const std::string rename =
      " is not one of them. Type the name without it: once the module is made, Settings \u2192 Module renames it to "
      "any name you like.";
  struct Case {
    std::string name;
    std::optional<std::string> refusal;
  };
  // Exactly 64 characters, and each single space becomes one hyphen, so the key is 64 long as
  // well. Adding an "s" gives the refused 65.
  const std::string longest_key_name = "Desk team of the northern office that plans the long winter road";
  // A visible character is quoted, while a control or zero-width one is named by its code point. A
  // byte that is not UTF-8 is reported as U+FFFD, the replacement character. The root row is
  // refused in any case of letters, since the key is lower-cased.
  const Case cases[] = {
      {"Kid", std::nullopt},
      {longest_key_name, std::nullopt},
      {"  Team_2 -- north ", std::nullopt},
      {"Zed Caf\xc3\xa9", letters + "\u201C\xc3\xa9\u201D" + rename},
      {"Projekt \xc3\x84rger", letters + "\u201C\xc3\x84\u201D" + rename},
      {"a.b", letters + "\u201C.\u201D" + rename},
      {"tab\x01", letters + "the character U+0001" + rename},
      {"zero\xe2\x80\x8bwidth", letters + "the character U+200B" + rename},
      {"bad \xff byte", letters + "the character U+FFFD" + rename},
      {longest_key_name + "s",
       "This name is too long: a module's address is its name's letters and digits with a hyphen between words, at "
       "most 64 characters, and this name makes 65. Shorten it."},
      {"a" + std::string(255, ' ') + "b",
       "This name is too long: a module's name may have at most 256 characters. Shorten it."},
      {"  ", "Type a name for the module: a word or more of the letters A to Z or digits."},
      {"-- _", "Type a name for the module: a word or more of the letters A to Z or digits."},
      {"ROOT", "\u201CRoot\u201D names the top module of this installation. Choose another name."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(child_name_refusal(c.name), c.refusal);
    // The words refuse exactly what the key rule refuses, the root's key apart.
    const auto key = module::module_key_from_name(c.name);
    // Checked in both directions: a name without a key must have a refusal, and a refusal needs a
    // missing key or the key "root". "ROOT" does get a key, so it needs the second half.
    EXPECT_EQ(c.refusal.has_value(), !key.has_value() || key->second == "root");
  }
}

}  // namespace
}  // namespace kavro
