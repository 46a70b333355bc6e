/*
 * Reports how much storage a module uses and sets or clears the cap on its canonical bytes. After
 * the administrator check, set and clear first write the cap through a guarded database function;
 * each successful action then ends in the same account. The account starts with a walk of the
 * module's directory on a blocking thread, whose failure ends the call. Three database reads
 * follow on the caller's session, and each may be unavailable without spoiling the rest. Sizes
 * from both sources meet in signed_difference, which keeps the sign and the exact value.
 */
#include "module_tools/module_storage.hpp"

#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

#include "async/blocking.hpp"
#include "audit/audited_call.hpp"
#include "db/response_decoder.hpp"
#include "json/nlohmann_bridge.hpp"
#include "json/writer.hpp"
#include "module/repo_target.hpp"
#include "module_tools/module_secrets.hpp"
#include "repo/module_storage.hpp"
#include "tool_kit/arguments_error.hpp"
#include "tool_kit/declared_tool_call.hpp"

namespace kavro::module_tools {
namespace {

using njson = nlohmann::json;
using repo::ProjectionClass;

// Rows without a byte_size are counted apart, so the sum covers just the rows that have one. GROUP
// ALL folds each selection into a single row, which first_of then takes out of its array.
constexpr std::string_view kIndexRead =
    "RETURN { sized: (SELECT count() AS files, math::sum(byte_size) AS bytes FROM repo_node WHERE byte_size != NONE "
    "GROUP ALL), missing: (SELECT count() AS rows FROM repo_node WHERE byte_size = NONE GROUP ALL) };";
constexpr std::string_view kCapRead = "RETURN { canonical_bytes: fn::module_storage_cap_get() };";
// All eight limits travel in one request, so a single missing settings function makes the whole
// group unavailable.
constexpr std::string_view kLimitsRead =
    "RETURN { create_body_bytes: fn::files_settings_get().create_body_bytes, text_edit_bytes: "
    "fn::files_settings_get().text_edit_bytes, upload_bytes: fn::files_settings_get().upload_bytes, "
    "document_read_bytes: fn::files_settings_get().document_read_bytes, repository_bytes: "
    "fn::git_settings_get().repository_bytes, repository_files: fn::git_settings_get().repository_files, "
    "web_app_output_bytes: fn::advanced_settings_get().web_app_output_bytes, web_app_output_files: "
    "fn::advanced_settings_get().web_app_output_files };";
// Stands in a descendant's entry where the index and cap results would be, because the session
// reads the target module's database and not the child's.
constexpr std::string_view kNotThisDatabase = "not this module's database";

// Puts the administrator condition into the same request as the statement; the THROW makes the
// request fail before the statement runs. The statement is pasted in as text, so pass fixed text
// here and send values as bindings.
std::string admin_guarded(std::string_view statement) {
  return "RETURN { IF !(" + std::string(kModuleAdminCondition) +
         ") { THROW 'module administrator required'; }; RETURN (" + std::string(statement) + "); };";
}

// The object of an answer: itself, or the one object of a one-element array.
const json::Value* result_object(const json::Value& value) {
  // The returned pointer points into value, which must outlive it. An array of two objects gives
  // null, which the account reports as unavailable.
  if (value.is_object()) return &value;
  if (value.is_array() && value.items().size() == 1 && value.items().front().is_object()) return &value.items().front();
  return nullptr;
}

// A member of an object, or of its first element when it is an array.
const json::Value* first_of(const json::Value& object, std::string_view key) {
  const auto* member = object.find(key);
  // With sized holding one row of files 3 and bytes 90, this returns that row. An empty array
  // gives null, which count_in turns into zero.
  if (member != nullptr && member->is_array()) return member->items().empty() ? nullptr : &member->items().front();
  return member;
}

// Anything missing or unreadable counts as zero, so an index without rows gives sums of 0. Whether
// the read itself succeeded must be decided before this, from the result object.
std::uint64_t count_in(const json::Value* holder, std::string_view key) {
  if (holder == nullptr || !holder->is_object()) return 0;
  const auto* member = holder->find(key);
  return member == nullptr ? 0 : value_byte_count(*member).value_or(0);
}

// One read of the account. A failed request whose text says a table or a
// function is missing is forgiven (the session's mark cleared), so the
// later reads still run; any other failure keeps the session uncertain.
boost::asio::awaitable<std::optional<json::Value>> account_read(request::RequestSession& session,
                                                                std::string_view text) {
  auto answer = co_await request::request_query(session, std::string(text));
  if (answer) co_return std::move(*answer);
  if (db::is_missing_table_error(answer.error().text()) && session.uncertain) session.uncertain->store(false);
  // Both kinds of failure return nullopt, so the account looks the same to the caller; the
  // difference lies in the session's mark.
  co_return std::nullopt;
}

// The module itself and each descendant use this one shape, so a key added here appears at every
// level. nlohmann::json keeps its keys sorted, so the order of these assignments does not show in
// the output.
njson walk_counts(const repo::StorageTotals& t) {
  auto count = [&](ProjectionClass c) { return t.of(c); };
  njson out = njson::object();
  out["canonical_file_bytes"] = count(ProjectionClass::kCanonical).bytes;
  out["canonical_file_count"] = count(ProjectionClass::kCanonical).files;
  out["retained_git_bytes"] = count(ProjectionClass::kGitMetadata).bytes;
  out["retained_git_files"] = count(ProjectionClass::kGitMetadata).files;
  out["placement_and_build_bytes"] = count(ProjectionClass::kBuildOutput).bytes;
  out["placement_and_build_files"] = count(ProjectionClass::kBuildOutput).files;
  out["snapshot_bytes"] = count(ProjectionClass::kDatabaseSnapshots).bytes;
  out["snapshot_files"] = count(ProjectionClass::kDatabaseSnapshots).files;
  out["embedded_datastore_bytes"] = count(ProjectionClass::kDatabaseData).bytes;
  out["embedded_datastore_files"] = count(ProjectionClass::kDatabaseData).files;
  out["other_excluded_bytes"] = count(ProjectionClass::kOtherExcluded).bytes;
  out["other_excluded_files"] = count(ProjectionClass::kOtherExcluded).files;
  out["unfollowed_symlinks"] = t.symlinks;
  out["special_files"] = t.other;
  // True when the walk met its depth bound, in which case the counts may not cover the whole tree.
  out["truncated"] = t.depth_bound_hit;
  return out;
}

// Calls itself for the children of each child, so nesting in the result follows nesting on disk.
// If A holds B, the array has one entry for A, whose descendants hold one entry for B, whose own
// descendants are an empty array.
njson descendants_of(const repo::StorageTotals& t) {
  njson out = njson::array();
  for (const auto& child : t.children) {
    njson entry = walk_counts(child.totals);
    entry["declared"] = child.declared;
    entry["descendants"] = descendants_of(child.totals);
    entry["index_read"] = kNotThisDatabase;
    entry["name"] = child.name;
    entry["storage_cap"] = kNotThisDatabase;
    out.push_back(std::move(entry));
  }
  return out;
}

// An absent key becomes null instead of being left out, so the result has the same keys whatever
// the database returned.
njson copied_member(const json::Value& object, std::string_view key) {
  const auto* member = object.find(key);
  if (member == nullptr) return nullptr;
  return json::to_nlohmann(*member);
}

boost::asio::awaitable<audit::ToolResult> module_storage_account(request::RequestSession& session) {
  // The path is worked out here and copied into the job, so the blocking thread does not touch the
  // session.
  const auto root = module::repo_target_disk_path(session.repo_target());
  auto walking = async::run_blocking([root] { return repo::walk_module_storage(root); });
  auto walked = co_await std::move(walking);
  // Two layers can fail: the outer result is the blocking job, the inner one the walk itself.
  // Either ends the account, since the later differences need the canonical bytes.
  if (!walked) co_return std::unexpected("module_storage: " + walked.error().text);
  if (!*walked) co_return std::unexpected("module_storage: " + walked->error());
  // A reference into walked, which stays in the coroutine frame for the rest of the function.
  const repo::StorageTotals& totals = **walked;
  const std::uint64_t canonical = totals.of(ProjectionClass::kCanonical).bytes;

  njson account = walk_counts(totals);
  account["descendants"] = descendants_of(totals);

  // The reads are awaited one after the other on the same session.
  auto index = co_await account_read(session, kIndexRead);
  const json::Value* index_object = index ? result_object(*index) : nullptr;
  if (index_object != nullptr) {
    const auto sized_files = count_in(first_of(*index_object, "sized"), "files");
    const auto sized_bytes = count_in(first_of(*index_object, "sized"), "bytes");
    const auto missing = count_in(first_of(*index_object, "missing"), "rows");
    account["index_read"] = "read";
    account["indexed_files_with_byte_size"] = sized_files;
    account["indexed_byte_size_sum"] = sized_bytes;
    account["indexed_rows_missing_byte_size"] = missing;
    // Negative when the index holds less than the disk: 90 indexed bytes against 100 canonical
    // bytes give -10.
    account["index_minus_canonical_bytes"] = signed_difference(sized_bytes, canonical);
  } else {
    // Null keeps an unread index apart from an empty one, which would show zeros.
    account["index_read"] = "unavailable";
    account["indexed_files_with_byte_size"] = nullptr;
    account["indexed_byte_size_sum"] = nullptr;
    account["indexed_rows_missing_byte_size"] = nullptr;
    account["index_minus_canonical_bytes"] = nullptr;
  }

  auto cap = co_await account_read(session, kCapRead);
  // The three keys start as unavailable and are overwritten below. A reading that is neither
  // absent nor a byte count therefore stays unavailable, as does a failed read.
  account["storage_cap"] = "unavailable";
  account["storage_cap_canonical_bytes"] = nullptr;
  account["canonical_bytes_above_cap"] = nullptr;
  if (cap) {
    const auto reading = repo::read_canonical_bytes(*cap);
    if (reading.kind == repo::CapReading::Kind::kAbsent) account["storage_cap"] = "unset";
    if (reading.kind == repo::CapReading::Kind::kBytes) {
      account["storage_cap"] = "set";
      account["storage_cap_canonical_bytes"] = reading.bytes;
      // Positive above the cap, negative below it: with a cap of 100, 120 canonical bytes give 20
      // and 80 give -20.
      account["canonical_bytes_above_cap"] = signed_difference(canonical, reading.bytes);
    }
  }

  auto limits = co_await account_read(session, kLimitsRead);
  const json::Value* limits_object = limits ? result_object(*limits) : nullptr;
  if (limits_object != nullptr) {
    njson caps = njson::object();
    // The keys must match the field names in kLimitsRead; one that does not match comes out as
    // null.
    for (auto key : {"create_body_bytes", "document_read_bytes", "repository_bytes", "repository_files",
                     "text_edit_bytes", "upload_bytes", "web_app_output_bytes", "web_app_output_files"}) {
      caps[key] = copied_member(*limits_object, key);
    }
    caps["note"] =
        "These are the already configured per-write and import ceilings. They are not a cap on this module's "
        "canonical files.";
    account["existing_write_caps"] = std::move(caps);
  } else {
    account["existing_write_caps"] = nullptr;
  }

  account["cap_counts"] = "this module's canonical file bytes only";
  // A braced list becomes a JSON object only if each element is itself a pair starting with a
  // string. These are plain strings, so this and the next list become arrays.
  account["cap_enforced_on"] = {"creating a file", "replacing a file"};
  account["cap_not_applied_to"] = {"fn::bucket_put_text for summary text and link repair",
                                   "git pull and repository import",
                                   "descendant modules",
                                   "retained git history",
                                   "placement and build trees",
                                   "snapshots",
                                   "an embedded datastore directory inside the module tree",
                                   "the shared engine datastore"};
  account["index_note"] =
      "Indexed file sizes are the searchable sizes already stored. They are not this module's canonical files, and "
      "the gap is not a correction of either number. Rows without a size are counted separately and are not all "
      "files.";
  account["logical_length"] =
      "metadata length of each ordinary file. Symlinks are not followed. Special files are counted and not measured.";
  account["shared_database"] =
      "The shared engine datastore is one store for every module. This account does not measure it and does not "
      "split it.";
  // Null because the shared store is not measured; a zero would read as a size.
  account["shared_database_bytes"] = nullptr;
  // Lets a reader judge the truncated flags, which say whether the walk reached this depth.
  account["walk_depth_bound"] = repo::kStorageWalkDepthBound;
  account["walk_depth_note"] = "The walk stops at the existing directory depth bound. That bound is not a storage cap.";
  // dump throws on a string that is not valid UTF-8, and the account carries strings from outside,
  // such as the names of children. That ends as an error result here.
  try {
    co_return account.dump();
  } catch (const std::exception&) {
    co_return std::unexpected(std::string("module_storage: result unavailable"));
  }
}

// Serves both set and clear: a number sets the cap, nullopt clears it. Zero is a real cap and
// differs from nullopt. The answer's content is ignored; success of the request is what counts.
boost::asio::awaitable<std::expected<void, std::string>> set_storage_cap(request::RequestSession& session,
                                                                         std::optional<std::int64_t> cap) {
  request::Bindings bindings;
  // The number is handed over as decimal text, so 1048576 goes in as those seven digits. Without a
  // cap the binding is a default-constructed value.
  bindings.emplace_back("bytes", cap ? json::Value::number(std::to_string(*cap)) : json::Value());
  auto answer = co_await request::request_query(session, admin_guarded("fn::module_storage_cap_set($bytes)"), bindings);
  if (!answer) {
    if (auto text = tool_kit::answered_statement_text(answer.error(), session))
      co_return std::unexpected(std::move(*text));
    co_return std::unexpected("module_storage: " + answer.error().text());
  }
  co_return std::expected<void, std::string>();
}

std::expected<tool_kit::ModuleStorageArgs, std::string> parse_module_storage(std::string_view called_name,
                                                                             njson arguments) {
  auto args = tool_kit::deserialize_module_storage_args(arguments);
  if (!args) return std::unexpected(tool_kit::in_process_arguments_error(called_name, args.error()));
  return std::move(*args);
}

audit::BoxedCall boxed_module_storage(tool_kit::ServiceContext context, tool_kit::ModuleStorageArgs args) {
  // Indexed by the enumerator's numeric value, so the order must follow ModuleStorageAction.
  static constexpr std::string_view kActions[] = {"account", "set_cap", "clear_cap"};
  njson inputs{{"module", args.module},
               {"action", kActions[static_cast<std::size_t>(args.action)]},
               {"cap_canonical_bytes", args.cap_canonical_bytes ? njson(*args.cap_canonical_bytes) : njson(nullptr)}};
  // Copied, like the inputs above, before the next statement moves args into the body.
  std::string module = args.module;
  audit::ToolBody body = [args = std::move(args)](request::RequestSession& s) mutable {
    return module_storage_body(std::move(args), s);
  };
  audit::AuditedCall call{kModuleStorageTool, std::move(inputs), std::move(module)};
  auto result = co_await audit::run_audited_call(context, std::move(call), std::move(body));
  co_return result;
}

}  // namespace

// Gives a minus b exactly: as a 64-bit integer where it fits, otherwise as a decimal string, so
// readers of these fields must accept both. The smaller value is always subtracted from the
// larger, because an unsigned subtraction the other way round would wrap.
njson signed_difference(std::uint64_t a, std::uint64_t b) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (a >= b) {
    const std::uint64_t d = a - b;
    if (d <= kMax) return static_cast<std::int64_t>(d);
    return std::to_string(d);
  }
  const std::uint64_t d = b - a;
  // A gap of kMax + 1, which is 2 to the 63rd, is the one magnitude that fits as a negative number
  // but not as a positive one, so it cannot be cast and then negated. With a = 0 it gives
  // -9223372036854775808; one more gives the string -9223372036854775809.
  if (d <= kMax + 1) return d == kMax + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(d);
  return "-" + std::to_string(d);
}

