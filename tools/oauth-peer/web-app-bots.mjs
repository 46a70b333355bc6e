// Bot replies as a person meets them, walked in Debian's chromium against a
// stack whose AI provider is the fake model on 127.0.0.1. The administrator
// connects the provider, makes the bot Helper and tries to make a second
// Helper (refused, with what to do). She asks for a long reply and, while it
// is written, asks a question that then wants a tool call: its approval
// shows at once, the question is answered, and after a reload both
// questions are in the conversation. A denied call reads the same after a
// reload. With the replies' time limit short, she asks for a long reply;
// once it is being written the test kills the database, and keeps it away
// past the reply's time (told by {"writing":true} on standard output): the
// page keeps following, shows the outage and then the reply's end in its
// own words, and a question asked after it is answered; after a reload
// every question is in the conversation. The last line is the report.
// Screenshots at 1280x800 and 390x844 go to the given folder.
// Usage: node web-app-bots.mjs '<json: {app, service, admin, password, shots}>'
import { comesTrue, connectFakeModel, exchanges, lastStatusShown, reopen as reopenConversation } from './web-app-bot-steps.mjs';
import { inChromium, webAppSteps, WAIT } from './web-app-steps.mjs';

const cfg = JSON.parse(process.argv[2]);
const report = { steps: [] };
const step = (name) => report.steps.push(name);
const say = (line) => console.log(JSON.stringify(line));
const { shoot, signIn, go, fillField, clickButton } = webAppSteps({ app: cfg.app, shots: cfg.shots, report });
const bot = 'Helper';
// The long reply: 480,000 characters streamed over about ten seconds.
const LONG = 'Quote 480000';
// A reply caught by the outage ends once the database is back, which the
// front's restarts (backing off up to 30 s) and the reply's own settlement
// can take minutes to reach on a loaded machine.
const RECOVERY = { timeout: 300000, polling: 500 };
// A page holding the long reply is costly to read at every frame.
const SLOW = { ...WAIT, polling: 500 };

// What the conversation holds after a reload: every question said, and the
// status lines of its replies.
const conversation = (page) =>
  page.$eval('.conversation', (c) => ({
    said: [...c.querySelectorAll('.question')].map((q) => q.textContent),
    statuses: [...c.querySelectorAll('.turn-status')].map((s) => s.textContent),
  }));
const send = async (page, text) => {
  await fillField(page, `Message to ${bot}`, text);
  await clickButton(page, 'Send');
};
const reopen = (page) => reopenConversation(page, SLOW);

