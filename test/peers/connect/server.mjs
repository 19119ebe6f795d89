// A Connect server of the control plane's ctrl.v1.DeployService, built on the published
// Connect libraries (not on our client), for the tests of our Connect client and as the
// control plane of local runs and whole-program tests.
//
//   node server.mjs --descriptors out/gen/proto/ctrl_v1.binpb [--port 0] [--mode new-id]
//                   [--keep-alive-ms 5000] [--exit-with-stdin]
//
// It loads the contract from the descriptor set that protoc writes during the build and
// prints one line "velto-connect-peer listening on http://127.0.0.1:<port>" when ready.
//
// Modes (the default answer of every method):
//   echo     CreateDeployment answers deployment_id "dep_" + project_id; other methods
//            answer an empty response. The tests' default.
//   new-id   CreateDeployment answers a new id ("d_" + 16 hex digits) each time; for local
//            runs.
//
// Tests steer it over HTTP on the same port:
//   POST /_peer/behavior  {"method": "CreateDeployment" (optional: all methods),
//                          "kind": "echo" | "new-id" | "success" | "error" | "raw",
//                          "delayMs": 0,
//                          "response": {...JSON of the response message} (success),
//                          "code": "not_found", "message": "..." (error),
//                          "status": 503, "contentType": "text/plain",
//                          "headers": {...}, "body": "...", "bodyBase64": "..."
//                          (raw: written as is, before any Connect handling)}
//   POST /_peer/reset     forget behaviours and records
//   GET  /_peer/closed    client ports of the connections that have closed
//   GET  /_peer/received  what it received (POST works too): [{path, headers: [[name,
//                          value], ...], remotePort, request: JSON of the decoded message,
//                          requestHex, timeoutMs, error}]
//
// With --exit-with-stdin it ends when its standard input closes, so it never outlives the
// test that started it. It listens on loopback only.
import http from "node:http";
import { readFileSync } from "node:fs";
import { randomBytes } from "node:crypto";
import { createFileRegistry, fromBinary, fromJson, create, toBinary, toJson } from "@bufbuild/protobuf";
import { FileDescriptorSetSchema } from "@bufbuild/protobuf/wkt";
import { Code, ConnectError, createContextKey, createContextValues } from "@connectrpc/connect";
import { connectNodeAdapter } from "@connectrpc/connect-node";

const kServiceName = "ctrl.v1.DeployService";
const kControlPrefix = "/_peer/";
const kMaxControlBody = 1 << 20;

function parseArgs(argv) {
  const args = {
    port: 0,
    host: "127.0.0.1",
    descriptors: "",
    mode: "echo",
    exitWithStdin: false,
    keepAliveMs: 5000,
  };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    const next = () => {
      if (i + 1 >= argv.length) throw new Error(`${a} needs a value`);
      return argv[++i];
    };
    if (a === "--port") args.port = Number(next());
    else if (a === "--host") args.host = next();
    else if (a === "--descriptors") args.descriptors = next();
    else if (a === "--mode") args.mode = next();
    else if (a === "--exit-with-stdin") args.exitWithStdin = true;
    else if (a === "--keep-alive-ms") args.keepAliveMs = Number(next());
    else throw new Error(`unknown argument ${a}`);
  }
  if (!args.descriptors) throw new Error("--descriptors <descriptor set> is required");
  if (!["echo", "new-id"].includes(args.mode)) throw new Error(`unknown mode ${args.mode}`);
  if (!["127.0.0.1", "::1", "localhost"].includes(args.host)) {
    throw new Error("the peer listens on loopback only");
  }
  return args;
}

const args = parseArgs(process.argv.slice(2));
const registry = createFileRegistry(fromBinary(FileDescriptorSetSchema, readFileSync(args.descriptors)));
const service = registry.getService(kServiceName);
if (!service) throw new Error(`${kServiceName} is not in ${args.descriptors}`);
const methodsByPath = new Map(service.methods.map((m) => [`/${kServiceName}/${m.name}`, m]));

// Behaviours: one for all methods, and per method overrides.
let defaultBehavior = { kind: args.mode };
let methodBehavior = new Map();
let received = [];
// Client ports of connections that have closed, so tests can wait for an idle close.
const closedPorts = new Set();

function behaviorFor(method) {
  return methodBehavior.get(method.name) ?? defaultBehavior;
}

const codeByName = new Map(
  Object.entries(Code)
    .filter(([, v]) => typeof v === "number")
    .map(([k, v]) => [k.replace(/([a-z])([A-Z])/g, "$1_$2").toLowerCase(), v]),
);

// A delay that the caller's deadline or cancel cuts short ends the handler as it would end a
// real one, with the signal's reason: answered as success, a caller whose timer ran late (a
// loaded machine) took the answer for one that came in time.
function sleep(ms, signal) {
  return new Promise((resolve, reject) => {
    if (!ms) return resolve();
    if (signal?.aborted) return reject(signal.reason);
    const t = setTimeout(resolve, ms);
    signal?.addEventListener("abort", () => {
      clearTimeout(t);
      reject(signal.reason);
    });
  });
}

function newId() {
  return "d_" + randomBytes(8).toString("hex");
}

