// An administrator's right that a child module holds because she
// administers the root ends there when it ends at the root, walked in
// Debian's chromium. A root administrator signs in at the child's app (an
// administrator there too); the root then makes her a member, with her tab
// left alone: the tab stops reading "(administrator)" by itself and says
// why, its Accounts page is no longer hers to open, and the tab's own bearer
// is refused an account creation there, in words that name the right it
// takes. A fresh sign-in in a browser of her own
// is no administrator of the child either. Screenshots at 1280x800 and
// 390x844 go to the given folder. Prints one JSON report.
// Usage: node web-app-rights.mjs '<json: {app, child_app, child_id, service, db, db_password, person, person_password, shots}>'
import { inChromium, webAppSteps, SIZES, WAIT } from './web-app-steps.mjs';

const cfg = JSON.parse(process.argv[2]);
const report = { steps: [] };
const step = (name) => report.steps.push(name);
const { shoot, signIn, go } = webAppSteps({ app: cfg.app, shots: cfg.shots, report });

const status = (page) => page.$eval('#status', (e) => e.textContent).catch(() => null);

// One statement as the database's root user, in the root module's database:
// its result.
async function rootSql(text) {
  const answer = await fetch(new URL('/sql', cfg.db), {
    method: 'POST',
    headers: {
      accept: 'application/json',
      authorization: `Basic ${Buffer.from(`root:${cfg.db_password}`).toString('base64')}`,
      'surreal-ns': 'root',
      'surreal-db': 'main',
    },
    body: text,
  });
  const results = await answer.json();
  if (!answer.ok || results[0]?.status !== 'OK') throw new Error(`the root database refused ${text}: ${JSON.stringify(results)}`);
  return results[0].result;
}

await inChromium({ app: cfg.child_app, shots: cfg.shots, report, failureShot: 'rights-failure.png' }, async (tab) => {
  report.child_status = await signIn(tab, cfg.person, cfg.person_password, undefined, cfg.child_app);
  await shoot(tab, 'rights-child-administrator');
  step('signed in at the child as an administrator of the root');

  report.demoted = await rootSql(`UPDATE user SET is_admin = false WHERE email = ${JSON.stringify(cfg.person)} RETURN VALUE is_admin;`);
  // Nothing is done in the tab: it hears of the change by itself.
  await tab.bringToFront();
  await tab.waitForFunction(() => {
    const s = document.querySelector('#status')?.textContent ?? '';
    return s.startsWith('Signed in as') && !s.endsWith('(administrator)');
  }, WAIT);
  report.tab_after_demotion = await status(tab);
  // The frame says why the right ended.
  report.right_ended = await tab.$eval('#right-ended', (e) => e.textContent).catch(() => null);
  await shoot(tab, 'rights-tab-demoted');
  step('the open tab is no administrator of the child');

  await go(tab, '#/accounts');
  await tab.waitForSelector('main#main p.error[role="alert"]', WAIT);
  report.accounts_after_demotion = await tab.$eval('main#main p.error[role="alert"]', (p) => p.textContent);
  report.nav_after_demotion = await tab.$$eval('nav#nav a', (as) => as.map((a) => a.textContent));
  await shoot(tab, 'rights-accounts-refused');
  // The tab's own bearer, as the Accounts page would send it.
  const tokens = await tab.evaluate(() => {
    const key = Object.keys(sessionStorage).find((k) => k.endsWith(':tokens'));
    return JSON.parse(sessionStorage.getItem(key));
  });
  const created = await fetch(new URL('/api/web/accounts/create', cfg.service), {
    method: 'POST',
    headers: { authorization: `Bearer ${tokens.access}`, 'kavro-module': cfg.child_id, 'content-type': 'application/json' },
    body: JSON.stringify({ name: 'Made After Demotion', email: 'made-after-demotion@kavro.localhost', is_admin: false }),
  });
  report.create_after_demotion = { status: created.status, body: await created.json().catch(() => null) };
  step('the open tab cannot make an account in the child');

  const context = await tab.browser().createBrowserContext();
  const fresh = await context.newPage();
  await fresh.setViewport({ width: SIZES[0].width, height: SIZES[0].height });
  report.fresh_status = await signIn(fresh, cfg.person, cfg.person_password, undefined, cfg.child_app);
  await fresh.waitForSelector('table.listing', WAIT);
  report.fresh_nav = await fresh.$$eval('nav#nav a', (as) => as.map((a) => a.textContent));
  await shoot(fresh, 'rights-fresh-sign-in');
  await context.close();
  step('a fresh sign-in is no administrator of the child');
});