// Reads a count that the database may send as a number or as text. Signs other than one leading
// plus, spaces and fractions in a text give nullopt.
std::optional<std::uint64_t> value_byte_count(const json::Value& value) {
  if (value.is_number()) return value.as_u64();
  if (!value.is_string()) return std::nullopt;
  std::string_view text = value.as_string();
  // One plus is dropped: +12 reads as 12, a lone + is empty and refused, and ++1 fails at the
  // second plus.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t out = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, since unsigned overflow would wrap silently. With out at
    // 1844674407370955161, the digit 5 gives exactly the 64-bit maximum and passes, while 6 is
    // refused.
    if (out > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    out = out * 10 + digit;
  }
  return out;
}

boost::asio::awaitable<audit::ToolResult> module_storage_body(tool_kit::ModuleStorageArgs args,
                                                              request::RequestSession& session) {
  // The disk walk and the account's reads carry no administrator condition of their own, so this
  // check has to come before them.
  auto admin = co_await request::request_query(session, "RETURN " + std::string(kModuleAdminCondition) + ";");
  if (!admin) {
    if (auto text = tool_kit::answered_statement_text(admin.error(), session))
      co_return std::unexpected(std::move(*text));
    co_return std::unexpected(
        std::string("module_storage: authority_unavailable: cannot verify this module's administrator"));
  }
  if (!admin->is_bool() || !admin->as_bool()) {
    co_return std::unexpected(
        std::string("module_storage: administrator_required: your admitted account must administer this module"));
  }
  switch (args.action) {
    case tool_kit::ModuleStorageAction::kAccount:
      // A cap sent with an action that does not use it is refused rather than ignored, so a caller
      // who meant set_cap finds out.
      if (args.cap_canonical_bytes) {
        co_return std::unexpected(std::string("module_storage: account does not take cap_canonical_bytes"));
      }
      break;
    case tool_kit::ModuleStorageAction::kSetCap: {
      if (!args.cap_canonical_bytes) {
        co_return std::unexpected(
            std::string("module_storage: set_cap requires cap_canonical_bytes, a zero or positive number of bytes"));
      }
      // Refused before any request is sent to write the cap. Zero passes and is stored as a cap of
      // no bytes.
      if (*args.cap_canonical_bytes < 0) {
        co_return std::unexpected(
            std::string("module_storage: the canonical storage cap must be zero or a positive number of bytes"));
      }
      // The write is awaited before the account is built, so the account reads the cap after the
      // change. If it fails, no account is made.
      auto set = co_await set_storage_cap(session, args.cap_canonical_bytes);
      if (!set) co_return std::unexpected(std::move(set.error()));
      break;
    }
    case tool_kit::ModuleStorageAction::kClearCap: {
      if (args.cap_canonical_bytes) {
        co_return std::unexpected(std::string("module_storage: clear_cap does not take cap_canonical_bytes"));
      }
      auto cleared = co_await set_storage_cap(session, std::nullopt);
      if (!cleared) co_return std::unexpected(std::move(cleared.error()));
      break;
    }
  }
  // Reached by all three actions once their checks and writes have succeeded. An error from the
  // walk at this point is returned with a new or cleared cap already written.
  auto account = co_await module_storage_account(session);
  co_return account;
}

// Ties the tool's name to its two steps: parsing the JSON arguments, then the audited call that
// runs the body.
void insert_module_storage_route(audit::InProcessTools& tools) {
  tools.insert(audit::in_process_route<tool_kit::ModuleStorageArgs>(kModuleStorageTool, parse_module_storage,
                                                                    boxed_module_storage));
}

}  // namespace kavro::module_tools
