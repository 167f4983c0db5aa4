#!/usr/bin/python3
"""A stand-in for the relay service, for tests only.

Serves the session endpoint, the WebSocket and the blob endpoints on one
loopback port (plain http, or https with --cert/--key), and is driven over
JSON lines: commands on standard input, one answer per command
({"cmd":...,"ok":true|false,...}) and events ({"event":...}) on standard
output. Secrets (group secrets, tokens) never appear in its output: a
session body is reported by its SHA-256 only.

Run it with Debian's /usr/bin/python3 (it needs python3-aiohttp).
See tests/support/README.md for the commands and events.
"""

import argparse
import asyncio
import base64
import hashlib
import json
import re
import os
import secrets
import socket
import ssl
import sys
import time
import uuid
import zlib

from aiohttp import web, WSMsgType

UUID_RE = re.compile(r"^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$")
HEX64_RE = re.compile(r"^[0-9a-f]{64}$")
MAX_MESSAGE = 2 * 1024 * 1024 + 64


def emit(obj):
    sys.stdout.write(json.dumps(obj, separators=(",", ":")) + "\n")
    sys.stdout.flush()


def id_bytes(device_id):
    return bytes.fromhex(device_id.replace("-", ""))


def id_text(raw):
    h = raw.hex()
    return f"{h[0:8]}-{h[8:12]}-{h[12:16]}-{h[16:20]}-{h[20:32]}"


class Conn:
    def __init__(self, ws, device, group, request):
        self.ws = ws
        self.device = device
        self.group = group
        self.request = request
        self.silent = False
        self.replaced = False


_bombs = {}


def gzip_bomb(inflated):
    """A gzip body of `inflated` zero bytes (about a thousandth of that on the wire)."""
    if inflated not in _bombs:
        z = zlib.compressobj(9, zlib.DEFLATED, 31)
        chunk = bytes(1 << 20)
        parts = []
        left = inflated
        while left > 0:
            parts.append(z.compress(chunk[:min(left, len(chunk))]))
            left -= len(chunk)
        parts.append(z.flush())
        _bombs[inflated] = b"".join(parts)
    return _bombs[inflated]


def bomb_response(inflated):
    return web.Response(status=200, body=gzip_bomb(inflated),
                        headers={"Content-Encoding": "gzip", "Content-Type": "application/json"})


async def close_then_drop(conn, code):
    # The close frame goes out, and the connection is reset at once: the
    # client's reply meets a closed socket.
    transport = conn.request.transport
    await send_close(conn, code)
    if transport is not None:
        transport.abort()


async def send_close(conn, code):
    # The close frame goes out at once. WebSocketResponse.close() from another
    # task than the reader's ends the reader first, and the connection can be
    # torn down before the frame is written.
    try:
        await conn.ws._writer.close(code, b"")
    except Exception:
        pass


