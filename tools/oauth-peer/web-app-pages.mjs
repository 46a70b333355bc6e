// Drives the core web app in Debian's chromium as its people would: the
// administrator signs in, creates a member, sets up an AI connection and a
// bot, asks it and approves its parked tool call; the member signs in with
// the temporary password (choosing a new one), sees no administrator pages,
// is refused an administrator endpoint, uploads a Markdown file, sees it
// listed and rendered, and edits it. Screenshots of each page at 1280x800
// and 390x844 go to the given folder. On the way it checks that the Files
// list and a followed reply run their live queries, that notes an agent
// writes over MCP and files written on disk appear in an open Files page
// without a reload, that a member's open page never receives a row the
// member may not read, and that the Bots settings show their fields. With
// `pack` the administrator installs a pack with a page from its repository
// (accepting its commit), opens the rebuilt app and the pack's page, which
// runs a query; with `mcpServer` they save an outbound MCP connection for
// the bot, sign it in on the authorization server's own pages, and the bot
// names the connection's tools; an address that is no web address is
// refused in words. Prints one JSON report.
// With `model` (the fake provider's address) the provider is stopped at the
// end: a reply then fails, and the conversation says why, live and once
// reloaded. A parked call whose tool the page cannot read (its socket
// dropped at that read) waits with Approve and Always off, then acts.
// Usage: node web-app-pages.mjs '<json: {app, service, mcp, root, admin, password, shots, pack?, mcpServer?, model?}>'
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { promisify } from 'node:util';
import { CborCodec, Uuid } from 'surrealdb';
import { inChromium, SIZES, webAppSteps, WAIT } from './web-app-steps.mjs';

const cfg = JSON.parse(process.argv[2]);
// A run against a stack that already has them names its own member and bot.
const member = cfg.member ?? 'mira@kavro.localhost';
const botName = cfg.bot ?? 'Helper';
const report = { steps: [] };
// A pack tool's name members may not see; it must never reach their page.
const HIDDEN = 'kvhidden-tool-qzxwvyjm';

const step = (name) => report.steps.push(name);
// What the next prompts are answered, in order (an empty list: their
// default).
const dialogAnswers = [];
report.dialogAnswers = dialogAnswers;
const { shoot, textOf, waitText, signIn, go, navLabels, fillField, clickButton, checkBox, installPack } = webAppSteps({
  app: cfg.app,
  shots: cfg.shots,
  report,
});

async function signInConnection(page) {
  await go(page, '#/connections');
  await page.waitForSelector('section[aria-label="Save a connection"]', WAIT);
  await fillField(page, 'Connection name', 'docs');
  await fillField(page, 'Server address', cfg.mcpServer);
  await fillField(page, 'Scopes', 'mcp');
  await checkBox(page, 'Save a connection', botName);
  await checkBox(page, 'Save a connection', 'Allow a private address');
  await Promise.all([page.waitForNavigation(WAIT), clickButton(page, 'Save and sign in', 'Save a connection')]);
  // The authorization server's own sign-in and consent pages, until it
  // sends the browser back to the app.
  report.connection_server_pages = [];
  for (let step = 0; step < 5 && !page.url().startsWith(cfg.app); step++) {
    report.connection_server_pages.push(new URL(page.url()).pathname.replace(/[^/]{16,}/g, '…'));
    if (await page.$('input[name="login"]')) {
      await page.type('input[name="login"]', 'browser-person');
      await page.type('input[name="password"]', 'any password');
    }
    if (step === 0) await shoot(page, 'connection-server-sign-in');
    await Promise.all([page.waitForNavigation(WAIT), page.click('button[type="submit"]')]);
  }
  if (!page.url().startsWith(cfg.app)) throw new Error(`the authorization server did not send the browser back: ${page.url()}`);
  report.connection_returned_to = new URL(page.url()).pathname;
  await page.waitForFunction(
    () =>
      location.hash === '#/connections' &&
      [...document.querySelectorAll('li[data-connection="docs"] .tag')].some((t) => t.textContent === 'signed in'),
    WAIT,
  );
  report.connection_tags = await page.$$eval('li[data-connection="docs"] .tag', (ts) => ts.map((t) => t.textContent));
  report.connection_bots = await textOf(page, 'li[data-connection="docs"] .serves');
  report.address_after_connection = page.url();
  await shoot(page, 'connection-signed-in');

  // The bot is offered the connection's tools.
  await go(page, `#/bots/${botName}`);
  await page.waitForSelector('textarea', WAIT);
  await fillField(page, `Message to ${botName}`, 'Which tools do you have?');
  await clickButton(page, 'Send');
  await page.waitForFunction(() => {
    const answers = [...document.querySelectorAll('.answer .markdown')];
    return /My tools: .*\.$/.test(answers[answers.length - 1]?.textContent.trim() ?? '');
  }, WAIT);
  report.bot_tools = await page.$$eval('.answer .markdown', (as) => as[as.length - 1].textContent.trim());
  await shoot(page, 'bot-tools');
}

