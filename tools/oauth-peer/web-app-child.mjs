// A child module's web app in Debian's chromium: the administrator signs in
// to the root's app, creates a child module on the Settings page, opens the
// child's app under its mount (/modules/<key>/, on the child's own origin)
// from the child list, signs in there, installs a pack with a page into the
// child, opens the rebuilt child app and the pack's page (which runs a
// query), and builds the child's app once more from its Settings.
// The child's files are listed in its app as soon as it is made, and a file
// written into its folder (below `module_root`) right after shows there too.
// Screenshots of each page at 1280x800 and 390x844 go to the given folder.
// Prints one JSON report.
// Usage: node web-app-child.mjs '<json: {app, admin, password, shots, child, module_root, pack: {repository, label, marker}}>'
import fs from 'node:fs';
import path from 'node:path';
import { BUILD_WAIT, inChromium, webAppSteps, WAIT } from './web-app-steps.mjs';

const cfg = JSON.parse(process.argv[2]);
const report = { steps: [] };
const step = (name) => report.steps.push(name);
const { shoot, signIn, go, navLabels, fillField, clickButton, waitInSection, installPack, openPackPage } = webAppSteps({
  app: cfg.app,
  shots: cfg.shots,
  report,
});

// What the open app read from its config.js.
async function servedConfig(page) {
  return page.evaluate(() => {
    const c = window.__KAVRO__ ?? {};
    return { moduleTarget: c.moduleTarget, namespace: c.namespace, appRpcUrl: c.appRpcUrl, issuer: c.mcpOAuthIssuer, clientId: c.mcpOAuthClientId };
  });
}

await inChromium({ app: cfg.app, shots: cfg.shots, report, failureShot: 'child-failure.png' }, async (page) => {
  // The sign-in requests the apps send to the authorization server.
  report.authorize_redirects = [];
  report.authorize_at = [];
  page.on('request', (r) => {
    const url = new URL(r.url());
    if (url.pathname.endsWith('/authorize') && url.searchParams.get('redirect_uri')) {
      report.authorize_redirects.push(url.searchParams.get('redirect_uri'));
      report.authorize_at.push(`${url.origin}${url.pathname} ${url.searchParams.get('client_id')}`);
    }
  });

  report.root_status = await signIn(page, cfg.admin, cfg.password);
  report.root_config = await servedConfig(page);
  step('signed in to the root');

  // The child, made from the root's Settings.
  await go(page, '#/settings/children');
  await page.waitForSelector('form[aria-label="Create a child module"]', WAIT);
  await fillField(page, 'Display name', cfg.child);
  await clickButton(page, 'Create module', 'Child modules');
  await waitInSection(page, 'Child modules', 'li[data-child] a', BUILD_WAIT);
  report.child_notice = await page.$eval('section[aria-label="Child modules"] .notice', (n) => n.textContent).catch(() => '');
  report.child_link = await page.$eval('section[aria-label="Child modules"] li[data-child] a', (a) => ({
    text: a.textContent,
    href: a.href,
    key: a.closest('li').getAttribute('data-child'),
  }));
  await shoot(page, 'child-created', 'section[aria-label="Child modules"]');
  step('child created');

  // Its own app, under its mount, with its own settings.
  await Promise.all([page.waitForNavigation(WAIT), page.click('section[aria-label="Child modules"] li[data-child] a')]);
  await page.waitForSelector('#sign-in', WAIT);
  report.child_address = new URL(page.url()).pathname;
  report.child_origin = new URL(page.url()).origin;
  report.child_config = await servedConfig(page);
  report.child_heading = await page.$eval('main h1', (h) => h.textContent);
  await shoot(page, 'child-sign-in');
  report.child_status = await signIn(page, cfg.admin, cfg.password, undefined, page.url());
  report.child_address_after_sign_in = page.url();
  await page.waitForSelector('table.listing', WAIT);
  // Its files, which the watcher projected when the child was made; then a
  // file written into its folder on the disk.
  const listed = (name) =>
    page
      .waitForFunction((n) => [...document.querySelectorAll('table.listing a')].some((a) => a.textContent === n), WAIT, name)
      .then(() => true, () => false);
  report.child_readme_listed = await listed('README.md');
  report.child_files = await page.$$eval('table.listing a', (as) => as.map((a) => a.textContent));
  fs.writeFileSync(path.join(cfg.module_root, 'system', 'modules', report.child_link.key, 'kvchild-landed.md'), '# Landed\n');
  report.child_write_listed = await listed('kvchild-landed.md');
  report.child_nav = await navLabels(page);
  // The frame names the module once it has read the module's name.
  await page.waitForFunction((name) => document.querySelector('.brand')?.textContent.endsWith(name), WAIT, cfg.child).catch(() => undefined);
  report.child_brand = await page.$eval('.brand', (b) => b.textContent);
  await shoot(page, 'child-files');
  await go(page, '#/settings/packs');
  await page.waitForSelector('section[aria-label="Packs"]', WAIT);
  await shoot(page, 'child-settings');
  step('signed in to the child');

  // The pack's page built into the child's app.
  const installed = await installPack(page, cfg.pack, 'child-');
  report.child_pack_preview = installed.preview;
  report.child_nav_with_pack = installed.nav;
  report.child_pack_route = installed.route;
  report.child_pack_page = installed.text;
  report.child_address_with_pack = new URL(page.url()).pathname;
  step('pack page opened in the child');

  // The child's app built again from its Settings keeps the pack's page.
  await go(page, '#/settings/web-app');
  await clickButton(page, 'Build the web app', 'Web app');
  await waitInSection(page, 'Web app', '.build-answer', BUILD_WAIT);
  report.child_build = await page.$eval('section[aria-label="Web app"] .build-answer', (a) => ({
    status: a.getAttribute('data-status'),
    fields: Object.fromEntries([...a.querySelectorAll('dd')].map((d) => [d.getAttribute('data-key'), d.textContent])),
  }));
  await shoot(page, 'child-build', 'section[aria-label="Web app"]');
  await page.reload();
  await page.waitForSelector('nav#nav a', WAIT);
  report.child_nav_after_build = await navLabels(page);
  await openPackPage(page, cfg.pack);
  step('child rebuilt');

  // The root's app is still the root's.
  await page.goto(cfg.app);
  await page.waitForSelector('nav#nav a', WAIT);
  report.root_nav_after = await navLabels(page);
  step('root unchanged');
});
