/*
 * Serves the conversation endpoints by turning each JSON body into an `$args` object for one fixed
 * statement. A body passes two stages: a decoder that reads members by type and fails with plain
 * text, then a builder that checks ids, counts and names and fails with a refusal.
 * add_conversation_routes pairs every decoder with its builder and statement. No request state
 * outlives the call, and a new member has to be added to the record shape, the decoder and the
 * builder together.
 */
#include "web_api/conversation_routes.hpp"

#include <utility>

#include "error/try.hpp"
#include "json/record.hpp"
#include "repo/dir_walk.hpp"
#include "web_api/call_runner.hpp"

namespace kavro::web_api {
namespace {

constexpr std::int64_t kDefaultConversationPage = 50;
constexpr std::size_t kMaxParticipants = 100;
// Counted in code points, not bytes: 80 times "é" takes 160 bytes and still fits.
constexpr std::size_t kMaxConversationNameChars = 80;

using ConversationArgs = ArgsOutcome;

json::Value conversation_text(std::string text) { return json::Value::string(std::move(text)); }
// The number is built from decimal text, so a 64-bit value keeps all its digits instead of
// rounding above 2^53 as a double would.
json::Value conversation_integer(std::int64_t n) { return json::Value::number(std::to_string(n)); }

bool is_participant_id(std::string_view id) { return is_record_id_of(id, "user") || is_record_id_of(id, "bot"); }

// Checks presence and type only. The 1..100 count is tested later in conversation_open_args, which
// answers with a refusal and not with this fault text.
std::expected<std::vector<std::string>, std::string> required_texts(const json::Value* member, std::string_view name) {
  if (member == nullptr) return std::unexpected(std::string("missing field `") + std::string(name) + "`");
  auto texts = json::get_string_array(*member, name);
  if (!texts) return std::unexpected(texts.error().text());
  return std::move(*texts);
}

}  // namespace

std::expected<OpenBody, std::string> decode_open_body(const json::Value& body) {
  // Built once, on the first call, and shared by later requests. The fields come back in this
  // order, so the indexes below depend on it: `participants` is 1 and `as` is 4, and a member
  // inserted in the middle shifts those after it.
  static const json::RecordShape kShape{
      "struct OpenBody", {{"kind", false}, {"participants"}, {"name", false}, {"create", false}, {"as", false}}};
  auto fields = body_fields(body, kShape);
  if (!fields) return std::unexpected(std::move(fields.error()));
  OpenBody out;
  KAVRO_TRY(out.kind, optional_text((*fields)[0], "kind"));
  KAVRO_TRY(out.participants, required_texts((*fields)[1], "participants"));
  KAVRO_TRY(out.name, optional_text((*fields)[2], "name"));
  KAVRO_TRY(out.create, optional_bool((*fields)[3], "create"));
  KAVRO_TRY(out.as, optional_text((*fields)[4], "as"));
  return out;
}

// The name has to be sent even when it is meant to be empty: leaving it out is a fault here, while
// "" passes is_conversation_name later.
std::expected<ConversationNameBody, std::string> decode_conversation_name_body(const json::Value& body) {
  static const json::RecordShape kShape{"struct ConversationNameBody", {{"channel"}, {"name"}}};
  auto fields = body_fields(body, kShape);
  if (!fields) return std::unexpected(std::move(fields.error()));
  ConversationNameBody out;
  KAVRO_TRY(out.channel, required_text((*fields)[0], "channel"));
  KAVRO_TRY(out.name, required_text((*fields)[1], "name"));
  return out;
}

// The numbers are not range-checked here or in the builder. The history statement clamps the
// limit: 500 becomes 100 and -5 becomes 1.
std::expected<ChannelBody, std::string> decode_channel_body(const json::Value& body) {
  static const json::RecordShape kShape{"struct ChannelBody", {{"channel"}, {"limit", false}, {"before", false}}};
  auto fields = body_fields(body, kShape);
  if (!fields) return std::unexpected(std::move(fields.error()));
  ChannelBody out;
  KAVRO_TRY(out.channel, required_text((*fields)[0], "channel"));
  KAVRO_TRY(out.limit, optional_i64((*fields)[1], "limit"));
  KAVRO_TRY(out.before, optional_i64((*fields)[2], "before"));
  return out;
}

std::expected<SeenBody, std::string> decode_seen_body(const json::Value& body) {
  static const json::RecordShape kShape{"struct SeenBody", {{"channel"}, {"message"}}};
  auto fields = body_fields(body, kShape);
  if (!fields) return std::unexpected(std::move(fields.error()));
  SeenBody out;
  KAVRO_TRY(out.channel, required_text((*fields)[0], "channel"));
  KAVRO_TRY(out.message, required_text((*fields)[1], "message"));
  return out;
}

// Length is judged per code point, so an emoji joined from several code points counts as several
// characters.
bool is_conversation_name(std::string_view name) {
  std::size_t chars = 0;
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    // Bytes 0x80..0xBF continue a UTF-8 sequence and are skipped: "é" is C3 A9, where C3 counts
    // and A9 does not. Without the unsigned cast, a signed char would make A9 negative, pass the
    // first test and be counted too.
    if (byte < 0x80 || byte > 0xBF) ++chars;
  }
  return chars <= kMaxConversationNameChars && !repo::has_control_character(name);
}

