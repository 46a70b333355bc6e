// Who is signed in, as the module database sees the caller: an
// administrator or a member, with the name and address shown in the frame.

import { createContext, useContext } from "react";

import type { Membership } from "@/views/registry";

export interface Account extends Membership {
  id: string;
  email: string;
  name: string;
  // The account's own folder ("users/<key>/"), where a member may write.
  home?: string;
  // Where its administrator's right here comes from: this module's
  // administrators ("module"), an administrator's right in a module above
  // ("above"), or one that ended there, so this module took it back
  // ("above_ended").
  admin_source?: string;
}

export const AccountContext = createContext<Account>({ id: "", email: "", name: "", is_admin: false });

export function useAccount(): Account {
  return useContext(AccountContext);
}

export const accountQuery =
  "RETURN { admin: $auth = NONE OR ($auth.enabled = true AND $auth.is_admin = true), id: <string>$auth.id, email: $auth.email, name: $auth.name, home_key: $auth.home_key, admin_source: $auth.admin_source };";

// Why the account is no administrator here, when its right here came from
// a module above and ended there.
export function rightEndedAbove(account: Account): string | null {
  if (account.is_admin || account.admin_source !== "above_ended") return null;
  return "Your administrator's right here came from your administrator's right in the module above, which has ended there. An administrator of this module can give you the right here.";
}
