/*
 * Creates a user account in the database and prints its details. run_user_add settles the input
 * first, namely configuration, email, display name and password, and connects only when all of it
 * is accepted. The id is always generated here, the password only when none was supplied. Database
 * failures are reported with the address being created as context.
 */
#include "user/user_add.hpp"

#include <cstdio>
#include <string_view>

#include <fmt/format.h>

#include "common/stack_settings.hpp"
#include "config/config_loader.hpp"
#include "crypto/random_bytes.hpp"
#include "db/connection.hpp"
#include "db/query.hpp"
#include "oauth/password_rule.hpp"
#include "registry/root_account.hpp"
#include "text/unicode_case.hpp"
#include "text/utf8.hpp"
#include "user/password_input.hpp"

namespace kavro::user {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

}  // namespace

std::string generate_user_id() {
  constexpr std::string_view kIdAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string out = "u";
  // The leading "u" counts towards kUserIdLength. Each round draws 32 bytes, and another follows
  // only while the id is short.
  while (out.size() < kUserIdLength) {
    for (const unsigned char byte : crypto::random_bytes(32)) {
      // 252 is the largest multiple of 36 below 256: uniform over the 36.
      if (byte < 252 && out.size() < kUserIdLength) out.push_back(kIdAlphabet[byte % kIdAlphabet.size()]);
    }
  }
  return out;
}

std::string generate_password() {
  std::string out;
  while (out.size() < kGeneratedPasswordLength) {
    // The top six bits of each byte, below 62 kept: uniform over the 62.
    for (const unsigned char byte : crypto::random_bytes(32)) {
      // Byte 200 gives index 50, a "y"; bytes from 248 up give 62 or 63 and are skipped. Wrapping
      // those round would favour the first two letters.
      const unsigned index = byte >> 2U;
      if (index < kAlphabet.size() && out.size() < kGeneratedPasswordLength) out.push_back(kAlphabet[index]);
    }
  }
  return out;
}

std::optional<std::string> normalise_email(const std::string& email) {
  auto normal = text::unicode_lower(text::trim_unicode(email));
  if (normal.empty() || normal.find('@') == std::string::npos) return std::nullopt;
  return normal;
}

std::string display_name(const std::optional<std::string>& name, const std::string& email) {
  if (name) {
    const auto trimmed = text::trim_unicode(*name);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return email.substr(0, email.find('@'));
}

boost::asio::awaitable<common::CommandResult> run_user_add(common::UserAddCommand command) {
  auto loaded = common::load_operator_config();
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  auto email = normalise_email(command.email);
  if (!email) co_return std::unexpected(common::command_error("email must be a non-empty address containing '@'"));
  const auto name = display_name(command.name, *email);
  // May prompt and wait for input, so it comes after the email check: a bad address is refused
  // before a password is asked for.
  auto chosen = chosen_password(command);
  if (!chosen) co_return std::unexpected(common::command_error(chosen.error()));
  const bool supplied = chosen->has_value() && !(**chosen).empty();
  // Only a supplied password is measured, as a generated one has its length fixed by
  // kGeneratedPasswordLength.
  if (supplied && !oauth::password_long_enough(**chosen)) {
    co_return std::unexpected(
        common::command_error(fmt::format("the password must have at least {} characters; leave --password "
                                          "out to have one generated",
                                          oauth::kMinPasswordChars)));
  }
  const auto password = supplied ? **chosen : generate_password();
  const auto context = fmt::format("creating user {}", *email);
  auto connecting = db::connect_database(*loaded);
  auto client = co_await std::move(connecting);
  if (!client) co_return std::unexpected(common::command_error(context, client.error().text()));
  auto creating = registry::create_root_account(*client, {generate_user_id(), name, *email, password, command.admin});
  auto created = co_await std::move(creating);
  // This failure is picked out before the general one so the message can say plainly that the
  // address exists.
  if (!created && registry::is_email_taken(created.error())) {
    co_return std::unexpected(
        common::command_error(context, fmt::format("an account with the address {} exists already", *email)));
  }
  if (!created) co_return std::unexpected(common::command_error(context, created.error().text()));
  std::string report = fmt::format("User created.\n  email: {}\n  is_admin: {}\n", *email, command.admin);
  // A generated password is printed only once the account exists, and this is its one showing; a
  // supplied one is not repeated.
  report += supplied ? std::string("  password: <as supplied>\n")
                     : fmt::format("  password (generated, not stored anywhere else): {}\n", password);
  std::fputs(report.c_str(), stdout);
  // Standard output is buffered when redirected, so the report is pushed out before the command
  // ends.
  std::fflush(stdout);
  co_return common::CommandResult{};
}

}  // namespace kavro::user
