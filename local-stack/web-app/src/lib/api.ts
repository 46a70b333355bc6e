// Calls of the service's HTTP APIs with the signed-in bearer and the served
// module. A refused token is refreshed once and the call made again; an
// error answer becomes an ApiError carrying the service's own text; a 503
// or no answer at all is an outage the frame is told of (availability.ts),
// and so is a hold of the person (403 account_held, with until when and
// why).

import { currentTokens, refreshTokens } from "@/lib/auth";
import { heldRefusalText, reportAnswered, reportHeld, reportOutage, type Hold } from "@/lib/availability";
import { requireConfig, serviceUrl } from "@/lib/config";

export class ApiError extends Error {
  constructor(
    message: string,
    readonly status: number,
    readonly code?: string,
    readonly body?: unknown,
  ) {
    super(message);
  }
}

const UNREACHABLE = "The service cannot be reached; try again once it runs.";
const UNAVAILABLE = "The service is unavailable for the moment; try again shortly.";

// The service's refusals that are written for programs, as a person reads
// them; any other text is shown as the service wrote it.
const IN_WORDS: [RegExp, (m: RegExpMatchArray) => string][] = [
  [/^target record has no write grant for '(.*)'$/, (m) => `You may not write in ${m[1]}.`],
  [/^destination already exists(?:: (.*))?$/, (m) => `${m[1] ?? "That name"} already exists; choose another name.`],
  [/^folder confirmation is required$/, () => "The folder changed while you were deciding; look at it again and retry."],
  [/^folder operation not permitted$/, () => "You may not move or delete this folder."],
  [/^file read not permitted$/, () => "You may not read this file."],
  [/^file not found$/, () => "There is no such file."],
  [/^original preview format is unsupported$/, () => "This file cannot be shown here: it is not an image or PDF the page can display safely."],
  [/^Enter a valid endpoint\.$/, () => "Enter an https address, or the operator's own address for a provider on this machine."],
  [/(?:^|: )dot path segments are not allowed$/, () => "A file or folder name may not be \".\" or \"..\"."],
  [/^the sign-in cannot be checked now; try again shortly$/, () => "The service cannot check your sign-in for the moment; try again shortly."],
  // The page's calls name its own module: one that is gone was deleted
  // while the page was open.
  [/^MCP module binding failed for this request: no module is named `[^`]*`/, () => "This module is not there any more: it may have been deleted. Open the module above it, or ask an administrator."],
];

export function inWords(message: string): string {
  for (const [pattern, say] of IN_WORDS) {
    const m = message.match(pattern);
    if (m) return say(m);
  }
  return message;
}

// The hold an answer tells of: the service's code for a person the
// database holds away, with until when and why.
function holdOf(status: number, body: unknown): Hold | null {
  if (status !== 403 || !body || typeof body !== "object") return null;
  const b = body as Record<string, unknown>;
  if (b.error !== "account_held" || typeof b.held_until !== "string") return null;
  return { until: b.held_until, because: typeof b.held_because === "string" ? b.held_because : "" };
}

// What a refused call says. A hold is told to the frame as well, and said
// here in a line of the page's own.
function errorText(status: number, body: unknown, raw: string): { message: string; code?: string } {
  const hold = holdOf(status, body);
  if (hold) {
    reportHeld(hold);
    return { message: heldRefusalText(hold), code: "account_held" };
  }
  if (body && typeof body === "object") {
    const b = body as Record<string, unknown>;
    const text = [b.error_description, b.message, b.error].find((v) => typeof v === "string" && v !== "");
    if (typeof text === "string") return { message: inWords(text), code: typeof b.code === "string" ? b.code : undefined };
  }
  const trimmed = raw.trim();
  if (trimmed && trimmed.length < 400 && !trimmed.startsWith("<")) return { message: trimmed };
  if (status === 401) return { message: "You are not signed in." };
  if (status === 503) return { message: UNAVAILABLE };
  if (status === 403) return { message: "You may not do this." };
  return { message: `The service answered ${status}.` };
}

// Whether the service could work with the call: a 503 or no answer at all
// is an outage, which the frame shows and waits out; any other answer means
// the service is there again, and one that went through (2xx) that the
// person may use the database again.
// The header is read only on a 503: the browser logs every read of a header
// an answer does not expose.
function noteAvailability(status: number, retryAfter: () => string | null, sentAt: number): void {
  if (status === 503) reportOutage("unavailable", retryAfter());
  else if (status !== 0) reportAnswered(sentAt, status >= 200 && status < 300);
}

async function send(path: string, init: RequestInit, retry: boolean): Promise<Response> {
  const headers = new Headers(init.headers);
  const token = currentTokens()?.access;
  if (token) headers.set("authorization", `Bearer ${token}`);
  headers.set("kavro-module", requireConfig().moduleTarget);
  let answer: Response;
  const sentAt = performance.now();
  try {
    answer = await fetch(serviceUrl(path), { ...init, headers });
  } catch (e) {
    // A request the page itself gave up on is no outage.
    if (e instanceof DOMException && e.name === "AbortError") throw e;
    reportOutage("unreachable");
    throw new ApiError(UNREACHABLE, 0);
  }
  noteAvailability(answer.status, () => answer.headers.get("retry-after"), sentAt);
  if (answer.status === 401 && retry && currentTokens()?.refresh) {
    const renewed = await refreshTokens();
    if (renewed) return send(path, init, false);
  }
  return answer;
}

export async function call(path: string, init: RequestInit = {}): Promise<Response> {
  const answer = await send(path, init, true);
  if (answer.ok) return answer;
  const raw = await answer.text().catch(() => "");
  let body: unknown;
  try {
    body = JSON.parse(raw);
  } catch {
    body = undefined;
  }
  const { message, code } = errorText(answer.status, body, raw);
  throw new ApiError(message, answer.status, code, body);
}

export async function getJson<T = any>(path: string): Promise<T> {
  const answer = await call(path, { method: "GET" });
  return (await answer.json()) as T;
}

export async function postJson<T = any>(path: string, body: unknown, method = "POST"): Promise<T> {
  const answer = await call(path, {
    method,
    headers: { "content-type": "application/json" },
    body: JSON.stringify(body ?? {}),
  });
  if (answer.status === 204) return undefined as T;
  const text = await answer.text();
  return (text ? JSON.parse(text) : undefined) as T;
}

export function moduleName(): string {
  return requireConfig().moduleTarget;
}

// An upload with progress: fetch gives no upload progress, so this one
// request goes through XMLHttpRequest.
export function uploadForm(
  path: string,
  form: FormData,
  onProgress: (fraction: number) => void,
): Promise<unknown> {
  const attempt = (retry: boolean): Promise<unknown> =>
    new Promise((resolve, reject) => {
      const xhr = new XMLHttpRequest();
      xhr.open("POST", serviceUrl(path));
      const token = currentTokens()?.access;
      if (token) xhr.setRequestHeader("authorization", `Bearer ${token}`);
      xhr.setRequestHeader("kavro-module", requireConfig().moduleTarget);
      xhr.upload.onprogress = (e) => {
        if (e.lengthComputable) onProgress(e.loaded / e.total);
      };
      const sentAt = performance.now();
      xhr.onerror = () => {
        reportOutage("unreachable");
        reject(new ApiError("The upload could not reach the service.", 0));
      };
      xhr.onload = () => {
        noteAvailability(xhr.status, () => xhr.getResponseHeader("retry-after"), sentAt);
        let body: unknown;
        try {
          body = JSON.parse(xhr.responseText);
        } catch {
          body = undefined;
        }
        if (xhr.status >= 200 && xhr.status < 300) {
          onProgress(1);
          resolve(body);
          return;
        }
        if (xhr.status === 401 && retry && currentTokens()?.refresh) {
          void refreshTokens().then((t) => (t ? attempt(false).then(resolve, reject) : reject(new ApiError("You are not signed in.", 401))));
          return;
        }
        const { message, code } = errorText(xhr.status, body, xhr.responseText);
        reject(new ApiError(message, xhr.status, code, body));
      };
      xhr.send(form);
    });
  return attempt(true);
}
