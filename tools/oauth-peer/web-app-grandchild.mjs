// A child's administrator makes a grandchild and opens its app, walked in
// Debian's chromium. The root's administrator makes a child from the root's
// Settings → Child modules, opens the child's app and, in its Accounts, makes
// an administrator and a member of the child; in the root's Accounts she
// makes a second root administrator, who has not chosen a password yet. In a
// browser of her own the child's administrator signs in to the child's app
// (choosing her password), makes a grandchild from its Settings → Child
// modules and opens the grandchild's app, signed in, with its files and
// settings. In browsers of their own, the child's member is refused at the
// grandchild's app (with her temporary password too: she is not sent to
// change it), and the new root administrator, whose password is still the
// temporary one, is told at the child's app that she must change it. Last,
// the root's own list shows the grandchild under the child, and its link
// opens the grandchild's app; deleted from the child's app, the grandchild's
// open tab says at its next step that the module is gone. Screenshots at 1280x800 and 390x844 go to the given folder. Prints one JSON
// report.
// Usage: node web-app-grandchild.mjs '<json: {app, admin, password, shots, child, grandchild}>'
import { BUILD_WAIT, inChromium, ownBrowser, refusedSignIns, seenTexts, watchTexts, webAppSteps, WAIT } from './web-app-steps.mjs';

const cfg = JSON.parse(process.argv[2]);
const report = { steps: [] };
const step = (name) => report.steps.push(name);
const { shoot, textOf, signIn, go, fillField, clickButton, waitInSection, checkBox } = webAppSteps({
  app: cfg.app,
  shots: cfg.shots,
  report,
});

const people = {
  hana: { name: 'Hana Harbour', email: 'hana@kavro.localhost', chosen: 'hana-chosen-password-1' },
  milo: { name: 'Milo Member', email: 'milo@kavro.localhost', chosen: 'milo-chosen-password-1' },
  rita: { name: 'Rita Root', email: 'rita@kavro.localhost' },
};

// Makes an account on the open app's Accounts page; its temporary password.
async function makeAccount(page, person, admin) {
  await go(page, '#/accounts');
  await page.waitForSelector('section[aria-label="Create an account"]', WAIT);
  await fillField(page, 'Name', person.name);
  await fillField(page, 'E-mail', person.email);
  if (admin) await checkBox(page, 'Create an account', 'Administrator');
  await clickButton(page, 'Create account');
  await page.waitForFunction(
    (e) => document.querySelector('.temporary-password') && document.querySelector('section[aria-label="Create an account"] .notice')?.textContent.includes(e),
    WAIT,
    person.email,
  );
  return textOf(page, '.temporary-password');
}

// Makes a child from the open app's Settings → Child modules; the link the
// list then shows.
async function makeChild(page, name, shot) {
  await go(page, '#/settings/children');
  await page.waitForSelector('form[aria-label="Create a child module"]', WAIT);
  await fillField(page, 'Display name', name);
  await clickButton(page, 'Create module', 'Child modules');
  await waitInSection(page, 'Child modules', 'li[data-child] a', BUILD_WAIT);
  const link = await page.$eval('section[aria-label="Child modules"] li[data-child] a', (a) => ({
    text: a.textContent,
    href: a.href,
    key: a.closest('li').getAttribute('data-child'),
  }));
  await shoot(page, shot, 'section[aria-label="Child modules"]');
  return link;
}

// A sign-in at `at` that the authorization server refuses: its status and
// the words above the form it shows again.
async function refusedSignIn(page, at, email, password) {
  const [tried] = await refusedSignIns(page, at, email, [password]);
  return { status: tried.status, alert: tried.alert };
}

