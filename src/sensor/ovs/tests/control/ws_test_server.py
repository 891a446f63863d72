#!/usr/bin/env python3
"""Websocket server for the configuration-channel tests, on 127.0.0.1.

Prints "PORT <n>" once listening, "CONNECT <path>" per connection, "RECV <hex>" per received message
and "CLOSED" when a connection ends. Reads commands from standard input: "SEND <hex>" sends a binary
message on the current connection, "CLOSE" closes it, "QUIT" ends the server.
"""
import argparse
import asyncio
import ssl
import sys

import websockets

current = None


def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


async def handler(ws, path):
    global current
    current = ws
    say("CONNECT " + path)
    try:
        async for message in ws:
            data = message if isinstance(message, bytes) else message.encode()
            say("RECV " + data.hex())
    except websockets.ConnectionClosed:
        pass
    finally:
        if current is ws:
            current = None
        say("CLOSED")


async def commands():
    loop = asyncio.get_running_loop()
    while True:
        line = await loop.run_in_executor(None, sys.stdin.readline)
        if not line or line.strip() == "QUIT":
            return
        words = line.split()
        if words[0] == "SEND" and current is not None:
            await current.send(bytes.fromhex(words[1] if len(words) > 1 else ""))
        elif words[0] == "CLOSE" and current is not None:
            await current.close()


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert")
    parser.add_argument("--key")
    args = parser.parse_args()
    context = None
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
    async with websockets.serve(handler, "127.0.0.1", 0, ssl=context, max_size=None, compression=None) as server:
        say("PORT %d" % server.sockets[0].getsockname()[1])
        await commands()


asyncio.run(main())
