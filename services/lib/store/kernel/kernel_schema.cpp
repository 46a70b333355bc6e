/*
 * Holds the kernel path list and answers three questions about kernel files by looking them up in
 * compiled-in tables, without touching the disk. Two tables are searched by bisection, so their
 * byte order is a precondition; the carried texts are scanned from the front because their order
 * means nothing. The path forms differ: the path and digest lookups take paths relative to the
 * schema folder, while the carried-text lookup takes the full path with its "database/schema/"
 * prefix. A path in the wrong form raises no error and simply counts as unknown.
 */
#include "kernel/kernel_schema.hpp"

#include <algorithm>

#include "crypto/sha256.hpp"

namespace kavro::kernel {

// A new path must go in at its byte-order place, or the binary search can miss it and its
// neighbours. Digits sort before letters, and '.' before '_', so "020_tables/bot.surql" precedes
// "020_tables/bot_mcp.surql". The size here and in the header must change with the entries: too
// few would leave empty views at the end, which breaks the order.
const std::array<std::string_view, 88> KERNEL_SCHEMA_PATHS{{
    "005_params/embedding.surql",
    "005_params/file_types.surql",
    "005_params/hosted_object_ceiling.surql",
    "005_params/hosted_slot_ceiling.surql",
    "005_params/user_defaults.surql",
    "010_functions/avatars.surql",
    "010_functions/bot_mcp.surql",
    "010_functions/bot_settings_writes.surql",
    "010_functions/bot_shared_admission.surql",
    "010_functions/bot_shared_stop.surql",
    "010_functions/bucket.surql",
    "010_functions/cortex.surql",
    "010_functions/cortex_template.surql",
    "010_functions/embedding.surql",
    "010_functions/file_conversion.surql",
    "010_functions/frontmatter.surql",
    "010_functions/grants.surql",
    "010_functions/links.surql",
    "010_functions/module_storage_cap.surql",
    "010_functions/pack_tool_open.surql",
    "010_functions/record_text.surql",
    "010_functions/referrer_rewrite.surql",
    "010_functions/repo_node_changes.surql",
    "010_functions/repo_projection_writer.surql",
    "010_functions/summary.surql",
    "010_functions/user_home.surql",
    "010_functions/view.surql",
    "010_functions/z_bots.surql",
    "010_functions/z_conversations.surql",
    "010_functions/z_heartbeat.surql",
    "010_functions/z_limit_settings.surql",
    "015_analyzers/body_text.surql",
    "020_tables/67_module/010_table.surql",
    "020_tables/67_module/020_events.surql",
    "020_tables/68_module_grant/010_table.surql",
    "020_tables/access_grant.surql",
    "020_tables/advanced_settings.surql",
    "020_tables/ai_integration.surql",
    "020_tables/ai_settings.surql",
    "020_tables/bot.surql",
    "020_tables/bot_mcp.surql",
    "020_tables/bot_settings.surql",
    "020_tables/bot_turn.surql",
    "020_tables/bot_turn_words.surql",
    "020_tables/bot_waker_lookup.surql",
    "020_tables/channel.surql",
    "020_tables/channel_message.surql",
    "020_tables/conversation_read.surql",
    "020_tables/conversion_eligibility.surql",
    "020_tables/conversion_request.surql",
    "020_tables/files_settings.surql",
    "020_tables/git_settings.surql",
    "020_tables/github_enrollment.surql",
    "020_tables/heartbeat.surql",
    "020_tables/heartbeat_run.surql",
    "020_tables/heartbeat_settings.surql",
    "020_tables/heartbeat_task.surql",
    "020_tables/mcp_audit.surql",
    "020_tables/module.surql",
    "020_tables/module_env.surql",
    "020_tables/module_mark.surql",
    "020_tables/module_service.surql",
    "020_tables/official_module.surql",
    "020_tables/pack_install.surql",
    "020_tables/pack_settings.surql",
    "020_tables/refresh_revocation.surql",
    "020_tables/refresh_rotation.surql",
    "020_tables/repo_link.surql",
    "020_tables/repo_link_reference.surql",
    "020_tables/repo_node.surql",
    "020_tables/repo_node_body.surql",
    "020_tables/repo_reconciliation.surql",
    "020_tables/secret_op.surql",
    "020_tables/tool_always_allow.surql",
    "020_tables/ui_settings.surql",
    "020_tables/user/010_table.surql",
    "020_tables/user/020_home.surql",
    "020_tables/user/030_own_password.surql",
    "020_tables/view.surql",
    "030_buckets/repo.surql",
    "040_events/bot.surql",
    "040_events/bot_turn_words.surql",
    "040_events/bot_waker_lookup.surql",
    "040_events/heartbeat.surql",
    "040_events/repo_node_body.surql",
    "040_events/root_user.surql",
    "040_events/user.surql",
    "040_events/view.surql",
}};

bool is_kernel_schema_path(std::string_view relative) {
  // Matches whole paths exactly: "020_tables/bot.surql" is found, the folder "020_tables" is not.
  return std::binary_search(KERNEL_SCHEMA_PATHS.begin(), KERNEL_SCHEMA_PATHS.end(), relative);
}

bool is_shipped_kernel_text(std::string_view relative, std::string_view text) {
  const auto shipped = kernel_shipped_digests();
  // For an unknown path this gives the next greater entry or the end, not a miss.
  const auto at = std::lower_bound(shipped.begin(), shipped.end(), relative,
                                   [](const KernelShippedDigest& d, std::string_view path) { return d.path < path; });
  // The order of the tests matters: the end must be ruled out before `at` is read, and the text is
  // hashed only once the path matches. One changed byte, even an added final newline, makes the
  // result false.
  return at != shipped.end() && at->path == relative && at->sha256 == crypto::sha256_hex(text);
}

std::string_view carried_kernel_text(std::string_view full_path) {
  for (const auto& file : KERNEL_SCHEMA_FILES) {
    if (file.path == full_path) return file.text;
  }
  // An empty carried text would look the same to the caller as this result.
  return {};
}

}  // namespace kavro::kernel
