// Signs in on the authorize page the way a browser posts its form: the
// page's hidden inputs, the e-mail and the password, posted back to the
// form's action; returns the redirect the server answers with.
// No dependencies, so other peers import it too.

function hiddenInputs(html) {
  const fields = {};
  for (const m of html.matchAll(/<input type="hidden" name="([^"]*)" value="([^"]*)">/g)) {
    fields[m[1]] = m[2].replace(/&quot;/g, '"').replace(/&lt;/g, '<').replace(/&gt;/g, '>').replace(/&amp;/g, '&');
  }
  return fields;
}

export async function signInThroughPage(authorizeUrl, email, password) {
  const page = await fetch(authorizeUrl, { redirect: 'manual' });
  const html = await page.text();
  if (page.status !== 200) throw new Error(`authorize page answered ${page.status}: ${html}`);
  const form = new URLSearchParams({ ...hiddenInputs(html), email, password });
  const action = new URL('authorize', authorizeUrl);
  const posted = await fetch(action, {
    method: 'POST',
    redirect: 'manual',
    headers: { 'content-type': 'application/x-www-form-urlencoded', origin: action.origin },
    body: form.toString(),
  });
  if (posted.status !== 302) throw new Error(`sign-in answered ${posted.status}: ${await posted.text()}`);
  return new URL(posted.headers.get('location'));
}
