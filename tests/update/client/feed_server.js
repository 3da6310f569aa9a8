// A scripted HTTP(S) server for the update client's tests. Listens on 127.0.0.1 only.
//
//   node feed_server.js <cert dir> <routes.json> <requests.jsonl> [<https port>]
//
// <cert dir> holds server.key/server.crt (names 127.0.0.1 and localhost) and
// wrong.key/wrong.crt (names another host). The HTTPS port is <https port> when given (for a
// program whose feed address is fixed when it is built), else one the system picks; the
// other ports are always picked by the system. Prints one JSON line with the ports:
// {"https": n, "wrong_host": n, "http": n, "closed": n, "silent": n, "proxy": n}; "closed" is a port nobody
// listens on, "silent" one that accepts connections and never sends a byte.
//
// Every request is appended to <requests.jsonl> as {"method", "target", "headers"} (header
// names in lower case) and answered from <routes.json>, read afresh for each request: an
// object mapping a path (without the query) to a response:
//   status        number (default 200); reason: text (default the standard phrase)
//   headers       [[name, value], ...] or {name: value, ...}, sent as given
//   body          text, or body_base64, or body_file (a path), or body_size (that many "x")
//   length        "auto" (default): Content-Length of the body unless chunked; "none": no
//                 Content-Length; any other text: sent as the Content-Length value
//   chunked       true: Transfer-Encoding: chunked, chunk_size bytes per chunk (default 16384)
//   pause_after   send this many body bytes, wait pause_ms, then send the rest
//   cut_after     send this many body bytes, then drop the connection (no chunk terminator)
//   cut_once_after  as cut_after, for the first request to this path only (until the routes
//                 are set again)
//   silent        true: read the request and never answer
//   trickle_ms    send the head, then one body byte every trickle_ms milliseconds
//   head_trickle_ms  send the status line, then one more header line every head_trickle_ms
//                 milliseconds, head_lines of them (default 100), then the rest of the head
//                 and the body
//   etag          sent as the ETag; a "Range: bytes=<n>-" request whose If-Range is absent or
//                 equal to it gets 206 with the rest of the body and its Content-Range
// Each connection answers one request and is closed ("Connection: close").
//
// The "proxy" port is an HTTP proxy that tunnels CONNECT requests to 127.0.0.1 (and refuses
// any other); each CONNECT is appended to <requests.jsonl> like a request.
'use strict';

const fs = require('fs');
const http = require('http');
const net = require('net');
const path = require('path');
const tls = require('tls');

const [certDir, routesFile, logFile, fixedHttpsPort] = process.argv.slice(2);

function readRoutes() {
  try {
    return JSON.parse(fs.readFileSync(routesFile, 'utf8'));
  } catch (e) {
    return {};
  }
}

function bodyOf(route) {
  if (route.body_base64 !== undefined) return Buffer.from(route.body_base64, 'base64');
  if (route.body_file !== undefined) return fs.readFileSync(route.body_file);
  if (route.body_size !== undefined) return Buffer.alloc(route.body_size, 'x');
  return Buffer.from(route.body || '', 'utf8');
}

function framed(body, route) {
  if (!route.chunked) return body;
  const size = route.chunk_size || 16384;
  const parts = [];
  for (let at = 0; at < body.length; at += size) {
    const piece = body.subarray(at, at + size);
    parts.push(Buffer.from(piece.length.toString(16) + '\r\n'), piece, Buffer.from('\r\n'));
  }
  parts.push(Buffer.from('0\r\n\r\n'));
  return Buffer.concat(parts);
}

// Paths whose one cut has happened since the routes were last set.
const cutPaths = new Set();

// The first byte a request may start from: a "bytes=<n>-" Range the route's ETag allows.
function rangeStart(route, request, length) {
  const range = /^bytes=(\d+)-$/.exec(request.headers['range'] || '');
  if (!route.etag || !range) return 0;
  const ifRange = request.headers['if-range'];
  if (ifRange !== undefined && ifRange !== route.etag) return 0;
  const start = Number(range[1]);
  return start < length ? start : 0;
}

