/*
 * Checks JSON instances against a JSON Schema and reports the first violation. Work falls into two
 * phases: build copies the schema, picks its draft, refuses what this code can't apply and
 * compiles the patterns; first_violation then walks schema and instance together. The second phase
 * reads keyword values without testing their types, because the first has checked them. Each
 * validated subschema returns an Outcome, whose Evaluated part travels upward so that the
 * unevaluated keywords know which members and items other keywords have covered.
 */
#include "json/schema_validator.hpp"

#include <cmath>
#include <map>
#include <set>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>
#include <re2/re2.h>

#include "text/pattern_classes.hpp"
#include "text/utf8.hpp"

namespace kavro::json {
namespace {

using njson = nlohmann::json;
using Names = std::unordered_set<std::string_view>;

// How deep schemas may nest through references and combinators before a
// validation stops: a reference cycle that consumes no instance would
// otherwise never end.
constexpr int kDepthMax = 128;

// Compares the enumerators' numeric values, so SchemaDraft has to list its drafts from oldest to
// newest.
bool at_least(SchemaDraft draft, SchemaDraft floor) { return static_cast<int>(draft) >= static_cast<int>(floor); }

// Separates two cases: a schema that names no draft, or is no object at all, is read as draft 7,
// while a $schema that is not a string or not in the list gives nothing and makes build fail.
std::optional<SchemaDraft> draft_of(const njson& schema) {
  if (!schema.is_object()) return SchemaDraft::kDraft7;
  const auto it = schema.find("$schema");
  if (it == schema.end()) return SchemaDraft::kDraft7;
  if (!it->is_string()) return std::nullopt;
  std::string uri = it->get<std::string>();
  // A trailing "#" and the https scheme are normalised away first, so each draft needs just one
  // spelling in the comparisons below.
  if (uri.ends_with("#")) uri.pop_back();
  if (uri.starts_with("https://")) uri.replace(0, 8, "http://");
  if (uri == "http://json-schema.org/draft-04/schema") return SchemaDraft::kDraft4;
  if (uri == "http://json-schema.org/draft-06/schema") return SchemaDraft::kDraft6;
  if (uri == "http://json-schema.org/draft-07/schema") return SchemaDraft::kDraft7;
  if (uri == "http://json-schema.org/draft/2019-09/schema") return SchemaDraft::kDraft2019;
  if (uri == "http://json-schema.org/draft/2020-12/schema") return SchemaDraft::kDraft2020;
  return std::nullopt;
}

// The keywords a draft accepts. The identifiers "$id" and "id" are absent because check handles
// them before it looks here. A keyword added to a set also needs a branch in check_children, or
// schemas that use it will fail to build.
const Names& known_keywords(SchemaDraft draft) {
  static const Names kCommon = {"$schema",
                                "$ref",
                                "$comment",
                                "title",
                                "description",
                                "default",
                                "examples",
                                "format",
                                "definitions",
                                "type",
                                "enum",
                                "multipleOf",
                                "maximum",
                                "exclusiveMaximum",
                                "minimum",
                                "exclusiveMinimum",
                                "maxLength",
                                "minLength",
                                "pattern",
                                "items",
                                "maxItems",
                                "minItems",
                                "uniqueItems",
                                "maxProperties",
                                "minProperties",
                                "required",
                                "properties",
                                "patternProperties",
                                "additionalProperties",
                                "allOf",
                                "anyOf",
                                "oneOf",
                                "not"};
  // Built once, on the first call. Each draft starts as a copy of the one before and then gains or
  // loses keywords, so an addition to an early set reaches the later ones too.
  static const auto kSets = [] {
    std::map<SchemaDraft, Names> sets;
    Names d4 = kCommon;
    d4.insert({"additionalItems", "dependencies"});
    Names d6 = d4;
    d6.insert({"const", "contains", "propertyNames"});
    Names d7 = d6;
    d7.insert({"if", "then", "else", "readOnly", "writeOnly", "contentEncoding", "contentMediaType"});
    Names d2019 = d7;
    // From 2019-09 on, dependentRequired and dependentSchemas take over its two forms, and the old
    // name is refused as unknown.
    d2019.erase("dependencies");
    d2019.insert({"$defs", "dependentRequired", "dependentSchemas", "unevaluatedProperties", "unevaluatedItems",
                  "minContains", "maxContains", "deprecated", "contentSchema"});
    Names d2020 = d2019;
    // In 2020-12 the leading items are described by prefixItems and the remaining ones by items,
    // which leaves no role for additionalItems.
    d2020.erase("additionalItems");
    d2020.insert("prefixItems");
    // The moves wait until every set is complete; a set moved earlier would leave the next draft
    // copying from an emptied one.
    sets.emplace(SchemaDraft::kDraft4, std::move(d4));
    sets.emplace(SchemaDraft::kDraft6, std::move(d6));
    sets.emplace(SchemaDraft::kDraft7, std::move(d7));
    sets.emplace(SchemaDraft::kDraft2019, std::move(d2019));
    sets.emplace(SchemaDraft::kDraft2020, std::move(d2020));
    return sets;
  }();
  return kSets.at(draft);
}

// Escapes a name for use in a JSON pointer, so a/b~c becomes a~1b~0c. Going through the characters
// once keeps the "~" of a fresh escape from being escaped again.
std::string pointer_token(std::string_view name) {
  std::string out;
  for (const char c : name) {
    if (c == '~')
      out += "~0";
    else if (c == '/')
      out += "~1";
    else
      out += c;
  }
  return out;
}

// Accepts 5 and also 5.0, and refuses -1 and 2.5. Because a float may pass, the checks read such
// limits as double.
bool is_nonneg_integer(const njson& v) {
  if (v.is_number_unsigned()) return true;
  if (v.is_number_integer()) return v.get<std::int64_t>() >= 0;
  if (v.is_number_float()) {
    const double d = v.get<double>();
    return std::isfinite(d) && d >= 0 && std::floor(d) == d;
  }
  return false;
}

bool is_integer_value(const njson& v) {
  // The library's is_number_integer is true for signed and unsigned numbers alike.
  if (v.is_number_integer()) return true;
  if (!v.is_number_float()) return false;
  const double d = v.get<double>();
  // An infinity equals its own floor, so the finite test is needed to keep it out.
  return std::isfinite(d) && std::floor(d) == d;
}

bool is_string_array(const njson& v, bool unique) {
  if (!v.is_array()) return false;
  std::set<std::string> seen;
  for (const auto& item : v) {
    if (!item.is_string()) return false;
    // insert reports false in second when the string is already there, which is how a repeat is
    // found. An empty array passes; a keyword that needs an entry has to test for that itself.
    if (unique && !seen.insert(item.get<std::string>()).second) return false;
  }
  return true;
}

bool is_type_name(const njson& v) {
  static const Names kTypes = {"null", "boolean", "object", "array", "number", "string", "integer"};
  return v.is_string() && kTypes.contains(v.get_ref<const std::string&>());
}

// The percent-decoded, unescaped reference tokens of "#/a/b", or nothing.
std::optional<std::vector<std::string>> fragment_tokens(std::string_view ref) {
  if (!ref.starts_with('#')) return std::nullopt;
  std::string decoded;
  // Percent escapes are decoded before the text is split, so %2F acts as a separator. A slash that
  // belongs to a name has to be written as ~1.
  for (std::size_t i = 1; i < ref.size(); ++i) {
    if (ref[i] == '%' && i + 2 < ref.size()) {
      const auto hex = std::string(ref.substr(i + 1, 2));
      char* end = nullptr;
      const long byte = std::strtol(hex.c_str(), &end, 16);
      // strtol must have consumed both characters, otherwise this is no hex pair and the whole
      // reference is refused.
      if (end != hex.c_str() + 2) return std::nullopt;
      decoded += static_cast<char>(byte);
      i += 2;
    } else {
      decoded += ref[i];
    }
  }
  std::vector<std::string> tokens;
  // "#" alone gives an empty token list, which leads to the whole document. That differs from
  // nullopt, which means the reference can't be used.
  if (decoded.empty()) return tokens;
  if (decoded.front() != '/') return std::nullopt;  // a plain-name anchor
  std::size_t pos = 1;
  // Each round takes the text up to the next slash. An empty token is kept: "#/a/" gives "a" and
  // "", and the second one names a member whose key is empty.
  while (true) {
    const auto next = decoded.find('/', pos);
    std::string token = decoded.substr(pos, next == std::string::npos ? std::string::npos : next - pos);
    std::string unescaped;
    for (std::size_t i = 0; i < token.size(); ++i) {
      // Both escapes are undone in a single pass, so ~01 gives ~1. Replacing one after the other
      // could turn it into a slash.
      if (token[i] == '~' && i + 1 < token.size() && (token[i + 1] == '0' || token[i + 1] == '1')) {
        unescaped += token[i + 1] == '0' ? '~' : '/';
        ++i;
      } else if (token[i] == '~') {
        return std::nullopt;
      } else {
        unescaped += token[i];
      }
    }
    tokens.push_back(std::move(unescaped));
    if (next == std::string::npos) return tokens;
    pos = next + 1;
  }
}

// Follows the tokens down from root and returns a pointer to the node inside it, not a copy. That
// identity matters, because compiled patterns are found by the address of their node. No tokens at
// all gives root itself.
const njson* resolve_tokens(const njson& root, const std::vector<std::string>& tokens) {
  const njson* at = &root;
  for (const auto& token : tokens) {
    if (at->is_object()) {
      const auto it = at->find(token);
      if (it == at->end()) return nullptr;
      at = &*it;
    } else if (at->is_array()) {
      // Only decimal digits can index an array; an empty token or "-" leads nowhere.
      if (token.empty() || token.find_first_not_of("0123456789") != std::string::npos) return nullptr;
      const auto index = std::stoull(token);
      if (index >= at->size()) return nullptr;
      at = &(*at)[index];
    } else {
      return nullptr;
    }
  }
  return at;
}

// What a valid subschema evaluated, for unevaluatedProperties/Items.
struct Evaluated {
  std::set<std::string> properties;
  bool all_properties = false;
  // Length of the covered prefix: 2 means that items 0 and 1 have been evaluated.
  std::size_t items = 0;
  bool all_items = false;

