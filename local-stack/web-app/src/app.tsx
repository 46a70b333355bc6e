// The frame: sign-in, the navigation of the pages open to the account, and
// the open page. Pack pages and built-in pages come from one registry.

import { useEffect, useRef, useState } from "react";

import { ErrorLine, useLoad } from "@/components/ui";
import { getJson } from "@/lib/api";
import { finishConnectionOAuth, noteConnectionSignIn } from "@/lib/bots";
import { currentTokens, endedByOtherTab, finishSignIn, onTokens, signIn, signOut, startTokenUpkeep } from "@/lib/auth";
import { currentOutage, onAvailability, outageText, setAvailabilityProbe, type Outage } from "@/lib/availability";
import { config } from "@/lib/config";
import { getDb } from "@/lib/live";
import { oneReadAtATime } from "@/lib/one-read-at-a-time";
import { statementRow } from "@/lib/query-result";
import { href, navigate, onRoute, route } from "@/lib/router";
import { AccountContext, accountQuery, rightEndedAbove, type Account } from "@/lib/session";
import { onViews, pageOpen, views } from "@/views/registry";

const DEFAULT_VIEW = "files";

// Whether the person pressed Sign out: a sign-in that ends otherwise (the
// service no longer takes it) is said to have ended.
let leaving = false;
function leave(): void {
  leaving = true;
  void signOut();
}

function SignIn({ message }: { message?: string | null }) {
  const c = config();
  return (
    <main className="sign-in" id="main">
      <h1>{c?.moduleName ? c.moduleName : `Module ${c?.moduleTarget ?? ""}`}</h1>
      <p>Kavro: documents, people and bots in one workspace.</p>
      {message ? (
        <p className="error" role="alert" id="status">
          {message}
        </p>
      ) : (
        <p id="status">Not signed in.</p>
      )}
      <button type="button" id="sign-in" className="primary" onClick={() => void signIn()}>
        Sign in
      </button>
    </main>
  );
}

function useRoute() {
  const [r, setR] = useState(route());
  useEffect(() => onRoute(setR), []);
  return r;
}

// The outage the service is in, if any; `recovered` counts the outages that
// ended, so what could not be read during one is read again.
function useAvailability(): { outage: Outage | null; recovered: number } {
  const [state, setState] = useState(() => ({ outage: currentOutage(), recovered: 0 }));
  useEffect(
    () =>
      onAvailability((outage) =>
        setState((s) => ({ outage, recovered: s.outage && !outage ? s.recovered + 1 : s.recovered })),
      ),
    [],
  );
  return state;
}

function OutageNotice({ outage }: { outage: Outage | null }) {
  if (!outage) return null;
  return (
    <p className="warning outage" role="status" id="service-state">
      {outageText(outage)}
    </p>
  );
}

function useViews() {
  const [list, setList] = useState(views());
  useEffect(() => onViews(() => setList(views())), []);
  return list;
}

