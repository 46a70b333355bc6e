/*
 * Reads user rows into typed values and sorts database errors by their text. The readers separate
 * three outcomes: a value, nothing for a row that cannot serve, and an error for an optional field
 * of the wrong type. The classifiers lower-case the text first and then look for fixed phrases, so
 * they depend on how the database words its messages.
 */
#include "oauth/user_auth_row.hpp"

#include "log/logger.hpp"
#include "text/ascii.hpp"

namespace kavro::oauth {
namespace {

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

// Expects text already lower-cased, as both phrases are in lower case.
bool says_does_not_exist(std::string_view lower) {
  return contains(lower, "does not exist") || contains(lower, "doesn't exist");
}

}  // namespace

error::LibError user_reset_flag_invalid() { return error::LibError::db("user reset flag is invalid"); }
error::LibError user_key_epoch_invalid() { return error::LibError::db("user key_epoch is invalid"); }

// The required fields are read first, and a bad one gives nothing. A malformed optional field is
// an error instead, since falling back to its default would read as "no reset pending" or epoch 0.
// A row without key_epoch does read as epoch 0. The root_subject and grant_revoked members are
// left at their defaults.
std::expected<std::optional<UserAuthRow>, error::LibError> read_user_auth_row(const json::Value& row) {
  if (!row.is_object()) return std::nullopt;
  const auto* email = row.find("email");
  if (email == nullptr || !email->is_string()) return std::nullopt;
  const auto* is_admin = row.find("is_admin");
  if (is_admin == nullptr || !is_admin->is_bool()) return std::nullopt;
  const auto* enabled = row.find("enabled");
  if (enabled == nullptr || !enabled->is_bool()) return std::nullopt;
  UserAuthRow out;
  out.email = email->as_string();
  out.is_admin = is_admin->as_bool();
  out.enabled = enabled->as_bool();
  if (const auto* reset = row.find("must_reset_password"); reset != nullptr && !reset->is_null()) {
    if (!reset->is_bool()) return std::unexpected(user_reset_flag_invalid());
    out.must_reset_password = reset->as_bool();
  }
  if (const auto* epoch = row.find("key_epoch"); epoch != nullptr && !epoch->is_null()) {
    auto value = epoch->as_u64();
    if (!value) return std::unexpected(user_key_epoch_invalid());
    out.key_epoch = *value;
  }
  return out;
}

std::expected<std::optional<std::string>, error::LibError> read_root_subject(const json::Value& row) {
  if (!row.is_object()) return std::nullopt;
  const auto* subject = row.find("root_subject");
  if (subject == nullptr || subject->is_null()) return std::nullopt;
  if (!subject->is_string()) return std::unexpected(error::LibError::db("user root_subject is invalid"));
  const auto& text = subject->as_string();
  // The comparison is exact and nothing is trimmed here: " NONE " is returned as it stands, and
  // parse_home_subject deals with the white space.
  if (text.empty() || text == "NONE") return std::nullopt;
  return text;
}

void log_user_auth_query_failure(const error::LibError& error) {
  log::warn(kSessionLogTarget, "OAuth user authentication query failed", {{"error", error.text()}});
}

// A 404 counts as a refusal only together with the second phrase; any other 404 stays a fault, so
// a misrouted database is not reported as a wrong password.
bool is_record_signin_refusal(std::string_view text) {
  const auto lower = text::ascii_lower(text);
  return contains(lower, "record signin http 400") || contains(lower, "record signin http 401") ||
         contains(lower, "record signin http 403") ||
         (contains(lower, "record signin http 404") && contains(lower, "no record was returned"));
}

// The field name alone proves nothing, as other errors can mention it; one of the "missing"
// phrases must stand beside it.
bool is_missing_rotated_at_field(const error::LibError& error) {
  if (!error.is(error::LibError::Kind::kDb)) return false;
  const auto lower = text::ascii_lower(error.message());
  return contains(lower, "rotated_at") && (contains(lower, "no such field") || says_does_not_exist(lower) ||
                                           contains(lower, "not defined") || contains(lower, "unknown field"));
}

// A message such as "field rotated_at on refresh_rotation does not exist" names the table too. The
// last test leaves it to is_missing_rotated_at_field, so a missing field is not taken for a
// missing table.
bool is_missing_refresh_rotation(const error::LibError& error) {
  if (!error.is(error::LibError::Kind::kDb)) return false;
  const auto lower = text::ascii_lower(error.message());
  return contains(lower, "refresh_rotation") && says_does_not_exist(lower) && !contains(lower, "rotated_at");
}

bool is_missing_refresh_revocation(const error::LibError& error) {
  if (!error.is(error::LibError::Kind::kDb)) return false;
  const auto lower = text::ascii_lower(error.message());
  return contains(lower, "refresh_revocation") && says_does_not_exist(lower);
}

}  // namespace kavro::oauth