// Participants and `as` are judged before the name, so a body with both faults gets
// kChooseParticipants. Repeated ids are not filtered: the list is forwarded in the order and
// number sent.
ConversationArgs conversation_open_args(const OpenBody& body) {
  if (body.participants.empty() || body.participants.size() > kMaxParticipants) {
    return std::unexpected(bad_path_refusal(kChooseParticipants));
  }
  for (const auto& id : body.participants) {
    if (!is_participant_id(id)) return std::unexpected(bad_path_refusal(kChooseParticipants));
  }
  if (body.as && !is_participant_id(*body.as)) return std::unexpected(bad_path_refusal(kChooseParticipants));
  if (body.name && !is_conversation_name(*body.name)) return std::unexpected(bad_path_refusal(kChooseShorterName));
  std::vector<json::Value> participants;
  participants.reserve(body.participants.size());
  for (const auto& id : body.participants) participants.push_back(conversation_text(id));
  std::vector<json::Member> m;
  put_member(m, "kind", conversation_text(body.kind.value_or("dm")));
  put_member(m, "participants", json::Value::array(std::move(participants)));
  put_member(m, "name", conversation_text(body.name.value_or("")));
  // A false `create` and an absent one give the same args, because the member is written only for
  // true.
  if (body.create.value_or(false)) put_member(m, "create", json::Value::boolean(true));
  if (body.as) put_member(m, "as", conversation_text(*body.as));
  return json::Value::object(std::move(m));
}

// One refusal covers both checks, so a name of 81 characters is answered with kNameTheConversation
// here, unlike in conversation_open_args.
ConversationArgs conversation_name_args(const ConversationNameBody& body) {
  if (!is_record_id_of(body.channel, "channel") || !is_conversation_name(body.name)) {
    return std::unexpected(bad_path_refusal(kNameTheConversation));
  }
  std::vector<json::Member> m;
  put_member(m, "channel", conversation_text(body.channel));
  put_member(m, "name", conversation_text(body.name));
  return json::Value::object(std::move(m));
}

ConversationArgs conversation_list_args(const ListBody& body) {
  if (body.after && !is_record_id_of(*body.after, "channel")) {
    return std::unexpected(bad_path_refusal(kNameTheContinuation));
  }
  std::vector<json::Member> m;
  put_member(m, "limit", conversation_integer(body.limit.value_or(kDefaultConversationPage)));
  // An absent `after` is sent as JSON null, which the statement's `$args.after = NULL` branch
  // accepts to return the first page.
  put_member(m, "after", body.after ? conversation_text(*body.after) : json::Value());
  return json::Value::object(std::move(m));
}

ConversationArgs conversation_history_args(const ChannelBody& body) {
  if (!is_record_id_of(body.channel, "channel")) return std::unexpected(bad_path_refusal(kNameTheConversation));
  std::vector<json::Member> m;
  put_member(m, "channel", conversation_text(body.channel));
  put_member(m, "limit", conversation_integer(body.limit.value_or(kDefaultConversationPage)));
  // The statement compares `seq < before` strictly, so a page that ended at seq 41 is continued
  // with before 41 and does not repeat that message.
  put_member(m, "before", body.before ? conversation_integer(*body.before) : json::Value());
  return json::Value::object(std::move(m));
}

// The two ids must come from different tables, so a body with channel and message swapped is
// refused before any database call.
ConversationArgs conversation_seen_args(const SeenBody& body) {
  if (!is_record_id_of(body.channel, "channel") || !is_record_id_of(body.message, "channel_message")) {
    return std::unexpected(bad_path_refusal(kNameConversationAndMessage));
  }
  std::vector<json::Member> m;
  put_member(m, "channel", conversation_text(body.channel));
  put_member(m, "message", conversation_text(body.message));
  return json::Value::object(std::move(m));
}

// In each call the template argument, the decoder's result and the builder's parameter must name
// the same record. The seen route runs kConversationReadSql.
void add_conversation_routes(http::Router& router, const SharedDoor& state) {
  post_json_route<OpenBody>(router, "/conversations/open", state, decode_open_body,
                            args_route(&conversation_open_args, kConversationOpenSql));
  post_json_route<ConversationNameBody>(router, "/conversations/name", state, decode_conversation_name_body,
                                        args_route(&conversation_name_args, kConversationNameSql));
  post_json_route<ListBody>(router, "/conversations/list", state, decode_list_body,
                            args_route(&conversation_list_args, kConversationListSql));
  post_json_route<ChannelBody>(router, "/conversations/history", state, decode_channel_body,
                               args_route(&conversation_history_args, kConversationHistorySql));
  post_json_route<SeenBody>(router, "/conversations/seen", state, decode_seen_body,
                            args_route(&conversation_seen_args, kConversationReadSql));
}

}  // namespace kavro::web_api
