/*
 * Converts the `depends` and `web` values between JSON and their structs. Reading goes from the
 * outside in: read_web and read_depends hand each nested node to a reader for its own struct, pass
 * the same RecordForm down and return a fault as soon as they get one. Writing builds one value in
 * print order; the write_ functions append it as it is, while the serialize_ functions sort it by
 * bytes first. Apart from the constant shapes nothing is kept between calls, so they can come in
 * any order.
 */
#include "pack/pack_web.hpp"

#include "json/record.hpp"
#include "pack/detail/record_reading.hpp"

namespace kavro::pack {
namespace {

using detail::Read;

Read<Depend> read_one_depend(const json::Value& node, RecordForm form) {
  // The callback receives a field's position in this list, so the list and the index tests below
  // must change together: 0 is `id`, 1 is `version`.
  static const json::RecordShape kShape{"struct Depend", {{"id"}, {"version"}}, true, false};
  Depend out;
  auto ok = detail::read_record(node, kShape, form, [&](std::size_t field, const json::Value& v) {
    return detail::assign(detail::read_string(v), field == 0 ? out.id : out.version);
  });
  if (!ok) return std::unexpected(std::move(ok.error()));
  return out;
}

Read<std::optional<WebRepo>> read_web_repo(const json::Value& node, RecordForm form) {
  // Null succeeds with an empty optional, meaning no frontend; anything else must read as a full
  // WebRepo or fail.
  if (node.is_null()) return std::optional<WebRepo>{};
  static const json::RecordShape kShape{"struct WebRepo", {{"repository"}, {"path"}}, true, false};
  WebRepo out;
  auto ok = detail::read_record(node, kShape, form, [&](std::size_t field, const json::Value& v) {
    return detail::assign(detail::read_string(v), field == 0 ? out.repository : out.path);
  });
  if (!ok) return std::unexpected(std::move(ok.error()));
  return std::optional<WebRepo>{std::move(out)};
}

Read<WebView> read_web_view(const json::Value& node, RecordForm form) {
  static const json::RecordShape kShape{
      "struct WebView", {{"id"}, {"label"}, {"public", false}, {"hidden", false}, {"audience", false}}, true, false};
  WebView out;
  auto ok = detail::read_record(node, kShape, form, [&](std::size_t field, const json::Value& v) {
    // The two flags share one reader: position 2 fills is_public and 3 fills hidden. A flag left
    // out of the JSON keeps the struct's false.
    if (field == 2 || field == 3) return detail::assign(detail::read_bool(v), field == 2 ? out.is_public : out.hidden);
    if (field == 4) return detail::assign(detail::read_optional_string(v), out.audience);
    return detail::assign(detail::read_string(v), field == 0 ? out.id : out.label);
  });
  if (!ok) return std::unexpected(std::move(ok.error()));
  return out;
}

json::Value web_value(const Web& web) {
  // A Web with nothing set gives `{}` rather than null, and read_web turns that back into a
  // present but empty section. Null is left to the callers, for a pack without a section.
  json::Value out = json::Value::object({});
  if (web.screens) detail::add_member(out, "screens", json::Value::string(*web.screens));
  if (web.frontend) {
    detail::add_member(out, "frontend",
                       detail::text_object({{"repository", web.frontend->repository}, {"path", web.frontend->path}}));
  }
  // Leaving out an empty list loses nothing: a reader that finds no `packages` keeps the empty
  // vector of a fresh Web. The same goes for `views`.
  if (!web.packages.empty()) detail::add_member(out, "packages", detail::string_list_value(web.packages));
  if (!web.views.empty()) {
    detail::add_member(out, "views", detail::array_of(web.views, [](const WebView& view) {
                         json::Value v = detail::text_object({{"id", view.id}, {"label", view.label}});
                         // Both flags are written even when false.
                         detail::add_member(v, "public", json::Value::boolean(view.is_public));
                         detail::add_member(v, "hidden", json::Value::boolean(view.hidden));
                         if (view.audience) detail::add_member(v, "audience", json::Value::string(*view.audience));
                         return v;
                       }));
  }
  return out;
}

json::Value depends_value(const std::vector<Depend>& depends) {
  return detail::array_of(depends, [](const Depend& d) {
    return detail::text_object({{"id", d.id}, {"version", d.version}});
  });
}

}  // namespace

std::expected<std::optional<Web>, RecordFault> read_web(const json::Value& node, RecordForm form) {
  // The result has two layers: no section is a success holding an empty optional, so a caller
  // tests for a fault first and for a section second.
  if (node.is_null()) return std::optional<Web>{};
  static const json::RecordShape kShape{
      "struct Web", {{"screens", false}, {"frontend", false}, {"packages", false}, {"views", false}}, true, false};
  Web out;
  auto ok = detail::read_record(node, kShape, form, [&](std::size_t field, const json::Value& v) {
    switch (field) {
      case 0:
        return detail::assign(detail::read_optional_string(v), out.screens);
      case 1:
        return detail::assign(read_web_repo(v, form), out.frontend);
      case 2:
        return detail::assign(detail::read_string_list(v), out.packages);
      // Position 3, `views`. The lambda carries `form` along so that a view is read in the same
      // form as the section around it.
      default:
        return detail::assign(
            detail::read_list<WebView>(v, [&](const json::Value& item) { return read_web_view(item, form); }),
            out.views);
    }
  });
  if (!ok) return std::unexpected(std::move(ok.error()));
  return std::optional<Web>{std::move(out)};
}

// Null has no case of its own here, unlike in read_web; it goes to read_list like any other value.
std::expected<std::vector<Depend>, RecordFault> read_depends(const json::Value& node, RecordForm form) {
  return detail::read_list<Depend>(node, [&](const json::Value& item) { return read_one_depend(item, form); });
}

std::expected<std::optional<Web>, RecordFault> deserialize_web(const json::Value& node) {
  return read_web(node, RecordForm::kText);
}

std::expected<std::optional<Web>, RecordFault> deserialize_web_value(const json::Value& node) {
  return read_web(node, RecordForm::kDocument);
}

std::expected<std::vector<Depend>, RecordFault> deserialize_depend(const json::Value& node) {
  return read_depends(node, RecordForm::kText);
}

std::expected<std::vector<Depend>, RecordFault> deserialize_depends_value(const json::Value& node) {
  return read_depends(node, RecordForm::kDocument);
}

void write_web_field(json::Value& object, const std::optional<Web>& web) {
  // Without a section the key is still added, with null as its value, which read_web reads back as
  // no section.
  detail::add_member(object, "web", web ? web_value(*web) : json::Value{});
}

void write_depends_field(json::Value& object, const std::vector<Depend>& depends) {
  detail::add_member(object, "depends", depends_value(depends));
}

void serialize_pack_web(json::Value& object, const std::optional<Web>& web) {
  // Sorting changes the order web_value built: screens, frontend, packages, views becomes
  // frontend, packages, screens, views, and a view's `audience` moves to its front.
  detail::set_member_in_byte_order(object, "web", web ? detail::in_byte_order(web_value(*web)) : json::Value{});
}

void serialize_pack_depends(json::Value& object, const std::vector<Depend>& depends) {
  detail::set_member_in_byte_order(object, "depends", detail::in_byte_order(depends_value(depends)));
}

}  // namespace kavro::pack