const kEntry = createContextKey(undefined, { description: "record of this request" });
const kRecord = Symbol("record");

function answer(method, request, behavior) {
  const out = method.output;
  switch (behavior.kind) {
    case "echo":
    case "new-id": {
      if (method.name !== "CreateDeployment") return create(out);
      const id = behavior.kind === "echo" ? "dep_" + request.projectId : newId();
      return create(out, { deploymentId: id, status: 1 });
    }
    case "success":
      return behavior.response ? fromJson(out, behavior.response, { registry }) : create(out);
    case "error": {
      const code = codeByName.get(behavior.code);
      if (code === undefined) throw new Error(`unknown code ${behavior.code}`);
      throw new ConnectError(behavior.message ?? "", code);
    }
    default:
      throw new Error(`unknown behaviour ${behavior.kind}`);
  }
}

const impl = {};
for (const method of service.methods) {
  impl[method.localName] = async (request, context) => {
    const entry = context.values.get(kEntry);
    if (entry) {
      entry.request = toJson(method.input, request, { registry });
      entry.requestHex = Buffer.from(toBinary(method.input, request)).toString("hex");
      entry.timeoutMs = context.timeoutMs() ?? null;
    }
    const behavior = behaviorFor(method);
    await sleep(behavior.delayMs, context.signal);
    return answer(method, request, behavior);
  };
}

const connectHandler = connectNodeAdapter({
  routes: (router) => router.service(service, impl),
  contextValues: (req) => createContextValues().set(kEntry, req[kRecord]),
});

function readBody(req, limit) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    req.on("data", (c) => {
      size += c.length;
      if (size > limit) {
        reject(new Error("body too large"));
        req.destroy();
        return;
      }
      chunks.push(c);
    });
    req.on("end", () => resolve(Buffer.concat(chunks)));
    req.on("error", reject);
  });
}

function pairs(rawHeaders) {
  const out = [];
  for (let i = 0; i + 1 < rawHeaders.length; i += 2) out.push([rawHeaders[i], rawHeaders[i + 1]]);
  return out;
}

function sendJson(res, status, value) {
  const body = JSON.stringify(value);
  res.writeHead(status, { "Content-Type": "application/json" });
  res.end(body);
}

async function control(req, res) {
  const path = req.url.slice(kControlPrefix.length);
  if (path === "received") return sendJson(res, 200, received);
  if (path === "closed") return sendJson(res, 200, [...closedPorts]);
  if (req.method === "POST" && path === "reset") {
    defaultBehavior = { kind: args.mode };
    methodBehavior = new Map();
    received = [];
    return sendJson(res, 200, {});
  }
  if (req.method === "POST" && path === "behavior") {
    const b = JSON.parse((await readBody(req, kMaxControlBody)).toString("utf8"));
    if (b.method) methodBehavior.set(b.method, b);
    else {
      defaultBehavior = b;
      methodBehavior = new Map();
    }
    return sendJson(res, 200, {});
  }
  return sendJson(res, 404, { error: "no such control route" });
}

async function raw(req, res, method, behavior, entry) {
  const body = await readBody(req, 64 << 20);
  try {
    const msg = fromBinary(method.input, body);
    entry.request = toJson(method.input, msg, { registry });
  } catch (e) {
    entry.error = String(e);
  }
  entry.requestHex = body.toString("hex");
  await sleep(behavior.delayMs);
  const headers = { ...(behavior.headers ?? {}) };
  if (behavior.contentType !== undefined) headers["Content-Type"] = behavior.contentType;
  const out = behavior.bodyBase64 !== undefined
    ? Buffer.from(behavior.bodyBase64, "base64")
    : Buffer.from(behavior.body ?? "", "utf8");
  res.writeHead(behavior.status ?? 200, headers);
  res.end(out);
}

const server = http.createServer((req, res) => {
  const handle = async () => {
    if (req.url.startsWith(kControlPrefix)) return control(req, res);
    const entry = {
      path: req.url,
      httpMethod: req.method,
      headers: pairs(req.rawHeaders),
      remotePort: req.socket.remotePort,
    };
    received.push(entry);
    req[kRecord] = entry;
    const method = methodsByPath.get(req.url);
    const behavior = method ? behaviorFor(method) : undefined;
    if (method && behavior.kind === "raw") return raw(req, res, method, behavior, entry);
    return connectHandler(req, res);
  };
  handle().catch((e) => {
    if (!res.headersSent) sendJson(res, 500, { error: String(e) });
    else res.destroy();
  });
});

server.keepAliveTimeout = args.keepAliveMs;
server.on("connection", (socket) => {
  const port = socket.remotePort;
  socket.on("close", () => closedPorts.add(port));
});

server.listen(args.port, args.host, () => {
  const { port } = server.address();
  const host = args.host.includes(":") ? `[${args.host}]` : args.host;
  process.stdout.write(`velto-connect-peer listening on http://${host}:${port}\n`);
});

function stop() {
  server.close();
  server.closeAllConnections?.();
  process.exit(0);
}
process.on("SIGTERM", stop);
process.on("SIGINT", stop);
if (args.exitWithStdin) {
  process.stdin.on("end", stop);
  process.stdin.on("close", stop);
  process.stdin.resume();
}
