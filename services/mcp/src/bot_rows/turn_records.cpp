/*
 * Turns JSON answers into typed turns, outcomes and refusals, writes outcomes back as JSON within
 * a character limit, and keeps process-wide tables for stop signals, running drives and approvals.
 * The readers go through answer_object first and then check member types, so a malformed answer
 * ends as an error text, a default or nothing. Each table is a function-local static behind its
 * own mutex. An approval runs from register_approval_waiter to receive(), while another task
 * delivers, cancels or registers anew; table entry and receiver share one State, and its lock is
 * never held together with the table's.
 */
#include "bot_rows/turn_records.hpp"

#include <algorithm>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "json/writer.hpp"
#include "text/utf8.hpp"
#include "tool_kit/tool_result_cap.hpp"

namespace kavro::bot_rows {

namespace {

// Counted in bytes, not characters; a longer reason makes the refusal invalid, it is not cut.
constexpr std::size_t kMaxRefusalBytes = 8000;

// A missing member and one of another type both read as nothing, so callers settle either with the
// same value_or default.
std::optional<std::int64_t> int_member(const json::Value& object, std::string_view name) {
  const auto* v = object.find(name);
  return v != nullptr && v->is_number() ? v->as_i64() : std::nullopt;
}

// The key is written even without a text, so a reader finds null rather than a missing member.
void put_optional(json::CompactWriter& w, std::string_view key, const std::optional<std::string>& text) {
  w.key(key);
  if (text) {
    w.string(*text);
  } else {
    w.null();
  }
}

// Unlike put_optional, writes no key at all when unset: the presence of "truncated" is itself the
// sign that the text was cut.
void put_shortened(json::CompactWriter& w, const std::optional<std::size_t>& shortened_from) {
  if (!shortened_from) return;
  w.key("truncated");
  w.boolean(true);
  w.key("full_chars");
  w.u64(*shortened_from);
}

// The kind's free text and its mark, or nothing for the kinds without one.
std::optional<std::pair<std::string*, std::optional<std::size_t>*>> free_text_of(AskOutcome& outcome) {
  // The pointers lead into `outcome` itself, so the caller edits it in place and must keep it
  // alive and of the same kind while using them.
  if (auto* o = std::get_if<ReplyOutcome>(&outcome)) return std::pair{&o->body, &o->shortened_from};
  if (auto* o = std::get_if<RefusedOutcome>(&outcome)) return std::pair{&o->reason, &o->shortened_from};
  if (auto* o = std::get_if<FoldedOutcome>(&outcome)) return std::pair{&o->user_message, &o->shortened_from};
  return std::nullopt;
}

// The bytes of `text`'s longest start whose written form fits the budget,
// each character counted as the JSON writer writes it.
std::size_t fitting_prefix(std::string_view text, tool_kit::ResultBudget& budget) {
  std::string escaped;
  std::size_t at = 0;
  while (at < text.size()) {
    // Moves past UTF-8 continuation bytes (10xxxxxx), so a cut never falls inside a character. A
    // character of several bytes counts as 1 below; only single bytes can grow by escaping.
    std::size_t next = at + 1;
    while (next < text.size() && (static_cast<unsigned char>(text[next]) & 0xC0) == 0x80) ++next;
    std::size_t chars = 1;
    if (next == at + 1) {
      escaped.clear();
      json::append_string(escaped, text.substr(at, 1));
      // The letter a is written as "a", 3 bytes, and costs 1; a line feed written as "\n" takes 4
      // bytes and costs 2.
      chars = escaped.size() - 2;  // an ASCII byte is written as ASCII, quotes aside
    }
    // Stops at the first character that does not fit, even if a cheaper one follows, because the
    // result must be an unbroken start of the text.
    if (!budget.take(chars)) break;
    at = next;
  }
  return at;
}

}  // namespace

// The result points into `value` and is valid only as long as that is.
const json::Value* answer_object(const json::Value& value) {
  if (value.is_object()) return &value;
  if (value.is_array() && !value.items().empty() && value.items().front().is_object()) return &value.items().front();
  return nullptr;
}

std::optional<std::string> json_text_member(const json::Value& object, std::string_view name) {
  const std::string* text = object.string_member(name);
  return text != nullptr ? std::optional<std::string>(*text) : std::nullopt;
}

// The visitor has no catch-all, so a new kind in AskOutcome fails to compile here until it is
// named. The view for an EndedOutcome points into its `kind` and must not outlive the outcome.
std::string_view outcome_kind(const AskOutcome& outcome) {
  struct Kind {
    std::string_view operator()(const ReplyOutcome&) const { return "reply"; }
    std::string_view operator()(const WaitingApprovalOutcome&) const { return "waiting-approval"; }
    std::string_view operator()(const EndedOutcome& o) const { return o.kind; }
    std::string_view operator()(const RefusedOutcome&) const { return "refused"; }
    std::string_view operator()(const FoldedOutcome&) const { return "folded"; }
  };
  return std::visit(Kind{}, outcome);
}

// The chain of get_if has no final else: a kind added to the variant without a branch here would
// be written with its "outcome" member alone.
std::string ask_outcome_json(const AskOutcome& outcome) {
  std::string out;
  json::CompactWriter w(out);
  w.begin_object();
  w.key("outcome");
  w.string(outcome_kind(outcome));
  // The members shared by the kinds that report on a turn's wait. A folded outcome has no
  // wait_deadline and so writes parent and depth itself.
  const auto tail = [&w](const std::optional<std::string>& parent, std::int64_t depth,
                         const std::optional<std::string>& wait_deadline) {
    put_optional(w, "parent", parent);
    w.key("depth");
    w.i64(depth);
    put_optional(w, "wait_deadline", wait_deadline);
  };
  if (const auto* o = std::get_if<ReplyOutcome>(&outcome)) {
    w.key("turn");
    w.string(o->turn);
    w.key("status");
    w.string(o->status);
    w.key("body");
    w.string(o->body);
    tail(o->parent, o->depth, o->wait_deadline);
    put_shortened(w, o->shortened_from);
  } else if (const auto* o = std::get_if<WaitingApprovalOutcome>(&outcome)) {
    w.key("turn");
    w.string(o->turn);
    w.key("status");
    w.string(o->status);
    put_optional(w, "pending_tool", o->pending_tool);
    put_optional(w, "pending_module", o->pending_module);
    tail(o->parent, o->depth, o->wait_deadline);
  } else if (const auto* o = std::get_if<EndedOutcome>(&outcome)) {
    w.key("turn");
    w.string(o->turn);
    w.key("status");
    w.string(o->status);
    tail(o->parent, o->depth, o->wait_deadline);
    // Left out when absent, not written as null like the other optional texts.
    if (o->reason) {
      w.key("reason");
      w.string(*o->reason);
    }
  } else if (const auto* o = std::get_if<RefusedOutcome>(&outcome)) {
    w.key("reason");
    w.string(o->reason);
    put_shortened(w, o->shortened_from);
  } else if (const auto* o = std::get_if<FoldedOutcome>(&outcome)) {
    w.key("turn");
    w.string(o->turn);
    w.key("status");
    w.string(o->status);
    w.key("user_message");
    w.string(o->user_message);
    put_optional(w, "parent", o->parent);
    w.key("depth");
    w.i64(o->depth);
    put_shortened(w, o->shortened_from);
  }
  w.end_object();
  return out;
}

// Takes the outcome by value because it empties and refills the free text. The answer is first
// written whole, then once with the text empty to measure the frame, then with the part that fits.
std::string ask_outcome_json_within(AskOutcome outcome, std::size_t max_chars) {
  std::string whole = ask_outcome_json(outcome);
  // Bytes bound characters from above: most answers are settled without a count.
  if (whole.size() <= max_chars || text::code_point_count(whole) <= max_chars) return whole;
  auto free = free_text_of(outcome);
  // A kind without free text has nothing to cut and comes back whole, even when it is longer than
  // max_chars.
  if (!free) return whole;
  auto& [text, mark] = *free;
  // The mark is set before the frame is measured, so "truncated" and "full_chars" are already part
  // of its length. It counts the text's own characters, before escaping.
  std::string full = std::move(*text);
  *mark = text::code_point_count(full);
  // A moved-from string has unspecified content; clearing it makes sure the frame is measured with
  // an empty text.
  text->clear();
  // With max_chars 100 and a frame of 60 characters, 40 remain for the text: 40 plain letters, or
  // 20 line feeds at 2 each.
  tool_kit::ResultBudget budget(max_chars);
  // The rest of the answer always fits: only the free text is unbounded.
  (void)budget.take(text::code_point_count(ask_outcome_json(outcome)));
  // The prefix length is in bytes and ends on a character boundary, so the resize leaves whole
  // characters.
  full.resize(fitting_prefix(full, budget));
  *text = std::move(full);
  return ask_outcome_json(outcome);
}

// Tells a folded answer apart before reading members, so it gives kFoldedText whatever else it
// lacks. Otherwise turn, reply, channel, name and actor must be texts or the answer is refused;
// the remaining members fall back to defaults.
std::expected<ClaimedTurn, std::string> claimed_turn_from_json(const json::Value& value) {
  const auto* o = answer_object(value);
  const auto refuse = [] { return std::unexpected(std::string(kCouldNotOpen)); };
  if (o == nullptr) return refuse();
  if (const auto* folded = o->find("folded"); folded != nullptr && folded->is_bool() && folded->as_bool()) {
    return std::unexpected(std::string(kFoldedText));
  }
  ClaimedTurn t;
  // An absent budget becomes 256 and a negative one 0, while a deadline of 0 or less becomes 1
  // second.
  t.tool_call_budget = std::max<std::int64_t>(int_member(*o, "tool_call_budget").value_or(256), 0);
  t.deadline_secs = std::max<std::int64_t>(int_member(*o, "deadline_secs").value_or(3600), 1);
  // Absent means the maximum. Out of range values are pulled in: 0 becomes 1, and 900000 becomes
  // 500000.
  t.reply_char_cap = std::clamp<std::int64_t>(int_member(*o, "reply_char_cap").value_or(kMaxCharCap), 1, kMaxCharCap);
  t.tool_result_char_cap =
      std::clamp<std::int64_t>(int_member(*o, "tool_result_char_cap").value_or(kMaxCharCap), 1, kMaxCharCap);
  auto turn = json_text_member(*o, "turn");
  auto reply = json_text_member(*o, "reply");
  auto channel = json_text_member(*o, "channel");
  auto name = json_text_member(*o, "name");
  if (!turn || !reply || !channel || !name) return refuse();
  t.turn = std::move(*turn);
  t.reply = std::move(*reply);
  t.channel = std::move(*channel);
  t.name = std::move(*name);
  // A missing key and an empty one look the same from here on; the same holds for readme.
  t.key = json_text_member(*o, "key").value_or("");
  auto actor = json_text_member(*o, "actor");
  if (!actor) return refuse();
  t.actor = std::move(*actor);
  t.readme = json_text_member(*o, "readme").value_or("");
  if (const auto* h = o->find("history"); h != nullptr && h->is_array()) t.history = h->items();
  t.reply_body = json_text_member(*o, "reply_body").value_or("");
  // The placeholder is not text the bot wrote, so a reply still showing it counts as empty.
  if (t.reply_body == kEllipsis) t.reply_body.clear();
  t.parent = json_text_member(*o, "parent");
  t.depth = int_member(*o, "depth").value_or(0);
  t.wait_deadline = json_text_member(*o, "wait_deadline");
  const auto* hb = o->find("heartbeat");
  // Only a JSON true counts; a text "true" or a number 1 reads as false.
  t.heartbeat = hb != nullptr && hb->is_bool() && hb->as_bool();
  return t;
}

// Recognises the folded case alone. Nothing therefore means either that the question was not
// folded or that a folded answer lacks its turn or user_message.
std::optional<AskOutcome> ask_outcome_from_json(const json::Value& value) {
  const auto* o = answer_object(value);
  if (o == nullptr) return std::nullopt;
  const auto* folded = o->find("folded");
  if (folded == nullptr || !folded->is_bool() || !folded->as_bool()) return std::nullopt;
  auto turn = json_text_member(*o, "turn");
  auto user_message = json_text_member(*o, "user_message");
  if (!turn || !user_message) return std::nullopt;
  return FoldedOutcome{.turn = std::move(*turn),
                       .status = json_text_member(*o, "status").value_or("open"),
                       .user_message = std::move(*user_message),
                       .parent = json_text_member(*o, "parent"),
                       .depth = int_member(*o, "depth").value_or(0)};
}

// Has three results: an empty optional when the answer is not a refusal, the reason when it is a
// well-formed one, and an error when it claims to be refused but breaks the rules below.
std::expected<std::optional<std::string>, std::string> reply_refusal_from_json(const json::Value& value) {
  const auto* o = answer_object(value);
  if (o == nullptr) return std::nullopt;
  const auto* outcome = o->find("outcome");
  if (outcome == nullptr || !outcome->is_string() || outcome->as_string() != "refused") return std::nullopt;
  const auto invalid = [] { return std::unexpected(std::string(kInvalidRefusal)); };
  // The object must hold exactly "outcome" and "reason", and an array around it no second element;
  // one extra member makes the refusal invalid.
  if (o->members().size() != 2 || (value.is_array() && value.items().size() > 1)) return invalid();
  auto reason = json_text_member(*o, "reason");
  // 8000 bytes pass and 8001 do not. Trimming only tests for a blank reason; the text is returned
  // with its outer whitespace kept.
  if (!reason || reason->size() > kMaxRefusalBytes || text::trim_unicode(*reason).empty()) return invalid();
  return std::optional<std::string>(std::move(*reason));
}

json::Value bot_ask_args(std::string_view name, std::string_view body, std::string_view source,
                         const std::optional<json::Value>& context, const std::optional<std::string>& parent,
                         bool heartbeat, const std::optional<std::string>& key) {
  std::vector<json::Member> members;
  members.push_back({"name", json::Value::string(std::string(name)), {}});
  members.push_back({"body", json::Value::string(std::string(body)), {}});
  members.push_back({"source", json::Value::string(std::string(source)), {}});
  members.push_back({"heartbeat", json::Value::boolean(heartbeat), {}});
  // Absent optionals are left out of the object, not sent as null.
  if (context) members.push_back({"context", *context, {}});
  if (parent) members.push_back({"parent", json::Value::string(*parent), {}});
  if (key) members.push_back({"key", json::Value::string(*key), {}});
  std::vector<json::Value> alive;
  // The loop owns a snapshot, so its strings can be moved out without touching the table, whose
  // lock is already released.
  for (auto& owner : live_drive_owners()) alive.push_back(json::Value::string(std::move(owner)));
  members.push_back({"alive", json::Value::array(std::move(alive)), {}});
  return json::Value::object(std::move(members));
}

// ---- stop_signals ----

namespace {

struct StopTable {
  std::mutex lock;
  std::unordered_map<std::string, StopHandle> signals;
};

StopTable& stop_table() {
  static StopTable table;
  return table;
}

}  // namespace

StopHandle register_stop_signal(const std::string& turn) {
  auto signal = std::make_shared<async::Notifier>();
  auto& t = stop_table();
  const std::lock_guard guard(t.lock);
  // Replaces the entry of an older drive. That drive keeps its own handle, but signal_stop no
  // longer reaches it.
  t.signals[turn] = signal;
  return signal;
}

void unregister_stop_signal(const std::string& turn, const StopHandle& signal) {
  auto& t = stop_table();
  const std::lock_guard guard(t.lock);
  // The caller holds `signal`, so no newer signal can have its address.
  if (const auto found = t.signals.find(turn); found != t.signals.end() && found->second == signal) {
    t.signals.erase(found);
  }
}

// True says that a signal was registered and woken, not that the reply has ended. The entry stays,
// so a second call also returns true.
bool signal_stop(const std::string& turn) {
  auto& t = stop_table();
  const std::lock_guard guard(t.lock);
  const auto found = t.signals.find(turn);
  if (found == t.signals.end()) return false;
  found->second->notify_one();
  return true;
}

// ---- live_drives ----

namespace {

struct LiveTable {
  std::mutex lock;
  // A multiset, because two drives may overlap under one owner name: the end of the first must not
  // hide the second.
  std::unordered_multiset<std::string> owners;
};

LiveTable& live_table() {
  static LiveTable table;
  return table;
}

}  // namespace

LiveDrive::LiveDrive(std::string owner) : owner_(std::move(owner)) {
  auto& t = live_table();
  const std::lock_guard guard(t.lock);
  t.owners.insert(owner_);
}

LiveDrive::~LiveDrive() {
  auto& t = live_table();
  const std::lock_guard guard(t.lock);
  // Erasing by iterator removes one entry; erasing by name would drop every drive of that owner.
  if (const auto found = t.owners.find(owner_); found != t.owners.end()) t.owners.erase(found);
}

std::vector<std::string> live_drive_owners() {
  auto& t = live_table();
  const std::lock_guard guard(t.lock);
  std::vector<std::string> out(t.owners.begin(), t.owners.end());
  // Sorting brings equal names together for unique, which only drops neighbours: b, a, b becomes
  // a, b.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// ---- approval_waiters ----

struct ApprovalReceiver::State {
  explicit State(std::string for_turn) : turn(std::move(for_turn)) {}
  // Never changes after construction, so take_own_sender may read it without this state's lock.
  const std::string turn;
  // Guards value, sender_closed and receiver_gone, which the delivering and the waiting side both
  // touch.
  std::mutex lock;
  std::optional<bool> value;
  bool sender_closed = false;
  bool receiver_gone = false;
  async::Notifier wake;
};

namespace {

using ReceiverState = ApprovalReceiver::State;

// The sending end: closing it (without a value) wakes the receiver.
struct ApprovalSender {
  std::shared_ptr<ReceiverState> state;

  void close() const {
    {
      const std::lock_guard guard(state->lock);
      state->sender_closed = true;
    }
    // Woken after the flag is set and the lock released, so the receiver finds the reason for its
    // wake-up and does not block on the mutex.
    state->wake.notify_one();
  }
};

struct ApprovalTable {
  std::mutex lock;
  // One sender per turn at most: the newest waiter's.
  std::unordered_map<std::string, ApprovalSender> senders;
};

ApprovalTable& approval_table() {
  static ApprovalTable table;
  return table;
}

// The turn's sending end, taken out of the table; nothing when there is none.
std::optional<ApprovalSender> take_sender(const std::string& turn) {
  auto& t = approval_table();
  const std::lock_guard guard(t.lock);
  auto found = t.senders.find(turn);
  if (found == t.senders.end()) return std::nullopt;
  // Finding and removing under one lock means that of two simultaneous deliveries only one gets
  // the sender; the other sees no waiter.
  ApprovalSender sender = std::move(found->second);
  t.senders.erase(found);
  return sender;
}

// The sending end of `state`'s channel, taken out of the table while the
// turn's entry is still that one's.
std::optional<ApprovalSender> take_own_sender(const std::shared_ptr<ReceiverState>& state) {
  auto& t = approval_table();
  const std::lock_guard guard(t.lock);
  auto found = t.senders.find(state->turn);
  // Compares the State pointer, not just the turn, because a newer waiter may have taken over the
  // same key.
  if (found == t.senders.end() || found->second.state != state) return std::nullopt;
  ApprovalSender sender = std::move(found->second);
  t.senders.erase(found);
  return sender;
}

}  // namespace

ApprovalReceiver::ApprovalReceiver(std::shared_ptr<State> state) : state_(std::move(state)) {}

ApprovalReceiver::~ApprovalReceiver() {
  // A moved-from receiver has no state and must leave the channel to its new owner.
  if (!state_) return;
  {
    const std::lock_guard guard(state_->lock);
    // Set before the entry is removed, for a delivery that has already taken the sender: it then
    // finds the flag and returns false.
    state_->receiver_gone = true;
  }
  // Dropped outside the lock of its state: nobody waits on this side any more.
  (void)take_own_sender(state_);
}

// Looks at the state before each wait, so a decision made before the call returns at once, and a
// wake-up without a result only leads to another wait. The value is not consumed: calling again
// gives the same decision.
boost::asio::awaitable<std::optional<bool>> ApprovalReceiver::receive() {
  for (;;) {
    {
      const std::lock_guard guard(state_->lock);
      // Checked before sender_closed, so a decision already stored wins over a closed channel.
      if (state_->value) co_return state_->value;
      if (state_->sender_closed) co_return std::nullopt;
    }
    // The guard's scope has ended here; a mutex held across the suspension would block the other
    // side and might be unlocked on another thread.
    co_await state_->wake.notified();
  }
}

ApprovalReceiver register_approval_waiter(const std::string& turn) {
  auto state = std::make_shared<ReceiverState>(turn);
  std::optional<ApprovalSender> older;
  {
    auto& t = approval_table();
    const std::lock_guard guard(t.lock);
    // Leaves an emptied sender in the map for a moment; the next line overwrites it under the same
    // lock, so nobody else sees it.
    if (auto found = t.senders.find(turn); found != t.senders.end()) older = std::move(found->second);
    t.senders.insert_or_assign(turn, ApprovalSender{state});
  }
  // Closed only after the table's lock is released, since close takes the state's lock. The older
  // waiter's receive() then returns nothing.
  if (older) older->close();
  return ApprovalReceiver(std::move(state));
}

// `always` false is a delivered decision too, not a refusal to deliver. The sender is used up, so
// a second call for the same waiter returns false.
bool deliver_approval(const std::string& turn, bool always) {
  auto sender = take_sender(turn);
  if (!sender) return false;
  {
    const std::lock_guard guard(sender->state->lock);
    if (sender->state->receiver_gone) return false;
    // Stored before the wake-up, so the woken receiver finds the value.
    sender->state->value = always;
  }
  sender->state->wake.notify_one();
  return true;
}

void cancel_approval_waiter(const ApprovalReceiver& waiter) {
  if (!waiter.state_) return;
  // When a delivery has already taken the sender, this does nothing and the decision stands.
  if (auto sender = take_own_sender(waiter.state_)) sender->close();
}

}  // namespace kavro::bot_rows
