"""An independent WebSocket client (python3-websockets, asyncio API) for the server tests.

Usage: ws_client.py PORT SCENARIO
Connects to ws://127.0.0.1:PORT/, runs the scenario against a server that echoes every text and
binary message, prints one line per result and exits 0; on any failure prints "error: ..." and
exits 1. Scenarios:
  roundtrip  text and binary messages of 0, 125, 126, 65535, 65536 and several MiB bytes
  fragments  a fragmented text message with a ping between its fragments, then a fragmented
             binary message
  ping       a ping with a payload, answered by a pong with the same payload
  close      a close handshake started by the client
"""

import asyncio
import sys

import websockets

SIZES = [0, 125, 126, 65535, 65536, 3 * 1024 * 1024 + 5]


def payload(kind, size):
    if kind == "text":
        pattern = "".join(chr(32 + i % 95) for i in range(95))
        return (pattern * (size // len(pattern) + 1))[:size]
    return (bytes(range(251)) * (size // 251 + 1))[:size]


async def roundtrip(ws):
    for kind in ("text", "binary"):
        for size in SIZES:
            data = payload(kind, size)
            await ws.send(data)
            reply = await ws.recv()
            same = type(reply) is type(data) and reply == data
            print(kind, size, "ok" if same else "differs (%d bytes back)" % len(reply))


async def fragments(ws):
    async def text_fragments():
        yield "ab"
        pong = await ws.ping(b"between")
        await pong
        print("pong between fragments")
        yield "cd"
        yield "ef"

    await ws.send(text_fragments())
    print("text", await ws.recv())
    await ws.send([b"\x00\x01", b"", b"\x02\xff"])
    print("binary", (await ws.recv()).hex())


async def ping(ws):
    pong = await ws.ping(b"are you there?")
    await pong
    print("pong")


async def close(ws):
    await ws.close()
    print("closed", ws.close_code)


SCENARIOS = {"roundtrip": roundtrip, "fragments": fragments, "ping": ping, "close": close}


async def main(port, scenario):
    uri = "ws://127.0.0.1:%d/" % port
    async with websockets.connect(uri, max_size=None, compression=None, ping_interval=None,
                                  close_timeout=10) as ws:
        await SCENARIOS[scenario](ws)


if __name__ == "__main__":
    try:
        asyncio.run(asyncio.wait_for(main(int(sys.argv[1]), sys.argv[2]), timeout=60))
    except Exception as e:  # reported to the calling test, which shows this output
        print("error:", type(e).__name__, e)
        sys.exit(1)
