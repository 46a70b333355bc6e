// The AI status as administrators see it: connection rows listed and
// feature bindings described (the overview's load is in ai_store_test).

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ai/store/connection_listing.hpp"
#include "json/reader.hpp"

namespace kavro::ai::store {
namespace {

// The result is dereferenced unchecked, so the text has to be valid JSON.
json::Value listing_row(std::string_view text) { return *json::read(text); }

TEST(ConnectionListing, RecordKeysAndRows) {
  EXPECT_EQ(record_key("ai_connection:abc"), "abc");
  EXPECT_EQ(record_key("  abc \t"), "abc");
  // Only the part up to the first colon is cut off, so a key may itself contain one.
  EXPECT_EQ(record_key("ai_feature_use:ai_connection:x"), "ai_connection:x");
  EXPECT_EQ(record_key("module:"), "");
  // The bytes around the key are the angle brackets that quote a record id. The literal is split
  // in two because a hex escape takes every hex digit after it, and "0123abc" would be read as
  // part of it.
  EXPECT_EQ(record_key("ai_connection:\xE2\x9F\xA8"
                       "0123abc\xE2\x9F\xA9"),
            "0123abc");
  // With a blank in front the table name is not cut off; the text is only trimmed.
  EXPECT_EQ(record_key(" ai_connection:x"), "ai_connection:x");
  EXPECT_EQ(strip_table_prefix("ai_connection: k1 ", "ai_connection"), "k1");
  EXPECT_EQ(strip_table_prefix("ai_feature_use:k1", "ai_connection"), "ai_feature_use:k1");
  EXPECT_EQ(dots_to_underscores("knowledge.embedding"), "knowledge_embedding");
  EXPECT_FALSE(has_line_feed("a\rb"));
  EXPECT_TRUE(has_line_feed("a\nb"));

  struct Case {
    std::string_view name;
    std::string_view row;
    std::optional<ListedConnection> want;
  };
  // Of the four models, the one without an operation and the bare 7 are dropped while the row is
  // kept. A missing endpoint becomes empty and a missing `enabled` means true, but without an id,
  // a label or a text adapter the whole row is left out. The owner comes from the second argument,
  // not from the row.
  const std::vector<Case> cases = {
      {"whole row",
       R"({"id":"ai_connection:c1","label":"L","adapter":"gemini","endpoint":"https://e","enabled":false,)"
       R"("models":[{"id":"m","operation":"embed"},{"id":"x"},7,{"id":"g","operation":"generate"}]})",
       ListedConnection{"c1", "L", "gemini", "https://e", {{"m", "embed"}, {"g", "generate"}}, "mod", false}},
      {"id as an object, endpoint and enabled missing",
       R"({"id":{"tb":"ai_connection","id":"c2"},"label":"L","adapter":"ollama"})",
       ListedConnection{"c2", "L", "ollama", "", {}, "mod", true}},
      {"no label", R"({"id":"c3","adapter":"gemini"})", std::nullopt},
      {"numeric adapter", R"({"id":"c3","label":"L","adapter":5})", std::nullopt},
      {"no id", R"({"label":"L","adapter":"gemini"})", std::nullopt},
      {"not an object", R"(["c1"])", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(listed_connection_from_row(listing_row(c.row), "mod"), c.want);
  }
}

TEST(ConnectionListing, ResolvedLines) {
  const std::vector<ListedConnection> listed = {{"c1", "My Gemini", "gemini", "", {}, "m1", true}};
  FeatureUse use;
  use.feature_key = "knowledge.embedding";
  use.connection_owner = "m1";
  use.connection_id = "c1";
  use.model = "gemini-embedding-2";
  EXPECT_EQ(with_resolved_line(use, listed).resolved,
            "File search \xE2\x86\x92 My Gemini \xE2\x86\x92 gemini-embedding-2");
  // With no matching connection in the list, the owner and the id stand in for the label.
  EXPECT_EQ(with_resolved_line(use, {}).resolved, "File search \xE2\x86\x92 m1 / c1 \xE2\x86\x92 gemini-embedding-2");
  use.connection_owner = "m2";
  // The id c1 is in the list, but under owner m1: both have to match before the label is used.
  EXPECT_EQ(with_resolved_line(use, listed).resolved,
            "File search \xE2\x86\x92 m2 / c1 \xE2\x86\x92 gemini-embedding-2");
  use.model.reset();
  // Without a model the line says so, even though the binding still names a connection.
  EXPECT_EQ(with_resolved_line(use, listed).resolved, "Not configured");
  // This key shows the same label as knowledge.embedding.
  EXPECT_EQ(feature_label("channels.participation"), "File search");
  EXPECT_EQ(feature_label("files.transcribe"), "Audio transcripts");
  const auto unset = unconfigured_feature_use("agents.reply");
  EXPECT_EQ(unset.resolved, "Not configured");
  EXPECT_FALSE(unset.connection_id || unset.connection_owner || unset.model || unset.space);
}

}  // namespace
}  // namespace kavro::ai::store