class Relay:
    def __init__(self):
        self.tokens = {}  # token -> (group, device, expires_ms)
        self.groups = {}  # group -> set of device ids that had a session
        self.conns = {}  # device -> Conn
        self.virtual = {}  # device -> group
        self.session_script = []
        self.ws_refusals = []  # statuses for the next upgrades
        self.limits = {"inlineMax": 1048576, "blobMax": 536870912, "ttl_ms": 3600000}
        self.rules = []
        self.held = []  # (conn_or_device, data)
        self.frames = []  # every delivered frame: (to, data)
        self.blobs = {}  # id -> dict(from, to, data, deleted)
        self.quota = False
        self.blob_faults = []  # dict(op, status, count, cut, store, trickle_bps, chunk, silent)
        self.bombs = {}  # endpoint ("session", "post", "delete") -> [count, inflated bytes]
        self.replace_drop = False  # a replaced copy gets its close frame, then a reset
        self.listen_sockets = []

    # --- helpers ---------------------------------------------------------

    def group_members(self, group):
        real = [d for d, c in self.conns.items() if c.group == group]
        virt = [d for d, g in self.virtual.items() if g == group]
        return real + virt

    async def send_json(self, device, obj):
        c = self.conns.get(device)
        if c is not None and not c.ws.closed:
            try:
                await c.ws.send_str(json.dumps(obj, separators=(",", ":")))
            except Exception:
                pass

    async def deliver(self, to, data, action="delivered"):
        index = len(self.frames)
        self.frames.append((to, data))
        ev = {"event": "frame", "index": index, "from": id_text(data[:16]), "to": to, "length": len(data),
              "action": action}
        if to in self.virtual or len(data) <= 65536:
            ev["b64"] = base64.b64encode(data).decode()
        emit(ev)
        c = self.conns.get(to)
        if c is not None and not c.ws.closed:
            try:
                await c.ws.send_bytes(data)
            except Exception:
                pass

    def take_bomb(self, endpoint):
        b = self.bombs.get(endpoint)
        if b is None or b[0] <= 0:
            return None
        b[0] -= 1
        return b[1]

    def take_blob_fault(self, op):
        for f in self.blob_faults:
            if f["op"] == op and f.get("count", 1) > 0 and not (op == "post" and "trickle_bps" in f):
                f["count"] = f.get("count", 1) - 1
                return f
        return None

    def take_trickle(self, op):
        for f in self.blob_faults:
            if f["op"] == op and "trickle_bps" in f and f.get("count", 1) > 0:
                f["count"] = f.get("count", 1) - 1
                return f
        return None

    def match_rule(self, sender, to, data):
        for rule in self.rules:
            m = rule.get("match", {})
            if "from" in m and m["from"].lower() != sender:
                continue
            if "to" in m and m["to"].lower() != to:
                continue
            if "min_length" in m and len(data) < m["min_length"]:
                continue
            if "max_length" in m and len(data) > m["max_length"]:
                continue
            if rule.get("count", 1) <= 0:
                continue
            rule["count"] = rule.get("count", 1) - 1
            return rule
        return None

    async def route(self, sender, conn_group, data):
        if len(data) < 16:
            emit({"event": "frame_dropped", "from": sender, "length": len(data)})
            return
        target = data[:16]
        out = id_bytes(sender) + data[16:]
        if target == bytes(16):
            recipients = [d for d in self.group_members(conn_group) if d != sender]
        else:
            to = id_text(target)
            if to not in self.group_members(conn_group) or to == sender:
                await self.send_json(sender, {"t": "error", "code": "offline", "to": to})
                return
            if len(data) > 32 + self.limits["inlineMax"]:
                await self.send_json(sender, {"t": "error", "code": "too_large", "to": to})
                return
            if self.quota:
                await self.send_json(sender, {"t": "error", "code": "quota", "to": to})
                return
            recipients = [to]
        for to in recipients:
            rule = self.match_rule(sender, to, out)
            action = rule.get("action") if rule else None
            if action == "drop":
                emit({"event": "frame", "from": sender, "to": to, "length": len(out), "action": "dropped"})
            elif action == "drop_notify":
                await self.send_json(sender, {"t": "error", "code": rule.get("code", "offline"), "to": to})
            elif action == "hold":
                self.held.append((to, out))
                emit({"event": "frame", "from": sender, "to": to, "length": len(out), "action": "held"})
            elif action == "delay":
                asyncio.get_running_loop().call_later(rule.get("ms", 100) / 1000.0,
                                                      lambda t=to, d=out: asyncio.ensure_future(self.deliver(t, d)))
            elif action == "duplicate":
                await self.deliver(to, out)
                await self.deliver(to, out, "duplicated")
            elif action == "corrupt":
                b = bytearray(out)
                b[rule.get("offset", -1)] ^= rule.get("xor", 1)
                await self.deliver(to, bytes(b), "corrupted")
            else:
                await self.deliver(to, out)

    # --- HTTP ------------------------------------------------------------

    async def session(self, request):
        raw = await request.read()
        ev = {"event": "session", "sha256": hashlib.sha256(raw).hexdigest()}
        inflated = self.take_bomb("session")
        if inflated is not None:
            ev.update(status=200, bomb=inflated)
            emit(ev)
            return bomb_response(inflated)
        if self.session_script:
            step = self.session_script.pop(0)
            if step.get("delay_ms"):
                await asyncio.sleep(step["delay_ms"] / 1000.0)
            ev["status"] = step.get("status", 0)
            ev["scripted"] = True
            emit(ev)
            if step.get("abort"):
                request.transport.abort()
                raise asyncio.CancelledError()
            return web.Response(status=step.get("status", 200), body=step.get("body", "").encode(),
                                headers=step.get("headers", {}))
        try:
            body = json.loads(raw)
            device, group = body["deviceId"], body["groupSecret"]
            if not isinstance(device, str) or not isinstance(group, str) or not HEX64_RE.match(group):
                raise ValueError
        except Exception:
            ev["status"] = 400
            emit(ev)
            return web.json_response({"error": "bad_request"}, status=400)
        members = self.groups.setdefault(group, set())
        device = device.lower()
        if device not in members and len(members) >= 10:
            ev["status"] = 409
            emit(ev)
            return web.json_response({"error": "device_limit"}, status=409)
        members.add(device)
        token = secrets.token_hex(16)
        expires = int(time.time() * 1000) + self.limits["ttl_ms"]
        self.tokens[token] = (group, device, expires)
        ev["status"] = 200
        ev["device"] = device
        emit(ev)
        return web.json_response({"token": token, "expiresAt": expires,
                                  "limits": {"inlineMax": self.limits["inlineMax"],
                                             "blobMax": self.limits["blobMax"]}})

    def bearer(self, request):
        auth = request.headers.get("Authorization", "")
        if not auth.startswith("Bearer "):
            return None
        entry = self.tokens.get(auth[7:])
        if entry is None or entry[2] < int(time.time() * 1000):
            return None
        return entry

    async def websocket(self, request):
        entry = self.bearer(request)
        if self.ws_refusals:
            status = self.ws_refusals.pop(0)
            emit({"event": "ws_refused", "status": status})
            return web.Response(status=status)
        if entry is None:
            emit({"event": "ws_refused", "status": 401})
            return web.Response(status=401)
        group, device, _ = entry
        ws = web.WebSocketResponse(max_msg_size=MAX_MESSAGE, autoping=True, heartbeat=None)
        await ws.prepare(request)
        old = self.conns.get(device)
        conn = Conn(ws, device, group, request)
        self.conns[device] = conn
        if old is not None:
            old.replaced = True
            if self.replace_drop:
                await close_then_drop(old, 4000)
            else:
                await send_close(old, 4000)
        others = [d for d in self.group_members(group) if d != device]
        emit({"event": "ws_open", "device": device})
        await self.send_json(device, {"t": "peers", "peers": others})
        if old is None:
            for d in others:
                await self.send_json(d, {"t": "join", "id": device})
        for blob_id, b in self.blobs.items():
            if b["to"] == device and not b["deleted"]:
                await self.send_json(device, {"t": "blob", "id": blob_id, "from": b["from"]})
        try:
            async for msg in ws:
                if msg.type == WSMsgType.TEXT:
                    emit({"event": "client_text", "device": device, "text": msg.data[:200]})
                    if msg.data == "ping" and not conn.silent:
                        await ws.send_str("pong")
                elif msg.type == WSMsgType.BINARY:
                    if msg.data[:16] == bytes(16):
                        emit({"event": "group_frame", "device": device, "length": len(msg.data)})
                    await self.route(device, group, msg.data)
        finally:
            code = ws.close_code
            emit({"event": "ws_close", "device": device, "code": code, "replaced": conn.replaced})
            if self.conns.get(device) is conn:
                del self.conns[device]
                for d in self.group_members(group):
                    if d != device:
                        await self.send_json(d, {"t": "leave", "id": device})
        return ws

    async def blob_post(self, request):
        entry = self.bearer(request)
        if entry is None:
            return web.Response(status=401)
        group, device, _ = entry
        to = request.query.get("to", "")
        trickle = self.take_trickle("post")
        if trickle is not None:
            # The body is read `chunk` bytes at a time, at trickle_bps bytes
            # a second; a client that gives up ends the request.
            chunk = trickle.get("chunk", 65536)
            parts = []
            got = 0
            start = time.monotonic()
            try:
                while True:
                    part = await request.content.read(chunk)
                    if not part:
                        break
                    parts.append(part)
                    got += len(part)
                    await asyncio.sleep(len(part) / trickle["trickle_bps"])
            except Exception:
                pass
            complete = request.content_length is not None and got == request.content_length
            emit({"event": "blob_post_end", "received": got, "length": request.content_length,
                  "complete": complete, "elapsed_ms": int((time.monotonic() - start) * 1000)})
            if not complete:
                return web.Response(status=400)
            data = b"".join(parts)
        else:
            data = await request.read()
        ev = {"event": "blob_post", "from": device, "to": to, "length": len(data)}
        if to.lower() not in self.groups.get(group, set()):
            ev["status"] = 400
            emit(ev)
            return web.Response(status=400)
        if len(data) > 16 + self.limits["blobMax"]:
            ev["status"] = 413
            emit(ev)
            return web.Response(status=413)
        inflated = self.take_bomb("post")
        if inflated is not None:
            blob_id = secrets.token_urlsafe(12)
            self.blobs[blob_id] = {"from": device, "to": to.lower(), "data": data, "deleted": False}
            ev.update(status=200, id=blob_id, bomb=inflated)
            emit(ev)
            return bomb_response(inflated)
        fault = self.take_blob_fault("post")
        if fault is not None and not fault.get("store", False):
            ev["status"] = fault["status"]
            emit(ev)
            return web.Response(status=fault["status"], headers={"Location": "/elsewhere"})
        blob_id = secrets.token_urlsafe(12)
        self.blobs[blob_id] = {"from": device, "to": to.lower(), "data": data, "deleted": False}
        ev.update(status=fault["status"] if fault else 200, id=blob_id)
        emit(ev)
        await self.send_json(to.lower(), {"t": "blob", "id": blob_id, "from": device})
        if fault is not None:
            return web.Response(status=fault["status"])
        return web.json_response({"id": blob_id})

    async def blob_get(self, request):
        entry = self.bearer(request)
        b = self.blobs.get(request.match_info["id"])
        ok = entry is not None and b is not None and not b["deleted"] and b["to"] == entry[1]
        fault = self.take_blob_fault("get") if ok else None
        if fault is not None and "status" in fault:
            emit({"event": "blob_get", "id": request.match_info["id"], "status": fault["status"]})
            body = b["data"] if fault.get("body") else None
            return web.Response(status=fault["status"], body=body, headers={"Location": "/elsewhere"})
        emit({"event": "blob_get", "id": request.match_info["id"], "status": 200 if ok else 404})
        if not ok:
            return web.Response(status=404)
        if fault is not None and "trickle_bps" in fault:
            # The answer promises the whole blob and sends it `chunk` bytes
            # (default 1) at a time, at trickle_bps bytes a second.
            resp = web.StreamResponse(status=200)
            resp.content_length = len(b["data"])
            resp.content_type = "application/octet-stream"
            await resp.prepare(request)
            chunk = fault.get("chunk", 1)
            sent = 0
            start = time.monotonic()
            try:
                while sent < len(b["data"]):
                    await resp.write(b["data"][sent:sent + chunk])
                    sent = min(len(b["data"]), sent + chunk)
                    await asyncio.sleep(chunk / fault["trickle_bps"])
            except Exception:
                pass
            emit({"event": "blob_get_end", "id": request.match_info["id"], "sent": sent,
                  "length": len(b["data"]), "elapsed_ms": int((time.monotonic() - start) * 1000)})
            return resp
        if fault is not None and "cut" in fault:
            # The answer promises the whole blob and breaks off after `cut` bytes.
            resp = web.StreamResponse(status=200)
            resp.content_length = len(b["data"])
            resp.content_type = "application/octet-stream"
            await resp.prepare(request)
            await resp.write(b["data"][:fault["cut"]])
            await asyncio.sleep(0.05)
            request.transport.abort()
            return resp
        return web.Response(body=b["data"], content_type="application/octet-stream")

    async def blob_delete(self, request):
        entry = self.bearer(request)
        b = self.blobs.get(request.match_info["id"])
        ok = entry is not None and b is not None and not b["deleted"] and b["to"] == entry[1]
        fault = self.take_blob_fault("delete") if ok else None
        if fault is not None and fault.get("silent"):
            # Never answered; the client has to give up.
            emit({"event": "blob_delete", "id": request.match_info["id"], "status": 0})
            await asyncio.sleep(3600)
        inflated = self.take_bomb("delete") if ok else None
        if inflated is not None:
            emit({"event": "blob_delete", "id": request.match_info["id"], "status": 200, "bomb": inflated})
            b["deleted"] = True
            return bomb_response(inflated)
        if fault is not None:
            emit({"event": "blob_delete", "id": request.match_info["id"], "status": fault["status"]})
            return web.Response(status=fault["status"])
        emit({"event": "blob_delete", "id": request.match_info["id"], "status": 204 if ok else 404})
        if not ok:
            return web.Response(status=404)
        b["deleted"] = True
        return web.Response(status=204)

    # --- control ---------------------------------------------------------

    async def command(self, cmd):
        name = cmd.get("cmd")
        if name == "session_script":
            self.session_script.extend(cmd.get("answers", []))
        elif name == "limits":
            for k in ("inlineMax", "blobMax", "ttl_ms"):
                if k in cmd:
                    self.limits[k] = cmd[k]
        elif name == "ws_refuse":
            self.ws_refusals.extend([cmd.get("status", 503)] * cmd.get("count", 1))
        elif name == "close":
            c = self.conns.get(cmd["device"].lower())
            if c is None:
                return {"error": "not connected"}
            transport = c.request.transport
            if cmd.get("abort"):
                transport.abort()
            elif cmd.get("drop"):
                await close_then_drop(c, cmd["code"])
            elif cmd.get("code") is None:
                # A close frame without a payload, which the library cannot send.
                transport.write(b"\x88\x00")
                asyncio.get_running_loop().call_later(1.0, transport.close)
            else:
                await send_close(c, cmd["code"])
        elif name == "silent":
            c = self.conns.get(cmd["device"].lower())
            if c is None:
                return {"error": "not connected"}
            c.silent = bool(cmd.get("on", True))
        elif name == "ws_ping":
            c = self.conns.get(cmd["device"].lower())
            if c is None:
                return {"error": "not connected"}
            await c.ws.ping()
        elif name == "rule":
            self.rules.append({k: cmd[k] for k in ("match", "action", "count", "code", "ms", "offset", "xor")
                               if k in cmd})
        elif name == "clear_rules":
            self.rules.clear()
        elif name == "release":
            held, self.held = self.held, []
            if cmd.get("order") == "reverse":
                held.reverse()
            for to, data in held:
                await self.deliver(to, data, "released")
        elif name == "replay":
            to, data = self.frames[cmd["index"]]
            await self.deliver(cmd.get("to", to).lower(), data, "replayed")
        elif name == "send_text":
            await self.send_json_raw(cmd["to"].lower(), cmd["text"])
        elif name == "send_binary":
            data = base64.b64decode(cmd["b64"])
            await self.deliver(cmd["to"].lower(), data, "injected")
        elif name == "virtual_join":
            device, group = cmd["id"].lower(), cmd["group_secret"]
            self.virtual[device] = group
            self.groups.setdefault(group, set()).add(device)
            for d in self.group_members(group):
                if d != device:
                    await self.send_json(d, {"t": "join", "id": device})
        elif name == "virtual_leave":
            device = cmd["id"].lower()
            group = self.virtual.pop(device, None)
            if group is not None:
                for d in self.group_members(group):
                    await self.send_json(d, {"t": "leave", "id": device})
        elif name == "blob_fault":
            self.blob_faults.append({k: cmd[k] for k in ("op", "status", "count", "cut", "store", "body",
                                                         "trickle_bps", "chunk", "silent") if k in cmd})
            if cmd.get("op") == "post" and "trickle_bps" in cmd:
                # Connections made from now on get a small receive buffer, so
                # that the client sees the pace the body is read at. A large
                # one takes megabytes at once and then holds the window shut
                # until half of it has been read.
                for sock in self.listen_sockets:
                    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
        elif name == "bomb":
            # The next `count` answers of `endpoint` are 200 with a gzip body
            # that inflates to `inflated` bytes.
            gzip_bomb(cmd["inflated"])
            self.bombs[cmd["endpoint"]] = [cmd.get("count", 1), cmd["inflated"]]
        elif name == "replace_drop":
            self.replace_drop = bool(cmd.get("on", True))
        elif name == "store_blob":
            # Blobs of random bytes (never a transfer) from `from` to `to`,
            # each announced to `to` unless "announce" is false.
            ids = []
            for _ in range(cmd.get("count", 1)):
                blob_id = secrets.token_urlsafe(12)
                self.blobs[blob_id] = {"from": cmd["from"].lower(), "to": cmd["to"].lower(),
                                       "data": os.urandom(cmd.get("length", 4096)), "deleted": False}
                ids.append(blob_id)
                if cmd.get("announce", True):
                    await self.send_json(cmd["to"].lower(), {"t": "blob", "id": blob_id, "from": cmd["from"].lower()})
            return {"ids": ids}
        elif name == "flood_binary":
            # One frame, `count` times, as fast as the connection takes it.
            c = self.conns.get(cmd["to"].lower())
            if c is None:
                return {"error": "not connected"}
            data = base64.b64decode(cmd["b64"])
            sent = 0
            try:
                for _ in range(cmd["count"]):
                    await c.ws.send_bytes(data)
                    sent += 1
            except Exception as e:
                return {"sent": sent, "stopped": repr(e)}
            return {"sent": sent}
        elif name == "flood_text":
            # `count` texts; "{uuid}" in the text is a fresh random id each time.
            c = self.conns.get(cmd["to"].lower())
            if c is None:
                return {"error": "not connected"}
            text = cmd["text"]
            fresh = "{uuid}" in text
            sent = 0
            try:
                for _ in range(cmd["count"]):
                    await c.ws.send_str(text.replace("{uuid}", str(uuid.uuid4())) if fresh else text)
                    sent += 1
            except Exception:
                pass
            return {"sent": sent}
        elif name == "announce":
            b = self.blobs[cmd["id"]]
            await self.send_json(b["to"], {"t": "blob", "id": cmd["id"], "from": b["from"]})
        elif name == "quota":
            self.quota = bool(cmd.get("on", True))
        elif name == "state":
            return {"connected": sorted(self.conns), "virtual": sorted(self.virtual),
                    "blobs": [{"id": i, "from": b["from"], "to": b["to"], "length": len(b["data"]),
                               "deleted": b["deleted"]} for i, b in self.blobs.items()],
                    "frames": len(self.frames)}
        else:
            return {"error": "unknown command: %s" % name}
        return {}

    async def send_json_raw(self, device, text):
        c = self.conns.get(device)
        if c is not None and not c.ws.closed:
            await c.ws.send_str(text)