function Frame({ account, outage, rightEnded }: { account: Account; outage: Outage | null; rightEnded: boolean }) {
  const r = useRoute();
  const all = useViews();
  const [menu, setMenu] = useState(false);
  // The module's display name; the one the server wrote into config.js, or
  // its id, until the name is read (or when it cannot be).
  const id = config()?.moduleTarget ?? "";
  const info = useLoad(() => getJson<{ name?: unknown }>(`/api/app/${encodeURIComponent(id)}/info`), [id]);
  const moduleLabel = typeof info.value?.name === "string" && info.value.name ? info.value.name : (config()?.moduleName ?? id);
  const open = all.filter((v) => pageOpen(v, account));
  const current = all.find((v) => v.id === (r.view || DEFAULT_VIEW));
  const Page = current && pageOpen(current, account) ? current.component : null;

  useEffect(() => {
    if (!r.view) navigate(DEFAULT_VIEW);
  }, [r.view]);
  useEffect(() => setMenu(false), [r.view, r.rest]);

  return (
    <AccountContext.Provider value={account}>
      <a className="skip" href="#main">
        Skip to the page
      </a>
      <header className="top">
        <button type="button" className="menu-button" aria-expanded={menu} aria-controls="nav" onClick={() => setMenu(!menu)}>
          Menu
        </button>
        <span className="brand">Kavro · {moduleLabel}</span>
        <span className="who" id="status">
          Signed in as {account.email || account.name || account.id}
          {account.is_admin ? " (administrator)" : ""}
        </span>
        <button type="button" onClick={leave}>
          Sign out
        </button>
      </header>
      <div className="body">
        <nav id="nav" aria-label="Pages" className={menu ? "open" : ""}>
          <ul>
            {open
              .filter((v) => !v.hidden)
              .map((v) => (
                <li key={v.id}>
                  <a href={href(v.id)} aria-current={v.id === current?.id ? "page" : undefined}>
                    {v.label}
                  </a>
                </li>
              ))}
          </ul>
        </nav>
        <main id="main" tabIndex={-1}>
          <OutageNotice outage={outage} />
          {rightEnded ? (
            <p className="warning" role="status" id="right-ended">
              You are no longer an administrator of this module. {rightEndedAbove(account) ?? "An administrator of this module changed your right here."}
            </p>
          ) : null}
          {r.broken ? (
            <div className="page not-found" role="alert">
              <h1>Page not found</h1>
              <p>This address names no page or file: part of it is not a valid escape.</p>
              <p>
                <a href={href(DEFAULT_VIEW)}>Go to Files</a>
              </p>
            </div>
          ) : Page ? (
            <Page />
          ) : current ? (
            <p className="error" role="alert">
              An administrator has to open this page.{rightEndedAbove(account) ? ` ${rightEndedAbove(account)}` : ""}
            </p>
          ) : (
            <div className="page not-found" role="alert">
              <h1>Page not found</h1>
              <p>There is no page {r.view}.</p>
              <p>
                <a href={href(DEFAULT_VIEW)}>Go to Files</a>
              </p>
            </div>
          )}
        </main>
      </div>
    </AccountContext.Provider>
  );
}

async function loadAccount(): Promise<Account> {
  const db = await getDb();
  // The frame holds the live connection open on every page, so that every
  // page hears the service stop, not only those that follow changes.
  db.hold();
  const row = statementRow(await db.query(accountQuery)) as Record<string, unknown> | undefined;
  return {
    id: String(row?.id ?? ""),
    email: typeof row?.email === "string" ? row.email : "",
    name: typeof row?.name === "string" ? row.name : "",
    is_admin: row?.admin === true,
    home: typeof row?.home_key === "string" && row.home_key ? `users/${row.home_key}/` : undefined,
    admin_source: typeof row?.admin_source === "string" ? row.admin_source : undefined,
  };
}

// Where an outbound connection's authorization server sends the browser back.
const CONNECTION_CALLBACK = "/bots/connections/callback/";

