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
}

export const AccountContext = createContext<Account>({ id: "", email: "", name: "", is_admin: false });

export function useAccount(): Account {
  return useContext(AccountContext);
}

export const accountQuery =
  "RETURN { admin: $auth = NONE OR ($auth.enabled = true AND $auth.is_admin = true), id: <string>$auth.id, email: $auth.email, name: $auth.name, home_key: $auth.home_key };";
