// Reading a query's answer: one result per statement, each a list of rows
// (SELECT) or a single value (RETURN).

// The first row of statement `index`, or its value when it is not a list.
export function statementRow(results: unknown, index = 0): any {
  const list = Array.isArray(results) ? results : [results];
  const statement = list[index];
  if (Array.isArray(statement)) return statement[0];
  return statement;
}

// Every row of statement `index`.
export function statementRows(results: unknown, index = 0): any[] {
  const list = Array.isArray(results) ? results : [results];
  const statement = list[index];
  if (Array.isArray(statement)) return statement;
  return statement === undefined || statement === null ? [] : [statement];
}
