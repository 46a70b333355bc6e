// This module's own additions to the core web app. A new page belongs in a
// pack's screens; pages registered here still build, with a notice.
export {};
