#!/usr/bin/python3
"""A stand-in for the usage-data service, for tests on loopback.

Serves POST /v1/consent and POST /v1/events on 127.0.0.1 (an ephemeral port
unless --port names one, plain HTTP, or HTTPS with --cert/--key), checks every body strictly, keeps the
consent state per install id and the events by event id, and answers as the
real service would unless a test scripted other answers. Driven by JSON lines:
commands on standard input, answers ({"cmd":...}) and events ({"event":...})
on standard output. See tests/support/README.md.
"""

import argparse
import asyncio
import json
import re
import ssl
import sys
import time

from aiohttp import web

UUID_V4 = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
TOKEN = re.compile(r"^[a-z][a-z0-9_]{0,63}$")
U64_MAX = 2**64 - 1
CONSENT_KEYS = {"consent_version", "install_id", "platform", "source", "state", "ts"}
EVENTS_KEYS = {"app_version", "consent_version", "device_model", "events", "install_id", "os", "platform"}
EVENT_KEYS = {"event_id", "name", "props", "session_id", "ts"}
PATHS = ("/v1/consent", "/v1/events")


def emit(obj):
    sys.stdout.write(json.dumps(obj, separators=(",", ":"), sort_keys=True) + "\n")
    sys.stdout.flush()


class Invalid(Exception):
    def __init__(self, text, status=400):
        super().__init__(text)
        self.status = status


def no_duplicates(pairs):
    out = {}
    for k, v in pairs:
        if k in out:
            raise Invalid("repeated key " + k)
        out[k] = v
    return out


def is_u64(v):
    return type(v) is int and 0 <= v <= U64_MAX


def expect(cond, text):
    if not cond:
        raise Invalid(text)


def parse_body(raw):
    try:
        text = raw.decode("utf-8")
    except UnicodeDecodeError:
        raise Invalid("body is not UTF-8")
    try:
        body = json.loads(text, object_pairs_hook=no_duplicates)
    except ValueError as e:
        raise Invalid("body is not JSON: %s" % e)
    expect(isinstance(body, dict), "body is not an object")
    canonical = json.dumps(body, separators=(",", ":"), sort_keys=True, ensure_ascii=False)
    expect(canonical == text, "body is not compact JSON with sorted keys")
    return body


def check_keys(obj, keys, what):
    expect(isinstance(obj, dict), what + " is not an object")
    expect(set(obj) == keys, "%s keys %s, want %s" % (what, sorted(obj), sorted(keys)))


def check_text(obj, key, max_len=None):
    v = obj[key]
    expect(isinstance(v, str) and v != "", key + " is not a non-empty text")
    expect(max_len is None or len(v) <= max_len, key + " is too long")


def check_consent(body):
    check_keys(body, CONSENT_KEYS, "consent body")
    expect(body["consent_version"] == 1 and type(body["consent_version"]) is int, "consent_version is not 1")
    expect(isinstance(body["install_id"], str) and UUID_V4.match(body["install_id"]), "install_id is no UUID")
    check_text(body, "platform")
    expect(body["source"] in ("onboarding", "settings"), "unknown source")
    expect(body["state"] in ("in", "out"), "unknown state")
    expect(is_u64(body["ts"]), "ts is no unsigned 64-bit number")


def check_events(body):
    check_keys(body, EVENTS_KEYS, "events body")
    expect(body["consent_version"] == 1 and type(body["consent_version"]) is int, "consent_version is not 1")
    expect(isinstance(body["install_id"], str) and UUID_V4.match(body["install_id"]), "install_id is no UUID")
    check_text(body, "app_version", 32)
    check_text(body, "os", 48)
    check_text(body, "device_model", 64)
    check_text(body, "platform")
    events = body["events"]
    expect(isinstance(events, list), "events is not a list")
    if len(events) > 50:
        raise Invalid("more than 50 events", 413)
    expect(len(events) >= 1, "no events")
    for e in events:
        check_keys(e, EVENT_KEYS, "event")
        expect(isinstance(e["event_id"], str) and UUID_V4.match(e["event_id"]), "event_id is no UUID")
        expect(isinstance(e["session_id"], str) and UUID_V4.match(e["session_id"]), "session_id is no UUID")
        expect(isinstance(e["name"], str) and TOKEN.match(e["name"]), "event name is no token")
        expect(isinstance(e["props"], dict), "props is not an object")
        expect(is_u64(e["ts"]), "event ts is no unsigned 64-bit number")


