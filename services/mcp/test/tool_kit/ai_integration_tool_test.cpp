// What the ai_integration tool records of its arguments, and the endpoint
// rule of a saved AI connection.

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai_tools/ai_integration_tool.hpp"
#include "ai_tools/ai_operations.hpp"

namespace kavro::ai_tools {
namespace {

using njson = nlohmann::json;

// Turns JSON text into tool arguments and then into the audit record, which the first test
// compares member by member or as dumped text. A refused parse becomes an exception, so a broken
// fixture fails its test instead of comparing an empty record. The second test needs no arguments:
// it feeds adapter and endpoint pairs to acceptable_endpoint while one environment variable is
// set.
njson inputs_of(std::string_view arguments) {
  auto args = tool_kit::deserialize_ai_integration_args(njson::parse(arguments));
  if (!args) throw std::runtime_error(args.error());
  return ai_integration_audit_inputs(*args);
}

TEST(AiIntegrationTool, AuditInputsMaskTheSecretAndKeepByteOrder) {
  const auto given =
      inputs_of(R"({"module":"m","action":"save_connection","secret":"","label":"L",)"
                R"("conversion":{"max_input_bytes":1,"timeout_seconds":2,"excluded_path_prefixes":["a/"]}})");
  // The whole dump is compared, so unset members must show as null, omitted conversion members
  // must show their defaults, and keys must come out sorted, as nlohmann's default object keeps
  // them.
  EXPECT_EQ(given.dump(),
            R"({"action":"save_connection","adapter":null,"connection_id":null,"connection_owner":null,)"
            R"("conversion":{"automatic":false,"excluded_path_prefixes":["a/"],"max_input_bytes":1,)"
            R"("ocr_preset":"tesseract-tessdata_fast-eng","timeout_seconds":2},"enabled":null,"endpoint":null,)"
            R"("feature_key":null,"label":"L","model":null,"models":null,"module":"m","secret":"[present]"})");
  // Any given string is masked, even the empty one above; null and a missing member both record
  // null.
  EXPECT_EQ(inputs_of(R"({"module":"m","action":"status","secret":"sk-live-1"})")["secret"], "[present]");
  EXPECT_EQ(inputs_of(R"({"module":"m","action":"status","secret":null})")["secret"], nullptr);
  EXPECT_EQ(inputs_of(R"({"module":"m","action":"status"})")["secret"], nullptr);
  EXPECT_EQ(inputs_of(R"({"module":"m","action":"status","models":[{"id":"a","operation":"embed"}]})")["models"],
            njson::parse(R"([{"id":"a","operation":"embed"}])"));
}

TEST(AiIntegrationTool, EndpointsACredentialMayTravelTo) {
  ::setenv("KAVRO_AI_GEMINI_BASE", "http://127.0.0.1:9/v1beta", 1);
  struct Case {
    std::string_view adapter;
    std::string endpoint;
    bool want;
  };
  // Plain http passes for gemini just at the address set in the variable, while ollama may use it
  // for another host. The last two rows pin the length limit: the prefix is 18 bytes, so 18 + 2030
  // = 2048 passes and 2049 does not.
  const std::vector<Case> cases = {
      {"gemini", "https://proxy.example/v1beta", true},
      {"gemini", "http://proxy.example/v1beta", false},
      {"gemini", "http://127.0.0.1:9/v1beta", true},   // the operator's own address
      {"gemini", "http://127.0.0.1:9/v1beta/", true},  // trailing slash
      {"anthropic", "http://127.0.0.1:9/v1beta", false},
      {"anthropic", "ftp://api.example", false},
      {"anthropic", "not a url", false},
      {"ollama", "http://10.0.0.5:11434", true},
      {"ollama", "", false},
      {"ollama", "http://a\nb", false},
      {"gemini", "https://e.example/" + std::string(2030, 'a'), true},
      {"gemini", "https://e.example/" + std::string(2031, 'a'), false},
  };
  for (const auto& c : cases) {
    // Cut to 40 characters so the 2 KB endpoints do not flood a failure message.
    SCOPED_TRACE(std::string(c.adapter) + " " + c.endpoint.substr(0, 40));
    EXPECT_EQ(acceptable_endpoint(c.adapter, c.endpoint), c.want);
  }
  ::unsetenv("KAVRO_AI_GEMINI_BASE");
}

}  // namespace
}  // namespace kavro::ai_tools