  // Joins the results of two subschemas that passed on the same instance. Item counts are both
  // prefixes from index 0, so the longer one covers the shorter: 2 and 3 give 3.
  void merge(const Evaluated& other) {
    properties.insert(other.properties.begin(), other.properties.end());
    all_properties = all_properties || other.all_properties;
    items = std::max(items, other.items);
    all_items = all_items || other.all_items;
  }
};

// No violation means the instance passed. The evaluated part counts only then; callers drop it
// when a violation is set.
struct Outcome {
  std::optional<SchemaViolation> violation;
  Evaluated evaluated;
};

}  // namespace

struct SchemaValidator::Impl {
  // Own copy of the schema. References resolve into it and the pattern table points into it, so it
  // must not change once check has run.
  njson root;
  SchemaDraft draft = SchemaDraft::kDraft7;
  // Keyed by the address of the "pattern" value inside root. Moving a SchemaValidator moves only
  // the pointer to Impl, so these addresses stay valid; a copied Impl would need its table
  // rebuilt.
  std::map<const njson*, std::unique_ptr<re2::RE2>> patterns;

  // ---- building ----

  std::optional<std::string> check(const njson& schema, const std::string& at, bool is_root);
  std::optional<std::string> check_children(const njson& schema, std::string_view key, const njson& value,
                                            const std::string& at);
  const re2::RE2* compile(const njson& pattern_value);

