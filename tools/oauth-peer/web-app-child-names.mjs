// Names a person types for a child module in Debian's chromium: the
// administrator signs in to the root's app and, on Settings → Child
// modules, tries each name of `refused` (each answer's error and whether a
// notice stands beside it), then `child`, whose folder an earlier database
// left in the module files; as the refusal says, the folder is moved out of
// the module files (to `moved_to`) and the same name is tried again.
// Screenshots at 1280x800 and 390x844 go to the given folder. Prints one
// JSON report.
// Usage: node web-app-child-names.mjs '<json: {app, admin, password, shots, refused: [..], child, folder, moved_to}>'
import fs from 'node:fs';
import { BUILD_WAIT, inChromium, webAppSteps, WAIT } from './web-app-steps.mjs';

const cfg = JSON.parse(process.argv[2]);
const report = { steps: [] };
const step = (name) => report.steps.push(name);
const { shoot, signIn, go, fillField, clickButton } = webAppSteps({ app: cfg.app, shots: cfg.shots, report });
const SECTION = 'section[aria-label="Child modules"]';

// Sends the form with `name` and waits for the answer: the section's error,
// or a child in the list under that key. Answers what the section shows then.
async function create(page, name, key) {
  await fillField(page, 'Display name', name);
  // The error of the last try is marked, so only this try's answer counts.
  await page.$$eval(`${SECTION} .error`, (es) => es.forEach((e) => e.setAttribute('data-seen', '')));
  await clickButton(page, 'Create module', 'Child modules');
  const outcome = await page.waitForFunction(
    (sel, k) => {
      const s = document.querySelector(sel);
      if (!s || s.querySelector('.busy')) return false;
      if (s.querySelector('.error:not([data-seen])')) return 'error';
      return k && s.querySelector(`li[data-child="${k}"]`) ? 'created' : false;
    },
    BUILD_WAIT,
    SECTION,
    key ?? null,
  );
  return page.$eval(
    SECTION,
    (s, o) => ({
      outcome: o,
      error: s.querySelector('.error:not([data-seen])')?.textContent ?? null,
      notice: s.querySelector('.notice')?.textContent ?? null,
      busy: s.querySelector('.busy')?.textContent ?? null,
    }),
    await outcome.jsonValue(),
  );
}

await inChromium({ app: cfg.app, shots: cfg.shots, report, failureShot: 'child-names-failure.png' }, async (page) => {
  report.root_status = await signIn(page, cfg.admin, cfg.password);
  await go(page, '#/settings/children');
  await page.waitForSelector('form[aria-label="Create a child module"]', WAIT);
  step('signed in');

  report.refused = [];
  for (const name of cfg.refused) report.refused.push({ name, ...(await create(page, name)) });
  await shoot(page, 'child-name-refused', SECTION);
  step('names refused');

  report.taken = await create(page, cfg.child, cfg.key);
  await shoot(page, 'child-name-taken', SECTION);
  step('name taken by a folder');

  // What the refusal says to do.
  fs.renameSync(cfg.folder, cfg.moved_to);
  report.again = await create(page, cfg.child, cfg.key);
  await shoot(page, 'child-made-again', SECTION);
  step('made again');
});
