// A failure as a peer's report keeps it: its message (or its stack) and the
// causes under it. fetch and the SDK put what went wrong in the cause: their
// own message ("fetch failed") says only that something did.
export function failureText(e, { stack = false } = {}) {
  const lines = [];
  let at = e;
  for (let depth = 0; at !== undefined && at !== null && depth < 5; depth++) {
    const text = String(stack && depth === 0 && at.stack ? at.stack : (at.message ?? at));
    lines.push(depth === 0 ? text : `caused by: ${at.code ? `${at.code}: ` : ''}${text}`);
    at = at.cause;
  }
  return lines.join('\n');
}