  // ---- validating ----

  Outcome validate(const njson& schema, const njson& instance, const std::string& path, int depth) const;
  Outcome validate_object_schema(const njson& schema, const njson& instance, const std::string& path, int depth) const;

  // One schema object applied to one instance. Each check below reads the
  // keywords of one kind, adds what it evaluated, and gives the outcome that
  // ends the walk (a violation), or none to go on.
  struct Visit {
    // The references belong to the running validate_object_schema call, so a Visit must not be
    // kept beyond it.
    const Impl& impl;
    const njson& schema;
    const njson& instance;
    const std::string& path;
    int depth;
    // Refers to the evaluated part of the outcome being built. All checks of one schema object add
    // to it, and check_unevaluated reads the sum.
    Evaluated& evaluated;

    // Null when the keyword is absent. The schema has to be an object, which validate has settled
    // before a Visit exists.
    [[nodiscard]] const njson* member(std::string_view key) const {
      const auto it = schema.find(std::string(key));
      return it == schema.end() ? nullptr : &*it;
    }
    [[nodiscard]] std::string child_path(std::string_view token) const {
      // The path is a JSON pointer into the instance: from the top, whose path is empty, the
      // member a/b gives /a~1b.
      return fmt::format("{}/{}", path, pointer_token(token));
    }
    // A subschema one level down.
    [[nodiscard]] Outcome run(const njson& sub, const njson& at, const std::string& at_path) const {
      // The depth grows even when the instance stays the same, as under allOf. This is what ends a
      // cycle that never descends into the instance.
      return impl.validate(sub, at, at_path, depth + 1);
    }
  };
  std::optional<Outcome> check_value(const Visit& v) const;  // type, enum, const
  std::optional<Outcome> check_number(const Visit& v) const;
  std::optional<Outcome> check_string(const Visit& v) const;
  std::optional<Outcome> check_array(const Visit& v) const;
  std::optional<Outcome> check_object(const Visit& v) const;
  std::optional<Outcome> check_combinators(const Visit& v) const;  // allOf, anyOf, oneOf, not, if
  std::optional<Outcome> check_unevaluated(const Visit& v) const;
};

const re2::RE2* SchemaValidator::Impl::compile(const njson& pattern_value) {
  RE2::Options options;
  // A bad pattern is reported through the return value, so RE2 shouldn't log it as well.
  options.set_log_errors(false);
  // JSON Schema patterns are ECMA-262 with the Unicode flag: \s and \S
  // take in every white-space character, not only ASCII ones.
  auto re = std::make_unique<re2::RE2>(text::unicode_space_classes(pattern_value.get<std::string>()), options);
  if (!re->ok()) return nullptr;
  // Taken before the move, which leaves re empty.
  const auto* raw = re.get();
  patterns.emplace(&pattern_value, std::move(re));
  return raw;
}

// Walks the schema without an instance and returns the first problem as text, or nothing when it
// can be used. The at argument is a pointer into the schema that starts with "#", and it is
// extended on the way down so that the text names the place. Both root and draft have to be set
// before the first call.
std::optional<std::string> SchemaValidator::Impl::check(const njson& schema, const std::string& at, bool is_root) {
  if (schema.is_boolean()) {
    // Boolean schemas exist from draft 6 on.
    if (!at_least(draft, SchemaDraft::kDraft6)) return fmt::format("a boolean schema at {}", at);
    return std::nullopt;
  }
  if (!schema.is_object()) return fmt::format("a schema that is not an object at {}", at);
  const auto& known = known_keywords(draft);
  for (const auto& [key, value] : schema.items()) {
    const auto here = fmt::format("{}/{}", at, pointer_token(key));
    // Draft 4 spells the identifier "id". Under later drafts that spelling goes on to the keyword
    // test and is refused there.
    if (key == "$id" || (key == "id" && draft == SchemaDraft::kDraft4)) {
      // Only the document's own name: a nested one would move the base of its references.
      if (!is_root || !value.is_string()) return fmt::format("an identifier at {}", here);
      continue;
    }
    // An unknown keyword fails the build instead of being skipped. So does one from another draft,
    // such as prefixItems under draft 7.
    if (!known.contains(key)) return fmt::format("the unknown keyword `{}` at {}", key, at);
    if (key == "$schema") {
      if (!is_root) return fmt::format("a nested $schema at {}", here);
      continue;
    }
    if (auto problem = check_children(schema, key, value, here)) return problem;
  }
  return std::nullopt;
}

// Checks the value of one known keyword and descends into the schemas it holds. Validation relies
// on this: it calls get_ref and get<bool> on these values with no test of its own, so loosening a
// branch here means adding a test there.
std::optional<std::string> SchemaValidator::Impl::check_children(const njson& schema, std::string_view key,
                                                                 const njson& value, const std::string& at) {
  const auto bad = [&at]() { return std::optional<std::string>(fmt::format("an invalid value at {}", at)); };
  // Passing false for is_root makes a nested identifier or $schema an error.
  const auto sub = [this](const njson& s, const std::string& where) { return check(s, where, false); };
  // For keywords whose value maps free names to schemas. The names are not keywords and are not
  // looked up as such, so a property may be called "type" or anything else.
  const auto schema_map = [&]() -> std::optional<std::string> {
    if (!value.is_object()) return bad();
    for (const auto& [name, s] : value.items()) {
      if (auto p = sub(s, fmt::format("{}/{}", at, pointer_token(name)))) return p;
    }
    return std::nullopt;
  };
  // For keywords that take a list of schemas; an empty list is refused.
  const auto schema_list = [&]() -> std::optional<std::string> {
    if (!value.is_array() || value.empty()) return bad();
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (auto p = sub(value[i], fmt::format("{}/{}", at, i))) return p;
    }
    return std::nullopt;
  };
  if (key == "$ref") {
    if (!value.is_string()) return bad();
    // The target only has to exist. It is not walked from here, so schemas that refer to
    // themselves can't send the build into a loop.
    const auto tokens = fragment_tokens(value.get_ref<const std::string&>());
    if (!tokens || resolve_tokens(root, *tokens) == nullptr) {
      return fmt::format("a reference outside the document at {}", at);
    }
    return std::nullopt;
  }
  // Only the kind of value is tested for these. Validation doesn't read them, so a format adds no
  // constraint.
  if (key == "$comment" || key == "title" || key == "description" || key == "format" || key == "contentEncoding" ||
      key == "contentMediaType") {
    return value.is_string() ? std::nullopt : bad();
  }
  // These hold plain JSON data, not schemas. They are not walked, so an object inside a default
  // may have any keys.
  if (key == "default" || key == "examples" || key == "enum" || key == "const") {
    if (key == "enum" && !value.is_array()) return bad();
    if (key == "examples" && !value.is_array()) return bad();
    return std::nullopt;
  }
  if (key == "readOnly" || key == "writeOnly" || key == "deprecated" || key == "uniqueItems") {
    return value.is_boolean() ? std::nullopt : bad();
  }
  if (key == "definitions" || key == "$defs" || key == "properties" || key == "dependentSchemas") return schema_map();
  if (key == "patternProperties") {
    if (!value.is_object()) return bad();
    for (const auto& [name, s] : value.items()) {
      // Compiled here only to refuse a bad pattern early; check_object builds its own expression
      // from the same name.
      RE2::Options options;
      options.set_log_errors(false);
      if (!re2::RE2(name, options).ok()) return fmt::format("a pattern that does not compile at {}", at);
      if (auto p = sub(s, fmt::format("{}/{}", at, pointer_token(name)))) return p;
    }
    return std::nullopt;
  }
  if (key == "allOf" || key == "anyOf" || key == "oneOf" || key == "prefixItems") return schema_list();
  if (key == "not" || key == "additionalProperties" || key == "additionalItems" || key == "contains" ||
      key == "propertyNames" || key == "if" || key == "then" || key == "else" || key == "unevaluatedProperties" ||
      key == "unevaluatedItems" || key == "contentSchema") {
    return sub(value, at);
  }
  // An array gives one schema per position and is allowed up to 2019-09. In 2020-12 prefixItems
  // has that role and items must be a single schema.
  if (key == "items") {
    if (value.is_array()) {
      if (draft == SchemaDraft::kDraft2020) return bad();
      for (std::size_t i = 0; i < value.size(); ++i) {
        if (auto p = sub(value[i], fmt::format("{}/{}", at, i))) return p;
      }
      return std::nullopt;
    }
    return sub(value, at);
  }
  // Either one type name or a non-empty list of different ones.
  if (key == "type") {
    if (is_type_name(value)) return std::nullopt;
    if (!value.is_array() || value.empty()) return bad();
    for (const auto& t : value) {
      if (!is_type_name(t)) return bad();
    }
    return is_string_array(value, true) ? std::nullopt : bad();
  }
  if (key == "required") {
    if (!is_string_array(value, true)) return bad();
    // Draft 4 asks for at least one name; later drafts accept an empty list.
    if (draft == SchemaDraft::kDraft4 && value.empty()) return bad();
    return std::nullopt;
  }
  if (key == "dependentRequired") {
    if (!value.is_object()) return bad();
    for (const auto& [name, list] : value.items()) {
      if (!is_string_array(list, true)) return bad();
    }
    return std::nullopt;
  }
  if (key == "dependencies") {
    if (!value.is_object()) return bad();
    for (const auto& [name, dep] : value.items()) {
      // A dependency is either a list of member names that must be present too, or a schema for
      // the whole object.
      if (dep.is_array()) {
        if (!is_string_array(dep, true)) return bad();
      } else if (auto p = sub(dep, fmt::format("{}/{}", at, pointer_token(name)))) {
        return p;
      }
    }
    return std::nullopt;
  }
  if (key == "pattern") {
    if (!value.is_string()) return bad();
    // Stores the compiled expression under the address of value. That has to be the node inside
    // root, since check_string looks it up by the same address; a copy passed in here would never
    // be found.
    if (compile(value) == nullptr) return fmt::format("a pattern that does not compile at {}", at);
    return std::nullopt;
  }
  if (key == "multipleOf") {
    // Zero is refused here, so check_number doesn't divide by it.
    if (!value.is_number() || value.get<double>() <= 0) return bad();
    return std::nullopt;
  }
  if (key == "maximum" || key == "minimum") return value.is_number() ? std::nullopt : bad();
  if (key == "exclusiveMaximum" || key == "exclusiveMinimum") {
    // In draft 4 this is a flag that sharpens maximum or minimum. From draft 6 on it is a limit of
    // its own.
    if (draft == SchemaDraft::kDraft4) return value.is_boolean() ? std::nullopt : bad();
    return value.is_number() ? std::nullopt : bad();
  }
  if (key == "maxLength" || key == "minLength" || key == "maxItems" || key == "minItems" || key == "maxProperties" ||
      key == "minProperties" || key == "maxContains" || key == "minContains") {
    return is_nonneg_integer(value) ? std::nullopt : bad();
  }
  (void)schema;
  // A keyword listed in known_keywords but without a branch above ends here and fails the build.
  return bad();
}

