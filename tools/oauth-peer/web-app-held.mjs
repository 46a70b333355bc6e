// A person the database front holds away after a statement of hers ended it
// signs in to the web app in Debian's chromium with her right password: the
// sign-in page shows her, above the form, why and until when (screenshots
// at 1280x800 and 390x844 go to the given folder). Prints one JSON report:
// {tried: {status, alert, email}}.
// Usage: node web-app-held.mjs '<json: {app, email, password, shots}>'
import { inChromium, refusedSignIns, webAppSteps } from './web-app-steps.mjs';

const cfg = JSON.parse(process.argv[2]);
const report = {};
const { shoot } = webAppSteps({ app: cfg.app, shots: cfg.shots, report });

await inChromium({ app: cfg.app, shots: cfg.shots, report, failureShot: 'held-failure.png' }, async (page) => {
  [report.tried] = await refusedSignIns(page, cfg.app, cfg.email, [cfg.password]);
  await shoot(page, 'held-sign-in', 'p.alert');
});
