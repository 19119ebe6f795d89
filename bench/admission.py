#!/usr/bin/python3
"""The attacks, the legitimate probes and the table of bench/admission.sh.

Every command talks to the `api` program on 127.0.0.1:PORT over TLS (HTTP/2 by ALPN where it
says so; in cleartext with --plain) and writes what it saw as JSON to --out; `row` prints the
table from those files.

  admission.py probe  --kind KIND --port P --seconds S [--while-file F] [--start-file F] --out F
  admission.py attack --case NAME --port P --out F [--running-file F] [--ready-file F]
  admission.py sample --pid PID --stop-file F --out F
  admission.py row    --case NAME --attack F [--probe F ...] --rest KIB --peak KIB ...

Probes (one process each, so an attacker's loop never delays them), 5 requests a second on a
fixed schedule that does not wait for earlier answers:
  tls  a fresh TCP connection, a full TLS handshake, then GET /v1/liveness (Connection: close)
  h1   POST /v1/deploy.getDeployment with the seed's key and a 26-byte body, HTTP/1.1 over TLS,
       from a keep-alive pool: an idle connection if there is one, else a new one (a pooled
       connection that turns out closed is replaced once, within the same request)
  h2   the same request as a new stream of one HTTP/2 connection (opened again if it dies)
  h1-create, h2-create  the same with POST /v1/deploy.createDeployment
  h1-big, h2-big  getDeployment with its body padded by blanks to 5 MiB (HTTP/2: sent as the
       server's windows open)
With --start-file a probe starts once that file exists (the attack is in place).
Latency is measured here, per request, from its scheduled start to the end of its answer,
connection and handshake included; percentiles are over the answers 2xx (200,
createDeployment's 201).
Python 3.11 from Debian with python3-h2 (bench/admission.sh installs it).
"""
import argparse
import asyncio
import collections
import json
import math
import multiprocessing
import os
import socket
import ssl
import sys
import time

HOST = "127.0.0.1"
AUTHORITY = "localhost"
BODY_LIMIT = 10 << 20
# A handshake record announcing 512 bytes and the first byte of a ClientHello.
PARTIAL_HELLO = bytes([0x16, 0x03, 0x01, 0x02, 0x00, 0x01])
LINGER_RESET = b"\x01\x00\x00\x00\x00\x00\x00\x00"  # close with RST: no TIME_WAIT pile-up


def client_context(alpn=None):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    if alpn:
        ctx.set_alpn_protocols(alpn)
    return ctx


def captured_client_hello():
    """The first flight of Python's TLS client (OpenSSL 3): one whole ClientHello record."""
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    obj = client_context(["h2", "http/1.1"]).wrap_bio(incoming, outgoing, server_hostname=AUTHORITY)
    try:
        obj.do_handshake()
    except ssl.SSLWantReadError:
        pass
    return outgoing.read()


def reason_of(exc):
    if isinstance(exc, TimeoutError):
        return "timeout"
    if isinstance(exc, ssl.SSLError):
        return "tls-error"
    if isinstance(exc, (asyncio.IncompleteReadError, ConnectionError, EOFError)):
        return "closed"
    if isinstance(exc, OSError):
        return "os-error"
    return type(exc).__name__


async def read_response(reader):
    """Reads one HTTP/1.1 answer; returns (status, server closes after it)."""
    head = await reader.readuntil(b"\r\n\r\n")
    lines = head.split(b"\r\n")
    status = int(lines[0].split()[1])
    fields = {}
    for line in lines[1:]:
        if b":" in line:
            k, v = line.split(b":", 1)
            fields[k.strip().lower()] = v.strip().lower()
    if b"content-length" in fields:
        await reader.readexactly(int(fields[b"content-length"]))
    elif fields.get(b"transfer-encoding", b"").endswith(b"chunked"):
        while True:
            size = int((await reader.readuntil(b"\r\n")).split(b";")[0], 16)
            await reader.readexactly(size + 2)
            if size == 0:
                break
    return status, fields.get(b"connection") == b"close"


def close_writer(w):
    if w is None:
        return
    try:
        sock = w.get_extra_info("socket")
        if sock is not None:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, LINGER_RESET)
    except OSError:
        pass
    w.close()


# ---------------------------------------------------------------------------------- probes


class Tally:
    def __init__(self):
        self.n = 0
        self.latencies = []  # ms, answers 2xx (200; createDeployment's 201)
        self.outcomes = collections.Counter()  # "200", "503", "handshake:closed", ...
        self.failed_after = collections.defaultdict(list)  # outcome -> ms, all but 200

    def answer(self, status, ms):
        self.outcomes[str(status)] += 1
        if 200 <= status < 300:
            self.latencies.append(ms)
        else:
            self.failed_after[str(status)].append(ms)

    def fail(self, outcome, ms):
        self.outcomes[outcome] += 1
        self.failed_after[outcome].append(ms)

    def to_json(self, kind):
        return {"kind": kind, "n": self.n, "latencies": self.latencies,
                "outcomes": dict(self.outcomes), "failed_after": self.failed_after}


