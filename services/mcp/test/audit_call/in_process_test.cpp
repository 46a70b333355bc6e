// The in-process road: a built-in tool selected by name, its arguments read
// by its own parse operation, and its boxed audited handler run inside the
// service; use_tool run inline for a bot turn, audited once as "use_tool".

#include <set>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "audit/audited_call.hpp"
#include "audit/in_process_route.hpp"
#include "audit_call_world.hpp"
#include "dispatch/inline_use_tool.hpp"
#include "json/reader_texts.hpp"
#include "run_awaitable.hpp"

namespace kavro::audit {
namespace {

using audit::ToolResult;
using njson = nlohmann::json;
using test::admission_world;
using test::audit_rows_of;
using test::root_admin_context;

// A small tool with a module, a note and a numeric secret.
struct ProbeArgs {
  std::string module;
  std::string note;
  std::optional<std::uint64_t> pin_token;
};

std::expected<ProbeArgs, std::string> parse_probe_args(std::string_view called_name, njson arguments) {
  auto fail = [&](std::string reason) {
    return std::unexpected(fmt::format("{}: invalid arguments: {}", called_name, reason));
  };
  if (!arguments.is_object())
    return fail(kavro::json::invalid_type(kavro::json::unexpected_value(arguments), "struct ProbeArgs"));
  ProbeArgs out;
  for (const auto& [key, value] : arguments.items()) {
    if (key == "module" && value.is_string()) {
      out.module = value.get<std::string>();
    } else if (key == "note" && value.is_string()) {
      out.note = value.get<std::string>();
    } else if (key == "pin_token" && value.is_number_unsigned()) {
      out.pin_token = value.get<std::uint64_t>();
    } else if (key == "module" || key == "note" || key == "pin_token") {
      // A reader naming what it found: the value is quoted.
      return fail(kavro::json::invalid_type(kavro::json::unexpected_value(value), "u64"));
    } else {
      return fail(kavro::json::unknown_field(key, {"module", "note", "pin_token"}));
    }
  }
  if (out.module.empty()) return fail(kavro::json::missing_field("module"));
  return out;
}

boost::asio::awaitable<ToolResult> probe_body(ProbeArgs args, request::RequestSession& session) {
  auto who = co_await request::request_query(session, "RETURN <string>$auth.id;");
  if (!who) co_return std::unexpected(who.error().text());
  co_return fmt::format("{} as {}", args.note, who->as_string());
}

BoxedCall boxed_probe_call(tool_kit::ServiceContext context, ProbeArgs args) {
  njson inputs{
      {"module", args.module}, {"note", args.note}, {"pin_token", args.pin_token ? njson(*args.pin_token) : njson()}};
  std::string module = args.module;
  audit::ToolBody body = [args = std::move(args)](request::RequestSession& s) mutable {
    return probe_body(std::move(args), s);
  };
  audit::AuditedCall call{"probe_tool", std::move(inputs), std::move(module)};
  auto result = co_await audit::run_audited_call(context, std::move(call), std::move(body));
  co_return result;
}

boost::asio::awaitable<ToolResult> whoami_body(request::RequestSession& session) {
  auto who = co_await request::request_query(session, "RETURN <string>$auth.id;");
  if (!who) co_return std::unexpected(who.error().text());
  co_return who->as_string();
}

// A tool without arguments: always the caller's default module.
BoxedCall boxed_whoami_call(tool_kit::ServiceContext context) {
  std::string module = context.caller->registry_root;
  audit::AuditedCall call{"whoami", njson::object(), std::move(module)};
  audit::ToolBody body = whoami_body;
  auto result = co_await audit::run_audited_call(context, std::move(call), std::move(body));
  co_return result;
}

InProcessTools probe_tools() {
  InProcessTools tools;
  tools.insert(in_process_route<ProbeArgs>("probe_tool", parse_probe_args, boxed_probe_call));
  tools.insert(in_process_route("whoami", boxed_whoami_call));
  return tools;
}

ToolResult run_in_process(const InProcessTools& tools, const tool_kit::ServiceContext& context, std::string_view name,
                          std::string_view called, njson arguments) {
  const auto* route = tools.find(name);
  if (route == nullptr) return std::unexpected(std::string("no route"));
  auto boxed = route->start(context, called, std::move(arguments));
  if (!boxed) return std::unexpected(std::move(boxed.error()));
  return test::run(std::move(*boxed));
}

TEST(InProcessCalls, ABoxedCallIsTheAuditedHandler) {
  const auto& w = admission_world();
  const auto tools = probe_tools();
  const auto context = root_admin_context("ip_run");
  auto result = run_in_process(tools, context, "probe_tool", "probe_tool", njson{{"module", "kid"}, {"note", "hi"}});
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, "hi as user:ip_run");
  auto rows = audit_rows_of(w.kid, "ip_run");
  ASSERT_EQ(rows.size(), 1U);
  EXPECT_EQ(rows[0]["tool"], "probe_tool");
  // No pin_token was given: the row says none.
  EXPECT_EQ(rows[0]["inputs"], (njson{{"module", "kid"}, {"note", "hi"}, {"pin_token", nullptr}}));

