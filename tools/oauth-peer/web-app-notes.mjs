// Drives the Files and Search pages in Debian's chromium as people making
// and finding notes would: the administrator's refused delete of system/,
// a new folder and a note made in it, written, made a second time
// (refused), renamed, its folder renamed, and found by a word of it (the
// hit marked, the note's markup as text), a note's table by a word of a
// cell (its excerpt without pipes); the folder opened by its address
// without the slash; then a member, who is offered
// the upload box and the new note only where she may write, and no Edit
// on a note she may only read. A note with a table, a task list, code,
// wiki links and hostile markup is rendered, and its links followed. Screenshots at 1280x800 and 390x844 go to
// the given folder. Prints one JSON report.
// Usage: node web-app-notes.mjs '<json: {app, root, admin, password, shots}>'
import fs from 'node:fs';
import path from 'node:path';
import { clickWhenThere, inChromium, webAppSteps, PROJECTION_WAIT, WAIT } from './web-app-steps.mjs';

const cfg = JSON.parse(process.argv[2]);
const member = 'nora@kavro.localhost';
const report = { steps: [] };
const dialogAnswers = [];
report.dialogAnswers = dialogAnswers;
// Set by the note's markup only if it ran as markup.
const RAN = 'kvnote-markup-ran-zqxwpt';
// A word and its number, as one written word: the index's analyser keeps
// them as two, and the hit is marked whole.
const WORD = 'kvfindquolmbart14269';
// A word of a note's table.
const TABLE_WORD = 'kvtablequolmrow';
const step = (name) => report.steps.push(name);
const { shoot, textOf, waitText, signIn, go, fillField, clickButton } = webAppSteps({ app: cfg.app, shots: cfg.shots, report });

const listed = (page) => page.$$eval('table.listing tbody a', (as) => as.map((a) => a.textContent));

// Waits until the open folder lists exactly `names` (the watcher projects
// what the page wrote).
async function waitListing(page, names) {
  await page.waitForFunction(
    (want) => JSON.stringify([...document.querySelectorAll('table.listing tbody a')].map((a) => a.textContent)) === want,
    WAIT,
    JSON.stringify(names),
  );
  return listed(page);
}

// Presses the row action `label` of the row whose link reads `name`.
async function rowAction(page, name, label) {
  const pressed = await clickWhenThere(
    page,
    (n, l) => {
      const a = [...document.querySelectorAll('table.listing tbody a')].find((x) => x.textContent === n);
      return (a && [...a.closest('tr').querySelectorAll('button')].find((x) => x.textContent === l && !x.disabled)) || null;
    },
    WAIT,
    name,
    label,
  );
  if (!pressed) throw new Error(`no row action ${label} for ${name}`);
}

// Opens the note at `hash` once the watcher has projected it.
async function openNote(page, hash) {
  const until = Date.now() + WAIT.timeout;
  for (;;) {
    await go(page, '#/search');
    await go(page, hash);
    await page.waitForFunction(() => document.querySelector('.markdown h2') || document.querySelector('.missing-file, main .error'), WAIT);
    if (await page.$('.markdown h2')) return;
    if (Date.now() > until) throw new Error(`${hash} was not projected`);
    await new Promise((r) => setTimeout(r, 500));
  }
}

// Whether the open folder offers the upload box and the new note, once the
// service has said what may be made there.
async function writeControls(page, dir) {
  await go(page, `#/files/${dir}`);
  await page.waitForFunction(
    (d) => location.hash === `#/files/${d}` && document.querySelector('table.listing[data-writable]'),
    WAIT,
    dir,
  );
  return page.evaluate(() => ({
    upload: document.querySelector('input[type="file"][aria-label="Upload files"]') !== null,
    create: document.querySelector('form[aria-label="Make a note or folder"]') !== null,
  }));
}