// Tool calls made by an agent: the official SDK client of the MCP peer,
// signed in as `email`. Answers its report.
async function agentCalls(email, password, calls) {
  const peer = new URL('../mcp-peer/sdk-tool-calls.mjs', import.meta.url).pathname;
  const { stdout } = await promisify(execFile)('node', [peer, cfg.mcp, email, password, JSON.stringify(calls)], {
    cwd: path.dirname(peer),
    maxBuffer: 64 << 20,
  });
  const answer = JSON.parse(stdout);
  if (answer.failure) throw new Error(`the agent's calls failed: ${answer.failure}`);
  return answer;
}

// Whether the row `name` under `dir` is in the projection within a minute,
// as the administrator's agent reads it.
async function projected(dir, name) {
  const deadline = Date.now() + WAIT.timeout;
  const sql = `SELECT VALUE name FROM repo_node WHERE dir = '${dir}';`;
  while (Date.now() < deadline) {
    const answer = await agentCalls(cfg.admin, cfg.password, [{ name: 'query', arguments: { module: 'root', sql } }]);
    const text = answer.answers?.[0]?.[0]?.content?.[0]?.text ?? '';
    if (text.includes(name)) return true;
    await new Promise((r) => setTimeout(r, 500));
  }
  return false;
}

async function listed(page) {
  return page.$$eval('table.listing a', (as) => as.map((a) => a.textContent));
}

// Waits until the open Files list shows `name`, then answers whether the
// page is still the one that was open (a reload or a navigation would have
// dropped the mark set before the write).
async function appearsWithoutReload(page, name) {
  await page.waitForFunction(
    (n) => [...document.querySelectorAll('table.listing a')].some((a) => a.textContent === n),
    WAIT,
    name,
  );
  return page.evaluate(() => window.kvOpenPageMark === 'kvopen-page-unreloaded');
}

async function markOpenPage(page) {
  await page.evaluate(() => {
    window.kvOpenPageMark = 'kvopen-page-unreloaded';
  });
}

// Every websocket frame the page receives, as raw bytes (CBOR), so a check
// can say that a text never reached the page at all.
async function recordFrames(page) {
  const frames = [];
  const cdp = await page.target().createCDPSession();
  await cdp.send('Network.enable');
  cdp.on('Network.webSocketFrameReceived', (e) => frames.push(Buffer.from(e.response.payloadData, 'base64')));
  return frames;
}

// The messages of the page's live connection both ways, decoded as the
// database's SDK reads them: requests sent, and answers and notifications
// received.
async function recordLiveWire(page) {
  const codec = new CborCodec({});
  const wire = { sent: [], received: [] };
  const cdp = await page.target().createCDPSession();
  await cdp.send('Network.enable');
  const keep = (list) => (e) => {
    if (e.response.opcode !== 2) return;
    try {
      list.push(codec.decode(new Uint8Array(Buffer.from(e.response.payloadData, 'base64'))));
    } catch (error) {
      list.push({ undecodable: String(error) });
    }
  };
  cdp.on('Network.webSocketFrameSent', keep(wire.sent));
  cdp.on('Network.webSocketFrameReceived', keep(wire.received));
  return wire;
}

const isNotification = (m) => m.id === undefined && m.result?.id instanceof Uuid && typeof m.result.action === 'string';

// Whether the live query `live` was ended by a kill request the database
// answered without an error; waits for it.
async function killAnswered(wire, live) {
  for (let i = 0; i < 100; i++) {
    const kill = wire.sent.find((m) => m.method === 'kill' && String(m.params?.[0]) === live);
    const answer = kill && wire.received.find((m) => m.id === kill.id);
    if (answer) return answer.error ? `refused: ${answer.error.message}` : 'answered';
    await new Promise((r) => setTimeout(r, 100));
  }
  return 'never sent or answered';
}

