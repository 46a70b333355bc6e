#pragma once
// The registry half of deleting a child module, after the caller's own
// checks (the admitted parent, its administrator, the argument forms): the
// child named and confirmed by its exact name and lifetime, refused while it
// has children of its own (disabled ones too), its row and grants retired
// in one transaction, then the childless cleanup, summed up in the receipt.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <string>

#include "error/lib_error.hpp"
#include "module_substrate/delete_childless.hpp"

namespace kavro::module_substrate {

extern const std::string_view kRetireChildRowQuery;
extern const std::string_view kRetireChildStatement;

struct ChildRetirement {
  std::string confirm_name;         // trimmed by the caller
  std::string confirm_incarnation;  // trimmed by the caller
};

// `cleanup` names the parent, the child, the directories and connections;
// its key, incarnation and adoption flag are chosen here. LibError::Db
// "root_protected: …", "invalid_target: …", "confirmation_required: …",
// "parent_mismatch: …", "confirmation_mismatch: …", "has_children: …",
// "delete_module failed: …"; a failed query unchanged. Nothing is written
// before the retiring transaction.
[[nodiscard]] boost::asio::awaitable<std::expected<DeleteChildlessReceipt, error::LibError>> retire_child_module(
    DeleteChildlessInput cleanup, ChildRetirement confirmation);

// The key of a module record id in any spelling of the database's
// (db::read_record_id); else every leading "module:" removed, repeatedly.
[[nodiscard]] std::string strip_module_prefix(std::string text);

}  // namespace kavro::module_substrate