namespace {

// The names overlap for numbers: 1 and 1.0 match both "number" and "integer", while 1.5 matches
// only "number".
bool type_matches(std::string_view type, const njson& v) {
  if (type == "null") return v.is_null();
  if (type == "boolean") return v.is_boolean();
  if (type == "object") return v.is_object();
  if (type == "array") return v.is_array();
  if (type == "string") return v.is_string();
  if (type == "number") return v.is_number();
  if (type == "integer") return is_integer_value(v);
  return false;
}

// The operand is the limit or name that was broken. Callers leave it null when the path and
// keyword say enough.
Outcome fail(const std::string& path, std::string keyword, njson operand = nullptr) {
  Outcome out;
  out.violation = SchemaViolation{path, std::move(keyword), std::move(operand)};
  return out;
}

double as_double(const njson& v) { return v.get<double>(); }

// Numbers compare as numbers whatever their stored kind: 1 and 1.0 are equal.
bool json_equal(const njson& a, const njson& b) {
  if (a.is_number() && b.is_number()) {
    // Doubles are used only when one side is a float. Two integers are compared directly, because
    // conversion would make 9007199254740993 equal to 9007199254740992.
    if (a.is_number_float() || b.is_number_float()) return as_double(a) == as_double(b);
    return a == b;
  }
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!json_equal(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    // With equal sizes it is enough to find every key of a in b; b can't have an extra one then.
    if (a.size() != b.size()) return false;
    for (const auto& [k, v] : a.items()) {
      const auto it = b.find(k);
      if (it == b.end() || !json_equal(v, *it)) return false;
    }
    return true;
  }
  return a == b;
}

}  // namespace

