// The runtime of bench/startup: announces its address at once and serves a page that
// reports, by requesting /shown, the moment it has loaded. The moment is appended as
// "shown <CLOCK_MONOTONIC ns>" to the start-up timeline named by TSY_STARTUP_TIMELINE.
'use strict';
const fs = require('node:fs');
const http = require('node:http');

const timeline = process.env.TSY_STARTUP_TIMELINE;
const page = `<!doctype html><html lang="en"><head><meta charset="utf-8"><title>Tessaly</title></head>
<body><h1>Tessaly</h1><p>Startup benchmark page.</p>
<script>addEventListener('load', () => fetch('/shown'));</script></body></html>`;

const server = http.createServer((request, response) => {
  if (request.url === '/shown') {
    // process.hrtime reads CLOCK_MONOTONIC, the clock of the programs' own marks.
    fs.appendFileSync(timeline, `shown ${process.hrtime.bigint()}\n`);
    response.end('ok');
    return;
  }
  response.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
  response.end(page);
});
server.listen(0, '127.0.0.1', () => console.log(`tsy web: http://127.0.0.1:${server.address().port}/`));
