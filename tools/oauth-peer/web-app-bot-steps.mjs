// What the Bots page walks share: the fake model connected as the reply
// provider, the conversation's exchanges as a person sees them, and waits
// on a reply's end.
import { WAIT } from './web-app-steps.mjs';

// Whether `fn` comes to hold in the page within the wait.
export const comesTrue = (page, fn, wait, ...args) =>
  page.waitForFunction(fn, wait, ...args).then(
    () => true,
    () => false,
  );

// The exchanges of the conversation (not its history): the question, the
// joined note, the reply's status line, the busy line, the note of a
// question not sent yet, the error line, and the start of the reply's text
// (a long one is cut: the report is one line).
export const exchanges = (page) =>
  page.$$eval('.conversation .exchange:not(.earlier)', (es) =>
    es.map((e) => ({
      question: e.querySelector('.question')?.textContent ?? null,
      joined: e.querySelector('.joined')?.textContent ?? null,
      status: e.querySelector('.turn-status')?.textContent ?? null,
      busy: e.querySelector('.busy')?.textContent ?? null,
      unsent: e.querySelector('.unsent')?.textContent ?? null,
      error: e.querySelector('.answer .error')?.textContent ?? null,
      text: e.querySelector('.answer .markdown')?.textContent.slice(0, 4000) ?? null,
    })),
  );

// The status line of the last reply of the conversation shows.
export const lastStatusShown = (page, wait) =>
  comesTrue(
    page,
    () => {
      const answers = [...document.querySelectorAll('.conversation .exchange:not(.earlier) .answer')];
      return answers[answers.length - 1]?.querySelector('.turn-status');
    },
    wait,
  );

// The page reloaded, once its conversation has opened.
export async function reopen(page, wait) {
  await page.reload();
  await page.waitForFunction(() => document.querySelector('.conversation') && !document.querySelector('.conversation .busy'), wait);
}

// The fake model's connection saved under Settings → AI providers and
// chosen for replies; `steps` are webAppSteps'.
export async function connectFakeModel(page, { go, fillField, clickButton }) {
  await go(page, '#/settings/ai');
  await page.waitForSelector('form[aria-label="Save an AI connection"]', WAIT);
  await fillField(page, 'Connection id', 'fake');
  await fillField(page, 'Provider', 'anthropic');
  await fillField(page, 'Credential', 'sk-kavro-bots-test');
  await clickButton(page, 'Save connection');
  await page.waitForFunction(() => document.body.innerText.includes('anthropic'), WAIT);
  await fillField(page, 'Feature', 'agents.reply');
  await fillField(page, 'Feature connection', 'fake');
  await fillField(page, 'Model', 'claude-sonnet-5');
  await clickButton(page, 'Use for this feature');
  // The Features table shows the model once the choice is saved.
  await page.waitForFunction(
    () =>
      [...document.querySelectorAll('table.listing')]
        .find((t) => t.querySelector('caption')?.textContent === 'Features')
        ?.querySelector('tbody')
        ?.textContent.includes('claude-sonnet-5'),
    WAIT,
  );
}
