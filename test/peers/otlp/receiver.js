// OTLP/HTTP receiver for the telemetry tests. Decodes every export with the official OTLP
// message definitions (compiled for protobufjs) and keeps what it decoded in memory.
//
//   node receiver.js [PORT] prints {"port":N} on the first line of stdout, then serves:
//   POST /v1/traces|/v1/metrics|/v1/logs   an export (protobuf, optionally gzip)
//   POST /control           {"statuses":[503,...],"retryAfter":"1","hang":false}: the answers
//                           to give to the next exports instead of 200 (or hang forever)
//   GET  /received          {"requests":[{path,at,status,gzip,headers,body|error}]} (at: ms)
//
// Listens on PORT of the loopback, or an ephemeral one; ends when stdin closes (its parent
// went away).
'use strict';
const http = require('http');
const zlib = require('zlib');
const root = require('@opentelemetry/otlp-proto-exporter-base/build/src/generated/root');

const collector = root.opentelemetry.proto.collector;
const routes = {
  '/v1/traces': [collector.trace.v1.ExportTraceServiceRequest, collector.trace.v1.ExportTraceServiceResponse],
  '/v1/metrics': [collector.metrics.v1.ExportMetricsServiceRequest, collector.metrics.v1.ExportMetricsServiceResponse],
  '/v1/logs': [collector.logs.v1.ExportLogsServiceRequest, collector.logs.v1.ExportLogsServiceResponse],
};
const idKeys = new Set(['traceId', 'spanId', 'parentSpanId']);

const received = [];
let plan = {statuses: [], retryAfter: '', hang: false};

// Ids become lower-case hex, as they are written in trace headers.
function hexIds(value) {
  if (Array.isArray(value)) return value.map(hexIds);
  if (value && typeof value === 'object') {
    const out = {};
    for (const [k, v] of Object.entries(value)) {
      out[k] = idKeys.has(k) && typeof v === 'string' ? Buffer.from(v, 'base64').toString('hex') : hexIds(v);
    }
    return out;
  }
  return value;
}

function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => resolve(Buffer.concat(chunks)));
    req.on('error', reject);
  });
}

const server = http.createServer(async (req, res) => {
  try {
    const raw = await readBody(req);
    if (req.method === 'GET' && req.url === '/received') {
      res.writeHead(200, {'Content-Type': 'application/json'});
      res.end(JSON.stringify({requests: received}));
      return;
    }
    if (req.method === 'POST' && req.url === '/control') {
      plan = Object.assign({statuses: [], retryAfter: '', hang: false}, JSON.parse(raw.toString()));
      res.writeHead(204);
      res.end();
      return;
    }
    const route = routes[req.url];
    if (req.method !== 'POST' || !route) {
      res.writeHead(404);
      res.end();
      return;
    }
    const entry = {path: req.url, at: Date.now(), headers: req.headers, gzip: req.headers['content-encoding'] === 'gzip'};
    received.push(entry);
    if (plan.hang) return;  // never answers: a collector that hangs
    try {
      const bytes = entry.gzip ? zlib.gunzipSync(raw) : raw;
      const msg = route[0].decode(bytes);
      entry.body = hexIds(route[0].toObject(msg, {longs: String, enums: String, bytes: String, oneofs: true}));
    } catch (e) {
      entry.error = String(e);
      entry.status = 400;
      res.writeHead(400);
      res.end();
      return;
    }
    const status = plan.statuses.length > 0 ? plan.statuses.shift() : 200;
    entry.status = status;
    if (status !== 200) {
      const headers = plan.retryAfter ? {'Retry-After': plan.retryAfter} : {};
      res.writeHead(status, headers);
      res.end();
      return;
    }
    const answer = route[1].encode(route[1].create({})).finish();
    res.writeHead(200, {'Content-Type': 'application/x-protobuf'});
    res.end(Buffer.from(answer));
  } catch (e) {
    res.writeHead(500);
    res.end(String(e));
  }
});

server.listen(Number(process.argv[2] || 0), '127.0.0.1', () => {
  process.stdout.write(JSON.stringify({port: server.address().port}) + '\n');
});
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
