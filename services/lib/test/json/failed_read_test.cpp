/*
 * Reads places that do not exist in const nlohmann values and expects an out_of_range exception
 * from each, with the test still running afterwards. Each case pairs a value with a captureless
 * lambda, and one loop runs them and judges what was thrown.
 */
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace kavro::json {
namespace {

// A read that finds nothing throws the library's out_of_range, as at() does,
// where the library's own check would end the program.
TEST(FailedRead, AMissingKeyOrAReadPastTheEndThrowsAndTheProgramGoesOn) {
  const nlohmann::json answer = nlohmann::json::parse(R"({"code":-32001,"message":"Request timed out"})");
  const nlohmann::json list = nlohmann::json::array({1, 2});
  struct Case {
    const char* name;
    const nlohmann::json& value;
    const nlohmann::json& (*read)(const nlohmann::json&);
  };
  const Case cases[] = {
      {"a key the object lacks", answer, [](const nlohmann::json& j) -> const nlohmann::json& { return j["isError"]; }},
      {"the end of an object", answer, [](const nlohmann::json& j) -> const nlohmann::json& { return *j.cend(); }},
      {"the end of an array", list, [](const nlohmann::json& j) -> const nlohmann::json& { return *j.cend(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      (void)c.read(c.value);
      ADD_FAILURE() << "the read found something";
    } catch (const nlohmann::json::out_of_range& e) {
      // 403 is the id nlohmann gives to a key that at() does not find; the two reads through an
      // end iterator must report the same one.
      EXPECT_EQ(e.id, 403);
      EXPECT_NE(std::string(e.what()).find("a read of a JSON value found nothing where it looked ("), std::string::npos)
          << e.what();
    }
  }
  EXPECT_EQ(answer["code"], -32001);
}

}  // namespace
}  // namespace kavro::json