// Installed in the page before its own code: the live connection's frames
// reach the page `kvSlow.delayMs` late (in their order, its close with
// them), and `kvSlow.most` is the most reads of a folder's rows that were
// unanswered at once (`sent` of them sent in all).
function slowAnswers() {
  const slow = { delayMs: 0, most: 0, sent: 0, open: new Set() };
  window.kvSlow = slow;
  const marker = 'FROM repo_node WHERE dir = $dir ORDER BY';
  // The "id" of a request or answer, a CBOR map with text keys.
  const idOf = (bytes) => {
    let i = 0;
    const head = () => {
      const b = bytes[i++];
      return [b >> 5, b & 31];
    };
    const arg = (info) => {
      if (info < 24) return info;
      let v = 0;
      for (let k = 0; k < 1 << (info - 24); k++) v = v * 256 + bytes[i++];
      return v;
    };
    const skip = () => {
      const [major, info] = head();
      if (major === 7) {
        if (info >= 24 && info <= 27) i += 1 << (info - 24);
        return;
      }
      if (info === 31) {
        while (bytes[i] !== 0xff) {
          skip();
          if (major === 5) skip();
        }
        i++;
        return;
      }
      const n = arg(info);
      if (major === 2 || major === 3) i += n;
      else if (major === 4 || major === 5) for (let k = 0; k < (major === 5 ? 2 * n : n); k++) skip();
      else if (major === 6) skip();
    };
    const text = () => {
      const [major, info] = head();
      if (major !== 3) return null;
      const n = arg(info);
      const t = new TextDecoder().decode(bytes.subarray(i, i + n));
      i += n;
      return t;
    };
    const [major, info] = head();
    if (major !== 5 || info === 31) return null;
    const entries = arg(info);
    for (let k = 0; k < entries; k++) {
      const key = text();
      if (key === 'id') return text();
      skip();
    }
    return null;
  };
  const bytesOf = (data) => (data instanceof ArrayBuffer ? new Uint8Array(data) : ArrayBuffer.isView(data) ? new Uint8Array(data.buffer, data.byteOffset, data.byteLength) : null);
  const Base = window.WebSocket;
  window.WebSocket = class extends Base {
    #due = 0;
    constructor(url, protocols) {
      super(url, protocols);
      super.addEventListener('message', this.#later((e) => {
        const bytes = bytesOf(e.data);
        const id = bytes && idOf(bytes);
        if (id !== null) slow.open.delete(id);
      }));
    }
    // Runs `fn` for an event once it is `delayMs` old, after those before it.
    #later(fn) {
      return (e) => {
        if (slow.delayMs === 0 && this.#due <= performance.now()) return fn.call(this, e);
        this.#due = Math.max(this.#due, performance.now() + slow.delayMs);
        setTimeout(() => fn.call(this, e), this.#due - performance.now());
      };
    }
    addEventListener(type, fn, options) {
      super.addEventListener(type, type === 'message' || type === 'close' ? this.#later(fn) : fn, options);
    }
    send(data) {
      const bytes = bytesOf(data);
      if (bytes && new TextDecoder('latin1').decode(bytes).includes(marker)) {
        const id = idOf(bytes);
        if (id !== null) {
          slow.open.add(id);
          slow.sent++;
          slow.most = Math.max(slow.most, slow.open.size);
        }
      }
      super.send(data);
    }
  };
}