await inChromium({ app: cfg.app, shots: cfg.shots, report, failureShot: 'grandchild-failure.png' }, async (root) => {
  await signIn(root, cfg.admin, cfg.password);
  const rita = await makeAccount(root, people.rita, true);
  const child = await makeChild(root, cfg.child, 'grandchild-root-children');
  report.child = child;
  step('child made at the root');

  await signIn(root, cfg.admin, cfg.password, undefined, child.href);
  const hana = await makeAccount(root, people.hana, true);
  const milo = await makeAccount(root, people.milo, false);
  await shoot(root, 'grandchild-child-accounts', 'section[aria-label="Create an account"]');
  step('the child has an administrator and a member');

  const own = await ownBrowser(root);
  report.hana_child_status = await signIn(own, people.hana.email, hana, people.hana.chosen, child.href);
  const grandchild = await makeChild(own, cfg.grandchild, 'grandchild-made');
  report.grandchild = grandchild;
  step('the child administrator made a grandchild');

  await Promise.all([own.waitForNavigation(WAIT), own.click('section[aria-label="Child modules"] li[data-child] a')]);
  report.grandchild_address = own.url();
  report.hana_grandchild_status = await signIn(own, people.hana.email, people.hana.chosen, undefined, own.url());
  await own.waitForSelector('table.listing', WAIT);
  report.grandchild_files = await own.$$eval('table.listing a', (as) => as.map((a) => a.textContent));
  await shoot(own, 'grandchild-files');
  await go(own, '#/settings/children');
  await own.waitForSelector('form[aria-label="Create a child module"]', WAIT);
  report.grandchild_settings = await own.$$eval('nav[aria-label="Settings sections"] a', (as) => as.map((a) => a.textContent));
  await shoot(own, 'grandchild-settings');
  step('the grandchild app is open, signed in');

  const member = await ownBrowser(root);
  // Still with the temporary password: the grandchild would not let her in
  // whatever her password, so she is not sent to change it.
  report.milo_temporary_grandchild_refusal = await refusedSignIn(member, grandchild.href, people.milo.email, milo);
  await shoot(member, 'grandchild-member-temporary-refused');
  report.milo_child_status = await signIn(member, people.milo.email, milo, people.milo.chosen, child.href);
  report.milo_grandchild_refusal = await refusedSignIn(member, grandchild.href, people.milo.email, people.milo.chosen);
  await shoot(member, 'grandchild-member-refused');
  step('the member is refused at the grandchild');

  const pending = await ownBrowser(root);
  report.rita_child_refusal = await refusedSignIn(pending, child.href, people.rita.email, rita);
  await shoot(pending, 'grandchild-reset-pending');
  step('a root account that must change its password is told so');

  // The root's list shows the grandchild under its parent, and its link
  // opens the grandchild's app. The tab is signed in at the root's app
  // still.
  await root.goto(cfg.app);
  await root.waitForFunction(() => document.querySelector('#status')?.textContent.startsWith('Signed in as'), WAIT);
  await go(root, '#/settings/children');
  await waitInSection(root, 'Child modules', `li[data-child="${child.key}"] li[data-child="${grandchild.key}"] a`, WAIT);
  report.root_children = await root.$$eval('section[aria-label="Child modules"] li[data-child]', (lis) =>
    lis.map((li) => ({
      key: li.getAttribute('data-child'),
      under: li.parentElement.closest('li[data-child]')?.getAttribute('data-child') ?? null,
      link: li.querySelector(':scope > a').getAttribute('href'),
      shown: li.querySelector(':scope > .muted')?.textContent ?? null,
      delete: !!li.querySelector(':scope > button'),
    })),
  );
  await shoot(root, 'grandchild-root-tree', 'section[aria-label="Child modules"]');
  await Promise.all([
    root.waitForNavigation(WAIT),
    root.click(`section[aria-label="Child modules"] li[data-child="${grandchild.key}"] > a`),
  ]);
  report.root_grandchild_address = root.url();
  report.root_grandchild_status = await signIn(root, cfg.admin, cfg.password, undefined, root.url());
  await shoot(root, 'grandchild-opened-from-root');
  step('the root lists the grandchild under its parent and opens it');

  // The grandchild is deleted from the child's app while the child's
  // administrator still has the grandchild's app open: her tab's next step
  // says the module is gone.
  await own.bringToFront();
  await go(own, '#/files/');
  await own.waitForSelector('table.listing', WAIT);
  await watchTexts(own);
  // The root's tab signed in at the child's app before: it still is.
  await root.bringToFront();
  await root.goto(child.href);
  await root.waitForFunction(() => document.querySelector('#status')?.textContent.startsWith('Signed in as'), WAIT);
  await go(root, '#/settings/children');
  await waitInSection(root, 'Child modules', `li[data-child="${grandchild.key}"] > button`, WAIT);
  await root.click(`section[aria-label="Child modules"] li[data-child="${grandchild.key}"] > button`);
  await root.waitForFunction(
    (key) =>
      document.querySelector('section[aria-label="Child modules"] .notice')?.textContent.startsWith('Deleted') &&
      !document.querySelector(`section[aria-label="Child modules"] li[data-child="${key}"]`),
    BUILD_WAIT,
    grandchild.key,
  );
  report.deleted_notice = await textOf(root, 'section[aria-label="Child modules"] .notice');
  await own.bringToFront();
  await go(own, '#/settings/module');
  const told = await own.waitForFunction(() => document.querySelector('main#main [role="alert"]'), WAIT).then(
    () => true,
    () => false,
  );
  report.deleted_tab_says = told
    ? await own.$$eval('main#main [role="alert"]', (es) => es.map((e) => e.textContent))
    : { nothing_said: (await own.evaluate(() => document.body.innerText)).slice(0, 1500) };
  report.deleted_tab_texts = await seenTexts(own);
  await shoot(own, 'grandchild-deleted-tab');
  step('the tab of a deleted module says it is gone');
});
