#!/usr/bin/env python3
"""A one-shot HTTP/2-over-TLS server for the client tests.

Usage: h2_server.py CERT KEY

Listens on 127.0.0.1 and a free port, offers "h2" and "http/1.1" by ALPN,
accepts one connection and answers each POST on it with a fixed event
stream, over whichever protocol the client chose. It reports on standard
output, one line each:
    port N               once listening
    alpn PROTOCOL        after the handshake
    request METHOD PATH  for each request served
It ends when the client closes the connection, or after 30 idle seconds.
"""

import socket
import ssl
import sys

import h2.config
import h2.connection
import h2.events

# The tests check these events as decoded (h2_server.h).
EVENTS = (
    b'event: message_start\n'
    b'data: {"type":"message_start","message":{"id":"m1","usage":{"input_tokens":3}}}\n\n'
    b'data: {"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}}\n\n'
    b'data: {"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"over h2"}}\n\n'
    b'data: {"type":"content_block_stop","index":0}\n\n'
    b'data: {"type":"message_stop"}\n\n'
)

IDLE_SECONDS = 30


def report(*words):
    print(*words, flush=True)


def serve(sock):
    conn = h2.connection.H2Connection(
        config=h2.config.H2Configuration(client_side=False, header_encoding="utf-8"))
    conn.initiate_connection()
    sock.sendall(conn.data_to_send())
    requests = {}
    while True:
        data = sock.recv(65536)
        if not data:
            return
        for event in conn.receive_data(data):
            if isinstance(event, h2.events.RequestReceived):
                requests[event.stream_id] = dict(event.headers)
            elif isinstance(event, h2.events.DataReceived):
                conn.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
            elif isinstance(event, h2.events.StreamEnded):
                headers = requests.pop(event.stream_id, {})
                report("request", headers.get(":method"), headers.get(":path"))
                conn.send_headers(event.stream_id,
                                  [(":status", "200"), ("content-type", "text/event-stream")])
                conn.send_data(event.stream_id, EVENTS, end_stream=True)
            elif isinstance(event, h2.events.ConnectionTerminated):
                sock.sendall(conn.data_to_send())
                return
        out = conn.data_to_send()
        if out:
            sock.sendall(out)


def serve_http1(sock):
    head = b""
    while b"\r\n\r\n" not in head:
        data = sock.recv(65536)
        if not data:
            return
        head += data
    head, body = head.split(b"\r\n\r\n", 1)
    lines = head.decode("latin-1").split("\r\n")
    method, path, _ = lines[0].split(" ", 2)
    length = 0
    for line in lines[1:]:
        name, _, value = line.partition(":")
        if name.strip().lower() == "content-length":
            length = int(value)
    while len(body) < length:
        data = sock.recv(65536)
        if not data:
            return
        body += data
    report("request", method, path)
    sock.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n"
                 b"Content-Length: %d\r\n\r\n%s" % (len(EVENTS), EVENTS))


def main():
    cert, key = sys.argv[1], sys.argv[2]
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    context.set_alpn_protocols(["h2", "http/1.1"])
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    listener.settimeout(IDLE_SECONDS)
    report("port", listener.getsockname()[1])
    raw, _ = listener.accept()
    raw.settimeout(IDLE_SECONDS)
    with context.wrap_socket(raw, server_side=True) as sock:
        protocol = sock.selected_alpn_protocol()
        report("alpn", protocol)
        try:
            if protocol == "h2":
                serve(sock)
            else:
                serve_http1(sock)
        except (socket.timeout, ConnectionError, ssl.SSLError):
            pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
