#include "ai/provider/connection_checks.hpp"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "ai/provider/endpoints.hpp"
#include "json/writer.hpp"
#include "temp_dir.hpp"

namespace kavro::ai::provider {
namespace {

std::string check_text(const std::expected<void, AiError>& r) { return r ? "" : r.error().message; }

TEST(AiModels, BuiltinListsAndTheirJson) {
  EXPECT_EQ(builtin_models("gemini"), builtin_models("no-such-adapter"));
  EXPECT_EQ(builtin_models("gemini").size(), 3u);
  EXPECT_TRUE(builtin_models("documentai").empty());
  EXPECT_EQ(builtin_models("ollama"),
            (std::vector<BuiltinModel>{{"nomic-embed-text", "embed"}, {"llama3.2", "generate"}}));
  EXPECT_EQ(json::write_compact(model_list_json(builtin_models("deepgram"))),
            R"([{"id":"nova-3","operation":"transcribe"}])");
}

TEST(AiEndpoints, DefaultsAndTheFixedConversionEndpoint) {
  const auto bases = ai_base_addresses();
  EXPECT_EQ(default_endpoint("ollama", ""), "http://127.0.0.1:11434");
  EXPECT_EQ(default_endpoint("gemini", ""), bases.gemini);
  EXPECT_TRUE(bases.gemini.ends_with("/v1beta"));
  EXPECT_EQ(default_endpoint("anthropic", "https://x.example/"), "https://x.example/");
  EXPECT_EQ(default_endpoint("whatever", ""), bases.gemini);

  struct Case {
    std::string adapter, endpoint, want;
  };
  const std::string gemini_origin = bases.gemini.substr(0, bases.gemini.size() - 7);
  const std::vector<Case> cases{
      {"gemini", bases.gemini + "//", ""},
      {"gemini", gemini_origin, "conversion_endpoint_must_be_fixed"},
      {"deepgram", bases.deepgram, ""},
      {"documentai", bases.documentai + "/", ""},
      {"documentai", bases.documentai + "/v1", "conversion_endpoint_must_be_fixed"},
      {"anthropic", bases.anthropic, "unsupported_operation"},
      {"ollama", "", "unsupported_operation"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check_text(check_fixed_endpoint(c.adapter, c.endpoint)), c.want) << c.adapter << " " << c.endpoint;
  }
}

TEST(AiEndpoints, BaseAddressesAreSettingsAndDecideTrust) {
  ::setenv("KAVRO_AI_ANTHROPIC_BASE", "http://127.0.0.1:4711", 1);
  EXPECT_EQ(default_endpoint("anthropic", ""), "http://127.0.0.1:4711");
  EXPECT_EQ(endpoint_outbound_rule("anthropic", "http://127.0.0.1:4711/v1/messages"), http::OutboundRule::kTrusted);
  EXPECT_EQ(endpoint_outbound_rule("anthropic", "http://127.0.0.1:4712"), http::OutboundRule::kPublic);
  ::unsetenv("KAVRO_AI_ANTHROPIC_BASE");
  EXPECT_EQ(endpoint_outbound_rule("anthropic", "http://127.0.0.1:4711"), http::OutboundRule::kPublic);
  EXPECT_EQ(endpoint_outbound_rule("anthropic", "https://api.anthropic.com/v1"), http::OutboundRule::kTrusted);
  ::unsetenv("KAVRO_OUTBOUND_ALLOW_PRIVATE");
  EXPECT_EQ(endpoint_outbound_rule("ollama", "http://127.0.0.1:11434"), http::OutboundRule::kPublic);
  ::setenv("KAVRO_OUTBOUND_ALLOW_PRIVATE", "1", 1);
  EXPECT_EQ(endpoint_outbound_rule("ollama", "http://127.0.0.1:11434"), http::OutboundRule::kPublicOrPrivate);
  EXPECT_EQ(endpoint_outbound_rule("gemini", "http://10.0.0.1"), http::OutboundRule::kPublic);
  ::unsetenv("KAVRO_OUTBOUND_ALLOW_PRIVATE");
}

// An empty endpoint, and the built-in address earlier saves stored for one,
// are kept as empty: the operator's address of the moment, whatever it is
// set to. Any other address is kept as typed, trimmed.
TEST(AiEndpoints, TheBuiltInDefaultIsKeptAsTheOperatorsAddress) {
  ::setenv("KAVRO_AI_ANTHROPIC_BASE", "http://127.0.0.1:4711", 1);
  struct Case {
    std::string adapter, stored, want;
  };
  const std::vector<Case> cases{
      {"anthropic", "", ""},
      {"anthropic", "  ", ""},
      {"anthropic", "https://api.anthropic.com", ""},
      {"anthropic", " https://api.anthropic.com// ", ""},
      {"anthropic", "http://127.0.0.1:4711", "http://127.0.0.1:4711"},
      {"anthropic", "https://api.anthropic.com/v1", "https://api.anthropic.com/v1"},
      {"anthropic", "https://generativelanguage.googleapis.com/v1beta",
       "https://generativelanguage.googleapis.com/v1beta"},
      {"gemini", "https://generativelanguage.googleapis.com/v1beta", ""},
      {"gemini", "https://generativelanguage.googleapis.com", "https://generativelanguage.googleapis.com"},
      {"deepgram", "https://api.deepgram.com/", ""},
      {"documentai", "https://documentai.googleapis.com", ""},
      {"ollama", "http://127.0.0.1:11434", ""},
      {"ollama", "http://10.0.0.7:11434", "http://10.0.0.7:11434"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(configured_endpoint(c.adapter, c.stored), c.want) << c.adapter << " [" << c.stored << "]";
  }
  // What an empty one stands for is read at each use.
  EXPECT_EQ(default_endpoint("anthropic", configured_endpoint("anthropic", "https://api.anthropic.com")),
            "http://127.0.0.1:4711");
  ::setenv("KAVRO_AI_ANTHROPIC_BASE", "http://127.0.0.1:4712", 1);
  EXPECT_EQ(default_endpoint("anthropic", configured_endpoint("anthropic", "")), "http://127.0.0.1:4712");
  ::unsetenv("KAVRO_AI_ANTHROPIC_BASE");
  EXPECT_EQ(default_endpoint("anthropic", configured_endpoint("anthropic", "")), "https://api.anthropic.com");
}

TEST(AiChecks, Credentials) {
  struct Case {
    std::string adapter, credential;
    bool ok;
  };
  const std::vector<Case> cases{
      {"anthropic", std::string(65536, 'k'), true},
      {"anthropic", std::string(65537, 'k'), false},
      {"anthropic", "   ", false},
      {"anthropic", "", false},
      {"anthropic", std::string("ab\0cd", 5), false},
      {"gemini", "key\twith-tab", false},
      {"anthropic", "key\twith-tab", true},
      {"deepgram", "key\xc2\x85", false},  // U+0085, a C1 control
      {"deepgram", "cl\xc3\xa9", true},
      {"ollama", " padded ", true},
      {"documentai", "{}", false},
  };
  for (const auto& c : cases) {
    auto r = check_credential(c.adapter, c.credential);
    EXPECT_EQ(r.has_value(), c.ok) << c.adapter << " " << c.credential.size();
    if (!r) {
      EXPECT_EQ(r.error(), (AiError{c.adapter == "documentai" ? "invalid_service_account" : "invalid_credential",
                                    AiErrorKind::Invalid}));
    }
  }
}

// A real key, made by openssl for this run.
std::string make_pem_key(const std::filesystem::path& dir) {
  const auto path = dir / "key.pem";
  const std::string cmd =
      "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out '" + path.string() + "' 2>/dev/null";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(AiChecks, ServiceAccounts) {
  test::TempDir dir;
  const std::string key = make_pem_key(dir.path());
  ASSERT_TRUE(key.starts_with("-----BEGIN PRIVATE KEY-----"));
  const std::string token_uri = ai_base_addresses().service_account_token_uri;
  const auto account = [&](std::string extra_members, std::string email = "bot@proj.example",
                           std::string type = "service_account") {
    std::string out;
    json::CompactWriter w(out);
    w.begin_object();
    w.key("type");
    w.string(type);
    w.key("client_email");
    w.string(email);
    w.key("private_key");
    w.string(key);
    w.end_object();
    if (!extra_members.empty()) out.insert(out.size() - 1, "," + extra_members);
    return out;
  };
  struct Case {
    std::string name, text;
    bool ok;
  };
  const std::vector<Case> cases{
      {"minimal", account(""), true},
      {"known optional members", account(R"("private_key_id":"k-1.2_x","token_uri":")" + token_uri + "\""), true},
      {"unknown member", account(R"("project_id":7)"), true},
      {"email with a space", account("", "bot @proj.example"), false},
      {"email with no-break space", account("", "bot\xc2\xa0@proj.example"), false},
      {"email without at", account("", "bot.proj.example"), false},
      {"email of 321 bytes", account("", std::string(310, 'a') + "@proj.example"), false},
      {"other type", account("", "bot@proj.example", "user"), false},
      {"token uri with trailing slash", account(R"("token_uri":")" + token_uri + "/\""), false},
      {"key id dotdot", account(R"("private_key_id":"..")"), false},
      {"key id with slash", account(R"("private_key_id":"a/b")"), false},
      {"key id not a string", account(R"("private_key_id":5)"), false},
      {"duplicated member", account(R"("type":"service_account")"), false},
      {"not a key",
       R"({"type":"service_account","client_email":"a@b","private_key":"-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"})",
       false},
      {"missing key", R"({"type":"service_account","client_email":"a@b"})", false},
      {"not json", "type=service_account", false},
  };
  for (const auto& c : cases) {
    auto r = parse_service_account(c.text);
    EXPECT_EQ(r.has_value(), c.ok) << c.name;
    if (!r) {
      EXPECT_EQ(r.error().message, "invalid_service_account") << c.name;
    }
    EXPECT_EQ(check_credential("documentai", c.text).has_value(), c.ok) << c.name;
  }
}

TEST(AiChecks, ProcessorResources) {
  struct Case {
    std::string model;
    std::string want;  // the processor id, or "" for a refusal
  };
  const std::string p = "projects/my-proj/locations/eu/processors/";
  const std::vector<Case> cases{
      {p + "abc-123", "abc-123"},
      {p + "a", "a"},
      {p + "1abc", ""},
      {p + "abc-", ""},
      {p + "Abc", ""},
      {p + std::string(63, 'a'), std::string(63, 'a')},
      {p + std::string(64, 'a'), ""},
      {p + "abc/extra", ""},
      {"projects/../locations/eu/processors/abc", ""},
      {"projects/p/locations//processors/abc", ""},
      {"projects/p/regions/eu/processors/abc", ""},
      {"projects/" + std::string(129, 'p') + "/locations/eu/processors/abc", ""},
  };
  for (const auto& c : cases) {
    auto r = check_processor_resource(c.model);
    if (c.want.empty()) {
      ASSERT_FALSE(r.has_value()) << c.model;
      EXPECT_EQ(r.error(), (AiError{"invalid_processor_resource", AiErrorKind::Invalid}));
    } else {
      ASSERT_TRUE(r.has_value()) << c.model;
      EXPECT_EQ(*r, c.want);
    }
  }
}

TEST(AiChecks, ModelsForOperationsAndModelLists) {
  struct Case {
    std::string adapter, model, operation, want;
  };
  const std::vector<Case> single{
      {"gemini", "models/models/gemini-2.5-flash", "describe", ""},
      {"gemini", "models/", "describe", "unsupported_operation"},
      {"gemini", "gemini-2.5-flash", "generate", "unsupported_operation"},
      {"deepgram", "nova-3", "transcribe", ""},
      {"deepgram", "nova 3", "transcribe", "unsupported_operation"},
      {"documentai", "projects/p/locations/l/processors/x", "ocr", ""},
      {"documentai", "nope", "ocr", "invalid_processor_resource"},
      {"gemini", "projects/p/locations/l/processors/x", "ocr", "unsupported_operation"},
  };
  for (const auto& c : single) {
    EXPECT_EQ(check_text(check_model_for_operation(c.adapter, c.model, c.operation)), c.want) << c.model;
  }

  struct ListCase {
    std::string name, adapter;
    std::vector<BuiltinModel> models;
    std::string want;
  };
  const std::vector<ListCase> lists{
      {"empty", "deepgram", {}, ""},
      {"64 entries", "ollama", std::vector<BuiltinModel>(64, {"m", "embed"}), ""},
      {"65 entries", "ollama", std::vector<BuiltinModel>(65, {"m", "embed"}), "invalid_models"},
      {"embed on deepgram", "deepgram", {{"nova-3", "embed"}}, "invalid_models"},
      {"512-byte id", "ollama", {{std::string(512, 'x'), "embed"}}, ""},
      {"513-byte id", "ollama", {{std::string(513, 'x'), "embed"}}, "invalid_models"},
      {"odd id for generate", "anthropic", {{"any thing / goes", "generate"}, {"e", "embed"}}, ""},
      {"unknown operation", "gemini", {{"m", "summarise"}}, "invalid_models"},
      {"empty id", "gemini", {{"", "generate"}}, "invalid_models"},
      {"describe checked", "gemini", {{"ok", "generate"}, {"bad name", "describe"}}, "unsupported_operation"},
      {"ocr checked", "documentai", {{"projects/x", "ocr"}}, "invalid_processor_resource"},
  };
  for (const auto& c : lists) EXPECT_EQ(check_text(check_models(c.adapter, c.models)), c.want) << c.name;
}

TEST(AiChecks, UsableConnectionsSecretNamesAndIds) {
  const ModuleRef me{"mod-a", "inc-1"};
  const std::string disabled = "That AI connection is disabled.";
  const std::string foreign = "This module can only use its own AI providers. Cross-module sharing is not available.";
  EXPECT_EQ(check_text(check_connection_usable(me, "mod-a", "inc-1", true)), "");
  EXPECT_EQ(check_text(check_connection_usable(me, "mod-b", "inc-1", false)), disabled);
  EXPECT_EQ(check_text(check_connection_usable(me, "mod-b", "inc-1", true)), foreign);
  EXPECT_EQ(check_text(check_connection_usable(me, "mod-a", "inc-0", true)), foreign);
  EXPECT_EQ(check_connection_usable(me, "mod-b", "inc-1", true).error().kind, AiErrorKind::Forbidden);

  EXPECT_EQ(ai_secret_name(" \tconn_1\xe2\x80\x83"), "AI_conn_1");
  EXPECT_EQ(new_connection_id("given"), "given");
  const std::string fresh = new_connection_id(std::string_view{});
  ASSERT_EQ(fresh.size(), 14u + 32u);
  EXPECT_TRUE(fresh.starts_with("ai_connection:"));
  EXPECT_EQ(fresh[14 + 12], '4');  // version 4
  EXPECT_EQ(fresh.find_first_not_of("0123456789abcdef", 14), std::string::npos);
  EXPECT_NE(new_connection_id(std::nullopt), fresh);
}

}  // namespace
}  // namespace kavro::ai::provider
