// A root administrator whom a child's administrator disabled in the child
// signs in there again, walked in Debian's chromium. She signs in at the
// child's app once (the child then knows her as an administrator from
// above); in a browser of his own the child's administrator presses Disable
// beside her on the child's Accounts page; her fresh sign-in there with her
// right password is the sign-in page again, saying why and what she can do,
// with her address kept and the form to try again. Screenshots at 1280x800
// and 390x844 go to the given folder. Prints one JSON report.
// Usage: node web-app-disabled-at-child.mjs '<json: {app, child_app, admin, password, person, person_password, shots}>'
import { inChromium, ownBrowser, refusedSignIns, webAppSteps, WAIT } from './web-app-steps.mjs';

const cfg = JSON.parse(process.argv[2]);
const report = { steps: [] };
const step = (name) => report.steps.push(name);
const { shoot, signIn, go, clickButton } = webAppSteps({ app: cfg.app, shots: cfg.shots, report });

await inChromium({ app: cfg.child_app, shots: cfg.shots, report, failureShot: 'disabled-at-child-failure.png' }, async (page) => {
  report.first_status = await signIn(page, cfg.person, cfg.person_password, undefined, cfg.child_app);
  step('she signed in at the child once');

  const admin = await ownBrowser(page);
  admin.on('dialog', (d) => void d.accept());
  await signIn(admin, cfg.admin, cfg.password, undefined, cfg.child_app);
  await go(admin, '#/accounts');
  await admin.waitForFunction((email) => [...document.querySelectorAll('table.people tbody tr')].some((r) => r.textContent.includes(email)), WAIT, cfg.person);
  // Her row's Disable button; the page asks first, and the walk accepts.
  await admin.evaluate((email) => {
    const row = [...document.querySelectorAll('table.people tbody tr')].find((r) => r.textContent.includes(email));
    row.setAttribute('data-walk', 'her-row');
  }, cfg.person);
  await admin.click('tr[data-walk="her-row"] button');
  await admin.waitForFunction(
    (email) => [...document.querySelectorAll('table.people tbody tr')].some((r) => r.textContent.includes(email) && r.textContent.includes('disabled')),
    WAIT,
    cfg.person,
  );
  await shoot(admin, 'disabled-at-child-accounts', 'table.people');
  step('the child administrator disabled her there');

  const fresh = await ownBrowser(page);
  [report.refused] = await refusedSignIns(fresh, cfg.child_app, cfg.person, [cfg.person_password]);
  report.refused.content_type = await fresh.evaluate(() => document.contentType);
  report.refused.form = !!(await fresh.$('form[action="authorize"] input[name="password"]'));
  report.refused.page_text = await fresh.evaluate(() => document.body.innerText.slice(0, 600));
  await shoot(fresh, 'disabled-at-child-sign-in', 'p.alert');
  step('her fresh sign-in there says why, with the form');
});