await inChromium({ app: cfg.app, shots: cfg.shots, report, failureShot: 'failure.png' }, async (page) => {
  // The page's websockets, kept where a step can drop them as a network
  // would; while window.kvFailPendingReads is set, a socket that is to send
  // the read of a parked call's tool is dropped instead.
  await page.evaluateOnNewDocument(() => {
    const sockets = [];
    window.kvDropSockets = () => {
      for (const s of sockets.splice(0)) s.close();
    };
    const carries = (data, text) => {
      if (typeof data === 'string') return data.includes(text);
      const bytes = data instanceof ArrayBuffer ? new Uint8Array(data) : new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
      return new TextDecoder('latin1').decode(bytes).includes(text);
    };
    window.WebSocket = class extends window.WebSocket {
      constructor(...args) {
        super(...args);
        sockets.push(this);
      }
      send(data) {
        if (window.kvFailPendingReads && carries(data, 'pending_tool')) {
          window.kvPendingReadsFailed = (window.kvPendingReadsFailed ?? 0) + 1;
          this.close();
          return;
        }
        super.send(data);
      }
    };
  });
  // The administrator.
  report.admin_status = await signIn(page, cfg.admin, cfg.password);
  await page.waitForSelector('table.listing', WAIT);
  report.admin_nav = await navLabels(page);
  await shoot(page, 'files');
  step('admin signed in');

  // The open Files list runs its live query.
  await page.waitForSelector('table.listing[data-live="on"]', WAIT);
  report.files_live = true;

  // A note an agent writes over MCP shows up in the open list (its folder
  // first), and a file written on disk in the open folder, both without a
  // reload: the watcher's projection reaches the page's live query.
  await markOpenPage(page);
  await agentCalls(cfg.admin, cfg.password, [
    { name: 'use_tool', arguments: { tool: 'create_file', module: 'root', args: { path: 'kvlive-notes/from-an-agent.md', body: '# From an agent\n' } } },
  ]);
  report.agent_note_live = await appearsWithoutReload(page, 'kvlive-notes/');
  await page.click('table.listing a.folder[href$="kvlive-notes/"]');
  await page.waitForFunction(() => [...document.querySelectorAll('table.listing a')].some((a) => a.textContent === 'from-an-agent.md'), WAIT);
  await page.waitForSelector('table.listing[data-live="on"]', WAIT);
  await markOpenPage(page);
  const wire = await recordLiveWire(page);
  fs.writeFileSync(path.join(cfg.root, 'kvlive-notes', 'from-the-disk.md'), '# From the disk\n');
  report.disk_note_live = await appearsWithoutReload(page, 'from-the-disk.md');
  await shoot(page, 'files-live');
  // The change came as a notification of the folder's live query, and
  // leaving the folder ends that query on the database.
  const notes = wire.received.filter(isNotification);
  report.disk_note_notifications = notes.map((m) => m.result.action);
  const folderLive = notes.length > 0 ? String(notes[notes.length - 1].result.id) : '';
  await go(page, '#/files');
  await page.waitForFunction(() => [...document.querySelectorAll('table.listing a')].some((a) => a.textContent === 'kvlive-notes/'), WAIT);
  report.folder_live_kill = folderLive ? await killAnswered(wire, folderLive) : 'no notification';
  report.live_wire_undecodable = [...wire.sent, ...wire.received].filter((m) => m.undecodable).length;
  // A dropped connection is opened again and the open list's live query
  // started again on it: a file written after the drop still shows up.
  await page.waitForSelector('table.listing[data-live="on"]', WAIT);
  await markOpenPage(page);
  await page.evaluate(() => window.kvDropSockets());
  fs.mkdirSync(path.join(cfg.root, 'kvlive-after-drop'), { recursive: true });
  fs.writeFileSync(path.join(cfg.root, 'kvlive-after-drop', 'written-after.md'), '# After the drop\n');
  report.note_live_after_drop = await appearsWithoutReload(page, 'kvlive-after-drop/');
  step('files followed an agent and the disk');

  await go(page, '#/accounts');
  await page.waitForSelector('section[aria-label="Create an account"]', WAIT);
  await fillField(page, 'Name', cfg.memberName ?? 'Mira Member');
  await fillField(page, 'E-mail', member);
  await clickButton(page, 'Create account');
  await page.waitForSelector('.temporary-password', WAIT);
  const temporary = await textOf(page, '.temporary-password');
  await waitText(page, member);
  await shoot(page, 'accounts');
  step('member created');

  // The same address again is refused, and the form says why.
  await fillField(page, 'Name', 'Mira Again');
  await fillField(page, 'E-mail', member.toUpperCase());
  await clickButton(page, 'Create account');
  await page.waitForSelector('section[aria-label="Create an account"] .error', WAIT);
  report.account_taken = await textOf(page, 'section[aria-label="Create an account"] .error');
  await shoot(page, 'accounts-address-taken');
  step('taken address refused');

  // A fresh stack has no AI provider: the Bots page says so, and where.
  await go(page, '#/bots');
  await page.waitForSelector('.no-provider', WAIT);
  report.no_provider = await textOf(page, '.no-provider');
  report.no_provider_link = await page.$eval('.no-provider a', (a) => a.getAttribute('href'));
  await shoot(page, 'bots-no-provider');

  // Deleting the module's own system/ folder takes its name typed out: a
  // wrong name deletes nothing.
  await go(page, '#/files');
  await page.waitForFunction(() => document.querySelector('table.listing a.folder[href$="system/"]')?.closest('tr').querySelector('button'), WAIT);
  report.admin_system_actions = await page.$eval('table.listing a.folder[href$="system/"]', (a) =>
    [...a.closest('tr').querySelectorAll('button')].map((b) => b.textContent),
  );
  dialogAnswers.push('sys');
  await page.evaluate(() =>
    [...document.querySelector('table.listing a.folder[href$="system/"]').closest('tr').querySelectorAll('button')]
      .find((b) => b.textContent === 'Delete')
      .click(),
  );
  // A refusal reads as one: in the error style, not as a success.
  await page.waitForSelector('main .error', WAIT);
  report.system_delete_notice = await textOf(page, 'main .error');
  report.system_delete_dialog = report.dialogs[report.dialogs.length - 1] ?? '';
  report.system_kept = fs.existsSync(path.join(cfg.root, 'system'));
  await shoot(page, 'files-system-guard');
  step('system folder guarded');

  await go(page, '#/settings/ai');
  await page.waitForSelector('form[aria-label="Save an AI connection"]', WAIT);
  await fillField(page, 'Connection id', 'fake');
  await fillField(page, 'Provider', 'anthropic');
  await fillField(page, 'Credential', 'sk-kavro-browser-test');
  await clickButton(page, 'Save connection');
  await page.waitForFunction(() => [...document.querySelectorAll('table caption')].some((c) => c.textContent === 'Connections') &&
    document.body.innerText.includes('anthropic'), WAIT);
  await fillField(page, 'Feature', 'agents.reply');
  await fillField(page, 'Feature connection', 'fake');
  // The models replies run on are offered to choose from.
  report.model_choices = await page.$eval('form[aria-label="Choose the model of a feature"]', (f) => {
    const field = [...f.querySelectorAll('label.field')].find((l) => l.querySelector('.field-label').textContent === 'Model');
    return { tag: field.querySelector('select, input').tagName, options: [...field.querySelectorAll('option')].map((o) => o.textContent) };
  });
  await fillField(page, 'Model', 'claude-sonnet-5');
  await clickButton(page, 'Use for this feature');
  await waitText(page, 'claude-sonnet-5');
  // Saved with no Endpoint, the connection keeps none: it is the operator's
  // address, in the table and in /api/ai.
  report.ai_endpoint_shown = await page.$$eval('table.listing tbody tr', (rows) =>
    rows.map((r) => [...r.children].map((c) => c.textContent)).filter((cells) => cells[0] === 'fake').map((cells) => cells[2]),
  );
  report.ai_endpoint_api = await page.evaluate(async (service) => {
    const key = Object.keys(sessionStorage).find((k) => k.endsWith(':tokens'));
    const token = key ? JSON.parse(sessionStorage.getItem(key)).access : '';
    const answer = await fetch(`${service}/api/ai`, { headers: { authorization: `Bearer ${token}`, 'kavro-module': 'root' } });
    return (await answer.json()).connections?.map((c) => [c.id, c.endpoint]);
  }, cfg.service);
  await shoot(page, 'settings');
  // On a phone every column of both tables shows, and each column's name
  // stays on one line.
  await page.setViewport({ width: SIZES[1].width, height: SIZES[1].height });
  report.ai_phone_columns = await page.$$eval('section[aria-label="AI providers"] table', (tables) =>
    tables.map((t) => ({
      caption: t.querySelector('caption').textContent,
      columns: [...t.querySelectorAll('thead th')]
        .filter((th) => !th.querySelector('.visually-hidden'))
        .map((th) => {
          const words = document.createRange();
          words.selectNodeContents(th);
          const lines = new Set([...words.getClientRects()].map((r) => Math.round(r.top))).size;
          return { name: th.textContent, shown: getComputedStyle(th).display !== 'none' && th.getBoundingClientRect().width > 0, lines };
        }),
    })),
  );
  await page.$eval('section[aria-label="AI providers"] table', (t) => t.scrollIntoView({ block: 'start' }));
  await page.screenshot({ path: path.join(cfg.shots, 'settings-ai-tables-phone.png') });
  await page.setViewport({ width: SIZES[0].width, height: SIZES[0].height });
  step('AI connection saved');

  // The Bots group names its settings though none is stored yet, and keeps
  // one that is saved.
  await go(page, '#/settings/bots');
  await page.waitForSelector('form[aria-label="Bots settings"]', WAIT);
  report.bot_setting_labels = await page.$$eval('form[aria-label="Bots settings"] .field-label', (ls) =>
    ls.map((l) => l.textContent),
  );
  await fillField(page, 'Ask depth', '2');
  await clickButton(page, 'Save', 'Bots');
  await page.waitForFunction(
    () => document.querySelector('form[aria-label="Bots settings"] .notice')?.textContent === 'Saved.',
    WAIT,
  );
  report.ask_depth_saved = await page.$eval('form[aria-label="Bots settings"] input[name="ask_depth"]', (i) => i.value);
  step('bots settings saved');

  await go(page, '#/bots');
  await page.waitForSelector('section[aria-label="Create a bot"]', WAIT);
  await fillField(page, 'Bot name', botName);
  await clickButton(page, 'Create');
  await page.waitForSelector('ul.bots a', WAIT);
  report.bot_notice = await textOf(page, 'section[aria-label="Create a bot"] .notice');
  report.no_provider_after_setup = (await page.$('.no-provider')) !== null;
  await shoot(page, 'bots');
  // The notice's Instructions link opens the bot's instructions, which the
  // page offers to create while they do not exist.
  await page.evaluate(() => [...document.querySelectorAll('ul.bots a')].find((a) => a.textContent === 'Instructions').click());
  await page.waitForSelector('.missing-file', WAIT);
  report.instructions_missing = await textOf(page, '.missing-file');
  await clickButton(page, 'Create it');
  await page.waitForSelector('.markdown h2', WAIT);
  report.instructions_heading = await textOf(page, '.markdown h2');
  await shoot(page, 'bot-instructions');
  await go(page, `#/bots/${botName}`);
  await page.waitForSelector('textarea', WAIT);
  await fillField(page, `Message to ${botName}`, 'What is 40 + 2?');
  await clickButton(page, 'Send');
  await page.waitForSelector('.approval', WAIT);
  report.parked = await textOf(page, '.approval');
  report.conversation_live = await page.$eval('.conversation', (c) => c.getAttribute('data-live'));
  await shoot(page, 'bot-approval');

  // Left and come back to: a reload, then the bot opened again from the
  // list, each shows the question, the call still waiting with its
  // buttons, and no new question while it waits.
  const conversationNow = async () => ({
    said: await page.$$eval('.conversation .question', (qs) => qs.map((q) => q.textContent)),
    approval: await page.$eval('.approval', (a) => a.textContent).catch(() => ''),
    buttons: await page.$$eval('.approval button', (bs) => bs.map((b) => b.textContent)),
    send_disabled: await page.$eval('form.ask button[type="submit"]', (b) => b.disabled),
  });
  await page.reload();
  await page.waitForSelector('.approval', WAIT);
  report.after_reload = await conversationNow();
  await go(page, '#/bots');
  await page.waitForSelector('ul.bots a', WAIT);
  await page.evaluate((n) => [...document.querySelectorAll('ul.bots a')].find((a) => a.textContent === n).click(), botName);
  await page.waitForSelector('.approval', WAIT);
  await fillField(page, `Message to ${botName}`, 'And what is 2 + 2?');
  report.after_reopen = await conversationNow();
  await shoot(page, 'bot-approval-reopened');
  await page.$eval('form.ask textarea', (t) => t.form.requestSubmit());
  await fillField(page, `Message to ${botName}`, '');
  await clickButton(page, 'Approve');
  await waitText(page, 'The database says');
  await page.waitForFunction(() => document.body.innerText.includes('Reply done.'), WAIT);
  report.reply = await textOf(page, '.answer .markdown');
  await shoot(page, 'bot-reply');
  // Once done, the conversation comes back from its history.
  await page.reload();
  await page.waitForFunction(() => document.querySelectorAll('.conversation .earlier').length >= 2, WAIT);
  report.history_after_reply = await page.$$eval('.conversation .earlier', (es) => es.map((e) => e.textContent.trim()));
  report.approval_after_reply = (await page.$('.approval')) !== null;
  await shoot(page, 'bot-history');
  step('bot answered after approval');

  // A conversation longer than a page of its history opens at its latest
  // messages and pages back as the person scrolls up, keeping their place.
  for (let n = 1; n <= 15; n++) {
    await fillField(page, `Message to ${botName}`, `Note ${n} for the record`);
    await clickButton(page, 'Send');
    await page.waitForFunction((k) => [...document.querySelectorAll('.conversation .answer')].some((a) => a.textContent.includes(`Noted ${k}.`)) &&
      !document.querySelector('.conversation .busy'), WAIT, n);
  }
  await page.reload();
  await page.waitForFunction(() => document.querySelectorAll('.conversation .earlier').length >= 30, WAIT);
  const history = () => page.$$eval('.conversation .earlier', (es) => es.map((e) => e.textContent.trim()));
  const opened = await history();
  report.history_first_page = { count: opened.length, first: opened[0], last: opened[opened.length - 1], more: (await page.$('.earlier-more button')) !== null };
  const topSeq = await page.$eval('.conversation .earlier', (e) => e.getAttribute('data-seq'));
  await page.$eval('.conversation', (c) => {
    c.scrollTop = 0;
  });
  await page.waitForFunction(() => document.querySelectorAll('.conversation .earlier').length > 30 && !document.querySelector('.earlier-more'), WAIT);
  const paged = await history();
  report.history_paged = {
    count: paged.length,
    first: paged[0],
    // The message that was on top before the older page came stays in view.
    kept_in_view: await page.$eval('.conversation', (c, seq) => {
      const e = c.querySelector(`.earlier[data-seq="${seq}"]`);
      const box = c.getBoundingClientRect();
      const r = e.getBoundingClientRect();
      return r.bottom > box.top && r.top < box.bottom;
    }, topSeq),
  };
  await shoot(page, 'bot-history-paged', '.conversation');
  step('bot history paged back');

  // A call whose tool the page cannot read yet (its connection drops at
  // that read) waits with Approve and Always unusable, and says so; once
  // read, the call is shown and every button acts. Then it is denied: the
  // reply says it stopped, once, below the question.
  await page.evaluate(() => {
    window.kvFailPendingReads = true;
  });
  await fillField(page, `Message to ${botName}`, 'What is 1 + 1?');
  await clickButton(page, 'Send');
  await page.waitForFunction(() => window.kvPendingReadsFailed > 0 && document.querySelector('.approval .busy'), WAIT);
  const approvalNow = () =>
    page.$eval('.approval', (a) => ({
      said: a.querySelector('p').textContent,
      waiting: a.querySelector('.busy')?.textContent ?? null,
      disabled: Object.fromEntries([...a.querySelectorAll('button')].map((b) => [b.textContent, b.disabled])),
    }));
  report.approval_unread = await approvalNow();
  await shoot(page, 'bot-approval-unread', '.approval');
  await page.evaluate(() => {
    window.kvFailPendingReads = false;
  });
  await page.waitForFunction(() => document.querySelector('.approval p')?.textContent.includes('wants to call query') && !document.querySelector('.approval .busy'), WAIT);
  report.approval_read = await approvalNow();
  await clickButton(page, 'Deny');
  await page.waitForFunction(() => {
    const answers = [...document.querySelectorAll('.conversation .exchange:not(.earlier) .answer')];
    return answers[answers.length - 1]?.querySelector('.turn-status');
  }, WAIT);
  report.denied = await page.$$eval('.conversation .exchange:not(.earlier)', (es) => {
    const answer = es[es.length - 1].querySelector('.answer');
    return { status: answer.querySelector('.turn-status').textContent, said_stopped: answer.textContent.split('Stopped.').length - 1 };
  });
  await shoot(page, 'bot-denied', '.conversation > .exchange:last-child');

  // A reply that nests 30,000 quotes is shown, its nesting past the bound
  // as text, while it is written and when the conversation opens again;
  // the page renders it off its own thread and says when it is done.
  await fillField(page, `Message to ${botName}`, 'Quote 30000');
  await clickButton(page, 'Send');
  const lastAnswerShown = () =>
    page.waitForFunction(() => {
      const answers = [...document.querySelectorAll('.conversation .exchange:not(.earlier) .answer')];
      const last = answers[answers.length - 1];
      return last?.querySelector('.turn-status') && last.querySelector('.markdown[data-render="rendered"] pre.unrendered') !== null;
    }, WAIT);
  await lastAnswerShown();
  const quoted = (sel) =>
    page.$$eval(sel, (ms) => {
      const m = ms[ms.length - 1];
      return { render: m.getAttribute('data-render'), as_text: m.getAttribute('data-as-text'), text_chars: m.querySelector('pre.unrendered')?.textContent.length ?? 0 };
    });
  report.deep_reply = await quoted('.conversation .exchange:not(.earlier) .answer .markdown');
  await page.reload();
  await page.waitForFunction(() => {
    const shown = [...document.querySelectorAll('.conversation .earlier .markdown')];
    return shown.length && shown[shown.length - 1].getAttribute('data-render') === 'rendered';
  }, WAIT);
  report.deep_reply_reopened = await quoted('.conversation .earlier .markdown');
  await shoot(page, 'bot-deep-reply', '.conversation');

  // A word longer than the conversation box breaks inside it, in the
  // question and in the reply, on a wide screen and on a phone.
  const longWord = `kvlongword${'quolmbartzyx'.repeat(25)}`;
  await fillField(page, `Message to ${botName}`, `Say ${longWord}`);
  await clickButton(page, 'Send');
  await page.waitForFunction((w) => {
    const answers = [...document.querySelectorAll('.conversation .exchange:not(.earlier) .answer')];
    const last = answers[answers.length - 1];
    return last?.querySelector('.turn-status') && last.textContent.includes(w);
  }, WAIT, longWord);
  report.conversation_overflow = [];
  for (const width of [1280, 390]) {
    await page.setViewport({ width, height: 800 });
    report.conversation_overflow.push(
      await page.$eval('.conversation', (c, w) => {
        const past = [...c.querySelectorAll('*')].filter((e) => e.getBoundingClientRect().right > c.getBoundingClientRect().right + 0.5);
        return past.length || c.scrollWidth > c.clientWidth + 1 ? `${w}: ${c.scrollWidth} > ${c.clientWidth}, ${past.length} past` : null;
      }, width),
    );
  }
  await page.setViewport({ width: 1280, height: 800 });
  report.conversation_overflow = report.conversation_overflow.filter((x) => x !== null);
  await shoot(page, 'bot-long-word', '.conversation > .exchange:last-child');
  step('bot replies nested deep and a long word');

  if (cfg.pack) {
    const installed = await installPack(page, cfg.pack);
    report.pack_preview = installed.preview;
    report.admin_nav_with_pack = installed.nav;
    report.pack_route = installed.route;
    report.pack_page = installed.text;
    step('pack page opened');
  }
  if (cfg.mcpServer) {
    await signInConnection(page);
    step('connection signed in');
  }

  // The provider stops answering: the conversation says the reply failed,
  // once, and why.
  const failedReply = async () => {
    await page.waitForFunction(() => {
      const answers = [...document.querySelectorAll('.conversation .exchange:not(.earlier) .answer')];
      return answers[answers.length - 1]?.querySelector('.turn-status');
    }, WAIT);
    return page.$$eval('.conversation .exchange:not(.earlier)', (es) => {
      const e = es[es.length - 1];
      const text = e.querySelector('.answer').textContent;
      return {
        status: e.querySelector('.turn-status').textContent,
        said_failed: text.split('The reply failed.').length - 1,
        body: e.querySelector('.answer .markdown') !== null,
        more: e.querySelector('.failure-more')?.textContent ?? null,
      };
    });
  };
  // Opened again, the failed reply comes from the history and says the
  // same.
  const failedReplyReopened = async () => {
    await page.reload();
    await page.waitForFunction(() => {
      const earlier = [...document.querySelectorAll('.conversation .earlier .answer')];
      return earlier[earlier.length - 1]?.querySelector('.turn-status');
    }, WAIT);
    return page.$$eval('.conversation .earlier .answer', (as) => {
      const a = as[as.length - 1];
      return {
        status: a.querySelector('.turn-status').textContent,
        said_failed: a.textContent.split('The reply failed.').length - 1,
        body: a.querySelector('.markdown') !== null,
        more: a.querySelector('.failure-more')?.textContent ?? null,
      };
    });
  };
  if (cfg.model) {
    await fetch(`${cfg.model}/kv-close`, { method: 'POST' });
    await go(page, `#/bots/${botName}`);
    await page.waitForSelector('textarea', WAIT);
    await fillField(page, `Message to ${botName}`, 'Are you there?');
    await clickButton(page, 'Send');
    report.failed_reply = await failedReply();
    await shoot(page, 'bot-reply-failed', '.conversation');
    report.failed_reply_reopened = await failedReplyReopened();
    await shoot(page, 'bot-reply-failed-reopened', '.conversation');
    step('a failed reply says why');
  }

  await go(page, '#/search');
  await page.waitForSelector('input[type="search"]', WAIT);
  await shoot(page, 'search');
  await go(page, '#/connections');
  await waitText(page, 'Outbound MCP connections');
  if (cfg.mcpServer) await page.waitForSelector('li[data-connection="docs"]', WAIT);
  await shoot(page, 'connections');
  // An address that is no web address (the field takes any scheme) is
  // refused in words, as the page's other refusals are.
  await fillField(page, 'Connection name', 'files');
  await fillField(page, 'Server address', 'ftp://x');
  await clickButton(page, 'Save', 'Save a connection');
  await page.waitForSelector('section[aria-label="Outbound MCP connections"] .error', WAIT);
  report.connection_refusal = await textOf(page, 'section[aria-label="Outbound MCP connections"] .error');
  report.connection_refused_listed = await page.$$eval('li[data-connection="files"]', (ls) => ls.length);
  await shoot(page, 'connection-refused', 'section[aria-label="Outbound MCP connections"]');
  step('a connection that is no web address is refused');
  // An address its token would travel to in the clear, in the same words.
  const refusal = 'section[aria-label="Outbound MCP connections"] .error';
  await fillField(page, 'Server address', 'http://files.example/mcp');
  await clickButton(page, 'Save', 'Save a connection');
  await page.waitForFunction(
    (selector, before) => {
      const shown = document.querySelector(selector)?.textContent;
      return shown && shown !== before;
    },
    WAIT,
    refusal,
    report.connection_refusal,
  );
  report.connection_clear_refusal = await textOf(page, refusal);
  report.connection_clear_refused_listed = await page.$$eval('li[data-connection="files"]', (ls) => ls.length);
  await shoot(page, 'connection-clear-refused', 'section[aria-label="Outbound MCP connections"]');
  step('a connection whose token would travel in the clear is refused');

  await Promise.all([page.waitForNavigation(WAIT), clickButton(page, 'Sign out')]);
  await page.waitForSelector('#sign-in', WAIT);
  await shoot(page, 'sign-in');
  step('admin signed out');

  // The member, whose temporary password must be replaced.
  const memberPassword = 'mira-chosen-password-1';
  report.member_password = memberPassword;
  report.member_status = await signIn(page, member, temporary, memberPassword);
  await page.waitForSelector('table.listing', WAIT);
  report.member_nav = await navLabels(page);
  await go(page, '#/settings');
  await waitText(page, 'An administrator has to open this page.');
  report.member_settings = await textOf(page, 'main#main');
  report.member_admin_endpoint = await page.evaluate(async (service) => {
    const key = Object.keys(sessionStorage).find((k) => k.endsWith(':tokens'));
    const token = key ? JSON.parse(sessionStorage.getItem(key)).access : '';
    const answer = await fetch(`${service}/api/ai`, { headers: { authorization: `Bearer ${token}`, 'kavro-module': 'root' } });
    return answer.status;
  }, cfg.service);
  report.token_in_local_storage = await page.evaluate(
    () => Object.keys(localStorage).filter((k) => /token/i.test(k) || /kavro-(at|rt)\./.test(localStorage.getItem(k) ?? '')).length,
  );
  report.address_after_sign_in = page.url();
  step('member signed in');

  // The member asks the bot while the provider is gone: the reply failed,
  // why, and that an administrator can look further, and where; a bot
  // that is not there is said in words.
  if (cfg.model) {
    await go(page, `#/bots/${botName}`);
    await page.waitForSelector('textarea', WAIT);
    await fillField(page, `Message to ${botName}`, 'Are you there?');
    await clickButton(page, 'Send');
    report.member_failed_reply = await failedReply();
    await shoot(page, 'bot-reply-failed-member', '.conversation');
    report.member_failed_reply_reopened = await failedReplyReopened();
    await shoot(page, 'bot-reply-failed-member-reopened', '.conversation');
  }
  await go(page, '#/bots/kvno-such-bot-qzxv');
  await page.waitForSelector('textarea', WAIT);
  await fillField(page, 'Message to kvno-such-bot-qzxv', 'Hello?');
  await clickButton(page, 'Send');
  await page.waitForSelector('.conversation .error', WAIT);
  report.member_no_bot = await textOf(page, '.conversation .error');
  step('member met a failed reply and a missing bot');

  // A member's open page hears of pack tools written on disk: the one open
  // to members appears, the one for administrators (no audience) never
  // reaches the page, neither in the list nor in any frame it receives.
  const frames = await recordFrames(page);
  const tools = 'system/packs/kvlivepack/tools/';
  await go(page, `#/files/${tools}`);
  await page.waitForSelector('table.listing[data-live="on"]', WAIT);
  await markOpenPage(page);
  fs.mkdirSync(path.join(cfg.root, tools), { recursive: true });
  fs.writeFileSync(path.join(cfg.root, tools, `${HIDDEN}.md`), '---\nsummary: for administrators only\n---\nkept from members\n');
  // The hidden tool is projected before the open one is written, so its
  // change, were it passed on, would come before the one the page shows.
  report.hidden_projected = await projected(tools, HIDDEN);
  fs.writeFileSync(path.join(cfg.root, tools, 'open-to-members.md'), '---\naudience: member\nsummary: open\n---\nfor everyone\n');
  report.member_tool_live = await appearsWithoutReload(page, 'open-to-members.md');
  report.member_listing = await listed(page);
  report.member_frames = frames.length;
  report.hidden_in_frames = frames.filter((f) => f.includes(HIDDEN)).length;
  report.hidden_in_page = (await page.evaluate(() => document.body.innerHTML)).includes(HIDDEN);
  await shoot(page, 'files-member-live');
  step('member page followed the disk');

  // A member writes in their own folder, which the Files page links.
  await go(page, '#/files');
  await page.waitForSelector('a.home-link', WAIT);
  const home = await page.$eval('a.home-link', (a) => decodeURIComponent(a.getAttribute('href').replace(/^#\/files\//, '')));
  report.member_home = home;
  await page.click('a.home-link');
  await page.waitForSelector('input[type="file"][aria-label="Upload files"]', WAIT);
  const note = path.join(cfg.shots, 'member-note.md');
  fs.writeFileSync(note, '# Field notes\n\nWritten **in the browser** by Mira.\n\n- first point\n- second point\n');
  const input = await page.$('input[type="file"][aria-label="Upload files"]');
  await input.uploadFile(note);
  await waitText(page, 'Uploaded member-note.md.');
  // The listing shows the file once the watcher has projected it.
  const deadline = Date.now() + 60000;
  while (Date.now() < deadline) {
    await go(page, '#/search');
    await go(page, `#/files/${home}`);
    await page.waitForSelector('table.listing', WAIT);
    const listed = await page.evaluate(() => [...document.querySelectorAll('table.listing a')].some((a) => a.textContent === 'member-note.md'));
    if (listed) break;
    await new Promise((r) => setTimeout(r, 500));
  }
  await waitText(page, 'member-note.md');
  await shoot(page, 'files-listed');
  // Actions the member may use are offered where they may be used only.
  await page.waitForFunction(() => document.querySelector('table.listing td.actions button'), WAIT);
  report.member_home_actions = await page.$eval('table.listing', (t) =>
    [...t.querySelectorAll('tbody tr')].map((r) => [r.querySelector('a')?.textContent, ...[...r.querySelectorAll('button')].map((b) => b.textContent)]),
  );
  await go(page, '#/files');
  await page.waitForSelector('table.listing a.folder[href$="system/"]', WAIT);
  // The rows' actions settle once the service has answered for each row.
  await new Promise((r) => setTimeout(r, 2000));
  report.member_root_actions = await page.$eval('table.listing', (t) =>
    [...t.querySelectorAll('tbody tr')].map((r) => [r.querySelector('a')?.textContent, ...[...r.querySelectorAll('button')].map((b) => b.textContent)]),
  );
  await shoot(page, 'files-member-root');

  // Each file's Original is its own: a valid image, then an image that is
  // not one (refused), then the image again.
  const png = path.join(cfg.shots, 'real.png');
  fs.writeFileSync(png, Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==', 'base64'));
  const fake = path.join(cfg.shots, 'fake.png');
  fs.writeFileSync(fake, '<svg xmlns="http://www.w3.org/2000/svg"><text>kvfake-image</text></svg>');
  await go(page, `#/files/${home}`);
  await page.waitForSelector('input[type="file"][aria-label="Upload files"]', WAIT);
  await (await page.$('input[type="file"][aria-label="Upload files"]')).uploadFile(png, fake);
  await waitText(page, 'Uploaded 2 files.');
  await go(page, `#/files/${home}real.png`);
  await page.waitForSelector('img.original', WAIT);
  await go(page, `#/files/${home}fake.png`);
  await page.waitForSelector('section[aria-label="Original"] .error', WAIT);
  report.fake_original = {
    error: await textOf(page, 'section[aria-label="Original"] .error'),
    image: (await page.$('img.original')) !== null,
  };
  await shoot(page, 'file-original-refused');
  await go(page, `#/files/${home}real.png`);
  await page.waitForSelector('img.original', WAIT);
  report.real_original_error = (await page.$('section[aria-label="Original"] .error')) !== null;

  // A link with a broken escape shows a page, not a blank app, also when
  // the app is loaded at that address.
  await go(page, '#/files/%E0%A4%A');
  await page.waitForSelector('.not-found', WAIT);
  report.broken_address = await textOf(page, '.not-found h1');
  await page.reload();
  await page.waitForSelector('.not-found', WAIT);
  report.broken_address_loaded = await textOf(page, '.not-found h1');
  await shoot(page, 'not-found');
  await go(page, `#/files/${home}`);
  step('member files: actions, originals, a broken address');
  await go(page, `#/files/${home}member-note.md`);
  await page.waitForSelector('.markdown h2', WAIT);
  report.rendered_heading = await textOf(page, '.markdown h2');
  report.rendered_strong = await textOf(page, '.markdown strong');
  await shoot(page, 'file-view');
  await clickButton(page, 'Edit');
  await page.waitForSelector('.editor textarea', WAIT);
  await page.$eval('.editor textarea', (t) => t.scrollIntoView());
  await page.type('.editor textarea', '\nEdited kvmark-zqwpl-edited in the page.\n');
  await shoot(page, 'file-edit');
  await clickButton(page, 'Save');
  await waitText(page, 'Saved.');
  await waitText(page, 'kvmark-zqwpl-edited');
  step('member uploaded and edited');
});