await inChromium({ app: cfg.app, shots: cfg.shots, report, failureShot: 'bots-failure.png' }, async (page) => {
  // The service's answers to the bot directory's writes, as sent.
  report.directory_answers = [];
  page.on('response', async (r) => {
    if (!r.url().includes('/api/web/bots/create') || r.request().method() !== 'POST') return;
    report.directory_answers.push({ status: r.status(), body: await r.text().catch(() => null) });
  });
  report.status = await signIn(page, cfg.admin, cfg.password);

  await connectFakeModel(page, { go, fillField, clickButton });
  step('AI provider connected');

  // A second bot of a taken name is refused, with what to do.
  await go(page, '#/bots');
  await page.waitForSelector('section[aria-label="Create a bot"]', WAIT);
  for (let i = 0; i < 2; i++) {
    await fillField(page, 'Bot name', bot);
    await clickButton(page, 'Create');
    if (i === 0) await page.waitForSelector('ul.bots a', WAIT);
  }
  // Said beside the form it refuses.
  await page.waitForSelector('main .error', WAIT);
  report.taken_name = await page.$eval('main .error', (e) => ({
    text: e.textContent,
    section: e.closest('section')?.getAttribute('aria-label') ?? null,
  }));
  await shoot(page, 'bots-name-taken', 'section[aria-label="Create a bot"]');
  step('taken name refused');

  // A question while a long reply is written joins it; the joined reply
  // then wants a tool call, whose approval shows at once.
  await go(page, `#/bots/${bot}`);
  await page.waitForSelector('textarea', WAIT);
  await send(page, LONG);
  await page.waitForFunction(() => document.querySelector('.conversation .busy')?.textContent === 'Writing…', SLOW);
  await send(page, 'What is 40 + 2?');
  await page.waitForSelector('.conversation .joined', WAIT);
  report.joined = { exchanges: await exchanges(page) };
  report.joined.approval_shown = await comesTrue(
    page,
    () => document.querySelector('.approval p')?.textContent.includes('wants to call query') && !document.querySelector('.approval .busy'),
    SLOW,
  );
  report.joined.send_disabled = await page.$eval('form.ask button[type="submit"]', (b) => b.disabled);
  await shoot(page, 'bot-joined-approval', report.joined.approval_shown ? '.approval' : '.conversation');
  if (report.joined.approval_shown) {
    await clickButton(page, 'Approve');
    // The reply the question joined ends, its text answering the question.
    report.joined.answered = await comesTrue(
      page,
      () => {
        const owner = document.querySelector('.conversation .exchange:not(.earlier) .answer');
        return owner?.querySelector('.turn-status')?.textContent === 'Reply done.' && owner.textContent.includes('The database says');
      },
      SLOW,
    );
    report.joined.owner = (await exchanges(page))[0] ?? null;
    report.joined.owner_tail = await page.$eval('.conversation .exchange:not(.earlier) .answer', (a) => a.textContent.slice(-80)).catch(() => null);
  }
  await reopen(page);
  report.joined.reopened = await conversation(page);
  await shoot(page, 'bot-joined-reopened', '.conversation');
  // A call that waits still (its approval never showed before the reload)
  // is approved now, so the walk goes on.
  if (await page.$('.approval')) {
    await page.waitForFunction(() => !document.querySelector('.approval .busy'), SLOW);
    await clickButton(page, 'Approve');
    report.joined.approved_after_reload = await lastStatusShown(page, SLOW);
  }
  step('a question joined to a long reply answered');

  // A denied call says so after a reload as it did live.
  await send(page, 'What is 1 + 1?');
  await page.waitForFunction(() => document.querySelector('.approval p')?.textContent.includes('wants to call query') && !document.querySelector('.approval .busy'), WAIT);
  // A reply that waits before it wrote anything shows nothing of its own:
  // no empty bubble stands between the question and the approval.
  const emptyBubbles = () => page.$$eval('.conversation .answer', (as) => as.filter((a) => !a.textContent.trim()).length);
  const waiting = { wide: await emptyBubbles() };
  await page.setViewport({ width: 390, height: 844 });
  waiting.phone = await emptyBubbles();
  await shoot(page, 'bot-waiting-approval', '.approval');
  await clickButton(page, 'Deny');
  await lastStatusShown(page, SLOW);
  report.denied = { live: (await exchanges(page)).at(-1)?.status ?? null, empty_bubbles_while_waiting: waiting };
  await reopen(page);
  report.denied.reopened = (await conversation(page)).statuses.at(-1) ?? null;
  await shoot(page, 'bot-denied-reopened', '.conversation');
  step('a denied call said the same after a reload');

  // A short time limit for replies, so the outage outlasts the next one.
  await go(page, '#/settings/bots');
  await page.waitForSelector('form[aria-label="Bots settings"]', WAIT);
  await fillField(page, 'Time limit (seconds)', '15');
  await clickButton(page, 'Save', 'Bots');
  await page.waitForFunction(() => document.querySelector('form[aria-label="Bots settings"] .notice')?.textContent === 'Saved.', WAIT);

  await go(page, `#/bots/${bot}`);
  await page.waitForSelector('textarea', WAIT);
  await send(page, LONG);
  await page.waitForFunction(() => document.querySelector('.conversation .busy')?.textContent === 'Writing…', SLOW);
  say({ writing: true });
  // The page says the service is away and keeps the reply as it stood.
  report.outage = {};
  report.outage.met = await comesTrue(page, () => document.querySelector('#service-state'), RECOVERY);
  report.outage.during = (await exchanges(page)).at(-1) ?? null;
  await shoot(page, 'bot-outage-during', '.conversation');
  step('the outage shows');
  // Nothing is clicked or reloaded: the page shows the reply's end by itself.
  report.outage.ended = await lastStatusShown(page, RECOVERY);
  report.outage.after = (await exchanges(page)).at(-1) ?? null;
  report.outage.banner_after = await page.$eval('#service-state', (e) => e.textContent).catch(() => null);
  await shoot(page, 'bot-outage-ended', '.conversation');
  step('the reply caught by the outage ended on the page');

  // The next question starts a reply of its own, which answers it.
  await send(page, 'Say after the outage');
  report.after_outage = { ended: await lastStatusShown(page, SLOW) };
  report.after_outage.exchange = (await exchanges(page)).at(-1) ?? null;
  report.after_outage.answer = await page.$$eval('.conversation .exchange:not(.earlier) .answer .markdown', (ms) => ms.at(-1)?.textContent ?? null);
  await reopen(page);
  report.after_outage.reopened = await conversation(page);
  await shoot(page, 'bot-after-outage-reopened', '.conversation');
  step('a question after the outage answered');
});