// Entry point for every subschema. It stops runaway nesting, settles boolean schemas and hands
// objects on to validate_object_schema.
Outcome SchemaValidator::Impl::validate(const njson& schema, const njson& instance, const std::string& path,
                                        int depth) const {
  // The first call has depth 0, so depth 128 still runs and 129 fails. A schema that consists only
  // of a reference to itself ends here, reported under "$ref".
  if (depth > kDepthMax) return fail(path, "$ref");
  if (schema.is_boolean()) {
    if (schema.get<bool>()) {
      Outcome ok;
      ok.evaluated.all_properties = true;
      ok.evaluated.all_items = true;
      return ok;
    }
    return fail(path, "falseSchema");
  }
  return validate_object_schema(schema, instance, path, depth);
}

// Applies one schema object: a reference first, then the checks in a fixed order until one of them
// fails. The violation reported is thus the first in that order, not in the order the schema was
// written.
Outcome SchemaValidator::Impl::validate_object_schema(const njson& schema, const njson& instance,
                                                      const std::string& path, int depth) const {
  Outcome out;
  // Binds to out.evaluated, so whatever the checks add is already part of the result returned at
  // the end.
  const Visit v{*this, schema, instance, path, depth, out.evaluated};
  if (const auto* ref = v.member("$ref")) {
    const auto tokens = fragment_tokens(ref->get_ref<const std::string&>());
    const njson* target = tokens ? resolve_tokens(root, *tokens) : nullptr;
    if (target == nullptr) return fail(path, "$ref");
    // The path stays as it is, because a reference changes the schema and not the place in the
    // instance.
    auto sub = validate(*target, instance, path, depth + 1);
    if (sub.violation) return sub;
    out.evaluated.merge(sub.evaluated);
    // Before 2019-09 a reference stands for the whole schema: its siblings are ignored.
    if (!at_least(draft, SchemaDraft::kDraft2019)) return out;
  }
  // In this order: the unevaluated keywords see what every other one evaluated.
  for (const auto step : {&Impl::check_value, &Impl::check_number, &Impl::check_string, &Impl::check_array,
                          &Impl::check_object, &Impl::check_combinators, &Impl::check_unevaluated}) {
    // A check returns nothing both when it passes and when its keywords don't apply to this kind
    // of instance.
    if (auto stop = (this->*step)(v)) return std::move(*stop);
  }
  return out;
}

std::optional<Outcome> SchemaValidator::Impl::check_value(const Visit& v) const {
  const njson& instance = v.instance;
  const std::string& path = v.path;
  if (const auto* type = v.member("type")) {
    bool ok = false;
    if (type->is_string()) {
      ok = type_matches(type->get_ref<const std::string&>(), instance);
    } else {
      // One matching name is enough: a list of "string" and "null" accepts null.
      for (const auto& t : *type) ok = ok || type_matches(t.get_ref<const std::string&>(), instance);
    }
    if (!ok) return fail(path, "type");
  }
  if (const auto* values = v.member("enum")) {
    bool ok = false;
    // Uses json_equal, so an enum of 1 also accepts 1.0. An empty enum accepts nothing.
    for (const auto& v : *values) ok = ok || json_equal(v, instance);
    if (!ok) return fail(path, "enum");
  }
  if (const auto* value = v.member("const")) {
    if (!json_equal(*value, instance)) return fail(path, "const");
  }
  return std::nullopt;
}

