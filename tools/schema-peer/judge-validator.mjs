// Judges JSON Schema rows with ajv, each by the draft its "$schema" names
// (none: draft 7), format assertions off, unknown keywords refused. Reads
// the file named by the first argument:
//   {"rows": [{"schema": <schema>, "value": <any>}, ...]}
// and prints {"rows": [{"compiled": bool, "valid": bool|null,
//   "keyword": text|null, "instancePath": text|null}, ...]} on one line.
import { readFileSync } from 'node:fs';
import Ajv from 'ajv';
import Ajv2019 from 'ajv/dist/2019.js';
import Ajv2020 from 'ajv/dist/2020.js';

const options = {
  strict: true,
  strictTypes: false,
  strictTuples: false,
  strictRequired: false,
  validateFormats: false,
  allErrors: false,
};

function ajvFor(schema) {
  const named = schema && typeof schema === 'object' ? schema.$schema : undefined;
  if (typeof named === 'string' && named.includes('2020-12')) return new Ajv2020(options);
  if (typeof named === 'string' && named.includes('2019-09')) return new Ajv2019(options);
  return new Ajv(options);
}

const input = JSON.parse(readFileSync(process.argv[2], 'utf8'));
const rows = input.rows.map(({ schema, value }) => {
  let validate;
  try {
    validate = ajvFor(schema).compile(schema);
  } catch (e) {
    return { compiled: false, valid: null, keyword: null, instancePath: null };
  }
  const valid = validate(value);
  const first = valid ? null : validate.errors[0];
  return { compiled: true, valid, keyword: first ? first.keyword : null, instancePath: first ? first.instancePath : null };
});
console.log(JSON.stringify({ rows }));
