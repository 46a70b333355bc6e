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
  if (posted.status !== 302) {
    // A refused sign-in is the page again with its message; report the message.
    const body = await posted.text();
    const alert = body.match(/<p class="alert" role="alert">([^<]*)<\/p>/);
    throw new Error(`sign-in answered ${posted.status}: ${alert ? alert[1] : body}`);
  }
  return new URL(posted.headers.get('location'));
}

// The status an MCP initialize at `mcpUrl` with `token` as its bearer gets:
// whether the service takes the token.
export async function mcpInitializeStatus(mcpUrl, token, clientName) {
  const answer = await fetch(mcpUrl, {
    method: 'POST',
    headers: {
      authorization: `Bearer ${token}`,
      'content-type': 'application/json',
      accept: 'application/json, text/event-stream',
    },
    body: JSON.stringify({
      jsonrpc: '2.0',
      id: 1,
      method: 'initialize',
      params: { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: clientName, version: '1' } },
    }),
  });
  await answer.body?.cancel();
  return answer.status;
}
