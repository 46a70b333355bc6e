/*
 * Defines the seed paths and the README text as constants; the header's extern declarations give
 * them external linkage, which a const at namespace scope would otherwise lack.
 */
#include "registry/child_seed_texts.hpp"

namespace kavro::registry {

const std::string_view kModuleServiceSchemaPath = "system/database/schema/020_tables/module_service.surql";

const std::string_view kChildReadmePath = "README.md";

// The raw string needs no escapes for its quotes, backticks and parentheses; it ends at the first
// closing parenthesis followed by md and a quote. It opens directly with the heading, with no
// blank line before it. Each guide is linked twice, as a relative Markdown link and as a
// double-bracket link without the extension, so a moved guide means changing both.
const std::string_view kChildReadme = R"md(# Your module

- [How a module is built](system/cortex/models/module-anatomy.md)
- [[/system/cortex/models/module-anatomy|How a module is built]]
- [Questions about KAVRO](system/cortex/models/kavro/questions.md)
- [[/system/cortex/models/kavro/questions|Questions about KAVRO]]
- [Pack operations](system/cortex/models/kavro/modules/packs.md)
- [[/system/cortex/models/kavro/modules/packs|Pack operations]]
- [Change the Web App](system/cortex/models/procedures/change-the-web-app.md)
- [[/system/cortex/models/procedures/change-the-web-app|Change the Web App]]

`users/<home-id>/README.md` is that account's editable identity. `bots/<key>/README.md` is that bot's instruction file. This directory README is neither.

Build a feature in this module. Do not start a separate application on the agent's computer. Keep the requested installation, this module, and the requested deliverable when you choose another tool or skill. "I see none" still asks for that deliverable in this module. An external preview leaves that request unfinished. Read the pack and Web App guides linked above before building. Opening this README does not load those guides. A child does not copy the parent's rows, credentials, or grants. An independent check may stay outside. Those links name the stock module Cortex. If a linked file is missing from this module, report that path and leave the occupied files unchanged.
)md";

}  // namespace kavro::registry
