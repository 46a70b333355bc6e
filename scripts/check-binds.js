// Checks the local stack's listen addresses before anything starts (used by
// scripts/run-local.sh).
// Each NAME=ADDRESS: an IP address and a port, free on this machine. Prints
// one line per fault and exits 1 when there is any.
const net = require("net");
const faults = [];
const parse = (value) => {
  const m = /^(?:\[([^\]]+)\]|([^:\[\]]+)):(\d{1,5})$/.exec(value);
  if (!m) return null;
  const host = m[1] ?? m[2];
  const port = Number(m[3]);
  if ((m[1] !== undefined ? net.isIPv6(host) : net.isIPv4(host)) && port <= 65535) return { host, port };
  return null;
};
const free = ({ host, port }) =>
  new Promise((resolve) => {
    const server = net.createServer();
    server.once("error", (e) => resolve(e.code));
    server.listen({ host, port, exclusive: true }, () => server.close(() => resolve(null)));
  });
(async () => {
  for (const arg of process.argv.slice(2)) {
    const at = arg.indexOf("=");
    const name = arg.slice(0, at);
    const value = arg.slice(at + 1);
    const address = parse(value);
    if (!address) {
      faults.push(`${name}=${value} is not an IP address and port (like 127.0.0.1:8000)`);
      continue;
    }
    if (address.port === 0) continue;
    const refused = await free(address);
    if (refused === "EADDRINUSE") {
      faults.push(`${name}=${value}: the port is in use by another program (another local stack?); stop it, or choose another port with ${name}`);
    } else if (refused) {
      faults.push(`${name}=${value}: cannot listen there (${refused})`);
    }
  }
  for (const f of faults) console.log(f);
  process.exit(faults.length ? 1 : 0);
})();
