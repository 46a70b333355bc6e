// Settings → Backups as an administrator uses it, in Debian's chromium. The
// "set" phase: a bucket the service refuses, then an S3 destination with a
// prefix and access keys, then the key pair; what the page shows after each,
// and whether the keys are anywhere in the page (typed, then after the
// section is opened again). The "remove" phase: the keys, a leftover
// off-host address and token, then the destination. Screenshots at 1280x800 and 390x844 go to the given folder.
// Prints one JSON report.
// Usage: node web-app-backups.mjs '<json: {app, admin, password, shots, phase, bucket, region, prefix,
//   access_key, secret_key}>'
import { inChromium, webAppSteps, WAIT } from './web-app-steps.mjs';

const cfg = JSON.parse(process.argv[2]);
const report = { steps: [] };
const step = (name) => report.steps.push(name);
const { shoot, signIn, go, fillField, clickButton, waitText } = webAppSteps({ app: cfg.app, shots: cfg.shots, report });
const section = 'section[aria-label="Backups"]';

// The read-out of the section, as {label: shown value}.
const facts = (page) =>
  page.$eval(section, (s) => {
    const out = {};
    const dts = [...s.querySelectorAll('dl.facts dt')];
    for (const dt of dts) out[dt.textContent] = dt.nextElementSibling?.textContent ?? null;
    return out;
  });

// The notice or error the section shows once `text` is there.
async function shown(page, text) {
  await waitText(page, text);
  return page.$eval(section, (s) => ({
    notice: s.querySelector('.notice')?.textContent ?? null,
    error: s.querySelector('.error')?.textContent ?? null,
  }));
}

const keysInPage = (page) =>
  page.evaluate(
    (keys) => {
      const html = document.documentElement.outerHTML;
      const values = [...document.querySelectorAll('input')].map((i) => i.value);
      return keys.filter((k) => html.includes(k) || values.some((v) => v.includes(k)));
    },
    [cfg.access_key, cfg.secret_key],
  );

async function openSection(page) {
  await go(page, '#/');
  await go(page, '#/settings/backups');
  await page.waitForSelector(`${section} form[aria-label="Amazon S3 destination"]`, WAIT);
}

await inChromium({ app: cfg.app, shots: cfg.shots, report, failureShot: `backups-${cfg.phase}-failure.png` }, async (page) => {
  report.status = await signIn(page, cfg.admin, cfg.password);
  await openSection(page);
  if (cfg.phase === 'set') {
    step('refused bucket');
    await fillField(page, 'Bucket', 'Not_A_Bucket');
    await fillField(page, 'Region', cfg.region);
    await clickButton(page, 'Save destination', 'Backups');
    report.refused = await shown(page, 'Enter a valid Amazon S3 bucket name.');
    await shoot(page, 'backups-refused', `${section} .error`);

    step('destination');
    await fillField(page, 'Bucket', cfg.bucket);
    await fillField(page, 'Key prefix', cfg.prefix);
    await fillField(page, 'Signs in to S3 with', 'keys');
    await clickButton(page, 'Save destination', 'Backups');
    report.destination_saved = await shown(page, 'Destination saved.');
    report.after_destination = await facts(page);
    report.prefix_field = await page.$eval(`${section} input[name="prefix"]`, (i) => i.value);

    step('keys');
    await page.waitForSelector(`${section} form[aria-label="Access keys"]`, WAIT);
    await fillField(page, 'Access key ID', cfg.access_key);
    await fillField(page, 'Secret access key', cfg.secret_key);
    await clickButton(page, 'Save keys', 'Backups');
    report.keys_saved = await shown(page, 'Access keys saved.');
    report.after_keys = await facts(page);
    report.keys_in_page_after_save = await keysInPage(page);
    await shoot(page, 'backups-set', `${section} form[aria-label="Access keys"]`);

    step('opened again');
    await openSection(page);
    await page.waitForSelector(`${section} form[aria-label="Access keys"]`, WAIT);
    report.reopened = await facts(page);
    report.reopened_fields = await page.$$eval(`${section} input`, (inputs) => inputs.map((i) => [i.name, i.value]));
    report.keys_in_page_reopened = await keysInPage(page);
  } else {
    step('remove keys');
    await clickButton(page, 'Remove keys', 'Backups');
    report.keys_removed = await shown(page, 'Access keys removed.');
    report.after_keys_removed = await facts(page);

    step('remove the off-host leftovers');
    await clickButton(page, 'Remove the off-host address', 'Backups');
    await shown(page, 'Off-host address removed.');
    await clickButton(page, 'Remove the off-host token', 'Backups');
    report.offhost_removed = await shown(page, 'Off-host token removed.');
    report.after_offhost_removed = await facts(page);

    step('remove destination');
    await clickButton(page, 'Remove destination', 'Backups');
    report.destination_removed = await shown(page, 'Destination removed, with its access keys.');
    report.after_destination_removed = await facts(page);
    report.forms_left = await page.$$eval(`${section} form`, (forms) => forms.map((f) => f.getAttribute('aria-label')));
    await shoot(page, 'backups-removed');
  }
});
