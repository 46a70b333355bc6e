// What the permission benchmarks share: the module kernel's files as the
// schema apply reads them, and the engine's own time of a statement.

import fs from "node:fs";
import path from "node:path";

// The kernel's files in path order, with the module root filled in.
export function kernelFiles(root, moduleRoot) {
  const out = [];
  const walk = (dir) => {
    for (const name of fs.readdirSync(dir).sort()) {
      const full = path.join(dir, name);
      if (fs.statSync(full).isDirectory()) walk(full);
      else if (name.endsWith(".surql")) out.push(fs.readFileSync(full, "utf8").replaceAll("${MODULE_ROOT}", moduleRoot));
    }
  };
  walk(path.join(root, "module-template/system/database/schema"));
  return out;
}

// The engine's "time" of one statement's answer, in microseconds.
export function micros(time) {
  const m = /^([\d.]+)(ns|µs|us|ms|s)$/.exec(time);
  const scale = { ns: 0.001, "µs": 1, us: 1, ms: 1000, s: 1e6 }[m[2]];
  return Number(m[1]) * scale;
}

// The median engine time of `runs` runs of one statement, in microseconds,
// with the last run's result; `query` answers the statement's results.
export async function medianTime(query, session, text, runs) {
  const times = [];
  let result;
  for (let i = 0; i < runs; i++) {
    const [answer] = await query(session, text);
    times.push(micros(answer.time));
    result = answer.result;
  }
  times.sort((a, b) => a - b);
  return { us: times[Math.floor(times.length / 2)], result };
}
