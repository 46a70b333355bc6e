// A websocket session whose credential ends while it is open: its next
// statement gets the authentication error and its live queries end with a
// KILLED notification carrying it, whether it signed in with a password or
// a token; a new sign-in stands. A token ends the session it opened when
// it expires, not one opened with a password.

import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { notingSocket, sqlAsRoot, startFront } from "../helpers.mjs";

let front;
before(async () => {
  front = await startFront();
  await sqlAsRoot(front, "app", "main", `
    DEFINE TABLE watch SCHEMALESS PERMISSIONS FULL;
    DEFINE TABLE person SCHEMALESS PERMISSIONS FOR select WHERE id = $auth.id;
    DEFINE ACCESS account ON DATABASE TYPE RECORD
      SIGNIN (SELECT * FROM person WHERE email = $email AND crypto::argon2::compare(pass, $pass))
      AUTHENTICATE {
        IF (SELECT VALUE enabled FROM ONLY $auth) != true { THROW 'This user is not enabled' };
        RETURN $auth;
      }
      DURATION FOR TOKEN 15m, FOR SESSION 12h;
    DEFINE USER brief ON ROOT PASSWORD 'pw-brief' ROLES VIEWER DURATION FOR TOKEN 15s, FOR SESSION 1h;
  `);
});
after(async () => {
  await front?.stop();
});

const root = (text) => sqlAsRoot(front, "app", "main", text);

async function signinToken(body) {
  const res = await fetch(`${front.url}/signin`, {
    method: "POST",
    headers: { "Content-Type": "application/json", Accept: "application/json" },
    body: JSON.stringify(body),
  });
  assert.equal(res.status, 200, await res.clone().text());
  return (await res.json()).token;
}

const openSocket = () => notingSocket(front.port);

const signIns = [
  ["a password", (person) => ["signin", [{ ns: "app", db: "main", ac: "account", email: `${person}@example.com`, pass: "pw" }]]],
  ["a token", async (person) => ["authenticate", [await signinToken({ ns: "app", db: "main", ac: "account", email: `${person}@example.com`, pass: "pw" })]]],
];

for (const [how, credentials] of signIns) {
  test(`a socket signed in with ${how} learns that its credential ended, and a new sign-in stands`, { timeout: 60_000 }, async () => {
    const person = `p${Math.random().toString(36).slice(2)}`;
    await root(`CREATE person:${person} SET email = '${person}@example.com', pass = crypto::argon2::generate('pw'), enabled = true`);
    const s = await openSocket();
    const [method, params] = await credentials(person);
    assert.equal((await s.call(method, params)).error, undefined);
    const live = (await s.call("live", ["watch"])).result;
    assert.equal(typeof live, "string");
    assert.deepEqual((await s.call("query", ["SELECT VALUE email FROM person"])).result[0].result, [`${person}@example.com`]);
    // A socket of the same person with no live query, asked right after.
    const quiet = await openSocket();
    const [quietMethod, quietParams] = await credentials(person);
    assert.equal((await quiet.call(quietMethod, quietParams)).error, undefined);
    assert.deepEqual((await quiet.call("query", ["SELECT VALUE email FROM person"])).result[0].result, [`${person}@example.com`]);

    await root(`UPDATE person:${person} SET enabled = false`);
    const next = await quiet.call("query", ["SELECT VALUE email FROM person"]);
    assert.equal(next.error?.message, "There was a problem with authentication: This user is not enabled");
    quiet.close();
    // The live query ends with the error while the socket sends nothing.
    const killed = await s.noteWhere((n) => n?.id === live && n.action === "KILLED");
    assert.equal(killed.result.message, "There was a problem with authentication: This user is not enabled");
    for (let i = 0; i < 2; i++) {
      const answer = await s.call("query", ["SELECT VALUE email FROM person"]);
      assert.equal(answer.error?.message, "There was a problem with authentication: This user is not enabled");
      assert.equal(answer.error?.code, -32002);
    }
    assert.equal((await s.call("kill", [live])).error?.code, -32002);

    await root(`UPDATE person:${person} SET enabled = true`);
    const [again, againParams] = await credentials(person);
    assert.equal((await s.call(again, againParams)).error, undefined);
    assert.deepEqual((await s.call("query", ["SELECT VALUE email FROM person"])).result[0].result, [`${person}@example.com`]);
    const second = (await s.call("live", ["watch"])).result;
    const tag = Math.random().toString(36).slice(2);
    await root(`CREATE watch SET tag = '${tag}'`);
    await s.noteWhere((n) => n?.id === second && n.result?.tag === tag);
    // The first query's KILLED was its last word.
    assert.deepEqual(s.notes.filter((n) => n?.id === live).map((n) => n.action), ["KILLED"]);
    s.close();
  });
}

test("a session opened with a token ends with it; one opened with a password outlives the token its sign-in answered",
  { timeout: 60_000 }, async () => {
    const token = await signinToken({ user: "brief", pass: "pw-brief" });
    const byToken = await openSocket();
    assert.equal((await byToken.call("authenticate", [token])).error, undefined);
    const byPassword = await openSocket();
    const signedIn = await byPassword.call("signin", [{ user: "brief", pass: "pw-brief" }]);
    assert.equal(signedIn.error, undefined);
    for (const s of [byToken, byPassword]) assert.equal((await s.call("query", ["RETURN 1"])).result[0].result, 1);
    // Both tokens last fifteen seconds, past what the steps before take on a
    // busy machine; wait until both have run out.
    const exp = (t) => JSON.parse(Buffer.from(t.split(".")[1], "base64url").toString()).exp * 1000;
    const until = Math.max(exp(token), exp(signedIn.result)) + 1000;
    await new Promise((r) => setTimeout(r, until - Date.now()));
    const ended = await byToken.call("query", ["RETURN 1"]);
    assert.equal(ended.error?.message, "The token has expired");
    assert.equal((await byPassword.call("query", ["RETURN 1"])).result[0].result, 1);
    byToken.close();
    byPassword.close();
  });