async def tls_liveness(port, ctx, tally, t0, timeout):
    phase, w = "connect", None
    try:
        async with asyncio.timeout(timeout):
            r, w = await asyncio.open_connection(HOST, port)
            phase = "handshake"
            await w.start_tls(ctx, server_hostname=AUTHORITY)
            phase = "answer"
            w.write(b"GET /v1/liveness HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
            status, _ = await read_response(r)
        tally.answer(status, (time.perf_counter() - t0) * 1000)
    except Exception as e:  # noqa: every failure is a figure
        tally.fail(f"{phase}:{reason_of(e)}", (time.perf_counter() - t0) * 1000)
    finally:
        close_writer(w)


class H1Pool:
    def __init__(self, port, request, tls=True):
        self.port, self.idle, self.request = port, [], request
        self.ctx = client_context(["http/1.1"]) if tls else None

    async def once(self, tally, t0, timeout):
        phase, conn = "connect", None
        try:
            async with asyncio.timeout(timeout):
                for attempt in (0, 1):
                    reused = bool(self.idle) and attempt == 0
                    if reused:
                        conn = self.idle.pop()
                    else:
                        phase = "connect"
                        conn = await asyncio.open_connection(
                            HOST, self.port, ssl=self.ctx,
                            server_hostname=AUTHORITY if self.ctx else None)
                    phase = "answer"
                    try:
                        conn[1].write(self.request)
                        status, close = await read_response(conn[0])
                        break
                    except (asyncio.IncompleteReadError, ConnectionError) as e:
                        close_writer(conn[1])
                        conn = None
                        stale = reused and (not isinstance(e, asyncio.IncompleteReadError) or
                                            not e.partial)
                        if not stale:
                            raise
            tally.answer(status, (time.perf_counter() - t0) * 1000)
            if close:
                close_writer(conn[1])
            else:
                self.idle.append(conn)
        except Exception as e:  # noqa: every failure is a figure
            tally.fail(f"{phase}:{reason_of(e)}", (time.perf_counter() - t0) * 1000)
            if conn is not None:
                close_writer(conn[1])


class H2Client:
    """One HTTP/2 connection over TLS, streams awaited as futures; opened again when it dies."""

    def __init__(self, port):
        import h2.config
        import h2.connection
        self.h2conf = h2.config.H2Configuration(client_side=True, header_encoding="utf-8")
        self.port, self.conn, self.writer = port, None, None
        self.lock = asyncio.Lock()
        self.pending = {}  # stream id -> [future, status]
        self.connects = 0
        self.window = asyncio.Event()  # set when the server opens a window

    async def ensure(self):
        import h2.connection
        async with self.lock:
            if self.conn is not None:
                return
            r, w = await asyncio.open_connection(HOST, self.port, ssl=client_context(["h2"]),
                                                 server_hostname=AUTHORITY)
            if w.get_extra_info("ssl_object").selected_alpn_protocol() != "h2":
                close_writer(w)
                raise ConnectionError("no h2 by ALPN")
            conn = h2.connection.H2Connection(config=self.h2conf)
            conn.initiate_connection()
            w.write(conn.data_to_send())
            self.conn, self.writer = conn, w
            self.connects += 1
            asyncio.create_task(self.read_loop(r, w, conn))

    def fail_all(self, conn, exc):
        if self.conn is conn:
            self.conn = None
        for sid, entry in list(self.pending.items()):
            if entry[2] is conn:
                if not entry[0].done():
                    entry[0].set_exception(exc)
                del self.pending[sid]

    async def read_loop(self, r, w, conn):
        import h2.errors
        import h2.events
        import h2.exceptions
        try:
            while True:
                data = await r.read(65536)
                if not data:
                    raise ConnectionResetError("connection closed")
                for ev in conn.receive_data(data):
                    entry = self.pending.get(getattr(ev, "stream_id", None))
                    if isinstance(ev, h2.events.ResponseReceived) and entry:
                        entry[1] = int(dict(ev.headers)[":status"])
                    elif isinstance(ev, h2.events.DataReceived):
                        conn.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
                    elif isinstance(ev, (h2.events.WindowUpdated,
                                         h2.events.RemoteSettingsChanged)):
                        self.window.set()
                    elif isinstance(ev, h2.events.StreamEnded) and entry:
                        del self.pending[ev.stream_id]
                        if not entry[0].done():
                            entry[0].set_result(entry[1])
                        # A request whose body never ended is still open on our side.
                        try:
                            conn.reset_stream(ev.stream_id, h2.errors.ErrorCodes.CANCEL)
                        except h2.exceptions.StreamClosedError:
                            pass
                    elif isinstance(ev, h2.events.StreamReset) and entry:
                        del self.pending[ev.stream_id]
                        if not entry[0].done():
                            # An answer that came before the reset still counts as the answer.
                            if entry[1] is not None:
                                entry[0].set_result(entry[1])
                            else:
                                entry[0].set_exception(ConnectionResetError(
                                    f"stream reset {int(ev.error_code)}"))
                    elif isinstance(ev, h2.events.ConnectionTerminated):
                        raise ConnectionResetError(f"goaway {int(ev.error_code)}")
                out = conn.data_to_send()
                if out:
                    w.write(out)
        except Exception as e:  # noqa: the connection is over for every stream on it
            self.fail_all(conn, e if isinstance(e, ConnectionError) else ConnectionResetError(str(e)))
            close_writer(w)

    async def open_stream(self, headers, body=None):
        """Sends a request (with `body` and its end, or headers only); returns the future."""
        await self.ensure()
        conn = self.conn
        sid = conn.get_next_available_stream_id()
        fut = asyncio.get_running_loop().create_future()
        self.pending[sid] = [fut, None, conn]
        conn.send_headers(sid, headers)
        if body is not None and len(body) <= min(conn.local_flow_control_window(sid),
                                                 conn.max_outbound_frame_size):
            conn.send_data(sid, body, end_stream=True)
        elif body is not None:
            asyncio.create_task(self.send_body(conn, sid, body))
        self.writer.write(conn.data_to_send())
        return sid, fut

    async def send_body(self, conn, sid, body):
        """Sends a body larger than the windows as the server opens them."""
        import h2.exceptions
        view, w = memoryview(body), self.writer
        try:
            while view and self.conn is conn and sid in self.pending:
                room = min(conn.local_flow_control_window(sid), conn.max_outbound_frame_size,
                           len(view))
                if room <= 0:
                    self.window.clear()
                    await self.window.wait()
                    continue
                conn.send_data(sid, bytes(view[:room]), end_stream=room == len(view))
                view = view[room:]
                w.write(conn.data_to_send())
                await w.drain()
        except (h2.exceptions.ProtocolError, ConnectionError):
            pass  # the stream or the connection ended: its future says how

    def reset(self, sid):
        if self.conn is not None and sid in self.pending:
            del self.pending[sid]
            try:
                self.conn.reset_stream(sid)
                self.writer.write(self.conn.data_to_send())
            except Exception:  # noqa: the stream may have ended meanwhile
                pass


async def h2_request(client, headers, body, tally, t0, timeout):
    phase, sid = "connect", None
    try:
        async with asyncio.timeout(timeout):
            if client.conn is None:
                await client.ensure()
            phase = "answer"
            sid, fut = await client.open_stream(headers, body)
            status = await fut
        tally.answer(status, (time.perf_counter() - t0) * 1000)
    except Exception as e:  # noqa: every failure is a figure
        tally.fail(f"{phase}:{reason_of(e)}", (time.perf_counter() - t0) * 1000)
        if sid is not None:
            client.reset(sid)


GET_BODY = b'{"deploymentId":"d_bench"}'
CREATE_BODY = (b'{"project":"bench","app":"web","branch":"main","environmentSlug":"production",'
               b'"dockerImage":"ghcr.io/acme/web:1"}')
# getDeployment's body padded with blanks to 5 MiB: a large body the handler still answers 200.
BIG_BODY = GET_BODY[:-1] + b" " * ((5 << 20) - len(GET_BODY)) + b"}"
PROBE_CALLS = {  # kind -> (path, body)
    "h1": ("/v1/deploy.getDeployment", GET_BODY), "h2": ("/v1/deploy.getDeployment", GET_BODY),
    "h1-create": ("/v1/deploy.createDeployment", CREATE_BODY),
    "h2-create": ("/v1/deploy.createDeployment", CREATE_BODY),
    "h1-big": ("/v1/deploy.getDeployment", BIG_BODY),
    "h2-big": ("/v1/deploy.getDeployment", BIG_BODY),
}


def h1_request(path, body, token):
    return (b"POST " + path.encode() + b" HTTP/1.1\r\nHost: localhost\r\n"
            b"Content-Type: application/json\r\nAuthorization: Bearer " + token.encode() +
            b"\r\nContent-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body)


def h2_headers(path, body, token):
    return [(":method", "POST"), (":scheme", "https"), (":authority", AUTHORITY),
            (":path", path), ("content-type", "application/json"),
            ("authorization", f"Bearer {token}"), ("content-length", str(len(body)))]


async def probe_main(a):
    tally, tasks = Tally(), []
    ctx = client_context(["http/1.1"])
    path, body = PROBE_CALLS.get(a.kind, ("", b""))
    pool = (H1Pool(a.port, h1_request(path, body, a.token), tls=not a.plain)
            if a.kind.startswith("h1") else None)
    h2c = H2Client(a.port) if a.kind.startswith("h2") else None
    headers = h2_headers(path, body, a.token)
    if a.start_file:  # the attack is in place
        waited = time.monotonic()
        while not os.path.exists(a.start_file) and time.monotonic() - waited < 180:
            await asyncio.sleep(0.05)
    interval = 1.0 / a.rate
    start = time.perf_counter()
    i = 0
    while True:
        at = start + i * interval
        if at - start >= a.seconds and not (a.while_file and os.path.exists(a.while_file)):
            break
        delay = at - time.perf_counter()
        if delay > 0:
            await asyncio.sleep(delay)
        tally.n += 1
        if a.kind == "tls":
            job = tls_liveness(a.port, ctx, tally, at, a.timeout)
        elif pool:
            job = pool.once(tally, at, a.timeout)
        else:
            job = h2_request(h2c, headers, body, tally, at, a.timeout)
        tasks.append(asyncio.create_task(job))
        i += 1
    await asyncio.gather(*tasks)
    out = tally.to_json(a.kind)
    out["seconds"] = round(time.perf_counter() - start, 1)
    if h2c:
        out["connections"] = h2c.connects
    with open(a.out, "w") as f:
        json.dump(out, f)


# --------------------------------------------------------------------------------- attacks


def quiet_loop():
    """Keeps asyncio's complaints about connections the server cut (a known double
    connection_lost after a broken pipe on TLS transports) out of the table's output."""
    def handler(loop, context):
        exc = context.get("exception")
        if isinstance(exc, (AttributeError, ConnectionError, ssl.SSLError)):
            return
        loop.default_exception_handler(context)
    asyncio.get_running_loop().set_exception_handler(handler)


def split(total, parts):
    return [total // parts + (1 if i < total % parts else 0) for i in range(parts)]


def run_workers(target, shares, *args):
    """Runs target(share, *args) -> dict in a process per share; returns the dicts."""
    with multiprocessing.get_context("fork").Pool(len(shares)) as p:
        return p.starmap(target, [(s, *args) for s in shares])


def merge(dicts, keys):
    out = {k: collections.Counter() for k in keys}
    for d in dicts:
        for k in keys:
            out[k].update(d.get(k, {}))
    return out


def fmt_counts(c):
    return " ".join(f"{k}:{v}" for k, v in sorted(c.items(), key=lambda kv: str(kv[0]))) or "-"


async def raw_round(port, count, payload, opened, closed_at, errors):
    """Opens `count` TCP connections, sends `payload` on each; returns them."""
    loop = asyncio.get_running_loop()
    sem = asyncio.Semaphore(512)
    socks = []

    async def watch(s, t_open):
        try:
            while await loop.sock_recv(s, 4096):  # the server's first flight: still open
                pass
        except OSError:
            pass
        closed_at.append(time.monotonic() - t_open)

    async def one():
        s = socket.socket()
        s.setblocking(False)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, LINGER_RESET)
        try:
            async with sem:
                await asyncio.wait_for(loop.sock_connect(s, (HOST, port)), 10)
                if payload:
                    await loop.sock_sendall(s, payload)
        except Exception as e:  # noqa: counted
            errors[reason_of(e)] += 1
            s.close()
            return
        opened.append(s)
        socks.append((s, asyncio.create_task(watch(s, time.monotonic()))))

    await asyncio.gather(*(one() for _ in range(count)))
    return socks


def drop(socks):
    for s, task in socks:
        task.cancel()
        s.close()


async def attack_raw(a, payload):
    """COUNT connections that send `payload` (maybe nothing) and stall, held HOLD seconds."""
    quiet_loop()
    opened, closed_at, errors = [], [], collections.Counter()
    t0 = time.monotonic()
    socks = await raw_round(a.port, a.count, payload, opened, closed_at, errors)
    ramp = time.monotonic() - t0
    await asyncio.sleep(max(0.0, a.hold - ramp))
    refused = sum(1 for t in closed_at if t <= 2.0)
    closed = len(closed_at)
    drop(socks)
    return (f"{a.count} conns in {ramp:.1f}s ({len(opened)} up{', ' + fmt_counts(errors) if errors else ''});"
            f" server closed {refused} within 2s, {closed} by {a.hold:.0f}s")


async def attack_renew(a):
    """RENEW_COUNT silent connections, dropped and opened anew every RENEW_EVERY s, ROUNDS times."""
    quiet_loop()
    parts = []
    prev = []
    for rnd in range(a.rounds):
        t_round = time.monotonic()
        drop(prev)
        opened, closed_at, errors = [], [], collections.Counter()
        prev = await raw_round(a.port, a.count, b"", opened, closed_at, errors)
        await asyncio.sleep(max(0.0, a.every - (time.monotonic() - t_round)))
        refused = sum(1 for t in closed_at if t <= 2.0)
        parts.append(f"r{rnd + 1}:{len(opened)} up/{refused} cut<=2s/{len(closed_at)} cut")
    drop(prev)
    return f"{a.count} silent x{a.rounds} every {a.every:.0f}s: " + ", ".join(parts)


def quiet_worker(share, port, hold, epoch, pending):
    """Makes `share` TLS connections, at most `pending` handshakes at once, and holds them
    `hold` seconds after the last handshake, noting when each came up and when the server
    closed it. Non-blocking ssl sockets on one epoll loop: asyncio's TLS costs several times
    the CPU a handshake does, and the connections must come up well within the server's 10 s."""
    import errno
    import selectors
    ctx = client_context(["http/1.1"])
    sel = selectors.DefaultSelector()
    events, errors = [], collections.Counter()
    live = {}  # fd -> [socket, "hs" | "up", started]
    started = handshaking = up = 0
    until = None

    def forget(fd):
        sock = live.pop(fd)[0]
        sel.unregister(sock)
        sock.close()

    while True:
        while started < share and handshaking < pending:
            started += 1
            raw = socket.socket()
            raw.setblocking(False)
            raw.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, LINGER_RESET)
            sock = ctx.wrap_socket(raw, server_hostname=AUTHORITY, do_handshake_on_connect=False)
            rc = sock.connect_ex((HOST, port))
            if rc not in (0, errno.EINPROGRESS):
                errors["connect:" + errno.errorcode.get(rc, str(rc))] += 1
                sock.close()
                continue
            handshaking += 1
            live[sock.fileno()] = [sock, "hs", time.monotonic()]
            sel.register(sock, selectors.EVENT_WRITE, sock.fileno())
        now = time.monotonic()
        if started >= share and handshaking == 0:
            until = until or now + hold
            if now >= until:
                break
        for key, _ in sel.select(0.2):
            fd = key.data
            sock, state, _ = live[fd]
            if state == "hs":
                try:
                    sock.do_handshake()
                except ssl.SSLWantReadError:
                    sel.modify(sock, selectors.EVENT_READ, fd)
                    continue
                except ssl.SSLWantWriteError:
                    sel.modify(sock, selectors.EVENT_WRITE, fd)
                    continue
                except OSError as e:
                    errors["handshake:" + reason_of(e)] += 1
                    handshaking -= 1
                    forget(fd)
                    continue
                handshaking -= 1
                up += 1
                live[fd][1] = "up"
                events.append((time.time() - epoch, +1))
                sel.modify(sock, selectors.EVENT_READ, fd)
                continue
            try:  # up: session tickets, or the end of the connection
                if sock.recv(4096):
                    continue
            except ssl.SSLWantReadError:
                continue
            except OSError:
                pass
            events.append((time.time() - epoch, -1))
            forget(fd)
        if handshaking:  # handshakes the server never finished
            for fd in [fd for fd, (_, st, t) in live.items() if st == "hs" and now - t > 15]:
                errors["handshake:timeout"] += 1
                handshaking -= 1
                forget(fd)
    for fd in list(live):
        forget(fd)
    return {"events": events, "errors": dict(errors), "ok": up}


def attack_quiet(a):
    """COUNT TLS connections whose handshake completes and that then send nothing."""
    epoch = time.time()
    results = run_workers(quiet_worker, split(a.count, a.workers), a.port, a.hold, epoch,
                          max(1, a.pending // a.workers))
    events = sorted(e for r in results for e in r["events"])
    open_now = most = 0
    most_at = 0.0
    for t, d in events:
        open_now += d
        if open_now > most:
            most, most_at = open_now, t
    ok = sum(r["ok"] for r in results)
    closed = sum(1 for _, d in events if d < 0)
    last_up = max((t for t, d in events if d > 0), default=0.0)
    errors = merge(results, ["errors"])["errors"]
    return (f"{a.count} handshakes: {ok} done in {last_up:.1f}s"
            f"{' (' + fmt_counts(errors) + ')' if errors else ''}; {most} open at once"
            f" (t={most_at:.1f}s); server closed {closed} within the hold")


async def head_slot(a, ctx, sem, end, stats):
    """Keeps one head of a 10 MiB POST without its body (or trickled) outstanding until `end`."""
    head = (b"POST /v1/deploy.createDeployment HTTP/1.1\r\nHost: localhost\r\n"
            b"Content-Type: application/json\r\nContent-Length: " + str(BODY_LIMIT).encode() +
            b"\r\n\r\n")
    while time.monotonic() < end:
        w = None
        try:
            async with sem:
                r, w = await asyncio.wait_for(asyncio.open_connection(
                    HOST, a.port, ssl=ctx, server_hostname=AUTHORITY), 15)
            w.write(head)
            stats["heads"] += 1
            answer = asyncio.create_task(read_response(r))
            sent = 0
            while not answer.done() and time.monotonic() < end:
                await asyncio.wait([answer], timeout=min(1.0, end - time.monotonic()))
                if a.trickle and not answer.done() and not w.is_closing():
                    w.write(b"[" if sent == 0 else b"1")
                    sent += 1
            if answer.done():
                try:
                    stats["answers"][str(answer.result()[0])] += 1
                except Exception as e:  # noqa: closed without an answer
                    stats["answers"]["none:" + reason_of(e)] += 1
            else:
                answer.cancel()
                stats["answers"]["held"] += 1
        except Exception as e:  # noqa: counted; a short pause keeps a refusing server from a hot loop
            stats["errors"][reason_of(e)] += 1
            await asyncio.sleep(0.05)
        finally:
            close_writer(w)


async def attack_heads(a):
    quiet_loop()
    ctx = client_context(["http/1.1"])
    sem = asyncio.Semaphore(64)
    stats = {"heads": 0, "answers": collections.Counter(), "errors": collections.Counter()}
    end = time.monotonic() + a.hold
    await asyncio.gather(*(head_slot(a, ctx, sem, end, stats) for _ in range(a.count)))
    return (f"{a.count} heads kept open{' (1 B/s)' if a.trickle else ''}: {stats['heads']} sent;"
            f" answers {fmt_counts(stats['answers'])}"
            f"{'; errors ' + fmt_counts(stats['errors']) if stats['errors'] else ''}")


async def attack_h2_announce(a):
    """One HTTP/2 connection keeping COUNT streams open that announce 10 MiB and send no DATA.

    A stream answered (or reset) after holding on for a second or more is replaced."""
    quiet_loop()
    client = H2Client(a.port)
    headers = [(":method", "POST"), (":scheme", "https"), (":authority", AUTHORITY),
               (":path", "/v1/deploy.createDeployment"), ("content-type", "application/json"),
               ("content-length", str(BODY_LIMIT))]
    stats = {"streams": 0, "answers": collections.Counter(), "given up": 0}
    end = time.monotonic() + a.hold

    async def slot():
        while time.monotonic() < end:
            opened = time.monotonic()
            try:
                sid, fut = await client.open_stream(headers)
                stats["streams"] += 1
                try:
                    status = await asyncio.wait_for(fut, max(0.01, end - time.monotonic()))
                    stats["answers"][str(status)] += 1
                except TimeoutError:
                    stats["answers"]["held"] += 1
                    client.reset(sid)
            except Exception as e:  # noqa: counted
                stats["answers"]["none:" + reason_of(e)] += 1
            # A stream the server turned away at once is not sent again: a loop of them would
            # only measure the server's defence against floods of streams.
            if time.monotonic() - opened < 1.0:
                stats["given up"] += 1
                return

    await client.ensure()
    await asyncio.gather(*(slot() for _ in range(a.count)))
    return (f"1 h2 conn ({client.connects} opened), {a.count} streams kept: {stats['streams']} "
            f"sent; answers {fmt_counts(stats['answers'])}; {stats['given up']} refused within"
            f" 1s, not sent again")


def body_worker(share, port, chunked, timeout):
    async def main():
        quiet_loop()
        n = (BODY_LIMIT - 1) // 2
        body = b"[" + b"1," * (n - 1) + b"1]"
        ctx = client_context(["http/1.1"])
        sem = asyncio.Semaphore(32)  # pending handshakes of this worker
        answers, times = collections.Counter(), []
        framing = (b"Transfer-Encoding: chunked" if chunked else
                   b"Content-Length: " + str(len(body)).encode())
        head = (b"POST /v1/deploy.getDeployment HTTP/1.1\r\nHost: localhost\r\n"
                b"Content-Type: application/json\r\n" + framing + b"\r\n\r\n")
        t0 = time.monotonic()

        async def one():
            w, answer = None, None
            try:
                async with asyncio.timeout(timeout):
                    async with sem:
                        r, w = await asyncio.open_connection(HOST, port, ssl=ctx,
                                                             server_hostname=AUTHORITY)
                    w.write(head)
                    answer = asyncio.create_task(read_response(r))
                    step = 64 << 10
                    try:
                        for off in range(0, len(body), step):
                            piece = body[off:off + step]
                            if chunked:
                                piece = b"%x\r\n" % len(piece) + piece + b"\r\n"
                            w.write(piece)
                            drain = asyncio.ensure_future(w.drain())
                            await asyncio.wait([drain, answer], return_when=asyncio.FIRST_COMPLETED)
                            if answer.done():
                                drain.cancel()
                                break
                            drain.result()
                        if chunked and not answer.done():
                            w.write(b"0\r\n\r\n")
                    except (ConnectionError, OSError):
                        pass  # the server stopped reading: its answer (if any) says why
                    status, _ = await answer
                answers[str(status)] += 1
                times.append(time.monotonic() - t0)
            except TimeoutError:
                answers["none:timeout"] += 1
            except Exception as e:  # noqa: counted
                answers["none:" + reason_of(e)] += 1
            finally:
                if answer is not None and not answer.done():
                    answer.cancel()
                close_writer(w)

        await asyncio.gather(*(one() for _ in range(share)))
        return {"answers": dict(answers), "last": max(times, default=0.0)}

    return asyncio.run(main())


def attack_bodies(a, chunked):
    t0 = time.monotonic()
    workers = max(1, min(a.workers, a.count // 32))
    results = run_workers(body_worker, split(a.count, workers), a.port, chunked, a.timeout)
    answers = merge(results, ["answers"])["answers"]
    last = max(r["last"] for r in results)
    return (f"{a.count} {'chunked' if chunked else 'Content-Length'} 10 MiB bodies: answers "
            f"{fmt_counts(answers)}; last answer at {last:.1f}s, all done in "
            f"{time.monotonic() - t0:.1f}s")


# ------------------------------------------------------------- raw connections, many at once
# The newer attacks hold thousands of connections that each do a little (a byte of a head every
# so often, one HTTP/2 stream renewed after its answer), or speak HTTP/2 in ways a client
# library will not (HPACK references written by hand, a socket never read). They run on
# `Engine`: non-blocking sockets, TLS or plain, on one selector per process, each connection
# driven by a behaviour's callbacks, replaced when the server closes it.

H2_PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
F_DATA, F_HEADERS, F_RST, F_SETTINGS, F_PING, F_GOAWAY, F_WINDOW, F_CONT = 0, 1, 3, 4, 6, 7, 8, 9
FL_END_STREAM = FL_ACK = 0x1
FL_END_HEADERS, FL_PADDED, FL_PRIORITY = 0x4, 0x8, 0x20
H2_MAX_WINDOW = (1 << 31) - 1
H2_ERRORS = {0: "NO_ERROR", 1: "PROTOCOL_ERROR", 2: "INTERNAL_ERROR", 3: "FLOW_CONTROL_ERROR",
             5: "STREAM_CLOSED", 7: "REFUSED_STREAM", 8: "CANCEL", 11: "ENHANCE_YOUR_CALM"}


def h2_frame(ftype, flags, sid, payload=b""):
    return (len(payload).to_bytes(3, "big") + bytes([ftype, flags]) + sid.to_bytes(4, "big") +
            payload)


def hpack_int(value, prefix_bits, first=0):
    """An HPACK integer with a prefix of `prefix_bits` bits, OR-ed into `first`."""
    limit = (1 << prefix_bits) - 1
    if value < limit:
        return bytes([first | value])
    out, value = [first | limit], value - limit
    while value >= 128:
        out.append((value & 0x7F) | 0x80)
        value >>= 7
    out.append(value)
    return bytes(out)


def hpack_str(s):
    return hpack_int(len(s), 7) + s  # no Huffman coding


def hpack_literal(static_index, value):
    """A field whose name is the static table's entry, its value literal, not indexed."""
    return hpack_int(static_index, 4) + hpack_str(value)


def hpack_request(method, path, content_length=None, extra=b""):
    """A request head (https, :authority localhost) that adds nothing to the dynamic table."""
    block = bytes([0x82 if method == "GET" else 0x83, 0x87])  # :method, :scheme https
    block += hpack_literal(4, path.encode()) + hpack_literal(1, AUTHORITY.encode())
    if content_length is not None:
        block += hpack_literal(28, str(content_length).encode())
    return block + extra


# The HPACK attack's field: name and value 4,053 bytes, 4,085 in the dynamic table (of 4,096).
HPACK_NAME = b"x-pad"
HPACK_VALUE = b"a" * (4053 - len(HPACK_NAME))
HPACK_REFS = 255  # 255 x 4,085 + the request's own fields: just under 1 MiB decoded
HPACK_INDEXED = bytes([0x80 | 62])  # the newest entry of the dynamic table


class RawConn:
    __slots__ = ("sock", "state", "out", "opened", "noread", "gen", "s", "mask")

    def __init__(self, sock):
        self.sock, self.state, self.out = sock, "connect", bytearray()
        self.opened, self.noread, self.gen, self.s, self.mask = time.monotonic(), False, 0, {}, 0


class Engine:
    """Keeps `count` connections to the server (TLS with ALPN `alpn`, or plain), at most
    `pending` of them connecting or in their handshake at once, until `stop` (a shared value)
    is set. The behaviour's on_up, on_data, on_timer and on_closed drive each connection; a
    connection the server closes is replaced (after 0.2 s when it lived less than a second,
    so that a server refusing at once does not make a hot loop)."""

    def __init__(self, port, count, pending, behaviour, tls=True, alpn=("http/1.1",)):
        import selectors
        self.port, self.count, self.pending, self.b = port, count, pending, behaviour
        self.ctx = client_context(list(alpn)) if tls else None
        self.sel = selectors.DefaultSelector()
        self.conns, self.timers, self.seq = {}, [], 0
        self.starting = 0  # connecting or in the handshake
        self.not_before = []  # heap of times before which a replacement may not start
        self.stats = collections.Counter()
        self.up_now = self.most_up = 0
        self.ramped = False
        self.ramp_most, self.ramp_grew = 0, time.monotonic()

    # -- the behaviour's calls
    def send(self, c, data):
        c.out += data
        self.flush(c)

    def at(self, c, when):
        import heapq
        c.gen += 1
        self.seq += 1
        heapq.heappush(self.timers, (when, self.seq, c, c.gen))

    def stop_reading(self, c):
        c.noread = True
        self.watch(c)

    # -- the loop
    def run(self, stop, ready):
        import heapq
        import selectors
        while not stop.value:
            now = time.monotonic()
            self.start_more(now)
            if self.up_now > self.ramp_most:
                self.ramp_most, self.ramp_grew = self.up_now, now
            # Come up: every connection was up once, or no more come up (the server's bound).
            if not self.ramped and (self.stats["up"] >= self.count or
                                    (self.ramp_most and now - self.ramp_grew > 5)):
                self.ramped = True
                with ready.get_lock():
                    ready.value += 1
            wait = 0.2
            if self.timers:
                wait = max(0.0, min(wait, self.timers[0][0] - now))
            for key, mask in self.sel.select(wait):
                c = key.data
                if c.sock is None:
                    continue
                if c.state != "up":
                    self.advance(c)
                    continue
                if mask & selectors.EVENT_READ:
                    self.read(c)
                if c.sock is not None and mask & selectors.EVENT_WRITE:
                    self.flush(c)
            now = time.monotonic()
            while self.timers and self.timers[0][0] <= now:
                _, _, c, gen = heapq.heappop(self.timers)
                if c.sock is not None and gen == c.gen:
                    self.b.on_timer(self, c, now)
        for c in list(self.conns.values()):
            self.close(c, None)
        self.stats["most up at once"] = self.most_up
        return dict(self.stats)

    def start_more(self, now):
        import errno
        import heapq
        while len(self.conns) < self.count and self.starting < self.pending:
            if self.not_before and self.not_before[0] > now:
                return
            if self.not_before:
                heapq.heappop(self.not_before)
            raw = socket.socket()
            raw.setblocking(False)
            raw.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, LINGER_RESET)
            sock = raw
            if self.ctx:
                sock = self.ctx.wrap_socket(raw, server_hostname=AUTHORITY,
                                            do_handshake_on_connect=False)
            rc = sock.connect_ex((HOST, self.port))
            self.stats["connects"] += 1
            if rc not in (0, errno.EINPROGRESS):
                self.stats["connect:" + errno.errorcode.get(rc, str(rc))] += 1
                sock.close()
                heapq.heappush(self.not_before, now + 0.2)
                continue
            c = RawConn(sock)
            self.conns[sock.fileno()] = c
            self.starting += 1
            c.mask = 2  # EVENT_WRITE: connected
            self.sel.register(sock, c.mask, c)

    def advance(self, c):
        """The connection's connect, then its handshake."""
        import selectors
        try:
            if c.state == "connect":
                err = c.sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
                if err:
                    raise ConnectionRefusedError(err, os.strerror(err))
                c.state = "handshake"
            if self.ctx:
                c.sock.do_handshake()
        except ssl.SSLWantReadError:
            self.set_mask(c, selectors.EVENT_READ)
            return
        except ssl.SSLWantWriteError:
            self.set_mask(c, selectors.EVENT_WRITE)
            return
        except OSError as e:
            self.close(c, f"{c.state}:{reason_of(e)}")
            return
        c.state = "up"
        self.starting -= 1
        self.stats["up"] += 1
        self.up_now += 1
        self.most_up = max(self.most_up, self.up_now)
        self.watch(c)
        self.b.on_up(self, c)

    def set_mask(self, c, mask):
        if c.sock is None or mask == c.mask:
            return
        if not mask:
            self.sel.unregister(c.sock)
        elif not c.mask:
            self.sel.register(c.sock, mask, c)
        else:
            self.sel.modify(c.sock, mask, c)
        c.mask = mask

    def watch(self, c):
        import selectors
        self.set_mask(c, (0 if c.noread else selectors.EVENT_READ) |
                      (selectors.EVENT_WRITE if c.out else 0))

    def read(self, c):
        for _ in range(16):
            try:
                data = c.sock.recv(262144)
            except (ssl.SSLWantReadError, ssl.SSLWantWriteError, BlockingIOError):
                return
            except OSError as e:
                self.close(c, "reset" if isinstance(e, ConnectionResetError) else reason_of(e))
                return
            if not data:
                self.close(c, "closed")
                return
            self.b.on_data(self, c, data)
            if c.sock is None:
                return

    def flush(self, c):
        wrote = False
        while c.out and c.sock is not None:
            try:
                n = c.sock.send(c.out[:65536])
            except (ssl.SSLWantReadError, ssl.SSLWantWriteError, BlockingIOError):
                break
            except OSError as e:
                self.close(c, "reset" if isinstance(e, (ConnectionResetError, BrokenPipeError))
                           else reason_of(e))
                return
            del c.out[:n]
            wrote = True
        if c.sock is not None:
            self.watch(c)
            if wrote and not c.out:
                self.b.on_drained(self, c)

    def close(self, c, why):
        """Closes the connection; `why` (None: our own stop) is counted."""
        import heapq
        if c.sock is None:
            return
        sock, c.sock = c.sock, None
        self.conns.pop(sock.fileno(), None)
        if c.mask:
            self.sel.unregister(sock)
        sock.close()
        if c.state != "up":
            self.starting -= 1
        else:
            self.up_now -= 1
        if why is not None:
            now = time.monotonic()
            self.stats["server closed" if c.state == "up" else why] += 1
            if c.state == "up":
                if why != "closed":
                    self.stats["server closed:" + why] += 1
                lived = now - c.opened
                self.stats["closed after " + next(f"<{b}s" for b in (1, 3, 9, 11, 30, 1e9)
                                                  if lived < b)] += 1
            heapq.heappush(self.not_before, now + (0.2 if now - c.opened < 1.0 else 0.0))
            self.b.on_closed(self, c)


class Behaviour:
    def on_up(self, e, c):
        pass

    def on_data(self, e, c, data):
        pass

    def on_timer(self, e, c, now):
        pass

    def on_drained(self, e, c):
        pass

    def on_closed(self, e, c):
        pass


def count_statuses(c, data, answers):
    """Counts the HTTP/1.1 status lines in what the server sent (across reads)."""
    buf = c.s.get("tail", b"") + data
    at = buf.find(b"HTTP/1.1 ")
    while at >= 0 and at + 12 <= len(buf):
        answers[buf[at + 9:at + 12].decode("ascii", "replace")] += 1
        at = buf.find(b"HTTP/1.1 ", at + 12)
    c.s["tail"] = buf[at:] if at >= 0 else buf[-8:]


class Trickle(Behaviour):
    """HTTP/1.1: one byte of `GET /v1/liveness` every period/len(head) seconds, the first byte
    of the next head in the same write as the last one of this head: never between requests."""
    HEAD = b"GET /v1/liveness HTTP/1.1\r\nHost: localhost\r\n\r\n"

    def __init__(self, period):
        self.step = period / len(self.HEAD)
        self.answers = collections.Counter()
        self.heads = self.beats = 0

    def on_up(self, e, c):
        # The first byte goes at once (over TLS, with the handshake's last flight): a
        # connection that has sent nothing of a request is idle, and the first to be shed.
        import random
        c.s["pos"] = 0
        c.s["next"] = time.monotonic()
        self.on_timer(e, c, c.s["next"])
        c.s["next"] += random.uniform(-0.5, 0) * self.step  # spread the connections' beats
        e.at(c, c.s["next"])

    def on_timer(self, e, c, now):
        pos = c.s["pos"]
        piece = self.HEAD[pos:pos + 1]
        pos += 1
        if pos == len(self.HEAD):
            piece += self.HEAD[:1]
            pos = 1
            self.heads += 1
        c.s["pos"] = pos
        self.beats += 1
        e.send(c, piece)
        c.s["next"] = max(c.s["next"] + self.step, now)
        e.at(c, c.s["next"])

    def on_data(self, e, c, data):
        count_statuses(c, data, self.answers)

    def summary(self):
        return {"answers": dict(self.answers), "heads": self.heads, "beats": self.beats}


class HeadWithByte(Behaviour):
    """HTTP/1.1: a POST head announcing `length` body bytes, then one byte, then nothing."""

    def __init__(self, length):
        self.head = (b"POST /v1/deploy.createDeployment HTTP/1.1\r\nHost: localhost\r\n"
                     b"Content-Type: application/json\r\nContent-Length: " +
                     str(length).encode() + b"\r\n\r\n[")
        self.answers = collections.Counter()
        self.heads = 0

    def on_up(self, e, c):
        self.heads += 1
        e.send(c, self.head)

    def on_data(self, e, c, data):
        count_statuses(c, data, self.answers)

    def summary(self):
        return {"answers": dict(self.answers), "heads": self.heads}


class H2(Behaviour):
    """HTTP/2 by hand: the preface with the largest windows, SETTINGS and PING acknowledged,
    the server's answers decoded (python3-hpack) for their status. `streams` streams are kept
    open on each connection: one that the server ends or resets is replaced (after a second
    when it lived less than one, so that refusals do not make a hot loop); `open_stream` sends
    a stream's frames. A stream the server ended while ours is still open is reset (CANCEL)
    unless `hold_answered`. Every `tick` seconds on_tick runs."""

    tick = 0.5
    hold_answered = False
    refused_pause = 1.0

    def __init__(self, streams):
        self.streams = streams
        self.answers = collections.Counter()  # status, or "reset:CODE"
        self.opened = 0
        self.goaways = collections.Counter()
        self.lived = []  # seconds from a stream's HEADERS to its end or reset

    def on_up(self, e, c):
        import hpack
        c.s.update(buf=bytearray(), dec=hpack.Decoder(), next_sid=1, live={}, block=None,
                   renew=[], send_window=65535, stream_window0=65535, settings=False)
        e.send(c, H2_PREFACE + h2_frame(F_SETTINGS, 0, 0, (4).to_bytes(2, "big") +
                                        H2_MAX_WINDOW.to_bytes(4, "big")) +
               h2_frame(F_WINDOW, 0, 0, (H2_MAX_WINDOW - 65535).to_bytes(4, "big")))
        self.on_preface(e, c)
        e.at(c, time.monotonic() + self.tick)

    def on_preface(self, e, c):
        for _ in range(self.streams):
            self.new_stream(e, c)

    def new_stream(self, e, c, after=None):
        """Opens a stream; `after`: the stream it replaces (its state), if any."""
        sid = c.s["next_sid"]
        c.s["next_sid"] += 2
        c.s["live"][sid] = {"opened": time.monotonic(), "window": c.s["stream_window0"],
                            "ended": False, "after": after}
        self.opened += 1
        self.open_stream(e, c, sid)

    def open_stream(self, e, c, sid):
        raise NotImplementedError

    def stream_over(self, e, c, sid, outcome, reset=False):
        st = c.s["live"].pop(sid, None)
        if st is None:
            return
        now = time.monotonic()
        self.answers[outcome] += 1
        self.lived.append(now - st["opened"])
        if not reset:
            e.send(c, h2_frame(F_RST, 0, sid, (8).to_bytes(4, "big")))  # CANCEL: ours was open
        st["outcome"] = outcome
        c.s["renew"].append((now + (self.refused_pause if now - st["opened"] < 1.0 else 0.0), st))

    def on_timer(self, e, c, now):
        due = [st for t, st in c.s["renew"] if t <= now]
        c.s["renew"] = [(t, st) for t, st in c.s["renew"] if t > now]
        for st in due:
            self.new_stream(e, c, st)
        self.on_tick(e, c, now)
        if c.sock is not None:
            e.at(c, now + self.tick)

    def on_tick(self, e, c, now):
        pass

    def on_data(self, e, c, data):
        buf = c.s["buf"]
        buf += data
        while len(buf) >= 9:
            length = int.from_bytes(buf[0:3], "big")
            if len(buf) < 9 + length:
                break
            ftype, flags = buf[3], buf[4]
            sid = int.from_bytes(buf[5:9], "big") & 0x7FFFFFFF
            payload = bytes(buf[9:9 + length])
            del buf[:9 + length]
            self.frame(e, c, ftype, flags, sid, payload)
            if c.sock is None:
                return

    def frame(self, e, c, ftype, flags, sid, payload):
        s = c.s
        if ftype == F_SETTINGS and not flags & FL_ACK:
            for i in range(0, len(payload) - 5, 6):
                key, value = int.from_bytes(payload[i:i + 2], "big"), int.from_bytes(
                    payload[i + 2:i + 6], "big")
                if key == 4:  # INITIAL_WINDOW_SIZE
                    for st in s["live"].values():
                        st["window"] += value - s["stream_window0"]
                    s["stream_window0"] = value
            e.send(c, h2_frame(F_SETTINGS, FL_ACK, 0))
            s["settings"] = True
            self.on_window(e, c)
        elif ftype == F_PING and not flags & FL_ACK:
            e.send(c, h2_frame(F_PING, FL_ACK, 0, payload))
        elif ftype == F_WINDOW:
            inc = int.from_bytes(payload[:4], "big") & 0x7FFFFFFF
            if sid == 0:
                s["send_window"] += inc
            elif sid in s["live"]:
                s["live"][sid]["window"] += inc
            self.on_window(e, c)
        elif ftype in (F_HEADERS, F_CONT):
            if ftype == F_HEADERS:
                pad = payload[0] if flags & FL_PADDED else 0
                start = (1 if flags & FL_PADDED else 0) + (5 if flags & FL_PRIORITY else 0)
                payload = payload[start:len(payload) - pad]
                s["block"] = [sid, bytearray(), flags & FL_END_STREAM]
            s["block"][1] += payload
            if flags & FL_END_HEADERS:
                hsid, block, end = s["block"]
                s["block"] = None
                status = None
                for k, v in s["dec"].decode(bytes(block), raw=True):
                    if k == b":status":
                        status = v.decode()
                st = s["live"].get(hsid)
                if st is not None and status is not None:
                    st["status"] = status
                    self.on_status(e, c, hsid, status)
                if end and st is not None:
                    self.stream_ended(e, c, hsid)
        elif ftype == F_DATA and flags & FL_END_STREAM and sid in s["live"]:
            self.stream_ended(e, c, sid)
        elif ftype == F_RST:
            st = s["live"].get(sid)
            code = int.from_bytes(payload[:4], "big")
            if st is not None:
                outcome = "reset:" + H2_ERRORS.get(code, str(code))
                if st.get("status"):
                    outcome = st["status"] + "+" + outcome
                self.stream_over(e, c, sid, outcome, reset=True)
        elif ftype == F_GOAWAY:
            code = int.from_bytes(payload[4:8], "big")
            self.goaways[H2_ERRORS.get(code, str(code))] += 1

    def on_status(self, e, c, sid, status):
        pass

    def stream_ended(self, e, c, sid):
        st = c.s["live"][sid]
        if self.hold_answered:
            st["ended"] = True  # the server's side is over; ours stays open
            return
        self.stream_over(e, c, sid, st.get("status", "?"))

    def on_window(self, e, c):
        pass

    def summary(self):
        lived = sorted(self.lived)
        return {"answers": dict(self.answers), "streams": self.opened,
                "goaway": dict(self.goaways),
                "lived_p50": lived[len(lived) // 2] if lived else 0.0}


class H2Wait(H2):
    """Streams whose head announces a body (content-length `length`) of which `send` bytes
    come (no END_STREAM), replaced when answered. With `fill`, a stream answered 503 is
    replaced by one announcing half as much (down to 2 bytes), one held to its time-out by one
    of the same length: the crumbs of room that one size leaves get taken too."""

    def __init__(self, streams, length, send=b"", fill=False):
        super().__init__(streams)
        self.length, self.send, self.fill = length, send, fill
        self.blocks = {}
        if fill:
            self.refused_pause = self.tick = 0.05

    def open_stream(self, e, c, sid):
        st = c.s["live"][sid]
        length = self.length
        if self.fill and st["after"] is not None:
            before = st["after"]
            length = max(2, before["length"] // 2) if before["outcome"] == "503" else (
                before["length"] if before["outcome"].startswith("408") else self.length)
        st["length"], st["after"] = length, None
        if length not in self.blocks:
            self.blocks[length] = hpack_request("POST", "/v1/deploy.createDeployment", length,
                                                hpack_literal(31, b"application/json"))
        out = h2_frame(F_HEADERS, FL_END_HEADERS, sid, self.blocks[length])
        if self.send:
            out += h2_frame(F_DATA, 0, sid, self.send)
        e.send(c, out)



class H2Hpack(H2):
    """Each stream's head refers HPACK_REFS times to one field inserted into the dynamic table
    once per connection (literal with incremental indexing in the first stream's head), and
    announces content-length 30 with no DATA: about 1 MiB decoded for ~300 bytes sent."""

    def __init__(self, streams):
        super().__init__(streams)
        self.base = hpack_request("POST", "/v1/deploy.createDeployment", 30)
        self.sent = 0

    def open_stream(self, e, c, sid):
        if not c.s.get("inserted"):
            c.s["inserted"] = True
            block = (self.base + b"\x40" + hpack_str(HPACK_NAME) + hpack_str(HPACK_VALUE) +
                     HPACK_INDEXED * (HPACK_REFS - 1))
        else:
            block = self.base + HPACK_INDEXED * HPACK_REFS
        out = h2_frame(F_HEADERS, FL_END_HEADERS, sid, block)
        self.sent += len(out)
        e.send(c, out)

    def summary(self):
        out = super().summary()
        out["bytes"] = self.sent
        return out


class H2NoRead(H2):
    """`streams` GET /openapi.yaml with the largest windows; once the server's SETTINGS are
    acknowledged, the socket is never read again."""

    def __init__(self, streams, path="/openapi.yaml"):
        super().__init__(streams)
        self.block = hpack_request("GET", path)

    def on_preface(self, e, c):
        pass  # the streams go once the server's SETTINGS are in

    def on_window(self, e, c):
        if not c.s.get("asked"):
            c.s["asked"] = True
            for _ in range(self.streams):
                self.new_stream(e, c)
            e.stop_reading(c)

    def open_stream(self, e, c, sid):
        e.send(c, h2_frame(F_HEADERS, FL_END_HEADERS | FL_END_STREAM, sid, self.block))

    def on_timer(self, e, c, now):
        pass


class H2PastLimit(H2):
    """Streams sending a body without content-length past `limit` bytes (as fast as the
    windows allow), then holding the stream open without END_STREAM, with a PING a second.
    A stream the server resets is replaced."""

    tick = 1.0
    hold_answered = True

    def __init__(self, streams, limit):
        super().__init__(streams)
        self.block = hpack_request("POST", "/v1/deploy.createDeployment", None,
                                   hpack_literal(31, b"application/json"))
        self.total = limit + (1 << 20)
        self.chunk = b"1" * 16384
        self.statuses_at = []  # seconds from a stream's HEADERS to its status
        self.statuses = collections.Counter()

    def open_stream(self, e, c, sid):
        c.s["live"][sid]["left"] = self.total
        e.send(c, h2_frame(F_HEADERS, FL_END_HEADERS, sid, self.block))
        self.on_window(e, c)

    def on_status(self, e, c, sid, status):
        st = c.s["live"][sid]
        self.statuses_at.append(time.monotonic() - st["opened"])
        self.statuses[status] += 1
        st["left"] = 0  # answered: stop sending, hold

    def on_window(self, e, c):
        """Sends what the windows allow, 256 KiB at a time while the socket takes it."""
        s = c.s
        if not s["settings"] or s.get("pumping"):
            return
        s["pumping"] = True
        while c.sock is not None and not c.out:
            for sid, st in s["live"].items():
                while st.get("left", 0) > 0 and len(c.out) < (256 << 10):
                    n = min(16384, st["left"], st["window"], s["send_window"])
                    if n <= 0:
                        break
                    st["left"] -= n
                    st["window"] -= n
                    s["send_window"] -= n
                    c.out += h2_frame(F_DATA, 0, sid, self.chunk[:n])
            if not c.out:
                break
            e.flush(c)
        s["pumping"] = False

    def on_drained(self, e, c):
        if c.s.get("settings"):
            self.on_window(e, c)

    def on_tick(self, e, c, now):
        e.send(c, h2_frame(F_PING, 0, 0, b"holding!"))

    def summary(self):
        out = super().summary()
        at = sorted(self.statuses_at)
        out["status_after"] = at[len(at) // 2] if at else 0.0
        out["statuses"] = dict(self.statuses)
        return out


def engine_worker(share, port, pending, behaviour, tls, alpn, stop, ready, results):
    stats = Engine(port, share, pending, behaviour, tls=tls, alpn=alpn).run(stop, ready)
    results.put({"engine": stats, "behaviour": behaviour.summary()})


def run_engines(a, behaviour, alpn=("http/1.1",), workers=None):
    """Runs the behaviour on a.count connections spread over `workers` processes; touches
    a.ready_file once every connection came up (or after a.ramp seconds), then holds a.hold
    seconds. Returns (engine counts, behaviour summaries, seconds to come up)."""
    ctx = multiprocessing.get_context("fork")
    workers = workers or max(1, min(a.workers, a.count))
    stop, ready, results = ctx.Value("i", 0), ctx.Value("i", 0), ctx.Queue()
    procs = [ctx.Process(target=engine_worker, args=(
        share, a.port, max(1, a.pending // workers), behaviour, not a.plain, alpn, stop, ready,
        results)) for share in split(a.count, workers)]
    t0 = time.monotonic()
    for p in procs:
        p.start()
    while ready.value < workers and time.monotonic() - t0 < a.ramp:
        time.sleep(0.05)
    ramp = time.monotonic() - t0
    if a.ready_file:
        open(a.ready_file, "w").close()
    time.sleep(a.hold)
    stop.value = 1
    out = [results.get() for _ in procs]
    for p in procs:
        p.join()
    engine = merge(out, ["engine"])["engine"]
    return engine, [r["behaviour"] for r in out], ramp


def engine_line(engine, ramp):
    most = engine.pop("most up at once", 0)
    up = engine.pop("up", 0)
    connects = engine.pop("connects", 0)
    return (f"{connects} connects, {up} up in all, {most} at once (ramp {ramp:.1f}s)"
            f"{'; ' + fmt_counts(engine) if engine else ''}")


def attack_trickle(a):
    engine, parts, ramp = run_engines(a, Trickle(a.period))
    answers = merge(parts, ["answers"])["answers"]
    heads = sum(p["heads"] for p in parts)
    beats = sum(p["beats"] for p in parts)
    return (f"{a.count} h1{'' if a.plain else '/TLS'} heads trickled over {a.period:.0f}s:"
            f" {beats} bytes sent, {heads} heads whole, answers {fmt_counts(answers)}; " +
            engine_line(engine, ramp))


def attack_small_h1(a):
    engine, parts, ramp = run_engines(a, HeadWithByte(65536))
    answers = merge(parts, ["answers"])["answers"]
    return (f"{a.count} h1 heads Content-Length 65536 + 1 byte: answers {fmt_counts(answers)};"
            f" " + engine_line(engine, ramp))


def h2_line(parts):
    answers = merge(parts, ["answers"])["answers"]
    goaway = merge(parts, ["goaway"])["goaway"]
    lived = max(p["lived_p50"] for p in parts)
    return (f"{sum(p['streams'] for p in parts)} streams, answers {fmt_counts(answers)}"
            f" (median life {lived:.1f}s){'; GOAWAY ' + fmt_counts(goaway) if goaway else ''}")


def attack_h2_engine(a):
    if a.case == "h2-hpack":
        behaviour, what = H2Hpack(a.streams), "HPACK-amplified heads (~1 MiB decoded each)"
    elif a.case.startswith("h2-wait"):
        behaviour, what = H2Wait(a.streams, 30), "heads of content-length 30, no DATA"
    elif a.case == "h2-small-bodies":
        behaviour = H2Wait(a.streams, 65536, b"[", fill=True)
        what = "content-length 65536 + 1 byte (halved after a 503)"
    elif a.case.startswith("h2-noread"):
        behaviour, what = H2NoRead(a.streams), "GET /openapi.yaml, never read"
    else:
        behaviour, what = H2PastLimit(a.streams, BODY_LIMIT), "bodies past the limit, held"
    engine, parts, ramp = run_engines(a, behaviour, alpn=("h2",),
                                      workers=max(1, min(a.workers, a.count // 8 or 1)))
    extra = ""
    if parts and "bytes" in parts[0]:
        extra = f"; {sum(p['bytes'] for p in parts) / 1024:.0f} KiB of heads sent"
    if parts and "status_after" in parts[0]:
        statuses = merge(parts, ["statuses"])["statuses"]
        extra = (f"; statuses {fmt_counts(statuses)} after"
                 f" {max(p['status_after'] for p in parts):.1f}s (median), streams then held")
    return (f"{a.count} h2 conns x {a.streams} {what}: {h2_line(parts)}{extra}; " +
            engine_line(engine, ramp))


def half_close_once(port, tls, request):
    """Sends `request` whole, then FIN (no close_notify); returns the answer's status or what
    happened instead."""
    raw = socket.create_connection((HOST, port), timeout=15)
    try:
        if not tls:
            raw.sendall(request)
            raw.shutdown(socket.SHUT_WR)
            got = b""
            while b"\r\n" not in got:
                piece = raw.recv(65536)
                if not piece:
                    return "closed" if not got else "partial"
                got += piece
            return got.split(b" ", 2)[1].decode()
        incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
        obj = client_context(["http/1.1"]).wrap_bio(incoming, outgoing,
                                                    server_hostname=AUTHORITY)
        while True:
            try:
                obj.do_handshake()
                break
            except ssl.SSLWantReadError:
                raw.sendall(outgoing.read())
                piece = raw.recv(65536)
                if not piece:
                    return "handshake:closed"
                incoming.write(piece)
        obj.write(request)
        raw.sendall(outgoing.read())
        raw.shutdown(socket.SHUT_WR)  # FIN without close_notify
        got = b""
        while b"\r\n" not in got:
            try:
                got += obj.read(65536)
                continue
            except ssl.SSLWantReadError:
                pass
            except ssl.SSLError as e:
                return "tls-error:" + (e.reason or "?")
            piece = raw.recv(65536)
            if not piece:
                return "closed" if not got else "partial"
            incoming.write(piece)
        return got.split(b" ", 2)[1].decode()
    except (TimeoutError, socket.timeout):
        return "timeout"
    except OSError as e:
        return reason_of(e)
    finally:
        raw.close()


def attack_half_close(a):
    requests = {"liveness": b"GET /v1/liveness HTTP/1.1\r\nHost: localhost\r\n\r\n",
                "getDeployment": h1_request("/v1/deploy.getDeployment", GET_BODY, a.token),
                "createDeployment": h1_request("/v1/deploy.createDeployment", CREATE_BODY,
                                               a.token)}
    parts = []
    for name, request in requests.items():
        got = collections.Counter(half_close_once(a.port, not a.plain, request)
                                  for _ in range(a.count))
        parts.append(f"{name} {fmt_counts(got)}")
    return (f"{'plain' if a.plain else 'TLS'} request then FIN, {a.count} each: " +
            ", ".join(parts))


def attack_main(a):
    try:
        if a.case in ("tls-silent", "tls-partial", "tls-hello"):
            payload = {"tls-silent": b"", "tls-partial": PARTIAL_HELLO,
                       "tls-hello": captured_client_hello()}[a.case]
            summary = asyncio.run(attack_raw(a, payload))
        elif a.case == "tls-renew":
            summary = asyncio.run(attack_renew(a))
        elif a.case.startswith("tls-quiet"):
            summary = attack_quiet(a)
        elif a.case.startswith("heads"):
            summary = asyncio.run(attack_heads(a))
        elif a.case == "h2-announce":
            summary = asyncio.run(attack_h2_announce(a))
        elif a.case.startswith("chunked"):
            summary = attack_bodies(a, chunked=True)
        elif a.case.startswith("honest"):
            summary = attack_bodies(a, chunked=False)
        elif a.case.startswith("h1-trickle"):
            summary = attack_trickle(a)
        elif a.case.startswith("small-bodies"):
            summary = attack_small_h1(a)
        elif a.case.startswith("half-close"):
            summary = attack_half_close(a)
        elif a.case in ("h2-hpack", "h2-small-bodies", "h2-413-hold") or \
                a.case.startswith(("h2-wait", "h2-noread")):
            summary = attack_h2_engine(a)
        else:
            raise SystemExit(f"unknown case {a.case}")
        with open(a.out, "w") as f:
            json.dump({"summary": summary}, f)
    finally:
        if a.running_file and os.path.exists(a.running_file):
            os.unlink(a.running_file)


# ------------------------------------------------------------------------- memory and table


def sample_main(a):
    """Reads VmRSS every 50 ms until --stop-file exists; writes the highest it saw, in KiB."""
    most = 0
    path = f"/proc/{a.pid}/status"
    while not os.path.exists(a.stop_file):
        try:
            with open(path) as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        most = max(most, int(line.split()[1]))
        except OSError:
            break
        time.sleep(0.05)
    with open(a.out, "w") as f:
        json.dump({"peak_kib": most}, f)


COLUMNS = ("{case:<21} {probe:<9} {count:>5} {ok:>5} {fail:>5} {okpct:>6}  {outcomes:<42} "
           "{p50:>7} {p90:>7} "
           "{p99:>7} {max:>7}  {rest:>6} {peak:>6} {grow:>6}  {attack}")


def pct(sorted_ms, q):
    if not sorted_ms:
        return "-"
    k = max(0, min(len(sorted_ms) - 1, math.ceil(q * len(sorted_ms)) - 1))  # nearest rank
    return f"{sorted_ms[k]:.1f}"


def outcomes_of(p):
    """"200:70 503:5@9ms": each outcome's count, and the median time of those that failed."""
    parts = []
    for k, v in sorted(p["outcomes"].items()):
        after = sorted(p.get("failed_after", {}).get(k, []))
        parts.append(f"{k}:{v}" + (f"@{after[len(after) // 2]:.0f}ms" if after else ""))
    return " ".join(parts) or "-"


def row_main(a):
    if a.header:
        print(COLUMNS.format(case="case", probe="probe", count="n", ok="2xx", fail="fail",
                             okpct="2xx %",
                             outcomes="outcomes", p50="p50 ms", p90="p90 ms", p99="p99 ms",
                             max="max ms", rest="rest", peak="peak", grow="+MiB",
                             attack="attack (what the attacker saw)"))
        return
    with open(a.attack) as f:
        attack = json.load(f)["summary"]
    with open(a.sampled) as f:
        sampled = json.load(f)["peak_kib"]
    peak = max(sampled, a.peak)
    mem = {"rest": f"{a.rest / 1024:.0f}", "peak": f"{peak / 1024:.0f}",
           "grow": f"{(peak - a.rest) / 1024:.0f}"}
    probes = []
    for p in a.probe or []:
        with open(p) as f:
            probes.append(json.load(f))
    if not probes:
        print(COLUMNS.format(case=a.case, probe="-", count="-", ok="-", fail="-", okpct="-",
                             outcomes="-",
                             p50="-", p90="-", p99="-", max="-", attack=attack, **mem))
    for i, p in enumerate(probes):
        lat = sorted(p["latencies"])
        ok = len(lat)
        print(COLUMNS.format(
            case=a.case if i == 0 else "", probe=p["kind"], count=p["n"], ok=ok,
            fail=p["n"] - ok, okpct=f"{100 * ok / p['n']:.1f}" if p["n"] else "-",
            outcomes=outcomes_of(p), p50=pct(lat, 0.5),
            p90=pct(lat, 0.9), p99=pct(lat, 0.99), max=f"{lat[-1]:.1f}" if lat else "-",
            attack=attack if i == 0 else "", **(mem if i == 0 else {"rest": "", "peak": "", "grow": ""})))
    print(f"{'':<21} load average {a.load_start} at start, {a.load_end} at end", flush=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    sub = ap.add_subparsers(dest="cmd", required=True)
    p = sub.add_parser("probe")
    p.add_argument("--kind", choices=["tls", *PROBE_CALLS], required=True)
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--token", default="")
    p.add_argument("--seconds", type=float, default=15)
    p.add_argument("--rate", type=float, default=5)
    p.add_argument("--timeout", type=float, default=20)
    p.add_argument("--while-file", default="")
    p.add_argument("--start-file", default="")
    p.add_argument("--plain", action="store_true")
    p.add_argument("--out", required=True)
    p = sub.add_parser("attack")
    p.add_argument("--case", required=True)
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--count", type=int, default=10000)
    p.add_argument("--hold", type=float, default=12)
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--every", type=float, default=10)
    p.add_argument("--trickle", action="store_true")
    p.add_argument("--workers", type=int, default=4)
    p.add_argument("--pending", type=int, default=800)
    p.add_argument("--timeout", type=float, default=120)
    p.add_argument("--running-file", default="")
    p.add_argument("--ready-file", default="")
    p.add_argument("--ramp", type=float, default=40)
    p.add_argument("--period", type=float, default=8)
    p.add_argument("--streams", type=int, default=250)
    p.add_argument("--plain", action="store_true")
    p.add_argument("--token", default="")
    p.add_argument("--out", required=True)
    p = sub.add_parser("sample")
    p.add_argument("--pid", required=True)
    p.add_argument("--stop-file", required=True)
    p.add_argument("--out", required=True)
    p = sub.add_parser("row")
    p.add_argument("--header", action="store_true")
    p.add_argument("--case", default="")
    p.add_argument("--attack", default="")
    p.add_argument("--probe", action="append")
    p.add_argument("--sampled", default="")
    p.add_argument("--rest", type=int, default=0)
    p.add_argument("--peak", type=int, default=0)
    p.add_argument("--load-start", default="")
    p.add_argument("--load-end", default="")
    a = ap.parse_args()
    if a.cmd == "probe":
        asyncio.run(probe_main(a))
    elif a.cmd == "attack":
        attack_main(a)
    elif a.cmd == "sample":
        sample_main(a)
    else:
        row_main(a)


if __name__ == "__main__":
    sys.exit(main())