function respond(socket, request) {
  const routes = readRoutes();
  const path = request.target.split('?')[0];
  const route = routes[path] || {status: 404, body: 'no route'};
  if (route.silent) return;
  const whole = bodyOf(route);
  const start = rangeStart(route, request, whole.length);
  const body = whole.subarray(start);
  const status = start > 0 ? 206 : (route.status === undefined ? 200 : route.status);
  const reason = route.reason !== undefined ? route.reason : (http.STATUS_CODES[status] || 'Whatever');
  const lines = [`HTTP/1.1 ${status} ${reason}`];
  const headers = Array.isArray(route.headers) ? route.headers : Object.entries(route.headers || {});
  for (const [name, value] of headers) lines.push(`${name}: ${value}`);
  if (route.etag) lines.push(`ETag: ${route.etag}`);
  if (start > 0) lines.push(`Content-Range: bytes ${start}-${whole.length - 1}/${whole.length}`);
  const length = route.length === undefined ? 'auto' : route.length;
  if (route.chunked) lines.push('Transfer-Encoding: chunked');
  if (length === 'auto' && !route.chunked) lines.push(`Content-Length: ${body.length}`);
  if (length !== 'auto' && length !== 'none') lines.push(`Content-Length: ${length}`);
  lines.push('Connection: close');
  const head = Buffer.from(lines.join('\r\n') + '\r\n\r\n', 'latin1');
  const payload = framed(body, route);

  let cut = route.cut_after;
  if (route.cut_once_after !== undefined && !cutPaths.has(path)) {
    cutPaths.add(path);
    cut = route.cut_once_after;
  }
  if (cut !== undefined) {
    socket.write(Buffer.concat([head, payload.subarray(0, cut)]), () => socket.destroy());
    return;
  }
  if (route.head_trickle_ms !== undefined) {
    const statusLine = lines.shift();
    socket.write(statusLine + '\r\n');
    let sent = 0;
    const timer = setInterval(() => {
      if (socket.destroyed) {
        clearInterval(timer);
      } else if (sent < (route.head_lines || 100)) {
        socket.write(`X-Trickle: ${sent++}\r\n`);
      } else {
        clearInterval(timer);
        socket.end(Buffer.concat([Buffer.from(lines.join('\r\n') + '\r\n\r\n', 'latin1'), payload]));
      }
    }, route.head_trickle_ms);
    socket.on('close', () => clearInterval(timer));
    return;
  }
  if (route.trickle_ms !== undefined) {
    socket.write(head);
    let at = 0;
    const timer = setInterval(() => {
      if (socket.destroyed || at >= payload.length) {
        clearInterval(timer);
        socket.end();
        return;
      }
      socket.write(payload.subarray(at, at + 1));
      at += 1;
    }, route.trickle_ms);
    socket.on('close', () => clearInterval(timer));
    return;
  }
  if (route.pause_after !== undefined) {
    socket.write(Buffer.concat([head, payload.subarray(0, route.pause_after)]));
    setTimeout(() => socket.end(payload.subarray(route.pause_after)), route.pause_ms || 1000);
    return;
  }
  socket.end(Buffer.concat([head, payload]));
}

function serve(socket) {
  let received = Buffer.alloc(0);
  socket.on('error', () => {});
  socket.on('data', (data) => {
    if (received === null) return;
    received = Buffer.concat([received, data]);
    const end = received.indexOf('\r\n\r\n');
    if (end < 0) return;
    const [requestLine, ...fields] = received.subarray(0, end).toString('latin1').split('\r\n');
    received = null;
    const [method, target] = requestLine.split(' ');
    const headers = {};
    for (const field of fields) {
      const colon = field.indexOf(':');
      headers[field.slice(0, colon).toLowerCase()] = field.slice(colon + 1).trim();
    }
    const request = {method, target, headers};
    // An empty or missing log: the routes were set again.
    if (!fs.existsSync(logFile) || fs.statSync(logFile).size === 0) cutPaths.clear();
    fs.appendFileSync(logFile, JSON.stringify(request) + '\n');
    try {
      respond(socket, request);
    } catch (e) {
      socket.end(`HTTP/1.1 599 Server Script Error\r\nConnection: close\r\n\r\n${e.stack}`);
    }
  });
}

function tunnel(socket) {
  let received = Buffer.alloc(0);
  socket.on('error', () => {});
  const onData = (data) => {
    received = Buffer.concat([received, data]);
    const end = received.indexOf('\r\n\r\n');
    if (end < 0) return;
    socket.removeListener('data', onData);
    socket.pause();  // until the tunnel is up
    const [requestLine, ...fields] = received.subarray(0, end).toString('latin1').split('\r\n');
    const [method, target] = requestLine.split(' ');
    const headers = {};
    for (const field of fields) {
      const colon = field.indexOf(':');
      headers[field.slice(0, colon).toLowerCase()] = field.slice(colon + 1).trim();
    }
    fs.appendFileSync(logFile, JSON.stringify({method, target, headers}) + '\n');
    const colon = (target || '').lastIndexOf(':');
    const host = (target || '').slice(0, colon), port = Number((target || '').slice(colon + 1));
    if (method !== 'CONNECT' || !['127.0.0.1', 'localhost'].includes(host) || !port) {
      socket.end('HTTP/1.1 403 Forbidden\r\nConnection: close\r\n\r\n');
      return;
    }
    const upstream = net.connect(port, '127.0.0.1', () => {
      socket.write('HTTP/1.1 200 Connection Established\r\n\r\n');
      const rest = received.subarray(end + 4);
      if (rest.length > 0) upstream.write(rest);
      socket.pipe(upstream);
      upstream.pipe(socket);
    });
    upstream.on('error', () => socket.destroy());
    socket.on('close', () => upstream.destroy());
  };
  socket.on('data', onData);
}

function tlsOptions(name) {
  return {
    key: fs.readFileSync(path.join(certDir, name + '.key')),
    cert: fs.readFileSync(path.join(certDir, name + '.crt')),
  };
}

function listen(server, port = 0) {
  return new Promise((resolve) => server.listen(port, '127.0.0.1', () => resolve(server.address().port)));
}

(async () => {
  const httpsPort = await listen(tls.createServer(tlsOptions('server'), serve), Number(fixedHttpsPort || 0));
  const wrongPort = await listen(tls.createServer(tlsOptions('wrong'), serve));
  const httpPort = await listen(net.createServer(serve));
  const spare = net.createServer();
  const closedPort = await listen(spare);
  spare.close();
  const silentPort = await listen(net.createServer((socket) => {
    socket.on('error', () => {});
    socket.pause();  // accepts, reads nothing, sends nothing
  }));
  const proxyPort = await listen(net.createServer(tunnel));
  process.stdout.write(JSON.stringify({https: httpsPort, wrong_host: wrongPort, http: httpPort, closed: closedPort,
                                       silent: silentPort, proxy: proxyPort}) + '\n');
})();

// Ends with the test process that started it.
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
