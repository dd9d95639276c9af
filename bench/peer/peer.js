// The vote page and /health as a Node.js program would serve them: the platform's HTTP server
// on a Unix socket, better-sqlite3 with a statement prepared afresh for every draw, and
// mustache with the template read and parsed on every request (its cache is turned off). Both
// request lines go to standard error, one write each. The bench's peer row.
//
// usage: node peer.js SOCKET DATABASE TEMPLATE_DIR   (serves TEMPLATE_DIR/vote.mustache)
'use strict';
const fs = require('fs');
const http = require('http');
const path = require('path');
const Database = require('better-sqlite3');
const Mustache = require('mustache');

const [socketPath, dbPath, templateDir] = process.argv.slice(2);
if (!templateDir) {
  console.error('usage: node peer.js SOCKET DATABASE TEMPLATE_DIR');
  process.exit(2);
}
const templateFile = path.join(templateDir, 'vote.mustache');
Mustache.templateCache = undefined;

const db = new Database(dbPath, { fileMustExist: true });
db.pragma('busy_timeout = 5000');
db.pragma('foreign_keys = 1');
db.pragma('locking_mode = NORMAL');
db.pragma('synchronous = NORMAL');
const draw = () => db.prepare('SELECT name, img, elo FROM fruits ORDER BY RANDOM() LIMIT 1').get();

const two = (n) => String(n).padStart(2, '0');
function log(message) {
  const d = new Date();
  const stamp = `${d.getFullYear()}/${two(d.getMonth() + 1)}/${two(d.getDate())} ` +
    `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`;
  process.stderr.write(`${stamp} peer.js: ${message}\n`);
}

const server = http.createServer((req, res) => {
  const url = new URL(req.url, 'http://localhost');
  log(`${req.method} ${url.pathname} @`);
  if (url.pathname === '/health') {
    res.setHeader('Content-Type', 'text/plain; charset=utf-8');
    res.end('healthy');
    return;
  }
  log(`contestants: ${url.searchParams.get('contestant') ?? ''}`);
  const first = draw();
  let second = draw();
  while (second.name === first.name) second = draw();
  const fruits = [first, second].map((f, i) => ({ Name: f.name, Img: f.img, Elo: f.elo, first: i === 0 }));
  const page = Mustache.render(fs.readFileSync(templateFile, 'utf8'), { fruits });
  res.setHeader('Content-Type', 'text/html');
  res.end(page);
});
server.keepAliveTimeout = 0; // the bench's connections stay for the whole run
server.listen(socketPath, () => console.error(`peer: serving on ${socketPath}`));
