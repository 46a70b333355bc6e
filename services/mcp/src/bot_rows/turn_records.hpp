#pragma once
// What crosses the bot turn engine: the claimed turn read from the value of
// fn::bot_ask, the outcome of asking a bot, the $args of fn::bot_ask, and the
// two process-wide tables through which a running reply is stopped or
// receives a person's approval.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "async/notifier.hpp"
#include "json/value.hpp"

namespace kavro::bot_rows {

inline constexpr std::string_view kCouldNotOpen = "Could not open the reply.";
inline constexpr std::string_view kFoldedText = "follow-up was folded into the running reply";
inline constexpr std::string_view kInvalidRefusal = "The module returned an invalid reply refusal.";
inline constexpr std::string_view kEllipsis = "\xE2\x80\xA6";  // U+2026, the body of a reply not yet written

inline constexpr std::int64_t kMaxCharCap = 500000;

struct ClaimedTurn {
  std::string turn;
  std::string reply;
  std::string channel;
  std::string name;
  std::string key;
  std::string actor;
  std::string readme;
  std::vector<json::Value> history;
  std::string reply_body;
  std::optional<std::string> parent;
  std::optional<std::string> wait_deadline;
  std::int64_t depth = 0;
  std::int64_t tool_call_budget = 256;
  std::int64_t deadline_secs = 3600;
  std::int64_t reply_char_cap = kMaxCharCap;
  std::int64_t tool_result_char_cap = kMaxCharCap;
  bool heartbeat = false;
};

// The seven kinds of AskOutcome. `shortened_from`, on the kinds with a free
// text (a reply's body, a refusal's reason, a folded follow-up), is the
// whole text's characters when the answer carries only its start.
struct ReplyOutcome {
  std::string turn, status, body;
  std::optional<std::string> parent;
  std::int64_t depth = 0;
  std::optional<std::string> wait_deadline;
  std::optional<std::size_t> shortened_from;
};
struct WaitingApprovalOutcome {
  std::string turn, status;
  std::optional<std::string> pending_tool, pending_module, parent;
  std::int64_t depth = 0;
  std::optional<std::string> wait_deadline;
};
// "failed", "stopped" and "expired" carry the same members; `kind` names which.
// A reply that failed before it could start says why, when the asker can act on it.
struct EndedOutcome {
  std::string kind;
  std::string turn, status;
  std::optional<std::string> parent;
  std::int64_t depth = 0;
  std::optional<std::string> wait_deadline;
  std::optional<std::string> reason;
};
struct RefusedOutcome {
  std::string reason;
  std::optional<std::size_t> shortened_from;
};
struct FoldedOutcome {
  std::string turn, status, user_message;
  std::optional<std::string> parent;
  std::int64_t depth = 0;
  std::optional<std::size_t> shortened_from;
};
using AskOutcome = std::variant<ReplyOutcome, WaitingApprovalOutcome, EndedOutcome, RefusedOutcome, FoldedOutcome>;

// The "outcome" name of the kind.
[[nodiscard]] std::string_view outcome_kind(const AskOutcome& outcome);
// Compact JSON: "outcome" first, then the kind's members in their order; an
// absent optional text is null. A shortened outcome ends with
// "truncated": true and "full_chars", the whole text's characters.
[[nodiscard]] std::string ask_outcome_json(const AskOutcome& outcome);
// ask_outcome_json within `max_chars` characters: when the whole answer is
// longer, the kind's free text keeps only as many of its first characters
// as fit beside the rest, and the answer says it was shortened. Always one
// JSON object.
[[nodiscard]] std::string ask_outcome_json_within(AskOutcome outcome, std::size_t max_chars);

// The object a reader looks at: the value itself, or the first element of a
// non-empty array when that is an object; null otherwise.
[[nodiscard]] const json::Value* answer_object(const json::Value& value);
// The member's text; nothing when it is missing or not text.
[[nodiscard]] std::optional<std::string> json_text_member(const json::Value& object, std::string_view name);

[[nodiscard]] std::expected<ClaimedTurn, std::string> claimed_turn_from_json(const json::Value& value);
[[nodiscard]] std::optional<AskOutcome> ask_outcome_from_json(const json::Value& value);
// Nothing (no refusal), the reason, or kInvalidRefusal.
[[nodiscard]] std::expected<std::optional<std::string>, std::string> reply_refusal_from_json(const json::Value& value);

// The $args of fn::bot_ask; "alive" names this process's running drives
// (live_drive_owners), whose replies a question may join though their lease
// ran out while the database was away. `key`, the sender's delivery key,
// makes the question safe to send again: it is stored once.
[[nodiscard]] json::Value bot_ask_args(std::string_view name, std::string_view body, std::string_view source,
                                       const std::optional<json::Value>& context,
                                       const std::optional<std::string>& parent, bool heartbeat,
                                       const std::optional<std::string>& key = std::nullopt);

// ---- stop_signals ----
// A reply's stop signal: one wake-up reaches one waiting task, or is kept
// for the next wait.
using StopHandle = std::shared_ptr<async::Notifier>;

[[nodiscard]] StopHandle register_stop_signal(const std::string& turn);
// Takes the turn's entry out while it is still `signal`: a newer drive of
// the same turn keeps its own.
void unregister_stop_signal(const std::string& turn, const StopHandle& signal);
// The stop path: one wake-up to the turn's signal; false when none is registered.
bool signal_stop(const std::string& turn);

// ---- live_drives ----
// The lease owners of the drives running in this process, each held from
// the drive's start to its end by a LiveDrive. The orphan sweep leaves their
// turns: a lease that ran out while its driver lived only shows that the
// database was away for a while, and the driver renews it once it is back.
class LiveDrive {
 public:
  explicit LiveDrive(std::string owner);
  LiveDrive(const LiveDrive&) = delete;
  LiveDrive& operator=(const LiveDrive&) = delete;
  ~LiveDrive();

 private:
  std::string owner_;
};
[[nodiscard]] std::vector<std::string> live_drive_owners();

// ---- approval_waiters ----
// The receiving end of one decision: the `always` flag, or nothing when the
// sending end was dropped (a newer waiter, a cancellation). Only the
// waiter's own end takes its entry out of the table, so the end of one
// drive never reaches the wait of a newer drive of the same turn.
class ApprovalReceiver {
 public:
  struct State;
  explicit ApprovalReceiver(std::shared_ptr<State> state);
  ApprovalReceiver(ApprovalReceiver&& other) noexcept = default;
  ApprovalReceiver& operator=(ApprovalReceiver&& other) = delete;
  // Closes the channel from this side and takes the waiter's entry out of
  // the table if it is still there: a step that ends early leaves nothing.
  ~ApprovalReceiver();

  // The decision, or nothing once the channel is closed without one.
  [[nodiscard]] boost::asio::awaitable<std::optional<bool>> receive();

 private:
  friend void cancel_approval_waiter(const ApprovalReceiver& waiter);
  std::shared_ptr<State> state_;
};

[[nodiscard]] ApprovalReceiver register_approval_waiter(const std::string& turn);
bool deliver_approval(const std::string& turn, bool always);
// Takes `waiter`'s entry out of the table, if the turn still holds it, and
// closes its channel without a value; a newer waiter of the turn stays.
void cancel_approval_waiter(const ApprovalReceiver& waiter);

}  // namespace kavro::bot_rows
