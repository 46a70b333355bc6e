// Engine values to the server's JSON form: record ids, datetimes, durations,
// uuids and decimals as their text, NONE dropped from objects and null in
// arrays, integers beyond 2^53 written with all their digits.

import { Value } from "surrealdb";

function render(value, out) {
  if (value === null || value === undefined) {
    out.push("null");
    return;
  }
  switch (typeof value) {
    case "string":
      out.push(JSON.stringify(value));
      return;
    case "number":
      out.push(Number.isFinite(value) ? JSON.stringify(value) : "null");
      return;
    case "bigint":
      out.push(value.toString());
      return;
    case "boolean":
      out.push(value ? "true" : "false");
      return;
    case "object":
      break;
    default:
      out.push("null");
      return;
  }
  if (value instanceof Date) {
    out.push(JSON.stringify(value.toISOString()));
    return;
  }
  if (value instanceof Value) {
    const j = value.toJSON();
    if (typeof j === "string") {
      out.push(JSON.stringify(j));
    } else {
      render(j, out);
    }
    return;
  }
  if (value instanceof Uint8Array || value instanceof ArrayBuffer) {
    render(Array.from(new Uint8Array(value)), out);
    return;
  }
  if (Array.isArray(value) || value instanceof Set) {
    out.push("[");
    let first = true;
    for (const item of value) {
      if (!first) out.push(",");
      first = false;
      render(item, out);
    }
    out.push("]");
    return;
  }
  const entries = value instanceof Map ? [...value.entries()] : Object.entries(value);
  out.push("{");
  let first = true;
  for (const [k, v] of entries) {
    if (v === undefined) continue;
    if (!first) out.push(",");
    first = false;
    out.push(JSON.stringify(String(k)), ":");
    render(v, out);
  }
  out.push("}");
}

export function toJsonText(value) {
  const out = [];
  render(value, out);
  return out.join("");
}
