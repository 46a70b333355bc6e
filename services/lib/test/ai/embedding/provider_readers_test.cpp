// The readers of provider replies and of enrichment candidates: which
// replies count as complete, what each failure says, and that a credential
// never shows in a refusal.

#include "ai/embedding/provider_readers.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "enrichment/candidate_text.hpp"
#include "json/reader.hpp"

namespace kavro::ai::embedding {
namespace {

// A text that is not JSON marks the test as failed but does not stop it; the reader then gets an
// empty value, and its outcome is reported as well.
json::Value parsed(std::string_view text) {
  auto v = json::read(text);
  EXPECT_TRUE(v) << text;
  return v ? std::move(*v) : json::Value();
}

// Also checks that a failure is of kind Provider, so the tables need to list only the message.
std::string outcome(const std::expected<std::string, ai::provider::AiError>& got) {
  if (got) return "text:" + *got;
  EXPECT_EQ(got.error().kind, ai::provider::AiErrorKind::Provider);
  return got.error().message;
}

// The reply is an owned string because several rows build theirs by concatenation, which a view
// could not keep alive.
struct Case {
  std::string_view name;
  std::string reply;
  std::string want;  // "text:…" or the failure's message
};

const std::string kIncomplete(kSummaryIncomplete);
const std::string kDeclined(kSummaryDeclined);
const std::string kStopped(kSummaryStopped);

// Reason and parts are pasted in unescaped: the reason must be plain text and the parts complete
// JSON. The default has two parts with blanks around the first, which shows both which part is
// used and whether it is trimmed.
std::string gemini(std::string_view reason, std::string_view parts = R"([{"text":" first "},{"text":"second"}])") {
  return R"({"candidates":[{"finishReason":")" + std::string(reason) + R"(","content":{"parts":)" + std::string(parts) +
         "}}]}";
}

TEST(SummaryReaders, GeminiJudgesByTheFinishReason) {
  // The finish reason decides before the text does: the safety, language and token-limit rows all
  // carry usable parts and still fail. The limit counts characters, not bytes: 1000 + 1 + 999 =
  // 2000 characters pass although the accented letter takes two bytes in UTF-8 and makes 2001
  // bytes, while 2001 plain letters are too long.
  const std::vector<Case> cases = {
      {"stop, first part only", gemini("STOP"), "text:first"},
      {"stop, blank", gemini("STOP", R"([{"text":"   "}])"), kIncomplete},
      {"stop, no text", gemini("STOP", R"([{"inline":1}])"), kIncomplete},
      {"language", gemini("LANGUAGE"), kDeclined},
      {"safety", gemini("SAFETY"), kDeclined},
      {"image prohibited", gemini("IMAGE_PROHIBITED_CONTENT"), kDeclined},
      {"max tokens", gemini("MAX_TOKENS"), kStopped},
      {"unknown reason", gemini("FINISH_REASON_UNSPECIFIED_X"), kIncomplete},
      {"reason not text", R"({"candidates":[{"finishReason":1}]})", kIncomplete},
      {"no candidates", R"({})", kIncomplete},
      {"over the limit", gemini("STOP", R"([{"text":")" + std::string(2001, 's') + R"("}])"),
       std::string(kSummaryTooLong)},
      {"at the limit in characters",
       gemini("STOP", R"([{"text":")" + std::string(1000, 's') + "\\u00e9" + std::string(999, 's') + R"("}])"),
       "text:" + std::string(1000, 's') + "\xC3\xA9" + std::string(999, 's')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(gemini_summary_from_response(parsed(c.reply))), c.want);
  }
}

TEST(SummaryReaders, MessagesAndLocalModelReplies) {
  // Blocks of type text are joined without a separator, so "one " and "two" give "one two"; the
  // tool block is left out even though it has a text member. A refusal is declined whatever text
  // comes with it, and a root that is no object counts as incomplete instead of failing in the
  // reader.
  const std::vector<Case> anthropic = {
      {"end turn, text blocks joined",
       R"({"stop_reason":"end_turn","content":[{"type":"text","text":"one "},{"type":"tool_use","text":"x"},{"type":"text","text":"two"}]})",
       "text:one two"},
      {"end turn, tool use only", R"({"stop_reason":"end_turn","content":[{"type":"tool_use","id":"t"}]})",
       kIncomplete},
      {"end turn, no content", R"({"stop_reason":"end_turn"})", kIncomplete},
      {"refusal", R"({"stop_reason":"refusal","content":[{"type":"text","text":"no"}]})", kDeclined},
      {"max tokens", R"({"stop_reason":"max_tokens"})", kStopped},
      {"context window", R"({"stop_reason":"model_context_window_exceeded"})", kStopped},
      {"not an object", R"([1])", kIncomplete},
      {"null", "null", kIncomplete},
  };
  for (const auto& c : anthropic) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(anthropic_summary_from_response(parsed(c.reply))), c.want);
  }
  // The done flag must be the JSON value true: false and the string "true" both leave the reply
  // incomplete. A missing reason is accepted when done is true, but a reason other than stop is
  // not, and length has its own message even if text arrived.
  const std::vector<Case> ollama = {
      {"stop and done", R"({"done_reason":"stop","done":true,"response":" words "})", "text:words"},
      {"stop without done", R"({"done_reason":"stop","done":false,"response":"words"})", kIncomplete},
      {"done as text", R"({"done_reason":"stop","done":"true","response":"words"})", kIncomplete},
      {"no reason, done", R"({"done":true,"response":"words"})", "text:words"},
      {"length", R"({"done_reason":"length","done":true,"response":"words"})", kStopped},
      {"other reason", R"({"done_reason":"load","done":true,"response":"words"})", kIncomplete},
      {"done, no response", R"({"done":true})", kIncomplete},
  };
  for (const auto& c : ollama) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(ollama_summary_from_response(parsed(c.reply))), c.want);
  }
}

