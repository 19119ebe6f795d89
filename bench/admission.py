#!/usr/bin/python3
"""The attacks, the legitimate probes and the table of bench/admission.sh.

Every command talks to the `api` program on 127.0.0.1:PORT over TLS (HTTP/2 by ALPN where it
says so) and writes what it saw as JSON to --out; `row` prints the table from those files.

  admission.py probe  --kind tls|h1|h2 --port P --seconds S [--while-file F] --out F
  admission.py attack --case NAME --port P --out F [--running-file F]
  admission.py sample --pid PID --stop-file F --out F
  admission.py row    --case NAME --attack F [--probe F ...] --rest KIB --peak KIB ...

Probes (one process each, so an attacker's loop never delays them), 5 requests a second on a
fixed schedule that does not wait for earlier answers:
  tls  a fresh TCP connection, a full TLS handshake, then GET /v1/liveness (Connection: close)
  h1   POST /v1/deploy.getDeployment with the seed's key and a 26-byte body, HTTP/1.1 over TLS,
       from a keep-alive pool: an idle connection if there is one, else a new one (a pooled
       connection that turns out closed is replaced once, within the same request)
  h2   the same request as a new stream of one HTTP/2 connection (opened again if it dies)
Latency is measured here, per request, from its scheduled start to the end of its answer,
connection and handshake included; percentiles are over the answers 200.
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
        self.latencies = []  # ms, answers 200
        self.outcomes = collections.Counter()  # "200", "503", "handshake:closed", ...
        self.failed_after = collections.defaultdict(list)  # outcome -> ms, all but 200

    def answer(self, status, ms):
        self.outcomes[str(status)] += 1
        if status == 200:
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
    def __init__(self, port, token):
        self.port, self.idle = port, []
        self.ctx = client_context(["http/1.1"])
        body = b'{"deploymentId":"d_bench"}'
        self.request = (b"POST /v1/deploy.getDeployment HTTP/1.1\r\nHost: localhost\r\n"
                        b"Content-Type: application/json\r\nAuthorization: Bearer " +
                        token.encode() + b"\r\nContent-Length: " + str(len(body)).encode() +
                        b"\r\n\r\n" + body)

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
                        conn = await asyncio.open_connection(HOST, self.port, ssl=self.ctx,
                                                             server_hostname=AUTHORITY)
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
        if body is not None:
            conn.send_data(sid, body, end_stream=True)
        self.writer.write(conn.data_to_send())
        return sid, fut

    def reset(self, sid):
        if self.conn is not None and sid in self.pending:
            del self.pending[sid]
            try:
                self.conn.reset_stream(sid)
                self.writer.write(self.conn.data_to_send())
            except Exception:  # noqa: the stream may have ended meanwhile
                pass


async def h2_get_deployment(client, token, tally, t0, timeout):
    body = b'{"deploymentId":"d_bench"}'
    headers = [(":method", "POST"), (":scheme", "https"), (":authority", AUTHORITY),
               (":path", "/v1/deploy.getDeployment"), ("content-type", "application/json"),
               ("authorization", f"Bearer {token}"), ("content-length", str(len(body)))]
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


async def probe_main(a):
    tally, tasks = Tally(), []
    ctx = client_context(["http/1.1"])
    pool = H1Pool(a.port, a.token) if a.kind == "h1" else None
    h2c = H2Client(a.port) if a.kind == "h2" else None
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
        elif a.kind == "h1":
            job = pool.once(tally, at, a.timeout)
        else:
            job = h2_get_deployment(h2c, a.token, tally, at, a.timeout)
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


COLUMNS = ("{case:<18} {probe:<5} {count:>5} {ok:>5} {fail:>5}  {outcomes:<42} {p50:>7} {p90:>7} "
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
        print(COLUMNS.format(case="case", probe="probe", count="n", ok="200", fail="fail",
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
        print(COLUMNS.format(case=a.case, probe="-", count="-", ok="-", fail="-", outcomes="-",
                             p50="-", p90="-", p99="-", max="-", attack=attack, **mem))
    for i, p in enumerate(probes):
        lat = sorted(p["latencies"])
        ok = len(lat)
        print(COLUMNS.format(
            case=a.case if i == 0 else "", probe=p["kind"], count=p["n"], ok=ok,
            fail=p["n"] - ok, outcomes=outcomes_of(p), p50=pct(lat, 0.5),
            p90=pct(lat, 0.9), p99=pct(lat, 0.99), max=f"{lat[-1]:.1f}" if lat else "-",
            attack=attack if i == 0 else "", **(mem if i == 0 else {"rest": "", "peak": "", "grow": ""})))
    print(f"{'':<18} load average {a.load_start} at start, {a.load_end} at end", flush=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    sub = ap.add_subparsers(dest="cmd", required=True)
    p = sub.add_parser("probe")
    p.add_argument("--kind", choices=["tls", "h1", "h2"], required=True)
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--token", default="")
    p.add_argument("--seconds", type=float, default=15)
    p.add_argument("--rate", type=float, default=5)
    p.add_argument("--timeout", type=float, default=20)
    p.add_argument("--while-file", default="")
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
