// Bot replies and questions through a hung and a killed database, walked in
// Debian's chromium against a stack whose AI provider is the fake model on
// 127.0.0.1. The administrator connects the provider and makes the bots Ada
// and Bo, each in a tab of its own. She asks Ada for a slow reply (fifty
// seconds of words); once it is being written ({"writing":true}) the test
// hangs the database (stops it, not ends it) for a minute and writes
// "frozen" into <signals>. Eleven seconds into the hang she asks Bo
// something: the page keeps the question and says it is not sent yet, in
// words about the database ({"hang_asked":true} once it says so, or once it
// gave up waiting for it). Once "thawed" is there, Ada's reply ends done
// with every word, Bo's question is sent and answered, and neither tab
// shows an error or the outage any more; after a reload each question is in
// its conversation once ({"hang_over":true}). Then the test hangs the
// database again ("frozen_for_kill"): she asks Ada something
// ({"kill_asked":true} once its request has gone out), the test kills the
// hung front while that request waits on it and keeps it away a while: the
// question is kept and said as not sent in words about the database, then
// sent and answered once the database is back, and after a reload it is in
// the conversation once. The last line is the report. Screenshots at
// 1280x800 and 390x844 go to the given folder.
// Usage: node web-app-bots-outage.mjs '<json: {app, admin, password, shots, signals}>'
import fs from 'node:fs';
import path from 'node:path';
import { comesTrue, connectFakeModel, exchanges, lastStatusShown, reopen as reopenConversation } from './web-app-bot-steps.mjs';
import { inChromium, webAppSteps, SIZES, WAIT } from './web-app-steps.mjs';

const cfg = JSON.parse(process.argv[2]);
const report = { steps: [] };
const step = (name) => report.steps.push(name);
const say = (line) => console.log(JSON.stringify(line));
const { shoot, signIn, go, fillField, clickButton } = webAppSteps({ app: cfg.app, shots: cfg.shots, report });
// Only a hang meets this: the test waits for what ends each phase.
const PHASE_LIMIT_MS = 600_000;
// What ends once the database is back: the front's restarts back off up to
// 30 s, the page asks again every few seconds, and a loaded machine
// stretches each.
const RECOVERY = { timeout: 300000, polling: 500 };
// How long the page may take to say a question waits: the service gives up
// on a hung database some seconds after asking it.
const TOLD = { timeout: 120000, polling: 250 };
const SLOW = 'Slow 200';
const DURING_HANG = 'Say asked during the hang';
const BEFORE_KILL = 'Say asked before the kill';

