/*
 * Turns a JSON tree into YAML text by walking it recursively into one yaml-cpp emitter, sorting
 * object members by name on the way.
 */
#include "briefing/yaml_document.hpp"

#include <algorithm>
#include <vector>

#include <yaml-cpp/yaml.h>

namespace kavro::briefing {
namespace {

void emit(YAML::Emitter& out, const json::Value& value) {
  switch (value.kind()) {
    case json::Kind::kNull:
      out << YAML::Null;
      break;
    case json::Kind::kBool:
      out << value.as_bool();
      break;
    case json::Kind::kNumber:
      // The emitter is given text and not a double, so no rounding happens here, and without
      // quotes it reads back as a number.
      out << value.number_text();
      break;
    case json::Kind::kString:
      out << YAML::DoubleQuoted << value.as_string();
      break;
    case json::Kind::kArray:
      out << YAML::BeginSeq;
      for (const auto& item : value.items()) emit(out, item);
      out << YAML::EndSeq;
      break;
    case json::Kind::kObject: {
      std::vector<const json::Member*> members;
      for (const auto& member : value.members()) members.push_back(&member);
      // Pointers are sorted, so no subtree is copied; members with the same name keep their order.
      std::stable_sort(members.begin(), members.end(),
                       [](const json::Member* a, const json::Member* b) { return a->name < b->name; });
      out << YAML::BeginMap;
      for (const auto* member : members) {
        out << YAML::Key << YAML::DoubleQuoted << member->name << YAML::Value;
        emit(out, member->value);
      }
      out << YAML::EndMap;
      break;
    }
  }
}

}  // namespace

std::string yaml_document(const json::Value& value) {
  YAML::Emitter out;
  // The two calls set separate things: the word pair, then its letter case.
  out.SetBoolFormat(YAML::TrueFalseBool);
  out.SetBoolFormat(YAML::LowerCase);
  emit(out, value);
  return std::string(out.c_str(), out.size());
}

}  // namespace kavro::briefing