async def control(relay):
    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader(limit=64 * 1024 * 1024)
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    while True:
        line = await reader.readline()
        if not line:
            return
        line = line.strip()
        if not line:
            continue
        try:
            cmd = json.loads(line)
            name = cmd.get("cmd", "")
            if name == "quit":
                emit({"cmd": "quit", "ok": True})
                return
            out = await relay.command(cmd)
        except Exception as e:  # a test's mistake: answer, keep serving
            emit({"cmd": str(locals().get("name", "")), "ok": False, "error": repr(e)})
            continue
        answer = {"cmd": name, "ok": "error" not in out}
        answer.update(out)
        emit(answer)


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--host", default="127.0.0.1")
    args = parser.parse_args()

    relay = Relay()
    app = web.Application(client_max_size=600 * 1024 * 1024)
    app.router.add_post("/v1/session", relay.session)
    app.router.add_get("/v1/ws", relay.websocket)
    app.router.add_post("/v1/blobs", relay.blob_post)
    app.router.add_get("/v1/blobs/{id}", relay.blob_get)
    app.router.add_delete("/v1/blobs/{id}", relay.blob_delete)
    runner = web.AppRunner(app, access_log=None, handle_signals=False)
    await runner.setup()
    context = None
    if args.cert:
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(args.cert, args.key)
    site = web.TCPSite(runner, args.host, 0, ssl_context=context)
    await site.start()
    relay.listen_sockets = list(site._server.sockets)
    port = site._server.sockets[0].getsockname()[1]
    scheme = "https" if context else "http"
    host = "localhost" if context else args.host
    emit({"event": "ready", "port": port, "base_url": f"{scheme}://{host}:{port}"})
    await control(relay)
    for c in list(relay.conns.values()):
        c.request.transport.abort()
    await runner.cleanup()


if __name__ == "__main__":
    asyncio.run(main())
