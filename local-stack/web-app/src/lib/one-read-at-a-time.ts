// A read that changes ask for, run one at a time. Asked for again while it
// runs, it runs once more after it, however often it was asked meanwhile:
// a burst of changes costs two reads one after the other, never a queue of
// them the database answers one by one while the page waits for the last,
// and the read that ends the burst starts after its last change.
export function oneReadAtATime(read: () => Promise<unknown>): () => void {
  let running = false;
  let again = false;
  const start = (): void => {
    if (running) {
      again = true;
      return;
    }
    running = true;
    void read()
      .catch(() => undefined)
      .finally(() => {
        running = false;
        if (!again) return;
        again = false;
        start();
      });
  };
  return start;
}
