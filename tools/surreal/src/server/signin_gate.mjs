// Bounds the password hashing a client can cause. A sign-in costs the
// engine tens of milliseconds of hashing before anyone is known, so each
// client address gets a few at a time and waits for its own turn; other
// clients' sign-ins and every signed-in request go on meanwhile.

// Two at once keeps a client's honest retries quick while a run of wrong
// passwords from it takes two cores at most.
const PER_CLIENT = 2;

export class SigninGate {
  #clients = new Map(); // address -> { running, waiting: [resolve] }

  // The gate of one client address.
  forClient(address) {
    return { run: (fn) => this.#run(address ?? "", fn) };
  }

  async #run(address, fn) {
    let client = this.#clients.get(address);
    if (!client) {
      client = { running: 0, waiting: [] };
      this.#clients.set(address, client);
    }
    if (client.running >= PER_CLIENT) await new Promise((resolve) => client.waiting.push(resolve));
    client.running++;
    try {
      return await fn();
    } finally {
      client.running--;
      const next = client.waiting.shift();
      if (next) next();
      else if (client.running === 0) this.#clients.delete(address);
    }
  }
}