  auto mine = run_in_process(tools, context, "whoami", "whoami", njson{{"ignored", true}});
  ASSERT_TRUE(mine) << mine.error();
  EXPECT_EQ(audit_rows_of(w.registry, "ip_run").size(), 1U);
  EXPECT_EQ(tools.find("use_tool"), nullptr);
}

TEST(InProcessCalls, ParseFailuresNameTheCallerAndNeverQuoteASecret) {
  const auto tools = probe_tools();
  const auto context = root_admin_context("ip_parse");
  struct Case {
    std::string_view called;
    njson arguments;
    std::string want;
  };
  const Case cases[] = {
      {"probe_tool", njson{{"module", "kid"}, {"colour", "red"}},
       "probe_tool: invalid arguments: unknown field `colour`, expected one of `module`, `note`, `pin_token`"},
      {"builtin_probe", njson{{"note", "x"}}, "builtin_probe: invalid arguments: missing field `module`"},
      {"probe_tool", njson{{"module", "kid"}, {"note", 5}},
       "probe_tool: invalid arguments: invalid type: integer `5`, expected u64"},
      {"probe_tool", njson{{"module", "kid"}, {"pin_token", "s3cr\"et"}},
       "probe_tool: invalid arguments: invalid type: string \"[redacted]\", expected u64"},
      {"probe_tool", njson{{"module", "kid"}, {"pin_token", -42}},
       "probe_tool: invalid arguments: invalid type: integer `[redacted]`, expected u64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto result = run_in_process(tools, context, "probe_tool", c.called, c.arguments);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text, c.want);
  }
}

TEST(InProcessCalls, ADiscardedBoxedCallAdmitsNobodyAndWritesNoRow) {
  const auto& w = admission_world();
  const auto tools = probe_tools();
  const auto context = root_admin_context("ip_drop");
  {
    auto boxed = tools.find("probe_tool")->start(context, "probe_tool", njson{{"module", "kid"}, {"note", "x"}});
    ASSERT_TRUE(boxed);
  }
  EXPECT_EQ(audit_rows_of(w.kid, "ip_drop").size(), 0U);
  EXPECT_EQ(test::value_in(w.kid, "RETURN count(SELECT id FROM user WHERE id = user:ip_drop);"), 0)
      << "no admission ran, so no account was made";
}

// A module-tool dispatcher for the tests: "echo" answers with its args and
// the caller, "fail" fails echoing its args, and a "builtin_" name runs the
// built-in tool in process.
struct TestDispatcher {
  const InProcessTools* tools;
  tool_kit::ServiceContext context;

  boost::asio::awaitable<ToolResult> operator()(std::string tool, std::string module, njson args,
                                                request::RequestSession& session) const {
    if (tool == "echo") {
      auto who = co_await request::request_query(session, "RETURN <string>$auth.id;");
      if (!who) co_return std::unexpected(who.error().text());
      co_return njson{{"args", args}, {"module", module}, {"principal", who->as_string()}}.dump();
    }
    if (tool == "fail") co_return std::unexpected(fmt::format("fail: refused {}", args.dump()));
    if (tool.starts_with("builtin_")) {
      const auto* route = tools->find(std::string_view(tool).substr(8));
      if (route == nullptr) co_return std::unexpected(std::string("no such built-in"));
      auto boxed = route->start(context, tool, std::move(args));
      if (!boxed) co_return std::unexpected(std::move(boxed.error()));
      auto result = co_await std::move(*boxed);
      co_return result;
    }
    co_return std::unexpected(std::string("unknown tool"));
  }
};

ToolResult use_tool(const tool_kit::ServiceContext& context, const dispatch::ModuleToolDispatcher& dispatch,
                    std::string tool, std::optional<std::string> module, std::optional<njson> args) {
  tool_kit::UseToolArgs call{std::move(tool), std::move(module), args ? std::move(*args) : njson::object()};
  return test::run(dispatch::run_use_tool_inline(std::move(call), context, dispatch));
}

TEST(InlineUseTool, AdmittedAuditedOnceAndRedacted) {
  const auto& w = admission_world();
  const auto tools = probe_tools();
  auto context = root_admin_context("ut_one");
  auto caller = std::make_shared<tool_kit::CallerState>(*context.caller);
  caller->audit_origin = "bot:scribe";
  context.caller = caller;
  const TestDispatcher dispatch{&tools, context};

  auto result = use_tool(context, dispatch, " echo ", "  kid ",
                         njson{{"module", "kid"}, {"api_key", "k-123"}, {"text", "Bearer abcdefghijklmnopqrstuvwxyz"}});
  ASSERT_TRUE(result) << result.error();
  const auto answer = njson::parse(*result);
  EXPECT_EQ(answer["principal"], "user:ut_one");
  EXPECT_EQ(answer["module"], "kid");
  EXPECT_EQ(answer["args"]["api_key"], "k-123") << "the tool gets its arguments as given";

  const auto rows = audit_rows_of(w.kid, "ut_one");
  ASSERT_EQ(rows.size(), 1U) << rows.dump();
  EXPECT_EQ(rows[0]["tool"], "use_tool");
  EXPECT_EQ(rows[0]["outcome"], "ok");
  EXPECT_EQ(rows[0]["inputs"],
            (njson{{"_kavro_origin", "bot:scribe"},
                   {"args", {{"api_key", "[redacted]"}, {"module", "kid"}, {"text", "Bearer [redacted]"}}},
                   {"module", "  kid "},
                   {"tool", " echo "}}));
}

TEST(InlineUseTool, ModuleSecretsValueAndEchoedSecretsStayOutOfTheRow) {
  const auto& w = admission_world();
  const auto tools = probe_tools();
  const auto context = root_admin_context("ut_secret");
  const TestDispatcher dispatch{&tools, context};

  auto set = use_tool(context, dispatch, "module_secrets", "kid", njson{{"action", "set"}, {"value", "v4lue"}});
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().text, "unknown tool");
  // Exact name only: another spelling is left to the general redaction.
  (void)use_tool(context, dispatch, "Module_Secrets", "kid", njson{{"value", "plain"}});
  auto echoed = use_tool(context, dispatch, "fail", "kid", njson{{"client_secret", "zz-9"}, {"n", 1}});
  ASSERT_FALSE(echoed);

  const auto rows = audit_rows_of(w.kid, "ut_secret");
  ASSERT_EQ(rows.size(), 3U) << rows.dump();
  EXPECT_EQ(rows[0]["inputs"]["args"], (njson{{"action", "set"}, {"value", "[REDACTED]"}}));
  EXPECT_EQ(rows[1]["inputs"]["args"], (njson{{"value", "plain"}}));
  EXPECT_EQ(rows[2]["inputs"]["args"]["client_secret"], "[redacted]");
  EXPECT_EQ(rows[2]["error"]["message"], "fail: refused {\"client_secret\":\"[redacted]\",\"n\":1}");
}

TEST(InlineUseTool, RefusalsBeforeAdmissionWriteNoRow) {
  const auto& w = admission_world();
  const auto tools = probe_tools();
  const auto context = root_admin_context("ut_refuse");
  const TestDispatcher dispatch{&tools, context};
  struct Case {
    std::string tool;
    std::optional<std::string> module;
    std::optional<njson> args;
    std::string want;
  };
  const Case cases[] = {
      {"find_tools", "kid", std::nullopt,
       "use_tool: dispatcher_recursion: call find_tools directly, then invoke a discovered module tool"},
      {" use_tool ", "kid", std::nullopt,
       "use_tool: dispatcher_recursion: call find_tools directly, then invoke a discovered module tool"},
      {"  ", "kid", std::nullopt, "use_tool: tool must be 1..=200 characters"},
      {std::string(201, 'x'), "kid", std::nullopt, "use_tool: tool must be 1..=200 characters"},
      {"echo", std::nullopt, std::nullopt,
       "use_tool: module_required: supply the publishing module returned by find_tools"},
      {"echo", " \t", std::nullopt, "use_tool: module_required: supply the publishing module returned by find_tools"},
      {"echo", "kid", njson{{"module", 5}},
       "use_tool: conflicting_module: args.module must equal the outer module, or be omitted"},
      {"echo", "kid", njson{{"module", "grand"}},
       "use_tool: conflicting_module: args.module must equal the outer module, or be omitted"},
      {"echo", "nowhere", std::nullopt,
       "module admission failed for this request: no module is named `nowhere` from the module root: a key names "
       "one of its child modules, and a module further down is named by its path of keys (child/grandchild) or by "
       "its id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto result = use_tool(context, dispatch, c.tool, c.module, c.args);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text, c.want);
  }
  EXPECT_EQ(audit_rows_of(w.kid, "ut_refuse").size(), 0U);
  // 200 characters (not bytes) is within the limit.
  std::string long_name;
  for (int i = 0; i < 200; ++i) long_name += "\xC3\xA9";
  auto accepted = use_tool(context, dispatch, long_name, "kid", std::nullopt);
  ASSERT_FALSE(accepted);
  EXPECT_EQ(accepted.error().text, "unknown tool");
}

TEST(InlineUseTool, ABuiltinHandlerRunsThroughTheInProcessTable) {
  const auto& w = admission_world();
  const auto tools = probe_tools();
  const auto context = root_admin_context("ut_builtin");
  const TestDispatcher dispatch{&tools, context};
  auto result = use_tool(context, dispatch, "builtin_probe_tool", "kid", njson{{"module", "kid"}, {"note", "via"}});
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, "via as user:ut_builtin");
  const auto rows = audit_rows_of(w.kid, "ut_builtin");
  ASSERT_EQ(rows.size(), 2U) << rows.dump();
  // The built-in tool's own row completes first; the use_tool row opened first.
  std::set<std::string> tools_seen{rows[0]["tool"].get<std::string>(), rows[1]["tool"].get<std::string>()};
  EXPECT_EQ(tools_seen, (std::set<std::string>{"probe_tool", "use_tool"}));

  auto bad =
      use_tool(context, dispatch, "builtin_probe_tool", "kid", njson{{"module", "kid"}, {"pin_token", "p1n-s3cret"}});
  ASSERT_FALSE(bad);
  const auto failed = test::value_in(
      w.kid, "SELECT VALUE error.message FROM mcp_audit WHERE user = user:ut_builtin AND outcome = 'error';");
  ASSERT_EQ(failed.size(), 1U) << "the parse failed before the built-in tool's admission";
  EXPECT_EQ(audit_rows_of(w.kid, "ut_builtin").size(), 3U);
  EXPECT_EQ(failed[0], "builtin_probe_tool: invalid arguments: invalid type: string \"[redacted]\", expected u64");
}

}  // namespace
}  // namespace kavro::audit
