// The baseline of place_serve_bench: node's own http server answering each
// GET with the file from one folder, looked up and read afresh each time
// (stat, then a read stream), on keep-alive connections, in one process.
//
//   node node_static_server.mjs <folder> <port>

import fs from "node:fs";
import http from "node:http";
import path from "node:path";

const [folder, port] = process.argv.slice(2);
const root = path.resolve(folder);
const types = { ".html": "text/html; charset=utf-8", ".js": "text/javascript; charset=utf-8" };

const server = http.createServer((req, res) => {
  let wanted = decodeURIComponent(new URL(req.url, "http://127.0.0.1").pathname);
  if (wanted.endsWith("/")) wanted += "index.html";
  const file = path.join(root, path.normalize(wanted));
  if (!file.startsWith(root + path.sep)) {
    res.writeHead(404).end();
    return;
  }
  fs.stat(file, (err, stat) => {
    if (err || !stat.isFile()) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, {
      "content-type": types[path.extname(file)] ?? "application/octet-stream",
      "content-length": stat.size,
      "cache-control": "no-store",
    });
    fs.createReadStream(file).pipe(res);
  });
});
server.keepAliveTimeout = 60_000;
server.listen(Number(port), "127.0.0.1", () => console.log(`listening on ${port}`));
