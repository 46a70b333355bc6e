/*
 * Checks and edits the JSON tree of a module configuration without touching the disk. Member names
 * form a closed set, so one unknown name fails the whole document. The identity readers copy
 * strings out, while configure_section and set_config_identity change the caller's tree in place.
 * module_config_written_form turns the finished tree into text, which write_module_config compares
 * with the bytes on disk before it replaces the file.
 */
#include "module/module_config_format.hpp"

#include <algorithm>

#include "json/pretty_writer.hpp"
#include "module/git_settings_shape.hpp"

namespace kavro::module {
namespace {

// An empty object passes, since all_of holds for no members; a missing identity is therefore still
// a valid shape, and recorded_identity is what demands both strings.
bool configure_fits(const json::Value& configure) {
  if (!configure.is_object()) return false;
  return std::ranges::all_of(configure.members(), [](const json::Member& m) {
    if (m.name == "module" || m.name == "incarnation") return m.value.is_string();
    if (m.name == "git") return module::is_git_settings_shape(m.value);
    return false;
  });
}

bool reported_fits(const json::Value& reported) {
  if (!reported.is_object()) return false;
  // Only generated content belongs here; a hand-made section must not pass for
  // it.
  const json::Value* generated = reported.find("generated");
  // A missing flag, a flag of another type and false are refused alike; the type test has to come
  // before as_bool().
  if (generated == nullptr || !generated->is_bool() || !generated->as_bool()) return false;
  return std::ranges::all_of(reported.members(), [](const json::Member& m) {
    return m.name == "generated" || m.name == "basis" || m.name == "values" || m.name == "edit_in";
  });
}

const std::string* non_empty_string(const json::Value& object, std::string_view name) {
  const json::Value* v = object.find(name);
  if (v == nullptr || !v->is_string() || v->as_string().empty()) return nullptr;
  return &v->as_string();
}

// Gives the first member of this name, or appends one with a default value. An append can move the
// other members, so use the reference before the next call on the same object.
json::Value& member_slot(json::Value& object, std::string_view name) {
  for (auto& m : object.members()) {
    if (m.name == name) return m.value;
  }
  object.members().push_back(json::Member{std::string(name), json::Value(), {}});
  return object.members().back().value;
}

}  // namespace

bool config_keys_check(const json::Value& value) {
  if (!value.is_object()) return false;
  return std::ranges::all_of(value.members(), [](const json::Member& m) {
    if (m.name == "configure") return configure_fits(m.value);
    if (m.name == "reported") return reported_fits(m.value);
    return false;
  });
}

std::optional<RecordedIdentity> recorded_identity(const json::Value& object) {
  if (!object.is_object()) return std::nullopt;
  const std::string* module = non_empty_string(object, "module");
  const std::string* incarnation = non_empty_string(object, "incarnation");
  if (module == nullptr || incarnation == nullptr) return std::nullopt;
  return RecordedIdentity{*module, *incarnation};
}

std::optional<RecordedIdentity> identity_from_config(const json::Value& config) {
  const json::Value* configure = config.find("configure");
  if (configure == nullptr) return std::nullopt;
  return recorded_identity(*configure);
}

json::Value& configure_section(json::Value& config) {
  if (!config.is_object()) config = json::Value::object({});
  json::Value& configure = member_slot(config, "configure");
  if (!configure.is_object()) configure = json::Value::object({});
  return configure;
}

void set_config_identity(json::Value& config, std::string_view module, std::string_view incarnation) {
  json::Value& configure = configure_section(config);
  // These calls grow only the members inside `configure`, so the reference to `configure` itself
  // stays good across both.
  member_slot(configure, "module") = json::Value::string(std::string(module));
  member_slot(configure, "incarnation") = json::Value::string(std::string(incarnation));
}

std::string module_config_written_form(const json::Value& config) {
  std::string out = json::write_pretty_sorted(config);
  out += '\n';
  return out;
}

}  // namespace kavro::module