std::optional<Outcome> SchemaValidator::Impl::check_number(const Visit& v) const {
  const njson& instance = v.instance;
  const std::string& path = v.path;
  // Number keywords say nothing about other kinds. A string passes here, and only type can refuse
  // it.
  if (!instance.is_number()) return std::nullopt;
  const double x = as_double(instance);
  if (const auto* m = v.member("multipleOf")) {
    bool ok;
    // Two integers are tested by remainder, which involves no rounding. An unsigned instance is
    // read as 64-bit unsigned, since values above the signed maximum wouldn't fit otherwise.
    if (instance.is_number_integer() && m->is_number_integer()) {
      const auto divisor = m->get<std::int64_t>();
      ok = instance.is_number_unsigned() ? instance.get<std::uint64_t>() % static_cast<std::uint64_t>(divisor) == 0
                                         : instance.get<std::int64_t>() % divisor == 0;
    } else {
      // The quotient has to be a whole number: 7.5 by 2.5 gives 3 and passes, 7 by 2 gives 3.5 and
      // fails. A quotient that overflows to infinity fails too.
      const double q = x / as_double(*m);
      ok = std::isfinite(q) && std::fmod(q, 1.0) == 0;
    }
    if (!ok) return fail(path, "multipleOf", *m);
  }
  const bool d4 = draft == SchemaDraft::kDraft4;
  if (const auto* max = v.member("maximum")) {
    const auto* ex = v.member("exclusiveMaximum");
    // The draft is tested first because the keyword holds a number in later drafts, and get<bool>
    // would throw on it. In draft 4, a maximum of 10 with the flag set refuses 10 itself and
    // reports "exclusiveMaximum" with operand 10.
    const bool exclusive = d4 && ex != nullptr && ex->get<bool>();
    if (exclusive ? x >= as_double(*max) : x > as_double(*max))
      return fail(path, exclusive ? "exclusiveMaximum" : "maximum", *max);
  }
  if (const auto* min = v.member("minimum")) {
    const auto* ex = v.member("exclusiveMinimum");
    const bool exclusive = d4 && ex != nullptr && ex->get<bool>();
    if (exclusive ? x <= as_double(*min) : x < as_double(*min))
      return fail(path, exclusive ? "exclusiveMinimum" : "minimum", *min);
  }
  // The exclusive keywords are independent limits here and may stand without maximum or minimum.
  if (!d4) {
    if (const auto* ex = v.member("exclusiveMaximum"); ex != nullptr && x >= as_double(*ex)) {
      return fail(path, "exclusiveMaximum", *ex);
    }
    if (const auto* ex = v.member("exclusiveMinimum"); ex != nullptr && x <= as_double(*ex)) {
      return fail(path, "exclusiveMinimum", *ex);
    }
  }
  return std::nullopt;
}

std::optional<Outcome> SchemaValidator::Impl::check_string(const Visit& v) const {
  const njson& instance = v.instance;
  const std::string& path = v.path;
  if (!instance.is_string()) return std::nullopt;
  const auto& s = instance.get_ref<const std::string&>();
  // Lengths count code points, not bytes: "é" has length 1 although it takes two bytes in UTF-8.
  const auto length = text::code_point_count(s);
  if (const auto* max = v.member("maxLength"); max != nullptr && length > max->get<double>()) {
    return fail(path, "maxLength", *max);
  }
  if (const auto* min = v.member("minLength"); min != nullptr && length < min->get<double>()) {
    return fail(path, "minLength", *min);
  }
  if (const auto* pattern = v.member("pattern")) {
    // Looked up by the node's address, not by its text, so v.schema has to be part of root. A
    // pattern with no entry counts as not matched.
    const auto it = patterns.find(pattern);
    if (it == patterns.end() || !re2::RE2::PartialMatch(s, *it->second)) return fail(path, "pattern");
  }
  return std::nullopt;
}

std::optional<Outcome> SchemaValidator::Impl::check_array(const Visit& v) const {
  const njson& instance = v.instance;
  const std::string& path = v.path;
  Evaluated& evaluated = v.evaluated;
  if (!instance.is_array()) return std::nullopt;
  const auto size = instance.size();
  if (const auto* max = v.member("maxItems"); max != nullptr && size > max->get<double>()) {
    return fail(path, "maxItems", *max);
  }
  if (const auto* min = v.member("minItems"); min != nullptr && size < min->get<double>()) {
    return fail(path, "minItems", *min);
  }
  if (const auto* unique = v.member("uniqueItems"); unique != nullptr && unique->get<bool>()) {
    // Compares every pair, so the time grows with the square of the array's length.
    for (std::size_t i = 0; i < size; ++i) {
      for (std::size_t j = i + 1; j < size; ++j) {
        if (json_equal(instance[i], instance[j])) return fail(path, "uniqueItems");
      }
    }
  }
  std::size_t prefix = 0;
  const njson* tuple = v.member("prefixItems");
  const njson* items = v.member("items");
  // The older array form of items takes the place of prefixItems. The two don't meet, because only
  // 2020-12 accepts prefixItems and it refuses an array here.
  if (items != nullptr && items->is_array()) tuple = items;
  if (tuple != nullptr) {
    for (std::size_t i = 0; i < size && i < tuple->size(); ++i) {
      // The evaluated part of an item's outcome is not merged: it describes the inside of that
      // item, not this array.
      auto sub = v.run((*tuple)[i], instance[i], v.child_path(std::to_string(i)));
      if (sub.violation) return sub;
    }
    // Either side may be shorter. Three schemas and two items give a prefix of 2, and the missing
    // third item is no violation.
    prefix = std::min(size, tuple->size());
    evaluated.items = std::max(evaluated.items, prefix);
  }
  const njson* rest = nullptr;
  if (items != nullptr && !items->is_array()) rest = items;
  std::string_view rest_keyword = "items";
  // additionalItems is looked at only beside an array of items; without one it has no effect.
  if (items != nullptr && items->is_array()) {
    rest = v.member("additionalItems");
    rest_keyword = "additionalItems";
  }
  if (rest != nullptr) {
    // Goes on where the tuple stopped: with two tuple schemas and five items, this covers indexes
    // 2, 3 and 4.
    for (std::size_t i = prefix; i < size; ++i) {
      // A plain false is reported on the array under its own keyword. Running it would name the
      // item and "falseSchema" instead. The loop body is reached only when there is an item too
      // many.
      if (rest->is_boolean() && !rest->get<bool>()) return fail(path, std::string(rest_keyword));
      auto sub = v.run(*rest, instance[i], v.child_path(std::to_string(i)));
      if (sub.violation) return sub;
    }
    evaluated.all_items = true;
  }
  if (const auto* contains = v.member("contains")) {
    std::size_t matches = 0;
    for (std::size_t i = 0; i < size; ++i) {
      // A failing item is simply not counted; its violation is dropped.
      if (!v.run(*contains, instance[i], v.child_path(std::to_string(i))).violation) ++matches;
    }
    const auto* min_c = v.member("minContains");
    const auto* max_c = v.member("maxContains");
    // At least one match is needed unless minContains says otherwise, and a minContains of 0 lets
    // an array without any match pass.
    const double least = min_c != nullptr && at_least(draft, SchemaDraft::kDraft2019) ? min_c->get<double>() : 1;
    // No match at all is reported as "contains"; "minContains" is kept for the case of some
    // matches but too few.
    if (matches < least) return fail(path, min_c != nullptr && matches > 0 ? "minContains" : "contains");
    if (max_c != nullptr && at_least(draft, SchemaDraft::kDraft2019) && matches > max_c->get<double>()) {
      return fail(path, "maxContains", *max_c);
    }
  }
  return std::nullopt;
}

