// Chooses a free port for an address of the local stack given port 0 (used
// by scripts/run-local.sh). Arguments: the host, the lowest port of the
// kernel's ephemeral range, and the ports already chosen. Prints a port below
// that range, picked at random, that can be listened on now: outgoing
// connections take their ports from the range, so none of them takes this
// one before its program binds it. Exits 1 with a line when none is found.
const net = require("net");

const [bracketed, lowText, ...taken] = process.argv.slice(2);
const host = bracketed.replace(/^\[|\]$/g, "");
const low = Number(lowText);
const avoid = new Set(taken.map(Number));
// Below 1024 the ports need privileges; 16384 ports leave a collision with
// another stack choosing at the same time unlikely.
const floor = Math.max(1024, low - 16384);

const listens = (port) =>
  new Promise((resolve) => {
    const server = net.createServer();
    server.once("error", () => resolve(false));
    server.listen({ host, port, exclusive: true }, () => server.close(() => resolve(true)));
  });

(async () => {
  if (Number.isInteger(low) && low - floor >= 64) {
    for (let attempt = 0; attempt < 64; attempt++) {
      const port = floor + Math.floor(Math.random() * (low - floor));
      if (avoid.has(port)) continue;
      if (await listens(port)) {
        console.log(port);
        return;
      }
    }
  }
  console.log(`no free port below ${lowText} on ${host}`);
  process.exit(1);
})();