await inChromium({ app: cfg.app, shots: cfg.shots, report, failureShot: 'notes-failure.png' }, async (page) => {
  await signIn(page, cfg.admin, cfg.password);
  await page.evaluate((ran) => {
    window.kvNoteMarkup = () => {
      document.title = ran;
    };
  }, RAN);

  await go(page, '#/accounts');
  await page.waitForSelector('section[aria-label="Create an account"]', WAIT);
  await fillField(page, 'Name', 'Nora Member');
  await fillField(page, 'E-mail', member);
  await clickButton(page, 'Create account');
  await page.waitForSelector('.temporary-password', WAIT);
  const created = await textOf(page, '.temporary-password');
  step('member created');

  // The account disabled, enabled again, and its password reset: the new
  // temporary password shown once, copied by its button.
  const personRow = () =>
    page.$$eval('table.people tbody tr', (rs, m) => {
      const r = rs.find((x) => x.children[1].textContent === m);
      return r ? [...r.children].slice(2).map((d) => (d.querySelector('button') ? [...d.querySelectorAll('button')].map((b) => b.textContent).join('+') : d.textContent)) : null;
    }, member);
  const waitState = (state) =>
    page.waitForFunction(
      (m, st) => [...document.querySelectorAll('table.people tbody tr')].some((r) => r.children[1].textContent === m && r.children[3].textContent === st),
      WAIT,
      member,
      state,
    );
  const pressInRow = (label) =>
    page.evaluate(
      (m, l) => {
        const r = [...document.querySelectorAll('table.people tbody tr')].find((x) => x.children[1].textContent === m);
        [...r.querySelectorAll('button')].find((b) => b.textContent === l).click();
      },
      member,
      label,
    );
  await waitState('must choose a password');
  report.account_actions_self = await page.$$eval('table.people tbody tr', (rs, me) => rs.find((r) => r.children[1].textContent === me).querySelectorAll('button').length, cfg.admin);
  await pressInRow('Disable');
  await waitState('disabled');
  report.account_disabled = await personRow();
  await shoot(page, 'accounts-disabled', 'table.people');
  await pressInRow('Enable');
  await waitState('must choose a password');
  report.account_enabled = await personRow();
  await pressInRow('Reset password');
  await page.waitForSelector('.reset-done .temporary-password', WAIT);
  const temporary = await textOf(page, '.reset-done .temporary-password');
  report.reset_password_new = temporary !== created && /^[0-9a-f]{36}$/.test(temporary);
  await page.browserContext().overridePermissions(new URL(cfg.app).origin, ['clipboard-read', 'clipboard-write', 'clipboard-sanitized-write']);
  await page.evaluate(() => [...document.querySelectorAll('.reset-done button')].find((b) => b.textContent === 'Copy').click());
  await page.waitForSelector('.reset-done .copied', WAIT);
  report.reset_copied = { said: (await textOf(page, '.reset-done .copied')).trim(), same: (await page.evaluate(() => navigator.clipboard.readText())) === temporary };
  report.reset_notice = (await textOf(page, '.reset-done')).replace(temporary, '<password>');
  // The password shown at the creation no longer signs in, so it is gone.
  report.created_password_shown = (await page.evaluate(() => document.body.innerText)).includes(created);
  await shoot(page, 'accounts-reset', '.reset-done');
  step('account disabled, enabled and its password reset');

  // A delete refused for a wrong name reads as a refusal.
  await go(page, '#/files');
  await page.waitForFunction(
    () => [...(document.querySelector('table.listing a.folder[href$="system/"]')?.closest('tr').querySelectorAll('button') ?? [])].some((b) => b.textContent === 'Delete'),
    WAIT,
  );
  dialogAnswers.push('sys');
  await rowAction(page, 'system/', 'Delete');
  await page.waitForFunction(() => document.querySelector('main .error, main .notice'), WAIT);
  report.refusal = await page.$eval('main .error, main .notice', (e) => ({ text: e.textContent, style: e.className }));
  await shoot(page, 'files-refusal');
  step('refusal shown');

  // A folder, then a note in it.
  await page.waitForSelector('form[aria-label="Make a note or folder"]', WAIT);
  await fillField(page, 'New note or folder', 'kvwork-notes');
  await clickButton(page, 'Make folder');
  await page.waitForFunction(() => location.hash === '#/files/kvwork-notes/' && document.querySelector('.empty-folder'), WAIT);
  report.new_folder = await page.$eval('main#main', (m) => `${m.querySelector('.crumbs').textContent} | ${m.querySelector('.empty-folder').textContent}`);
  await shoot(page, 'files-new-folder');
  await fillField(page, 'New note or folder', 'Plans');
  await clickButton(page, 'Make note');
  await page.waitForFunction(() => location.hash === '#/files/kvwork-notes/Plans.md' && document.querySelector('.markdown h2'), WAIT);
  report.new_note_heading = await textOf(page, '.markdown h2');
  await clickButton(page, 'Edit');
  await page.waitForSelector('.editor textarea', WAIT);
  await page.$eval('.editor textarea', (t) => {
    t.focus();
    t.setSelectionRange(t.value.length, t.value.length);
  });
  await page.keyboard.type(`The ${WORD} plan is **settled** and <img src=x onerror=kvNoteMarkup()> stays text.\n`);
  await clickButton(page, 'Save');
  await waitText(page, 'Saved.');
  report.success_style = await page.$eval('main .notice', (e) => e.className);
  await shoot(page, 'files-new-note');
  step('note made');

  // The same note again is refused; then renamed, and its folder too.
  await go(page, '#/files/kvwork-notes/');
  await waitListing(page, ['Plans.md']);
  await fillField(page, 'New note or folder', 'Plans');
  await clickButton(page, 'Make note');
  await page.waitForSelector('form[aria-label="Make a note or folder"] .error', WAIT);
  report.new_note_exists_twice = await textOf(page, 'form[aria-label="Make a note or folder"] .error');
  dialogAnswers.push('Road map');
  await rowAction(page, 'Plans.md', 'Rename');
  report.renamed_listing = await waitListing(page, ['Road map.md']);
  await shoot(page, 'files-renamed');
  await go(page, '#/files');
  dialogAnswers.push('kvteam-notes');
  await rowAction(page, 'kvwork-notes/', 'Rename');
  await page.waitForFunction(() => [...document.querySelectorAll('table.listing tbody a')].some((a) => a.textContent === 'kvteam-notes/'), WAIT);
  await go(page, '#/files/kvteam-notes/');
  report.renamed_folder_listing = await waitListing(page, ['Road map.md']);
  step('renamed');

  // Found by a word of it, once its text is indexed.
  await go(page, '#/search');
  await page.waitForSelector('input[type="search"]', WAIT);
  await fillField(page, 'Words to find', WORD);
  const deadline = Date.now() + WAIT.timeout;
  for (;;) {
    await clickButton(page, 'Search');
    await page.waitForFunction(() => document.querySelector('.hits') || document.body.innerText.includes('Nothing found.'), WAIT);
    if (await page.$('.hits .excerpt mark')) break;
    if (Date.now() > deadline) throw new Error('the note was not found by its word');
    await new Promise((r) => setTimeout(r, 500));
  }
  report.hit_path = await textOf(page, '.hits li a');
  report.hit_marks = await page.$$eval('.hits li:first-child .excerpt mark', (ms) => ms.map((m) => m.textContent));
  report.hit_excerpt = await textOf(page, '.hits li:first-child .excerpt');
  report.hit_elements = await page.$$eval('.hits li:first-child .excerpt *', (es) => es.map((e) => e.tagName).filter((t) => t !== 'SPAN'));
  report.markup_ran = (await page.title()) === RAN;
  await shoot(page, 'search-marked');
  step('found');

  // A hit in a table reads as the words of its cells, not its pipes.
  fs.writeFileSync(
    path.join(cfg.root, 'kvteam-notes', 'Stock.md'),
    `# Stock\n\n| Item | Count |\n|:-----|------:|\n| ${TABLE_WORD} shelves | 12 |\n| bins \\| crates | 4 |\n\nCounted on Monday.\n`,
  );
  await fillField(page, 'Words to find', TABLE_WORD);
  const tableDeadline = Date.now() + PROJECTION_WAIT.timeout;
  // The hits of the search before stay until this one's come.
  const tableHit = () =>
    page.evaluate((w) => [...document.querySelectorAll('.hits .excerpt mark')].some((m) => m.textContent === w), TABLE_WORD);
  for (;;) {
    await clickButton(page, 'Search');
    await page.waitForFunction(
      (w) => [...document.querySelectorAll('.hits .excerpt mark')].some((m) => m.textContent === w) || document.body.innerText.includes('Nothing found.'),
      WAIT,
      TABLE_WORD,
    );
    if (await tableHit()) break;
    if (Date.now() > tableDeadline) throw new Error('the table note was not found by its word');
    await new Promise((r) => setTimeout(r, 500));
  }
  report.table_excerpt = await textOf(page, '.hits li:first-child .excerpt');
  await shoot(page, 'search-table');

  // A folder's address typed without its slash opens the folder, asking
  // for no file body on the way (which would be refused, and show in the
  // console).
  const bodies = [];
  const askedBody = (r) => {
    if (new URL(r.url()).pathname.endsWith('/api/files/body')) bodies.push(new URL(r.url()).searchParams.get('path'));
  };
  page.on('request', askedBody);
  const consoleBefore = report.console.length;
  await go(page, '#/files/kvteam-notes');
  await page.waitForFunction(() => location.hash === '#/files/kvteam-notes/' && document.querySelector('table.listing tbody a'), WAIT);
  page.off('request', askedBody);
  report.folder_without_slash = {
    hash: await page.evaluate(() => location.hash),
    listing: await listed(page),
    error: await page.$eval('main .error', (e) => e.textContent).catch(() => null),
    bodies,
    console: report.console.slice(consoleBefore),
  };
  await shoot(page, 'files-folder-without-slash');
  step('table hit and a folder without its slash');

  // A note as people write them: a table, a task list, a code block, links
  // to other notes (one by a name whose file lives in another folder, one
  // to a note not written yet), and markup that must stay text.
  fs.mkdirSync(path.join(cfg.root, 'kvrender-far'), { recursive: true });
  fs.writeFileSync(path.join(cfg.root, 'kvrender-far', 'Far note.md'), '# Far note\n\nkvrender-far-body\n');
  // Listed (so in the database) before the note that names it.
  await go(page, '#/files/kvrender-far/');
  await waitListing(page, ['Far note.md']);
  fs.mkdirSync(path.join(cfg.root, 'kvrender'), { recursive: true });
  fs.writeFileSync(
    path.join(cfg.root, 'kvrender', 'Rendered.md'),
    [
      '---',
      'title: kvrender-frontmatter-kept-out <img src=x onerror=kvNoteMarkup()>',
      '---',
      '# Rendered note',
      '',
      '| Item | Count |',
      '|:-----|------:|',
      '| Apples | 3 |',
      '| <b>Pears</b> | 12 |',
      '| [[Far note\\|Far]] | 1 |',
      '',
      '- [x] buy paper',
      '- [ ] write the plan',
      '',
      '```js',
      'const greeting = "<script>kvNoteMarkup()</script>";',
      '```',
      '',
      'See [[Far note]], [[Far note|the far one]], [[Not yet written]] and [the guide](../kvrender-far/Far%20note.md).',
      '',
      '<script>kvNoteMarkup()</script>',
      '',
      '<img src=x onerror=kvNoteMarkup()> <svg onload=kvNoteMarkup()></svg> <iframe src="javascript:kvNoteMarkup()"></iframe>',
      '',
      '[plain js](javascript:kvNoteMarkup()) [mixed case](JaVaScRiPt:kvNoteMarkup()) [entity](&#106;avascript:kvNoteMarkup())',
      '[data](data:text/html;base64,PHNjcmlwdD5rdk5vdGVNYXJrdXAoKTwvc2NyaXB0Pg==) <a href="javascript:kvNoteMarkup()">raw link</a>',
      '![image](javascript:kvNoteMarkup()) [web](https://example.invalid/kvrender)',
      '',
    ].join('\n'),
  );
  await openNote(page, '#/files/kvrender/Rendered.md');
  // The bare name is looked up in the database before its link leads there.
  await page.waitForFunction(() => document.querySelector('.markdown a.wikilink') && !document.querySelector('.markdown a[data-resolve]'), WAIT);
  report.render = await page.$eval('.markdown', (m) => ({
    heading: m.querySelector('h2')?.textContent,
    table: [...m.querySelectorAll('table tr')].map((r) => [...r.children].map((c) => `${c.tagName}:${c.textContent}`)),
    tasks: [...m.querySelectorAll('li input[type="checkbox"]')].map((b) => ({ checked: b.checked, disabled: b.disabled, text: b.parentElement.textContent.trim() })),
    code: m.querySelector('pre code')?.textContent,
    wikilinks: [...m.querySelectorAll('a.wikilink')].map((a) => [a.textContent, a.getAttribute('href')]),
    links: [...m.querySelectorAll('a:not(.wikilink)')].map((a) => [a.textContent, a.getAttribute('href')]),
    // Elements and attributes that could run or load something.
    active: [...m.querySelectorAll('*')]
      .filter((e) => ['SCRIPT', 'IMG', 'SVG', 'IFRAME', 'OBJECT', 'EMBED', 'STYLE', 'FORM'].includes(e.tagName.toUpperCase()) || [...e.attributes].some((a) => a.name.startsWith('on') || a.name === 'src' || a.name === 'style'))
      .map((e) => e.outerHTML.slice(0, 200)),
    text: m.innerText,
  }));
  report.render_markup_ran = (await page.title()) === RAN;
  await shoot(page, 'file-rendered', '.markdown table');
  await page.evaluate(() => [...document.querySelectorAll('.markdown a.wikilink')].find((a) => a.textContent === 'Far note').click());
  await page.waitForFunction(() => location.hash.startsWith('#/files/kvrender-far/') && document.querySelector('.markdown h2'), WAIT);
  report.wikilink_followed = { hash: await page.evaluate(() => location.hash), heading: await textOf(page, '.markdown h2') };
  await shoot(page, 'file-wikilink-followed');
  await page.goBack();
  await page.waitForFunction(() => document.querySelector('.markdown a.wikilink'), WAIT);
  await page.evaluate(() => [...document.querySelectorAll('.markdown a.wikilink')].find((a) => a.textContent === 'Not yet written').click());
  await page.waitForSelector('.missing-file', WAIT);
  report.wikilink_missing = await textOf(page, '.missing-file');
  step('note rendered and its links followed');

  // A note of 100 KB of ">" (100,000 quotes nested in one another) and a
  // long note of sections: the page shows each at once as text and renders
  // it off its own thread, piece by piece, the nesting past the bound as
  // text, and says when it is done; meanwhile it answers the person.
  fs.mkdirSync(path.join(cfg.root, 'kvfreeze'), { recursive: true });
  fs.writeFileSync(path.join(cfg.root, 'kvfreeze', 'Quotes.md'), `# Quoted deep\n\n${'>'.repeat(100000)}\n`);
  // A note of 5 MB on one line: shown as text, in runs of bounded size the
  // page lays out near the screen, before and after its rendering.
  const oneLine = 'lorem ipsum dolor sit amet '.repeat(Math.ceil((5 << 20) / 27)).slice(0, 5 << 20);
  fs.writeFileSync(path.join(cfg.root, 'kvfreeze', 'One line.md'), oneLine);
  const sections = Array.from({ length: 2500 }, (_, i) => `## Part ${i}\n\nSome *text* with a [link](x.md) and \`code\`.\n\n- item one\n- item two\n\n> a quote\n`).join('\n');
  fs.writeFileSync(path.join(cfg.root, 'kvfreeze', 'Long.md'), `# Long note\n\n${sections}`);
  await go(page, '#/files/kvfreeze/');
  await waitListing(page, ['Long.md', 'One line.md', 'Quotes.md']);
  const rendered = async (hash) => {
    await go(page, hash);
    // The text is on the page before its rendering is.
    await page.waitForFunction((h) => location.hash === h && document.querySelector('.markdown[data-render]'), WAIT, hash);
    const first = await page.$eval('.markdown', (m) => m.getAttribute('data-render'));
    await page.waitForFunction(() => document.querySelector('.markdown[data-render="rendered"]'), WAIT);
    return page.$eval('.markdown', (m, f) => ({
      first: f,
      heading: m.querySelector('h2')?.textContent ?? null,
      parts: m.querySelectorAll('h3').length,
      as_text: m.getAttribute('data-as-text'),
      text_chars: [...m.querySelectorAll('pre.unrendered')].reduce((n, p) => n + p.textContent.length, 0),
    }), first);
  };
  report.deep_note = await rendered('#/files/kvfreeze/Quotes.md');
  await shoot(page, 'file-deep-quotes');
  report.long_note = await rendered('#/files/kvfreeze/Long.md');
  await shoot(page, 'file-long-note');
  // The runs the text is shown in, as first shown and once rendered.
  const runs = (selector) =>
    page.$$eval(selector, (rs) => ({ count: rs.length, longest: Math.max(0, ...rs.map((r) => r.textContent.length)), chars: rs.reduce((n, r) => n + r.textContent.length, 0) }));
  // The text view is seen as the page puts it in, however soon its
  // rendering takes its place.
  await page.evaluate(() => {
    window.kvFirstRuns = null;
    const seen = new MutationObserver(() => {
      const rs = [...document.querySelectorAll('.markdown[data-render="text"] pre.text .run')];
      if (rs.length === 0 || window.kvFirstRuns) return;
      window.kvFirstRuns = { count: rs.length, longest: Math.max(...rs.map((r) => r.textContent.length)), chars: rs.reduce((n, r) => n + r.textContent.length, 0) };
      seen.disconnect();
    });
    seen.observe(document.body, { subtree: true, childList: true });
  });
  await go(page, '#/files/kvfreeze/One%20line.md');
  await page.waitForFunction(() => location.hash === '#/files/kvfreeze/One%20line.md' && document.querySelector('.markdown[data-render="rendered"]'), WAIT);
  report.one_line_first = await page.evaluate(() => window.kvFirstRuns);
  report.one_line_rendered = await runs('.markdown pre.unrendered .run');
  report.one_line_as_text = await page.$eval('.markdown', (m) => m.getAttribute('data-as-text'));
  await shoot(page, 'file-one-line', undefined, { screenOnly: true });
  step('notes that would freeze the page');

  // A folder the page follows while 300 notes land in it, each of the
  // watcher's batches a burst of changes, with the database answering as
  // slowly as on a loaded machine: the page reads the folder one read at a
  // time, never a queue of reads it then waits out.
  const slow = await page.evaluateOnNewDocument(slowAnswers);
  await page.reload();
  await go(page, '#/files/kvmany/');
  await page.waitForSelector('table.listing[data-live="on"]', WAIT);
  await page.evaluate(() => {
    window.kvSlow.delayMs = 1500;
  });
  fs.mkdirSync(path.join(cfg.root, 'kvmany'), { recursive: true });
  for (let wave = 0; wave < 3; wave++) {
    for (let i = wave * 100; i < (wave + 1) * 100; i++) {
      fs.writeFileSync(path.join(cfg.root, 'kvmany', `note-${String(i).padStart(3, '0')}.md`), `# Note ${i}\n`);
    }
    await new Promise((r) => setTimeout(r, 700));
  }
  await page.waitForFunction(() => document.querySelectorAll('table.listing tbody a').length === 300, PROJECTION_WAIT);
  report.folder_reads = await page.evaluate(() => {
    window.kvSlow.delayMs = 0;
    return { at_once: window.kvSlow.most, read: window.kvSlow.sent > 0 };
  });
  await page.removeScriptToEvaluateOnNewDocument(slow.identifier);
  // A folder of 300 notes asks what may be done with its rows in one
  // request, not one a row.
  // Counted by the page opened anew, so no request of the page before it
  // is among them.
  const counting = await page.evaluateOnNewDocument(() => {
    window.kvCapabilityAsks = [];
    const fetched = window.fetch;
    window.fetch = (input, init) => {
      const url = typeof input === 'string' ? input : input.url;
      if (String(url).includes('/api/files/capabilities')) window.kvCapabilityAsks.push(init?.method ?? 'GET');
      return fetched(input, init);
    };
  });
  await page.reload();
  await page.waitForFunction(
    () => document.querySelectorAll('table.listing tbody tr').length === 300 && [...document.querySelectorAll('table.listing tbody tr')].every((r) => r.querySelector('td.actions button')),
    WAIT,
  );
  report.many_rows_asked = (await page.evaluate(() => window.kvCapabilityAsks)).sort();
  await page.removeScriptToEvaluateOnNewDocument(counting.identifier);

  // A file or folder named "..": refused in words.
  await go(page, '#/files/kvteam-notes/');
  await page.waitForSelector('form[aria-label="Make a note or folder"]', WAIT);
  await fillField(page, 'New note or folder', '..');
  await clickButton(page, 'Make note');
  await page.waitForSelector('form[aria-label="Make a note or folder"] .error', WAIT);
  report.dot_name = await textOf(page, 'form[aria-label="Make a note or folder"] .error');

  // Enrichment shows its values as the other sections do.
  await go(page, '#/settings/enrichment');
  await page.waitForSelector('section[aria-label="Enrichment"] dd', WAIT);
  report.enrichment = await page.$$eval('section[aria-label="Enrichment"] dd', (ds) => Object.fromEntries(ds.map((d) => [d.getAttribute('data-key'), d.textContent])));
  await shoot(page, 'settings-enrichment');

  // Settings: each section a page of its own, opened by its address and
  // come back to; an unknown one is said to be unknown.
  const openSection = async () =>
    page.evaluate(() => ({
      sections: [...document.querySelectorAll('.settings-section section')].map((x) => x.getAttribute('aria-label')).filter((l) => !l.startsWith('Save') && !l.startsWith('Choose')),
      current: document.querySelector('.contents a[aria-current="page"]')?.textContent ?? null,
    }));
  await page.goto(`${cfg.app}#/settings/bots`);
  await page.waitForSelector('form[aria-label="Bots settings"]', WAIT);
  report.section_by_address = await openSection();
  await shoot(page, 'settings-section');
  await page.evaluate(() => [...document.querySelectorAll('.contents a')].find((a) => a.textContent === 'Git').click());
  await page.waitForSelector('form[aria-label="Git settings"]', WAIT);
  report.section_followed = await openSection();
  await page.goBack();
  await page.waitForSelector('form[aria-label="Bots settings"]', WAIT);
  report.section_back = { ...(await openSection()), hash: await page.evaluate(() => location.hash) };
  await go(page, '#/settings/kvno-such-section');
  await page.waitForSelector('.settings-section .not-found', WAIT);
  report.section_unknown = await textOf(page, '.settings-section .not-found h2');
  step('settings sections');

  // A feature's connection is one of the saved connections.
  await go(page, '#/settings/ai');
  await page.waitForSelector('form[aria-label="Choose the model of a feature"]', WAIT);
  const choices = () =>
    page.$eval('form[aria-label="Choose the model of a feature"]', (f) => {
      const label = [...f.querySelectorAll('label.field')].find((l) => l.querySelector('.field-label').textContent === 'Feature connection');
      return [...label.querySelectorAll('option')].map((o) => o.textContent);
    });
  report.connection_choices_before = await choices();
  await fillField(page, 'Connection id', 'kvteam');
  await fillField(page, 'Label', 'Team model');
  await fillField(page, 'Credential', 'sk-kavro-notes-test');
  await clickButton(page, 'Save connection');
  await page.waitForFunction(() => document.body.innerText.includes('Team model'), WAIT);
  report.connection_choices = await choices();
  await fillField(page, 'Feature', 'knowledge.summary');
  await fillField(page, 'Feature connection', 'kvteam');
  await fillField(page, 'Model', 'kvsummary-model');
  await clickButton(page, 'Use for this feature');
  await waitText(page, 'kvsummary-model');
  report.feature_row = await page.$$eval('section[aria-label="AI providers"] table', (ts) => {
    const t = ts.find((x) => x.querySelector('caption')?.textContent === 'Features');
    const row = [...t.querySelectorAll('tbody tr')].find((r) => r.textContent.includes('kvsummary-model'));
    return [...row.querySelectorAll('td')].map((d) => d.textContent);
  });
  await shoot(page, 'settings-ai-feature');
  step('feature connection chosen');

  await Promise.all([page.waitForNavigation(WAIT), clickButton(page, 'Sign out')]);
  await page.waitForSelector('#sign-in', WAIT);

  // A note the member may read but not write.
  const tools = 'system/packs/kvnotespack/tools/';
  fs.mkdirSync(path.join(cfg.root, tools), { recursive: true });
  fs.writeFileSync(path.join(cfg.root, tools, 'open-note.md'), '---\naudience: member\nsummary: open\n---\n# Open note\n\nfor everyone\n');

  await signIn(page, member, temporary, 'nora-chosen-password-1');
  await page.waitForSelector('a.home-link', WAIT);
  const home = await page.$eval('a.home-link', (a) => decodeURIComponent(a.getAttribute('href').replace(/^#\/files\//, '')));
  report.member_controls = { home: await writeControls(page, home), root: await writeControls(page, ''), 'users/': await writeControls(page, 'users/') };
  const note = `${tools}open-note.md`;
  const until = Date.now() + WAIT.timeout;
  for (;;) {
    await go(page, '#/search');
    await go(page, `#/files/${note}`);
    await page.waitForFunction(() => document.querySelector('section[data-writable] .markdown') || document.querySelector('main .error'), WAIT);
    if (await page.$('section[data-writable] .markdown')) break;
    if (Date.now() > until) throw new Error(`the member cannot read ${note}: ${await textOf(page, 'main .error')}`);
    await new Promise((r) => setTimeout(r, 500));
  }
  report.member_readonly_file_edit = await page.$$eval('section[data-writable] button', (bs) => bs.some((b) => b.textContent === 'Edit'));
  await shoot(page, 'files-member-read-only');
  step('member sees what she may do');

  // She finds it by a word of it, marked as for anyone.
  await go(page, '#/search');
  await page.waitForSelector('input[type="search"]', WAIT);
  await fillField(page, 'Words to find', 'Everyone');
  const found = Date.now() + WAIT.timeout;
  for (;;) {
    await clickButton(page, 'Search');
    await page.waitForFunction(() => document.querySelector('.hits') || document.querySelector('main .error') || document.body.innerText.includes('Nothing found.'), WAIT);
    if (await page.$('.hits .excerpt mark')) break;
    const refused = await page.$('main .error');
    if (refused) throw new Error(`the member's search was refused: ${await textOf(page, 'main .error')}`);
    if (Date.now() > found) throw new Error('the member did not find the note by its word');
    await new Promise((r) => setTimeout(r, 500));
  }
  report.member_hit_marks = await page.$$eval('.hits li:first-child .excerpt mark', (ms) => ms.map((m) => m.textContent));

  // An administrator disables her while her tab is open: used again (or on
  // its own, when her live channel closes first), it says her sign-in ended,
  // and shows the sign-in. A reload would say only "Not signed in." once the
  // tab had already let go of her tokens.
  const other = await page.browser().createBrowserContext();
  let admin;
  try {
    admin = await other.newPage();
    await admin.setViewport({ width: 1280, height: 800 });
    // Disable asks first; the administrator confirms.
    admin.on('dialog', (d) => void d.accept());
    const steps = webAppSteps({ app: cfg.app, shots: cfg.shots, report });
    await steps.signIn(admin, cfg.admin, cfg.password);
    await steps.go(admin, '#/accounts');
    await admin.waitForFunction(
      (m) => [...document.querySelectorAll('table.people tbody tr')].some((r) => r.children[1].textContent === m && [...r.querySelectorAll('button')].some((b) => b.textContent === 'Disable')),
      WAIT,
      member,
    );
    await admin.evaluate((m) => {
      const r = [...document.querySelectorAll('table.people tbody tr')].find((x) => x.children[1].textContent === m);
      [...r.querySelectorAll('button')].find((b) => b.textContent === 'Disable').click();
    }, member);
    await admin.waitForFunction(
      (m) => [...document.querySelectorAll('table.people tbody tr')].some((r) => r.children[1].textContent === m && r.children[3].textContent === 'disabled'),
      WAIT,
      member,
    );
  } catch (e) {
    // The member's page is what the report keeps of a failure; this one is
    // the administrator's.
    report.failure_admin_page = await admin?.evaluate(() => document.body.innerText.slice(0, 2000)).catch(() => '');
    throw e;
  } finally {
    await other.close();
  }
  await go(page, '#/files');
  await page.waitForSelector('#sign-in', WAIT);
  report.disabled_member = await textOf(page, '#status');
  await shoot(page, 'member-disabled');
  step('a disabled member is told her sign-in ended');
});
