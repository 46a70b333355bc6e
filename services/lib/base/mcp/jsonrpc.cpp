/*
 * Reads JSON-RPC 2.0 bodies into typed messages and builds outgoing ones as JSON. parse_body()
 * checks the text, then hands the single message or each batch item to parse_one(), which tells
 * requests, notifications and responses apart by which members are present. Failures come back as
 * an RpcError value, which error_message() can wrap for a reply. response_result() unpacks a
 * parsed response into its result or its error.
 */
#include "mcp/jsonrpc.hpp"

#include "json/reader.hpp"

namespace kavro::mcp {

using nlohmann::json;

namespace {

std::expected<RpcMessage, RpcError> parse_one(const json& j) {
  const RpcError invalid{kInvalidRequest, "Invalid Request"};
  if (!j.is_object()) return std::unexpected(invalid);
  auto v = j.find("jsonrpc");
  if (v == j.end() || *v != "2.0") return std::unexpected(invalid);
  RpcMessage m;
  auto method = j.find("method");
  auto id = j.find("id");
  // Fractional numbers, booleans and structures are refused as ids. Null passes here because a
  // response may carry it; a request with a null id is refused further down.
  if (id != j.end() && !(id->is_string() || id->is_number_integer() || id->is_number_unsigned() || id->is_null())) {
    return std::unexpected(invalid);
  }
  if (method != j.end()) {
    if (!method->is_string()) return std::unexpected(invalid);
    m.method = method->get<std::string>();
    if (auto p = j.find("params"); p != j.end()) {
      if (!p->is_object() && !p->is_array()) return std::unexpected(invalid);
      m.params = *p;
    }
    if (id == j.end()) {
      m.kind = RpcMessage::Kind::kNotification;
    } else {
      if (id->is_null()) return std::unexpected(invalid);
      m.kind = RpcMessage::Kind::kRequest;
      m.id = *id;
    }
    return m;
  }
  // Without a method it can only be a response, which needs an id member, even if null.
  if (id == j.end()) return std::unexpected(invalid);
  m.kind = RpcMessage::Kind::kResponse;
  m.id = *id;
  // If both members are present, result is taken and error ignored.
  if (auto r = j.find("result"); r != j.end()) {
    m.result = *r;
  } else if (auto e = j.find("error"); e != j.end() && e->is_object()) {
    RpcError err;
    // A code or message of the wrong type leaves the RpcError's own default in place.
    if (auto c = e->find("code"); c != e->end() && c->is_number_integer()) err.code = c->get<int>();
    if (auto msg = e->find("message"); msg != e->end() && msg->is_string()) err.message = msg->get<std::string>();
    // Kept as text; error_message() parses it back.
    if (auto d = e->find("data"); d != e->end()) err.data_json = d->dump();
    m.error = std::move(err);
  } else {
    return std::unexpected(invalid);
  }
  return m;
}

}  // namespace

std::expected<ParsedBody, RpcError> parse_body(std::string_view body) {
  // The strict reader decides what counts as JSON (repeated members are
  // refused, so two readers can never see different messages).
  auto strict = ::kavro::json::read(body);
  if (!strict) return std::unexpected(RpcError{kParseError, "Parse error: " + strict.error().text()});
  // The false turns exceptions off: a failure gives a discarded value, tested next.
  json j = json::parse(body, nullptr, false);
  if (j.is_discarded()) return std::unexpected(RpcError{kParseError, "Parse error"});
  ParsedBody out;
  if (j.is_array()) {
    if (j.empty()) return std::unexpected(RpcError{kInvalidRequest, "Invalid Request"});
    out.batch = true;
    for (const auto& item : j) {
      auto m = parse_one(item);
      // One bad item fails the whole batch; the messages already read are dropped.
      if (!m) return std::unexpected(m.error());
      out.messages.push_back(std::move(*m));
    }
    return out;
  }
  auto m = parse_one(j);
  if (!m) return std::unexpected(m.error());
  out.messages.push_back(std::move(*m));
  return out;
}

json result_message(const json& id, json result) {
  // nlohmann reads a list of pairs that each start with a string as an object, not an array.
  return json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
}

json error_message(const json& id, const RpcError& error) {
  json e{{"code", error.code}, {"message", error.message}};
  if (!error.data_json.empty()) e["data"] = json::parse(error.data_json, nullptr, false);
  return json{{"jsonrpc", "2.0"}, {"id", id}, {"error", std::move(e)}};
}

json notification_message(std::string_view method, json params) {
  json m{{"jsonrpc", "2.0"}, {"method", method}};
  // Null params mean the member is left out; parse_one() would refuse "params": null.
  if (!params.is_null()) m["params"] = std::move(params);
  return m;
}

json request_message(const json& id, std::string_view method, json params) {
  json m{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
  if (!params.is_null()) m["params"] = std::move(params);
  return m;
}

std::expected<json, RpcError> response_result(const RpcMessage& message) {
  if (message.kind != RpcMessage::Kind::kResponse) {
    return std::unexpected(RpcError{kInvalidRequest, "expected a JSON-RPC response"});
  }
  if (message.error) return std::unexpected(*message.error);
  return message.result;
}

}  // namespace kavro::mcp
