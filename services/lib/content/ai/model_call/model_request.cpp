/*
 * Builds the HTTP POST that starts one streamed model reply. model_http_request ties the steps
 * together: it derives the URL from the endpoint, has messages_request_body assemble the JSON and
 * adds the headers and the time limit. Cache markers go on the system text, on one chosen message
 * and on the last tool, and they are set on copies, so the caller's request stays unchanged.
 * model_tool_list stands apart from that path and makes a tool array of the kind the body takes.
 */
#include "ai/model_call/model_request.hpp"

#include <algorithm>

#include "json/writer.hpp"
#include "text/utf8.hpp"

namespace kavro::ai::model_call {

namespace {

// Sets `name` in an object, replacing a member of that name.
void set_member(json::Value& object, std::string_view name, json::Value value) {
  // Overwriting in place means that an entry which already has a cache marker does not get a
  // second member of the same name.
  auto& members = object.members();
  for (auto& m : members) {
    if (m.name == name) {
      m.value = std::move(value);
      return;
    }
  }
  members.push_back(json::Member{std::string(name), std::move(value)});
}

// A cache marker covers what comes before it, so one on the last entry is enough for the whole
// list. An empty list, or one whose last entry is not an object, is left unmarked.
void mark_last_object(json::Value& list) {
  if (!list.is_array() || list.items().empty() || !list.items().back().is_object()) return;
  set_member(list.items().back(), "cache_control", ephemeral_cache_control());
}

// The marker has to sit on a content block. Content given as an array gets it on its last block,
// while plain text such as "Hi" is first turned into an array of one text block holding "Hi".
void mark_breakpoint_message(json::Value& message) {
  if (!message.is_object()) return;
  for (auto& m : message.members()) {
    if (m.name != "content") continue;
    if (m.value.is_array()) {
      mark_last_object(m.value);
    } else {
      // The text is copied out before m.value is overwritten, since it lives in that value.
      // Content that is neither array nor string ends up as an empty text.
      const std::string text = m.value.is_string() ? m.value.as_string() : std::string();
      m.value = json::Value::array({cached_text_block(text)});
    }
    return;
  }
}

const std::string* tool_name(const json::Value& tool) {
  if (!tool.is_object()) return nullptr;
  const json::Value* name = tool.find("name");
  return name != nullptr && name->is_string() ? &name->as_string() : nullptr;
}

}  // namespace

ModelRequest replace_request_list(ModelRequest request, std::vector<json::Value> messages) {
  request.messages = std::move(messages);
  return request;
}

json::Value ephemeral_cache_control() {
  return json::Value::object({json::Member{"type", json::Value::string("ephemeral")}});
}

json::Value cached_text_block(std::string_view text) {
  return json::Value::object({json::Member{"cache_control", ephemeral_cache_control()},
                              json::Member{"text", json::Value::string(std::string(text))},
                              json::Member{"type", json::Value::string("text")}});
}

json::Value model_tool_entry(const json::Value& tool) {
  json::Value copy = tool;
  if (!copy.is_object()) return copy;
  for (auto& m : copy.members()) {
    // Only members directly inside the schema are removed; an "anyOf" within one of its properties
    // stays. A tool without an object schema is returned as it came.
    if (m.name != "input_schema" || !m.value.is_object()) continue;
    std::erase_if(m.value.members(),
                  [](const json::Member& s) { return s.name == "oneOf" || s.name == "allOf" || s.name == "anyOf"; });
  }
  return copy;
}

json::Value model_tool_list(std::span<const json::Value> builtin, std::span<const json::Value> module) {
  std::vector<json::Value> tools;
  for (const auto& t : builtin) tools.push_back(model_tool_entry(t));
  // The limit is all or nothing: with 81 module tools none is offered, not the first 80. The size
  // is taken before nameless and clashing tools are dropped, so those count too.
  if (!module.empty() && module.size() <= kModuleToolsMax) {
    for (const auto& t : module) {
      const std::string* name = tool_name(t);
      if (name == nullptr) continue;
      // A built-in tool wins a name clash, and the comparison is exact, including case.
      const bool taken = std::any_of(builtin.begin(), builtin.end(), [&](const json::Value& b) {
        const std::string* bn = tool_name(b);
        return bn != nullptr && *bn == *name;
      });
      if (!taken) tools.push_back(model_tool_entry(t));
    }
  }
  return json::Value::array(std::move(tools));
}

json::Value messages_request_body(std::string_view model, std::uint32_t max_tokens, std::string_view system,
                                  std::span<const json::Value> messages, const std::optional<json::Value>& tools,
                                  std::uint64_t cache_breakpoint) {
  std::vector<json::Value> list(messages.begin(), messages.end());
  // Positions start at 1: with three messages, 3 marks list[2] and 4 marks nothing. The test for 0
  // must come first, as 0 - 1 would wrap around to a huge index.
  if (cache_breakpoint != 0 && cache_breakpoint <= list.size()) mark_breakpoint_message(list[cache_breakpoint - 1]);
  std::vector<json::Member> members{
      json::Member{"max_tokens", json::Value::number(std::to_string(max_tokens))},
      json::Member{"messages", json::Value::array(std::move(list))},
      json::Member{"model", json::Value::string(std::string(model))},
      json::Member{"stream", json::Value::boolean(true)},
      json::Member{"system", json::Value::array({cached_text_block(system)})},
  };
  // Without tools the body has no "tools" member at all, rather than an empty list.
  if (tools) {
    json::Value copy = *tools;
    mark_last_object(copy);
    members.push_back(json::Member{"tools", std::move(copy)});
  }
  return json::Value::object(std::move(members));
}

std::uint32_t model_output_token_limit(std::string_view model) {
  const std::string_view trimmed = text::trim_unicode(model);
  // The prefix is matched with case after trimming, so " claude-haiku-x" gives 64000 and
  // "Claude-Haiku-x" gives 128000.
  return trimmed.size() >= 12 && trimmed.starts_with("claude-haiku") ? 64000 : 128000;
}

bool is_model_tool_name(std::string_view name) {
  if (name.empty() || name.size() > kModelToolNameMax) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

std::string anthropic_messages_url(std::string_view endpoint) {
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.remove_suffix(1);
  std::string url(endpoint);
  // Trailing slashes are already gone here, so "host/", "host/v1/" and "host/v1/messages/" all
  // give "host/v1/messages". The longer ending is tested first, although the two cannot both
  // match.
  if (endpoint.ends_with("/v1/messages")) return url;
  if (endpoint.ends_with("/v1")) return url + "/messages";
  return url + "/v1/messages";
}

std::expected<http::ClientRequest, http::HttpError> model_http_request(const ModelRequest& request) {
  auto target = http::parse_http_url(anthropic_messages_url(request.endpoint));
  if (!target) return std::unexpected(target.error());
  http::ClientRequest out;
  out.method = "POST";
  out.origin = std::move(target->first);
  out.target = std::move(target->second);
  out.headers = {
      {"content-type", "application/json"},
      {"x-api-key", request.api_key},
      {"anthropic-version", "2023-06-01"},
      {"anthropic-beta", "prompt-caching-2024-07-31"},
  };
  // Sorting on output makes the order in which members were added irrelevant, including markers
  // that set_member appended at the end.
  out.body =
      json::write_sorted(messages_request_body(request.model, model_output_token_limit(request.model), request.system,
                                               request.messages, request.tools, request.cache_breakpoint));
  // Bounded so the conversion to the client's milliseconds cannot overflow.
  out.timeout = std::chrono::seconds(std::min<std::uint64_t>(request.timeout_secs, std::uint64_t{1} << 32));
  return out;
}

}  // namespace kavro::ai::model_call
