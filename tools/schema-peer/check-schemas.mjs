// Compiles JSON Schemas with ajv in draft 2020-12 strict mode and judges
// sample values against them. Reads one JSON document on stdin:
//   {"schemas": {"<name>": <schema>, ...},
//    "cases": [{"schema": "<name>", "value": <any>}, ...]}
// and prints {"compiled": {"<name>": "ok" | "<error>"}, "results": [true|false|"<error>", ...]}.
import Ajv2020 from 'ajv/dist/2020.js';

const input = JSON.parse(await new Promise((resolve) => {
  let text = '';
  process.stdin.setEncoding('utf8');
  process.stdin.on('data', (d) => { text += d; });
  process.stdin.on('end', () => resolve(text));
}));

const ajv = new Ajv2020({ strict: true, allErrors: false });
// The integer formats the schemas name: a whole number within the width.
const ranges = {
  uint32: [0n, 4294967295n],
  uint64: [0n, 18446744073709551615n],
  uint: [0n, 18446744073709551615n],
  int64: [-9223372036854775808n, 9223372036854775807n],
};
for (const [name, [lo, hi]] of Object.entries(ranges)) {
  ajv.addFormat(name, {
    type: 'number',
    validate: (n) => Number.isInteger(n) && BigInt(n) >= lo && BigInt(n) <= hi,
  });
}

const compiled = {};
const validators = {};
for (const [name, schema] of Object.entries(input.schemas)) {
  try {
    validators[name] = ajv.compile(schema);
    compiled[name] = 'ok';
  } catch (e) {
    compiled[name] = String(e && e.message ? e.message : e);
  }
}
const results = (input.cases || []).map((c) => {
  const v = validators[c.schema];
  if (!v) return `no compiled schema ${c.schema}`;
  return v(c.value) ? true : false;
});
console.log(JSON.stringify({ compiled, results }));