TEST(DescribeReader, JoinsEveryAnsweredPartAndNamesEachFailure) {
  // Unlike the summary reader, this one joins the parts with line breaks and keeps their blanks. A
  // part is hidden only when its thought member is the value true, so the one marked "yes" stays,
  // and the 7, which is no object, is skipped. A blockReason that is present blocks even as null.
  // LANGUAGE is malformed here, where the summary reader says declined.
  const std::vector<Case> cases = {
      {"parts joined, thoughts left out",
       gemini("STOP",
              R"([{"text":" a "},{"text":"hidden","thought":true},7,{"text":"b"},{"thought":"yes","text":"c"}])"),
       "text: a \nb\nc"},
      {"blocked prompt, even null", R"({"promptFeedback":{"blockReason":null}})", "provider_blocked"},
      {"safety", gemini("SAFETY"), "provider_blocked"},
      {"language", gemini("LANGUAGE"), "provider_malformed"},
      {"max tokens", gemini("MAX_TOKENS"), "provider_incomplete"},
      {"no parts", R"({"candidates":[{"finishReason":"STOP","content":{}}]})", "provider_malformed"},
      {"only thoughts", gemini("STOP", R"([{"text":"t","thought":true}])"), "provider_malformed"},
      {"no reason", R"({"candidates":[{}]})", "provider_malformed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(gemini_describe_from_response(parsed(c.reply))), c.want);
  }
}

TEST(ProviderErrorMessage, ShowsTheProvidersWordsWithoutTheCredential) {
  // A separate type from Case because each row needs its own credential.
  struct ErrorCase {
    std::string_view name;
    std::string reply;
    std::string credential;
    std::string want;
  };
  // Redaction works on the raw reply, before it is parsed. In the second row the credential starts
  // with a quote, so replacing it turns \"key into \[redacted], which is no valid JSON escape, and
  // the fixed text is used. An empty credential must be left out of the replacing, since it would
  // match everywhere. Blank messages fall back too, but others keep their outer blanks, and 300
  // characters are cut to 240.
  const std::vector<ErrorCase> cases = {
      {"credential redacted", R"({"error":{"message":"key sk-123 is invalid; sk-123 again"}})", "sk-123",
       "key [redacted] is invalid; [redacted] again"},
      {"a credential that breaks the JSON is redacted before reading", R"({"error":{"message":"bad \"key"}})", "\"key",
       "The provider rejected the reply."},
      {"empty credential leaves the text", R"({"error":{"message":"quota"}})", "", "quota"},
      {"not JSON", "<html>502</html>", "k", "The provider rejected the reply."},
      {"blank message", R"({"error":{"message":"  "}})", "k", "The provider rejected the reply."},
      {"message untrimmed", R"({"error":{"message":" spaced "}})", "k", " spaced "},
      {"cut at 240 characters", R"({"error":{"message":")" + std::string(300, 'm') + R"("}})", "k",
       std::string(240, 'm')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto error = provider_error_message(c.reply, c.credential);
    EXPECT_EQ(error.message, c.want);
    EXPECT_EQ(error.kind, ai::provider::AiErrorKind::Provider);
  }
}

TEST(CandidateText, EachMemberIsARequiredText) {
  // An empty string is a valid text, while null and a number are not: they are refused just like a
  // missing member.
  const auto candidate = parsed(R"({"id":"repo_node:a","body":"","content_sha256":null,"path":7})");
  EXPECT_EQ(enrichment::candidate_text_field(candidate, "id").value(), "repo_node:a");
  EXPECT_EQ(enrichment::candidate_text_field(candidate, "body").value(), "");
  // "ID" is among the refused names because member names are matched by case, although "id"
  // exists.
  for (const auto* name : {"content_sha256", "path", "ID", "missing"}) {
    EXPECT_EQ(enrichment::candidate_text_field(candidate, name).error(),
              "repo enrichment candidate lacks " + std::string(name));
  }
  // The last entry is a JSON string that reads id: a root that is not an object has no members,
  // whatever its content.
  for (const auto* other : {"[]", "null", R"("id")"}) {
    EXPECT_EQ(enrichment::candidate_text_field(parsed(other), "id").error(), "repo enrichment candidate lacks id");
  }
}

}  // namespace
}  // namespace kavro::ai::embedding
