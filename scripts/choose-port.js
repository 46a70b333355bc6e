// Chooses a free port for an address of the local stack given port 0 (used
// by scripts/run-local.sh). Arguments: the host, the lowest port of the
// kernel's ephemeral range, and the ports already chosen. Prints a port below
// that range that can be listened on now, the first from a random place:
// outgoing connections take their ports from the range, so none of them
// takes this one before its program binds it. Exits 1 with a line when none
// is found.
// With KAVRO_PORT_RESERVATIONS naming a folder of reservations (<port>.lock,
// each held by an flock of its holder, as the test suite reserves its
// ports), a port reserved there is never chosen, bound or not: a test holds
// its database front's port while the front restarts. The script then takes
// the reservation of the port it was given.
const fs = require("fs");
const net = require("net");
const path = require("path");

const [bracketed, lowText, ...taken] = process.argv.slice(2);
const host = bracketed.replace(/^\[|\]$/g, "");
const low = Number(lowText);
const avoid = new Set(taken.map(Number));
// Below 1024 the ports need privileges; 16384 ports leave a collision with
// another stack choosing at the same time unlikely.
const floor = Math.max(1024, low - 16384);

// Whether a reservation of `port` is held: its lock file's device and inode
// among the flocks the kernel lists (a waiter's line has "->" first).
const reserved = (() => {
  const folder = process.env.KAVRO_PORT_RESERVATIONS;
  if (!folder) return () => false;
  const held = new Set();
  for (const line of fs.readFileSync("/proc/locks", "utf8").split("\n")) {
    const lock = /^\d+: FLOCK\s+\S+\s+\S+\s+\d+\s+([0-9a-f]+):([0-9a-f]+):(\d+)\s/.exec(line);
    if (lock) held.add(`${parseInt(lock[1], 16)}:${parseInt(lock[2], 16)}:${lock[3]}`);
  }
  return (port) => {
    let file;
    try {
      file = fs.statSync(path.join(folder, `${port}.lock`));
    } catch {
      return false;
    }
    // The kernel's encoding of a device number in st_dev.
    const major = (file.dev >> 8) & 0xfff;
    const minor = (file.dev & 0xff) | ((file.dev >> 12) & 0xfff00);
    return held.has(`${major}:${minor}:${file.ino}`);
  };
})();

const listens = (port) =>
  new Promise((resolve) => {
    const server = net.createServer();
    server.once("error", () => resolve(false));
    server.listen({ host, port, exclusive: true }, () => server.close(() => resolve(true)));
  });

(async () => {
  if (Number.isInteger(low) && low - floor >= 64) {
    // From a random place in the range, the first free port: two stacks
    // choosing at once rarely meet, and a port is found while one is free.
    const span = low - floor;
    const start = Math.floor(Math.random() * span);
    for (let i = 0; i < span; i++) {
      const port = floor + ((start + i) % span);
      if (avoid.has(port) || reserved(port)) continue;
      if (await listens(port)) {
        console.log(port);
        return;
      }
    }
  }
  console.log(`no free port below ${lowText} on ${host}`);
  process.exit(1);
})();
