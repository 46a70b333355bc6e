/*
 * Turns a JSON body into the mutation named by its "action" member, or into an error text ending
 * in a line and column. The action is found in a pass of its own, so it may stand anywhere in the
 * object; read_strings then collects the members of the two actions that carry data. Values are
 * only checked for being strings here, not for their content.
 */
#include "app_api/instance_mutation.hpp"

#include <array>
#include <vector>

#include <fmt/format.h>

#include "json/reader.hpp"
#include "json/reader_texts.hpp"

namespace kavro::app_api {
namespace {

using namespace instance_action;

// The position in this list is the case number in read_instance_mutation, so the two change
// together. The last entry is handled by the default case, which would also catch a name appended
// after it.
constexpr std::array<std::string_view, 7> kActions = {"SaveBackupS3",     "SaveBackupS3Keys", "RemoveBackupS3Keys",
                                                      "RemoveBackupS3",   "TestBackupS3",     "RemoveBackupDestination",
                                                      "RemoveBackupToken"};

std::string at(std::string text, const json::Position& p) {
  return fmt::format("{} at line {} column {}", text, p.line, p.column);
}

// The members of a data-carrying action, by their order in `names`; the
// object's end position reports what is missing.
std::expected<std::vector<std::optional<std::string>>, std::string> read_strings(
    const json::Value& object, const std::vector<std::string_view>& names, const std::vector<bool>& required,
    const json::Position& end) {
  // One slot per name, empty until its member is seen, which is also how a repeat is noticed.
  // Unknown, repeated and non-string members are reported in body order, before anything missing.
  std::vector<std::optional<std::string>> values(names.size());
  for (const auto& m : object.members()) {
    if (m.name == "action") continue;
    std::size_t i = 0;
    while (i < names.size() && names[i] != m.name) ++i;
    if (i == names.size()) return std::unexpected(at(json::unknown_field(m.name, names), m.position));
    if (values[i]) return std::unexpected(at(json::duplicate_field(m.name), m.position));
    // The value is never quoted: one of these members is a secret key.
    if (!m.value.is_string()) {
      return std::unexpected(at(json::invalid_type(json::unexpected_kind(m.value), "a string"), m.value.position()));
    }
    values[i] = m.value.as_string();
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    // required runs parallel to names and must be as long. An absent optional member stays an
    // empty slot.
    if (required[i] && !values[i]) return std::unexpected(at(json::missing_field(names[i]), end));
  }
  return values;
}

}  // namespace

std::expected<InstanceMutation, std::string> read_instance_mutation(std::string_view body) {
  // Repeated members are kept so that the checks below can report them with their position.
  auto doc = json::read(body, json::ReadOptions{json::DuplicateMembers::kKeep});
  if (!doc) return std::unexpected(doc.error().text());
  const json::Value& v = *doc;
  if (!v.is_object())
    return std::unexpected(
        at(json::invalid_type(json::unexpected_value(v), "internally tagged enum InstanceMutation"), v.position()));

  // Where the object ends, for the errors about what it lacks.
  json::Position end = v.position();
  {
    // The body has parsed as one object, so its last '}' closes it. The loop steps one past that
    // brace, hence the column minus one: for {"a":1} the column reaches 8 and 7 is reported.
    // Columns count bytes.
    std::size_t close = body.rfind('}');
    std::uint32_t line = 1, column = 1;
    for (std::size_t i = 0; i <= close && i < body.size(); ++i) {
      if (body[i] == '\n') {
        ++line;
        column = 1;
      } else {
        ++column;
      }
    }
    end.line = line;
    end.column = column - 1;
  }

  const json::Member* tag = nullptr;
  for (const auto& m : v.members()) {
    if (m.name != "action") continue;
    // The loop goes on after the first match to catch a second action.
    if (tag) return std::unexpected(at(json::duplicate_field("action"), m.position));
    tag = &m;
  }
  if (!tag) return std::unexpected(at(json::missing_field("action"), end));
  if (!tag->value.is_string()) {
    return std::unexpected(
        at(json::invalid_type(json::unexpected_value(tag->value), "variant identifier"), tag->value.position()));
  }
  const auto& action = tag->value.as_string();
  std::size_t index = 0;
  while (index < kActions.size() && kActions[index] != action) ++index;
  if (index == kActions.size()) {
    return std::unexpected(
        at(json::unknown_variant(action, {kActions.begin(), kActions.end()}), tag->value.position()));
  }

  switch (index) {
    case 0: {
      auto values = read_strings(v, {"bucket", "region", "prefix", "auth"}, {true, true, false, true}, end);
      if (!values) return std::unexpected(values.error());
      auto& f = *values;
      // The flags above guarantee that slots 0, 1 and 3 are filled, so they can be dereferenced;
      // the prefix is passed on as an optional.
      return SaveBackupS3{std::move(*f[0]), std::move(*f[1]), std::move(f[2]), std::move(*f[3])};
    }
    case 1: {
      auto values = read_strings(v, {"access_key", "secret_key"}, {true, true}, end);
      if (!values) return std::unexpected(values.error());
      auto& f = *values;
      return SaveBackupS3Keys{std::move(*f[0]), std::move(*f[1])};
    }
    // From here on the actions carry no data, and other members in the body are not looked at.
    case 2:
      return RemoveBackupS3Keys{};
    case 3:
      return RemoveBackupS3{};
    case 4:
      return TestBackupS3{};
    case 5:
      return RemoveBackupDestination{};
    default:
      return RemoveBackupToken{};
  }
}

}  // namespace kavro::app_api
