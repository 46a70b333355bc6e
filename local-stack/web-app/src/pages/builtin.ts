// The pages the core web app brings; they register as any pack page does.

import { AccountsPage } from "@/pages/accounts";
import { BotsPage } from "@/pages/bots";
import { ConnectionsPage } from "@/pages/connections";
import { FilesPage } from "@/pages/files";
import { SearchPage } from "@/pages/search";
import { SettingsPage } from "@/pages/settings";
import { registerView } from "@/views/registry";

registerView({ id: "files", label: "Files", public: true, hidden: false, audience: "member", component: FilesPage });
registerView({ id: "bots", label: "Bots", public: true, hidden: false, audience: "member", component: BotsPage });
registerView({ id: "search", label: "Search", public: true, hidden: false, audience: "member", component: SearchPage });
registerView({ id: "settings", label: "Settings", public: false, hidden: false, audience: "admin", component: SettingsPage });
registerView({ id: "accounts", label: "Accounts", public: false, hidden: false, audience: "admin", component: AccountsPage });
registerView({ id: "connections", label: "Connections", public: false, hidden: false, audience: "admin", component: ConnectionsPage });