export function App() {
  const { outage, recovered } = useAvailability();
  const [signedIn, setSignedIn] = useState(() => currentTokens() !== null);
  const [message, setMessage] = useState<string | null>(null);
  const [account, setAccount] = useState<Account | null>(null);
  const [accountError, setAccountError] = useState<unknown>(null);
  const [finishing, setFinishing] = useState(() => location.hash.startsWith("#/auth/callback"));
  // The open tab saw the account stop being an administrator here: the
  // frame says so (and why, when it knows) until the right comes back.
  const [rightEnded, setRightEnded] = useState(false);
  const wasAdmin = useRef<boolean | null>(null);
  useEffect(() => {
    if (!account) return;
    if (wasAdmin.current === true && !account.is_admin) setRightEnded(true);
    if (account.is_admin) setRightEnded(false);
    wasAdmin.current = account.is_admin;
  }, [account]);

  useEffect(
    () =>
      onTokens((t) => {
        setSignedIn(t !== null);
        if (t === null && !leaving && endedByOtherTab()) setMessage("You signed out in another tab of this app.");
        else if (t === null && !leaving) setMessage("Your sign-in has ended: the service no longer accepts it (an administrator may have disabled the account or reset its password). Sign in again.");
      }),
    [],
  );

  useEffect(() => {
    if (!finishing) return;
    const at = location.hash.indexOf("?");
    void finishSignIn(new URLSearchParams(at < 0 ? "" : location.hash.slice(at + 1))).then((text) => {
      setMessage(text);
      setFinishing(false);
    });
  }, [finishing]);

  useEffect(() => {
    if (!signedIn || finishing) return;
    startTokenUpkeep();
    // Signed out in another tab while this one was away.
    if (currentTokens() === null) return;
    setAccountError(null);
    loadAccount().then(setAccount, setAccountError);
    // While the service is out, a call that checks the sign-in tells when it is back.
    const id = config()?.moduleTarget ?? "";
    setAvailabilityProbe(() => getJson(`/api/app/${encodeURIComponent(id)}/info`));
    return () => setAvailabilityProbe(null);
  }, [signedIn, finishing]);

  // An outage that kept the account from being read is over: read it now.
  useEffect(() => {
    if (!recovered || !signedIn || finishing || account) return;
    setAccountError(null);
    loadAccount().then(setAccount, setAccountError);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [recovered]);

  // The account's own row, followed: a change of its rights shows in the
  // frame and its pages at once, as does any other change of it. A right a
  // module above gave that ends there reaches the page as the live
  // connection opened again (the followed query starts again and reads).
  const accountId = account?.id ?? "";
  useEffect(() => {
    if (!accountId) return;
    let stop: (() => void) | null = null;
    let left = false;
    const reread = oneReadAtATime(() =>
      loadAccount().then((next) => {
        if (!left) setAccount(next);
      }),
    );
    void getDb()
      .then((db) => db.subscribe("LIVE SELECT id FROM user WHERE id = fn::record_from_text($me);", { me: accountId }, reread))
      .then(
        (s) => {
          if (left) s();
          else stop = s;
        },
        () => undefined,
      );
    return () => {
      left = true;
      stop?.();
    };
  }, [accountId]);

  useEffect(() => {
    if (!account || !location.pathname.includes(CONNECTION_CALLBACK)) return;
    const name = decodeURIComponent(location.pathname.slice(location.pathname.indexOf(CONNECTION_CALLBACK) + CONNECTION_CALLBACK.length));
    // The address the server sent the browser back to; the frame may have
    // opened a page (a hash) meanwhile, which is no part of it.
    const callbackUrl = `${location.origin}${location.pathname}${location.search}`;
    // Either way the code leaves the address and the Connections page says
    // how the sign-in ended.
    const back = (error?: unknown) => {
      noteConnectionSignIn(error === undefined ? { name } : { name, error });
      // The module's address with the open page's hash, then a hash change
      // the router hears (replacing the hash itself would pass unheard).
      history.replaceState(null, "", `${location.pathname.slice(0, location.pathname.indexOf(CONNECTION_CALLBACK) + 1)}${location.hash}`);
      navigate("connections");
    };
    finishConnectionOAuth(name, callbackUrl).then(
      () => back(),
      (e) => back(e ?? new Error("The sign-in failed.")),
    );
  }, [account]);

  if (!config()) return <main className="sign-in">This page needs the server's config.js.</main>;
  if (finishing) return <main className="sign-in">Signing in…</main>;
  if (!signedIn) return <SignIn message={message} />;
  if (!account) {
    return (
      <main className="sign-in">
        <OutageNotice outage={outage} />
        {accountError ? (
          <>
            <ErrorLine error={accountError} />
            <button type="button" onClick={leave}>
              Sign out
            </button>
          </>
        ) : (
          <p>Opening the module…</p>
        )}
      </main>
    );
  }
  return <Frame account={account} outage={outage} rightEnded={rightEnded} />;
}