std::optional<Outcome> SchemaValidator::Impl::check_object(const Visit& v) const {
  const njson& instance = v.instance;
  const std::string& path = v.path;
  Evaluated& evaluated = v.evaluated;
  if (!instance.is_object()) return std::nullopt;
  const auto size = instance.size();
  if (const auto* max = v.member("maxProperties"); max != nullptr && size > max->get<double>()) {
    return fail(path, "maxProperties", *max);
  }
  if (const auto* min = v.member("minProperties"); min != nullptr && size < min->get<double>()) {
    return fail(path, "minProperties", *min);
  }
  if (const auto* required = v.member("required")) {
    for (const auto& name : *required) {
      // The missing name is passed as the operand, so the violation tells which member is needed.
      if (!instance.contains(name.get_ref<const std::string&>())) return fail(path, "required", name);
    }
  }
  if (const auto* dependent = v.member("dependentRequired")) {
    for (const auto& [name, list] : dependent->items()) {
      // A dependency has effect only when its trigger member is present.
      if (!instance.contains(name)) continue;
      for (const auto& needed : list) {
        if (!instance.contains(needed.get_ref<const std::string&>())) return fail(path, "dependentRequired");
      }
    }
  }
  if (const auto* dependencies = v.member("dependencies")) {
    for (const auto& [name, dep] : dependencies->items()) {
      if (!instance.contains(name)) continue;
      if (dep.is_array()) {
        for (const auto& needed : dep) {
          if (!instance.contains(needed.get_ref<const std::string&>())) return fail(path, "dependencies");
        }
      } else if (auto sub = v.run(dep, instance, path); sub.violation) {
        return sub;
      }
    }
  }
  if (const auto* names = v.member("propertyNames")) {
    for (const auto& [name, value] : instance.items()) {
      // The name itself is validated, wrapped as a JSON string. The inner violation is replaced by
      // one on the object, since a name has no path of its own.
      if (v.run(*names, njson(name), path).violation) return fail(path, "propertyNames");
    }
  }
  const auto* properties = v.member("properties");
  const auto* pattern_properties = v.member("patternProperties");
  const auto* additional = v.member("additionalProperties");
  // A member may be checked several times: by its entry in properties and by every pattern that
  // matches its name. additionalProperties sees only members that neither of them matched.
  for (const auto& [name, value] : instance.items()) {
    bool matched = false;
    if (properties != nullptr) {
      if (const auto it = properties->find(name); it != properties->end()) {
        matched = true;
        auto sub = v.run(*it, value, v.child_path(name));
        if (sub.violation) return sub;
      }
    }
    if (pattern_properties != nullptr) {
      for (const auto& [pattern, s] : pattern_properties->items()) {
        RE2::Options options;
        options.set_log_errors(false);
        const re2::RE2 re(pattern, options);
        // The match is not anchored, so the pattern "b" applies to a member called "abc".
        if (!re2::RE2::PartialMatch(name, re)) continue;
        matched = true;
        auto sub = v.run(s, value, v.child_path(name));
        if (sub.violation) return sub;
      }
    }
    if (matched) {
      evaluated.properties.insert(name);
      continue;
    }
    if (additional != nullptr) {
      if (additional->is_boolean() && !additional->get<bool>()) return fail(path, "additionalProperties");
      auto sub = v.run(*additional, value, v.child_path(name));
      if (sub.violation) return sub;
      // Marked only after its schema has passed, so unevaluatedProperties won't look at this
      // member again.
      evaluated.properties.insert(name);
    }
  }
  if (const auto* dependent = v.member("dependentSchemas")) {
    for (const auto& [name, s] : dependent->items()) {
      if (!instance.contains(name)) continue;
      auto sub = v.run(s, instance, path);
      if (sub.violation) return sub;
      // This schema was applied to the same object, so what it evaluated holds here as well.
      // Results for child values are not merged.
      evaluated.merge(sub.evaluated);
    }
  }
  return std::nullopt;
}