class Service:
    def __init__(self):
        self.seq = 0
        self.scripts = {p: [] for p in PATHS}
        self.consent = {}  # install id -> last accepted state
        self.events = {}  # event id -> event
        self.log = []

    async def handle(self, request):
        self.seq += 1
        raw = await request.read()
        entry = {
            "seq": self.seq,
            "path": request.path,
            "method": request.method,
            "content_type": request.headers.get("Content-Type", ""),
            "raw": raw.decode("utf-8", "replace"),
            "mono_ms": int(time.monotonic() * 1000),
            "valid": True,
            "error": None,
        }
        body = None
        status = 200
        try:
            expect(request.method == "POST", "method is not POST")
            expect(request.path in PATHS, "unknown path")
            expect(entry["content_type"] == "application/json", "content type is not application/json")
            body = parse_body(raw)
            (check_consent if request.path == "/v1/consent" else check_events)(body)
        except Invalid as e:
            entry["valid"] = False
            entry["error"] = str(e)
            status = e.status
        entry["body"] = body

        scripted = self.scripts.get(request.path, [])
        answer = scripted.pop(0) if scripted else None
        headers = {}
        if answer is not None:
            entry["scripted"] = answer
            if answer.get("stall"):
                await asyncio.sleep(float(answer["stall"]))
            if answer.get("close"):
                entry["status"] = None
                self.record(entry)
                request.transport.abort()
                raise asyncio.CancelledError()
            status = int(answer.get("status", 200))
            if "retry_after" in answer:
                headers["Retry-After"] = answer["retry_after"]
            headers.update(answer.get("headers", {}))
            if status == 200 and entry["valid"]:
                status = self.apply(request.path, body)
        elif entry["valid"]:
            status = self.apply(request.path, body)
        entry["status"] = status
        self.record(entry)
        if status == 404 and not entry["valid"]:
            return web.Response(status=404)
        return web.Response(status=status, headers=headers, text="{}", content_type="application/json")

    def apply(self, path, body):
        """The service's own answer to a valid body, and its state change."""
        if path == "/v1/consent":
            self.consent[body["install_id"]] = body["state"]
            return 200
        if self.consent.get(body["install_id"]) != "in":
            return 409
        for e in body["events"]:
            self.events.setdefault(e["event_id"], e)
        return 200

    def record(self, entry):
        self.log.append(entry)
        emit(dict(entry, event="request"))

    def command(self, cmd):
        name = cmd.get("cmd")
        if name == "script":
            path = cmd.get("path")
            if path not in self.scripts or not isinstance(cmd.get("answers"), list):
                return {"ok": False, "error": "script needs a known path and a list of answers"}
            self.scripts[path].extend(cmd["answers"])
            return {"ok": True}
        if name == "state":
            return {"ok": True, "consent": self.consent, "event_ids": sorted(self.events), "requests": len(self.log)}
        if name == "set_consent":
            self.consent[cmd["install_id"]] = cmd["state"]
            return {"ok": True}
        if name == "log":
            return {"ok": True, "requests": self.log}
        return {"ok": False, "error": "unknown command"}


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--port", type=int, default=0, help="0: one the system picks")
    args = parser.parse_args()

    service = Service()
    app = web.Application()
    app.router.add_route("*", "/{tail:.*}", service.handle)
    runner = web.AppRunner(app, access_log=None, handle_signals=False)
    await runner.setup()
    context = None
    if args.cert:
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(args.cert, args.key)
    site = web.TCPSite(runner, "127.0.0.1", args.port, ssl_context=context)
    await site.start()
    port = site._server.sockets[0].getsockname()[1]
    emit({"event": "ready", "port": port, "scheme": "https" if context else "http"})

    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    while True:
        line = await reader.readline()
        if not line:
            break
        line = line.strip()
        if not line:
            continue
        try:
            cmd = json.loads(line)
            if not isinstance(cmd, dict):
                raise ValueError("not an object")
        except ValueError:
            emit({"cmd": None, "ok": False, "error": "not a JSON object"})
            continue
        if cmd.get("cmd") == "quit":
            emit({"cmd": "quit", "ok": True})
            break
        answer = service.command(cmd)
        answer["cmd"] = cmd.get("cmd")
        emit(answer)
    await runner.cleanup()


if __name__ == "__main__":
    asyncio.run(main())