async function until(file) {
  const started = Date.now();
  while (!fs.existsSync(path.join(cfg.signals, file))) {
    if (Date.now() - started > PHASE_LIMIT_MS) throw new Error(`no ${file} signal`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

const lastExchange = async (page) => (await exchanges(page)).at(-1) ?? null;
// Every question said in the conversation, after a reload.
const said = (page) => page.$$eval('.conversation .question', (qs) => qs.map((q) => q.textContent));
const banner = (page) => page.$eval('#service-state', (e) => e.textContent).catch(() => null);
// Every error line of the page, the form's and the conversation's.
const errors = (page) => page.$$eval('main .error', (es) => es.map((e) => e.textContent)).catch(() => []);

// The last exchange says its question is not sent yet, or shows an error.
const lastToldOrFailed = (page) =>
  comesTrue(
    page,
    () => {
      const last = [...document.querySelectorAll('.conversation .exchange:not(.earlier)')].at(-1);
      return last?.querySelector('.unsent') || last?.querySelector('.answer .error');
    },
    TOLD,
  );

const send = async (page, bot, text) => {
  await fillField(page, `Message to ${bot}`, text);
  await clickButton(page, 'Send');
};
const reopen = (page) => reopenConversation(page, RECOVERY);
// The page as it stands once the database is back: the outage gone from the
// frame, and what is still shown as an error.
const settled = async (page) => ({
  banner_gone: await comesTrue(page, () => !document.querySelector('#service-state'), RECOVERY),
  errors: await errors(page),
});

await inChromium({ app: cfg.app, shots: cfg.shots, report, failureShot: 'bots-outage-failure.png' }, async (page) => {
  report.status = await signIn(page, cfg.admin, cfg.password);
  await connectFakeModel(page, { go, fillField, clickButton });
  await go(page, '#/bots');
  await page.waitForSelector('section[aria-label="Create a bot"]', WAIT);
  for (const bot of ['Ada', 'Bo']) {
    await fillField(page, 'Bot name', bot);
    await clickButton(page, 'Create');
    await page.waitForFunction((b) => [...document.querySelectorAll('ul.bots a')].some((a) => a.textContent === b), WAIT, bot);
  }
  step('provider connected, bots made');

  const boTab = await page.browser().newPage();
  await boTab.setViewport({ width: SIZES[0].width, height: SIZES[0].height });
  await signIn(boTab, cfg.admin, cfg.password);
  await go(boTab, '#/bots/Bo');
  await boTab.waitForSelector('textarea', WAIT);
  // Each tab is brought to the front before it is acted on or pictured: a
  // tab behind another draws no frames, which a click and a picture wait for.
  await page.bringToFront();
  await go(page, '#/bots/Ada');
  await page.waitForSelector('textarea', WAIT);

  // A slow reply, being written when the database hangs.
  await send(page, 'Ada', SLOW);
  await page.waitForFunction(() => document.querySelector('.conversation .busy')?.textContent === 'Writing…', WAIT);
  say({ writing: true });
  await until('frozen');
  step('the database hangs as a reply is written');
  await new Promise((r) => setTimeout(r, 11000));
  await boTab.bringToFront();
  await send(boTab, 'Bo', DURING_HANG);
  const hang = { reply: {}, question: {} };
  report.hang = hang;
  hang.question.told = await lastToldOrFailed(boTab);
  hang.question.during = await lastExchange(boTab);
  hang.question.banner_during = await banner(boTab);
  hang.reply.during = await lastExchange(page);
  await shoot(boTab, 'bot-hang-question-kept', '.conversation');
  await page.bringToFront();
  await shoot(page, 'bot-hang-reply-during', '.conversation');
  say({ hang_asked: true });

  await until('thawed');
  // Nothing is clicked or reloaded: each tab carries on by itself.
  hang.reply.ended = await lastStatusShown(page, RECOVERY);
  hang.reply.after = await lastExchange(page);
  hang.question.ended = await lastStatusShown(boTab, RECOVERY);
  hang.question.after = await lastExchange(boTab);
  hang.reply.settled = await settled(page);
  hang.question.settled = await settled(boTab);
  await shoot(page, 'bot-hang-reply-settled', '.conversation');
  await reopen(page);
  hang.reply.reopened = await said(page);
  await boTab.bringToFront();
  await shoot(boTab, 'bot-hang-question-answered', '.conversation');
  await reopen(boTab);
  hang.question.reopened = await said(boTab);
  await boTab.close();
  await page.bringToFront();
  step('the reply and the question came through the hang');
  say({ hang_over: true });

  // A question whose request waits on the hung database when it is killed.
  await until('frozen_for_kill');
  const kill = {};
  report.kill = kill;
  const asking = page.waitForRequest((r) => r.url().includes('/api/bots/ask') && r.method() === 'POST', WAIT);
  await send(page, 'Ada', BEFORE_KILL);
  await asking;
  say({ kill_asked: true });
  kill.told = await lastToldOrFailed(page);
  kill.during = await lastExchange(page);
  kill.banner_during = await banner(page);
  kill.box = await page.$eval('form.ask textarea', (t) => t.value);
  await shoot(page, 'bot-kill-question-kept', '.conversation');
  step('the question caught by the kill is kept');
  kill.ended = await lastStatusShown(page, RECOVERY);
  kill.after = await lastExchange(page);
  kill.settled = await settled(page);
  await shoot(page, 'bot-kill-question-answered', '.conversation');
  await reopen(page);
  kill.reopened = await said(page);
  await shoot(page, 'bot-kill-reopened', '.conversation');
  step('the question caught by the kill was answered');
});