// Every subschema here is applied to the same instance at the same path, and only those that pass
// add to what counts as evaluated.
std::optional<Outcome> SchemaValidator::Impl::check_combinators(const Visit& v) const {
  const njson& instance = v.instance;
  const std::string& path = v.path;
  Evaluated& evaluated = v.evaluated;
  if (const auto* all = v.member("allOf")) {
    for (const auto& s : *all) {
      auto sub = v.run(s, instance, path);
      if (sub.violation) return sub;
      evaluated.merge(sub.evaluated);
    }
  }
  if (const auto* any = v.member("anyOf")) {
    bool ok = false;
    for (const auto& s : *any) {
      auto sub = v.run(s, instance, path);
      // The loop goes on after the first success, because each branch that passes may have
      // evaluated other members.
      if (sub.violation) continue;
      ok = true;
      evaluated.merge(sub.evaluated);
    }
    if (!ok) return fail(path, "anyOf");
  }
  if (const auto* one = v.member("oneOf")) {
    std::size_t passed = 0;
    Evaluated kept;
    for (const auto& s : *one) {
      auto sub = v.run(s, instance, path);
      if (sub.violation) continue;
      ++passed;
      // Overwritten by each branch that passes, but used only when exactly one did, so it then
      // belongs to that branch.
      kept = std::move(sub.evaluated);
    }
    if (passed != 1) return fail(path, "oneOf");
    evaluated.merge(kept);
  }
  if (const auto* negated = v.member("not")) {
    // Nothing is merged: when "not" holds, its subschema has failed and evaluated nothing.
    if (!v.run(*negated, instance, path).violation) return fail(path, "not");
  }
  if (const auto* condition = v.member("if")) {
    auto tested = v.run(*condition, instance, path);
    // A failed condition is no violation; it just selects the else branch. Either branch may be
    // absent, and without "if" neither of them is read.
    const njson* branch = v.member(tested.violation ? "else" : "then");
    if (!tested.violation) evaluated.merge(tested.evaluated);
    if (branch != nullptr) {
      auto sub = v.run(*branch, instance, path);
      if (sub.violation) return sub;
      evaluated.merge(sub.evaluated);
    }
  }
  return std::nullopt;
}

// Has to be the last check. Run any earlier, it would take members and items that later keywords
// cover for unevaluated ones.
std::optional<Outcome> SchemaValidator::Impl::check_unevaluated(const Visit& v) const {
  const njson& instance = v.instance;
  const std::string& path = v.path;
  Evaluated& evaluated = v.evaluated;
  if (instance.is_array()) {
    if (const auto* unevaluated = v.member("unevaluatedItems"); unevaluated != nullptr && !evaluated.all_items) {
      // Starts behind the covered prefix: with evaluated.items at 2 and four items, indexes 2 and
      // 3 are looked at.
      for (std::size_t i = evaluated.items; i < instance.size(); ++i) {
        if (const auto* contains = v.member("contains");
            contains != nullptr && !v.run(*contains, instance[i], v.child_path(std::to_string(i))).violation) {
          continue;
        }
        if (v.run(*unevaluated, instance[i], v.child_path(std::to_string(i))).violation) {
          return fail(path, "unevaluatedItems");
        }
      }
      // Tells an enclosing schema with unevaluatedItems that nothing is left to check.
      evaluated.all_items = true;
    }
  }
  if (instance.is_object()) {
    if (const auto* unevaluated = v.member("unevaluatedProperties");
        unevaluated != nullptr && !evaluated.all_properties) {
      for (const auto& [name, value] : instance.items()) {
        if (evaluated.properties.contains(name)) continue;
        if (v.run(*unevaluated, value, v.child_path(name)).violation) return fail(path, "unevaluatedProperties");
        // A member accepted here counts as evaluated for an enclosing schema too.
        evaluated.properties.insert(name);
      }
    }
  }
  return std::nullopt;
}

SchemaValidator::SchemaValidator(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The special members are defaulted in this file because unique_ptr needs the complete Impl to
// destroy it. A moved-from validator holds no Impl, so draft and first_violation must not be
// called on it.
SchemaValidator::SchemaValidator(SchemaValidator&&) noexcept = default;
SchemaValidator& SchemaValidator::operator=(SchemaValidator&&) noexcept = default;
SchemaValidator::~SchemaValidator() = default;

std::expected<SchemaValidator, std::string> SchemaValidator::build(const nlohmann::json& schema) {
  const auto draft = draft_of(schema);
  if (!draft) return std::unexpected(std::string("an unknown $schema"));
  auto impl = std::make_unique<Impl>();
  // The copy comes before the check, since check stores addresses of pattern nodes. Checking the
  // caller's schema instead would leave the table pointing at nodes that validation never visits.
  impl->root = schema;
  impl->draft = *draft;
  if (auto problem = impl->check(impl->root, "#", true)) return std::unexpected(std::move(*problem));
  return SchemaValidator(std::move(impl));
}

SchemaDraft SchemaValidator::draft() const { return impl_->draft; }

// Empty when the instance is valid. The walk is const and keeps its running results on the stack,
// so one validator can serve many instances. The empty path it starts from denotes the whole
// instance.
std::optional<SchemaViolation> SchemaValidator::first_violation(const nlohmann::json& instance) const {
  return impl_->validate(impl_->root, instance, "", 0).violation;
}

}  // namespace kavro::json
