/*
 * Builds a JSON Schema from a RecordSpec and keeps the tool-input form of it for the life of the
 * process. schema_for_args writes the whole schema, property_schema fills one property and adds
 * enumerations to the shared $defs, and input_schema_for_args checks the root, strips its title
 * and description and caches the result. Callers share one immutable object per table.
 */
#include "tools/arg_schema.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include <fmt/format.h>

namespace kavro::tools {
namespace {

using nlohmann::json;

std::string_view integer_format(Form form) {
  switch (form) {
    case Form::kU32: return "uint32";
    case Form::kU64: return "uint64";
    default: return "uint";
  }
}

// defs is filled as a side effect, so schema_for_args can attach it to the root only after the
// last field.
json property_schema(const FieldSpec& f, json& defs) {
  json p = json::object();
  const bool nullable = f.presence == Presence::kOptional;
  switch (f.form) {
    case Form::kString:
      p["type"] = nullable ? json::array({"string", "null"}) : json("string");
      break;
    case Form::kU32:
    case Form::kU64:
    case Form::kUsize:
      p["type"] = nullable ? json::array({"integer", "null"}) : json("integer");
      p["format"] = integer_format(f.form);
      p["minimum"] = f.minimum.value_or(0);
      if (f.maximum) p["maximum"] = *f.maximum;
      break;
    case Form::kEnum: {
      const auto& e = *f.enumeration;
      if (!defs.contains(e.name)) {
        json variants = json::array();
        for (auto v : e.variants) variants.push_back(v);
        defs[std::string(e.name)] = json{{"type", "string"}, {"enum", std::move(variants)}};
      }
      const auto ref = json{{"$ref", fmt::format("#/$defs/{}", e.name)}};
      // Assigning p replaces the whole object, so the default and description are added
      // afterwards. A kOptional field gets an anyOf of the reference and null, as a type array
      // can't hold a reference.
      p = nullable ? json{{"anyOf", json::array({ref, json{{"type", "null"}}})}} : ref;
      if (f.presence == Presence::kDefaulted) p["default"] = e.variants.front();
      break;
    }
  }
  if (f.default_null) p["default"] = nullptr;
  if (!f.description.empty()) p["description"] = f.description;
  return p;
}

[[noreturn]] void invalid_schema(const RecordSpec& spec, std::string_view why) {
  std::fprintf(stderr, "Invalid input schema for `%.*s`: %.*s\n", static_cast<int>(spec.name.size()),
               spec.name.data(), static_cast<int>(why.size()), why.data());
  std::abort();
}

// Keyed by the table's address, not its contents: a cached RecordSpec must stay in place for the
// whole process, or a later one at the same address would be given its schema.
struct InputSchemaCache {
  std::shared_mutex mutex;
  std::unordered_map<const RecordSpec*, std::shared_ptr<const json>> schemas;
};

InputSchemaCache& cache() {
  static InputSchemaCache c;
  return c;
}

}  // namespace

json schema_for_args(const RecordSpec& spec) {
  json defs = json::object();
  json properties = json::object();
  json required = json::array();
  for (const auto& f : spec.fields) {
    properties[std::string(f.name)] = property_schema(f, defs);
    // The required list keeps declaration order, while the properties come out in key order, since
    // nlohmann's default object sorts its keys.
    if (f.presence == Presence::kRequired) required.push_back(f.name);
  }
  json root{{"$schema", kDraft202012},
            {"title", spec.name},
            {"type", "object"},
            {"properties", std::move(properties)},
            {"additionalProperties", false}};
  if (!required.empty()) root["required"] = std::move(required);
  if (!spec.description.empty()) root["description"] = spec.description;
  if (!defs.empty()) root["$defs"] = std::move(defs);
  return root;
}

std::shared_ptr<const json> input_schema_for_args(const RecordSpec& spec) {
  auto& c = cache();
  {
    std::shared_lock lock(c.mutex);
    if (auto it = c.schemas.find(&spec); it != c.schemas.end()) return it->second;
  }
  // Built with no lock held, so readers aren't held up; two threads may both build the same
  // schema, which is settled at the insert.
  json schema = schema_for_args(spec);
  const auto type = schema.find("type");
  if (type == schema.end()) invalid_schema(spec, "inputSchema must have a root \"type\" of \"object\"");
  if (!type->is_string() || *type != "object") {
    invalid_schema(spec, fmt::format("inputSchema root \"type\" must be \"object\", not {}", type->dump()));
  }
  schema.erase("title");
  schema.erase("description");
  auto shared = std::make_shared<const json>(std::move(schema));
  std::unique_lock lock(c.mutex);
  // A schema built meanwhile by another thread wins, so all share one.
  return c.schemas.try_emplace(&spec, std::move(shared)).first->second;
}

}  // namespace kavro::tools
