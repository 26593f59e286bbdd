#!/usr/bin/env python3
"""Writes the hand-made seed inputs of fuzz/corpus/{frame,conn,serve,json,sse,config}.

The JSON conformance files in corpus/json are copied separately (see its
README); everything else here is generated so frame lengths stay right when
a seed is edited. Run from anywhere; it rewrites only the files it names.
"""
import json
import os

HERE = os.path.dirname(os.path.abspath(__file__))


def put(target, name, data):
    d = os.path.join(HERE, target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())


def framed(body, header="Content-Length: {n}\r\n\r\n"):
    """The body after a header section; {n} in the header is the body's length."""
    b = body.encode() if isinstance(body, str) else body
    return header.replace("{n}", str(len(b))).encode() + b


def compact(v):
    return json.dumps(v, separators=(",", ":"), ensure_ascii=False)


TURN = {
    "model": "MiniMax-M2.7",
    "system": [{"type": "text", "text": "You are terse.", "cache_control": {"type": "ephemeral", "ttl": "5m"}}],
    "messages": [
        {"role": "user", "content": [{"type": "text", "text": "List the files, then read a.txt."}]},
        {"role": "assistant", "content": [
            {"type": "thinking", "thinking": "Need the tool.", "signature": "c2lnLTE="},
            {"type": "text", "text": "Looking."},
            {"type": "tool_use", "id": "call_1", "name": "ls", "input": {"path": ".", "all": True}},
        ]},
        {"role": "user", "content": [
            {"type": "tool_result", "tool_use_id": "call_1", "content": [
                {"type": "text", "text": "a.txt\nb.txt"},
                {"type": "tool_result", "tool_use_id": "nested", "content": [], "is_error": True},
            ]},
        ]},
    ],
    "tools": [{"name": "ls", "description": "List a directory",
               "input_schema": {"type": "object", "properties": {"path": {"type": "string"}}, "required": ["path"]}}],
    "max_tokens": 1024,
    "temperature": 0.7,
    "thinking": {"enabled": True, "budget_tokens": 2048},
    "stop_sequences": ["\n\nHuman:"],
    "tool_choice": {"type": "tool", "name": "ls"},
}

STREAM_PARAMS = {"stream_id": "s-42", "model": "MiniMax-M2.7-highspeed", "request": TURN,
                 "agent_id": "agent-7", "agent_workspace": "/home/u/ws"}


def frames():
    init = compact({"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": {
        "protocolVersion": "2024-11-05", "capabilities": {}, "clientInfo": {"name": "orvane", "version": "1.2.3"}}})
    put("frame", "initialize", framed(init))
    put("frame", "initialized", framed(compact({"jsonrpc": "2.0", "method": "initialized"})))
    put("frame", "stream_request", framed(compact({"jsonrpc": "2.0", "id": "req-9",
                                                   "method": "orvane/provider/stream", "params": STREAM_PARAMS})))
    put("frame", "chunk", framed(compact({"jsonrpc": "2.0", "method": "orvane/provider/stream/chunk", "params": {
        "stream_id": "s-42", "event": {"type": "message_end", "stop_reason": "end_turn",
                                       "usage": {"input_tokens": 25, "output_tokens": 40}}}})))
    put("frame", "result", framed(compact({"jsonrpc": "2.0", "id": 3, "result": {
        "protocolVersion": "2024-11-05", "capabilities": {"tools": {}},
        "serverInfo": {"name": "orvane-minimax-provider", "version": "0.1.0"}}})))
    put("frame", "error_response", framed(compact({"jsonrpc": "2.0", "id": 4, "error": {
        "code": -32601, "message": "method not found", "data": {"method": "nope"}}})))
    put("frame", "null_id_and_result", framed('{"jsonrpc":"2.0","id":null,"result":null}'))
    put("frame", "spaced_raw", framed('{ "jsonrpc" : "2.0", "id" : 12345678901234567890 ,\n'
                                      '  "method":"tools/call","params": { "name" : "x", "arguments" : [ 1 , 2.5e3 , "\\u00e9" ] } }'))
    put("frame", "escapes", framed('{"jsonrpc":"2.0","METHOD":"a\\u2028<b>&c","Params":"\\ud83d\\ude00 \\ud800"}'))
    put("frame", "dup_and_case", framed('{"JsonRpc":"1.0","jsonrpc":"2.0","id":1,"id":"two","extra":{"x":[true,false]}}'))
    seq = b"".join([
        framed(compact({"jsonrpc": "2.0", "id": 1, "method": "tools/list"})),
        framed(compact({"jsonrpc": "2.0", "id": 2, "method": "shutdown"}), "content-length: {n}\n\n"),
        framed(compact({"jsonrpc": "2.0", "method": "exit"}),
               "Content-Type: application/vscode-jsonrpc; charset=utf-8\r\nContent-Length :  {n} \r\r\n\r\n"),
    ])
    put("frame", "sequence", seq)
    put("frame", "two_lengths_plus", framed('{"jsonrpc":"2.0","method":"x"}',
                                            "Content-Length: 999\r\nContent-Length: +30\r\n\r\n"))
    put("frame", "truncated_body", framed('{"jsonrpc":"2.0","method":"x"}', "Content-Length: 40\r\n\r\n"))
    put("frame", "bad_length", b"Content-Length: 1x\r\n\r\n{}")
    put("frame", "missing_length", b"X-Other: 1\r\n\r\n{}")
    put("frame", "zero_and_negative", b"Content-Length: -3\r\n\r\nContent-Length: 0\r\n\r\n")
    put("frame", "batch_and_null", framed("[1,2]") + framed("null"))
    put("frame", "version_number", framed('{"jsonrpc":2.0,"method":"x"}') + framed('{"jsonrpc":"2.0 ","method":"x"}'))
    put("frame", "stray_newline", framed('{"jsonrpc":"2.0","method":"x"}') + b"\r\n" + framed('{"jsonrpc":"2.0"}'))


def conn():
    # The connection target registers "echo", "fail", "plain" and, for
    # notifications on the read loop, "sync".
    def f(obj):
        return framed(compact(obj))
    put("conn", "echo_requests", f({"jsonrpc": "2.0", "id": 1, "method": "echo", "params": {"a": [1, 2.5, "\u2028"]}}) +
        f({"jsonrpc": "2.0", "id": "s", "method": "echo"}) +
        framed('{"jsonrpc":"2.0","id": [ 1 , {"x" : null} ] ,"method":"echo","params": "<&>" }'))
    put("conn", "failures", f({"jsonrpc": "2.0", "id": 2, "method": "fail", "params": {"why": "x"}}) +
        f({"jsonrpc": "2.0", "id": 3, "method": "fail"}) +
        f({"jsonrpc": "2.0", "id": 4, "method": "plain"}) +
        f({"jsonrpc": "2.0", "id": 5, "method": "nope/\u0000"}))
    put("conn", "notifications", f({"jsonrpc": "2.0", "method": "echo", "params": [1]}) +
        f({"jsonrpc": "2.0", "method": "sync"}) + f({"jsonrpc": "2.0", "method": "unknown"}) +
        f({"jsonrpc": "2.0", "method": "fail", "result": 1}))
    put("conn", "sync_as_request", f({"jsonrpc": "2.0", "id": 6, "method": "sync"}))
    put("conn", "responses", f({"jsonrpc": "2.0", "id": -1, "result": {}}) + f({"jsonrpc": "2.0", "id": 1, "error": {
        "code": 1, "message": "m"}}) + f({"jsonrpc": "2.0", "id": "x", "result": None}))
    put("conn", "malformed", f({"jsonrpc": "2.0", "id": 7}) + f({"jsonrpc": "2.0", "id": None, "method": "echo",
                                                                 "result": 1}) + f({"jsonrpc": "2.0"}))
    put("conn", "bad_then_more", f({"jsonrpc": "2.0", "id": 8, "method": "echo"}) + b"Content-Length: x\r\n\r\n" +
        f({"jsonrpc": "2.0", "id": 9, "method": "echo"}))
    put("conn", "truncated", f({"jsonrpc": "2.0", "id": 10, "method": "plain"}) + b"Content-Length: 50\r\n\r\n{")


def serve():
    # The server target's fake plugin: "reject..." models are refused with
    # a protocol error record, turns without messages plainly; tools "fail"
    # and "rpc" fail, "flagged" answers with isError. Odd-length inputs are
    # served by the agent variant of the provider.
    def f(obj):
        return framed(compact(obj))

    init = f({"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": {
        "protocolVersion": "2024-11-05", "capabilities": {}, "clientInfo": {"name": "orvane", "version": "1.2.3"}}})
    initialized = f({"jsonrpc": "2.0", "method": "initialized"})

    def stream(id, sid, model="MiniMax-M2.7", request=TURN, **extra):
        params = {"stream_id": sid, "model": model, "request": request}
        params.update(extra)
        return f({"jsonrpc": "2.0", "id": id, "method": "orvane/provider/stream", "params": params})

    short = {"model": "MiniMax-M2.7", "system": [{"type": "text", "text": "Be brief."}],
             "messages": [{"role": "user", "content": [{"type": "text", "text": "Hi"}]}], "max_tokens": 64}
    tools_list = f({"jsonrpc": "2.0", "id": 20, "method": "tools/list"})
    calls = (f({"jsonrpc": "2.0", "id": 21, "method": "tools/call", "params": {"name": "echo", "arguments": {"x": [1, "\u2028"]}}}) +
             f({"jsonrpc": "2.0", "id": 22, "method": "tools/call", "params": {"name": "fail"}}) +
             f({"jsonrpc": "2.0", "id": 23, "method": "tools/call", "params": {"name": "rpc", "arguments": None}}) +
             f({"jsonrpc": "2.0", "id": 24, "method": "tools/call", "params": {"name": "flagged", "arguments": "<&>"}}) +
             f({"jsonrpc": "2.0", "id": 25, "method": "tools/call", "params": {"arguments": {}}}) +
             f({"jsonrpc": "2.0", "id": 26, "method": "tools/call", "params": [1]}))
    def parity(head, last, odd):
        """head, then the body last framed, with a space after it if the length must change."""
        if (len(head) + len(framed(last))) % 2 != odd:
            last += " "
        return head + framed(last)

    exit_req = compact({"jsonrpc": "2.0", "id": 9, "method": "exit"})
    put("serve", "turns", parity(init + initialized + stream(2, "s-1") + stream("three", "s-2", request=short) +
                                 stream(4, "s-3", model="MiniMax-M2.7-highspeed", request=dict(short, max_tokens=8192),
                                        agent_id="agent-7", agent_workspace="/home/u/ws") + tools_list, exit_req, 0))
    put("serve", "turns_agent", parity(init + initialized + stream(2, "s-1", agent_id="agent-7") +
                                       stream(3, "s-2", request=short, agent_id="a", agent_workspace="w") + tools_list,
                                       exit_req, 1))
    put("serve", "tools", init + initialized + tools_list + calls)
    bad = (f({"jsonrpc": "2.0", "id": 30, "method": "orvane/provider/stream", "params": {"model": "m", "request": short}}) +
           f({"jsonrpc": "2.0", "id": 31, "method": "orvane/provider/stream", "params": {"stream_id": "s", "request": short}}) +
           f({"jsonrpc": "2.0", "id": 32, "method": "orvane/provider/stream", "params": {"stream_id": "s", "model": "m",
                                                                                         "request": {"messages": "hi"}}}) +
           f({"jsonrpc": "2.0", "id": 33, "method": "orvane/provider/stream"}) +
           stream(34, "s-4", request={"model": "m", "messages": []}) +
           stream(35, "s-5", model="reject-me", request=short) +
           stream(36, "s-6", request={"messages": [{"role": "user", "content": [{"type": "image"}]}]}))
    put("serve", "bad_streams", init + bad)
    put("serve", "shutdown_midway", init + initialized + stream(2, "s-1") + stream(3, "s-2", request=short) +
        f({"jsonrpc": "2.0", "id": 4, "method": "shutdown"}) + stream(5, "s-3", request=short) + tools_list +
        f({"jsonrpc": "2.0", "method": "exit"}))
    put("serve", "notifications", f({"jsonrpc": "2.0", "method": "initialize"}) +
        f({"jsonrpc": "2.0", "method": "orvane/provider/stream", "params": {"stream_id": "n-1", "model": "m", "request": short}}) +
        f({"jsonrpc": "2.0", "method": "tools/call", "params": {"name": "echo"}}) +
        f({"jsonrpc": "2.0", "id": 40, "result": None}) + f({"jsonrpc": "2.0", "id": 41}) +
        f({"jsonrpc": "2.0", "id": 42, "method": "nope"}) + f({"jsonrpc": "2.0", "method": "exit"}))
    put("serve", "shared_ids", init + stream(7, "same", request=short) + stream(7, "same") +
        f({"jsonrpc": "2.0", "id": 7, "method": "tools/list"}))
    put("serve", "exit_then_cut", init + stream(2, "s-1", request=short) + f({"jsonrpc": "2.0", "id": 3, "method": "exit"}) +
        b"Content-Length: 40\r\n\r\n{")


def json_records():
    put("json", "rec_stream_params.json", json.dumps(STREAM_PARAMS, indent=1))
    put("json", "rec_frame.json", compact({"jsonrpc": "2.0", "id": [1, {"a": None}], "method": "m",
                                           "params": {"k": "v"}, "error": {"code": 7, "message": "bad", "data": None}}))
    put("json", "rec_event_start.json", compact({"type": "message_start", "message": {
        "id": "msg_1", "type": "message", "role": "assistant", "model": "MiniMax-M2.7", "stop_reason": None,
        "usage": {"input_tokens": 25, "output_tokens": 1, "cache_read_input_tokens": 3}}}))
    put("json", "rec_event_block.json", compact({"type": "content_block_start", "index": 2, "content_block": {
        "type": "tool_use", "id": "call_1", "name": "ls", "input": {}}}))
    put("json", "rec_wrong_types.json", '{"stream_id":1,"model":"m","request":{"messages":[{"role":"user","content":"hi"}]}}')
    put("json", "rec_numbers.json", '{"max_tokens":1e3,"temperature":1e400,"index":-9223372036854775808,'
                                    '"n":[0,-0,1.5E-7,123456789012345678901234567890]}')


def event(obj):
    return "data: " + compact(obj) + "\n\n"


def sse():
    def put_sse(name, seed, text):
        put("sse", name, bytes([seed]) + (text.encode() if isinstance(text, str) else text))

    start = event({"type": "message_start", "message": {"id": "msg_1", "type": "message", "role": "assistant",
                                                         "model": "MiniMax-M2.7", "stop_reason": None,
                                                         "usage": {"input_tokens": 25, "output_tokens": 1}}})
    end = (event({"type": "message_delta", "delta": {"stop_reason": "end_turn", "stop_sequence": None},
                  "usage": {"output_tokens": 40}}) + event({"type": "message_stop"}))
    text = ("event: message_start\n" + start +
            event({"type": "content_block_start", "index": 0, "content_block": {"type": "text", "text": ""}}) +
            "event: ping\n" + event({"type": "ping"}) +
            event({"type": "content_block_delta", "index": 0, "delta": {"type": "text_delta", "text": "Hello, "}}) +
            event({"type": "content_block_delta", "index": 0, "delta": {"type": "text_delta", "text": "wörld \u2028 <&>"}}) +
            event({"type": "content_block_stop", "index": 0}) + end)
    put_sse("text_turn", 0, text)
    thinking = (start +
                event({"type": "content_block_start", "index": 0, "content_block": {"type": "thinking", "thinking": ""}}) +
                event({"type": "content_block_delta", "index": 0, "delta": {"type": "thinking_delta", "thinking": "Let me"}}) +
                event({"type": "content_block_delta", "index": 0, "delta": {"type": "thinking_delta", "thinking": " think."}}) +
                event({"type": "content_block_delta", "index": 0, "delta": {"type": "signature_delta", "signature": "c2ln"}}) +
                event({"type": "content_block_delta", "index": 0, "delta": {"type": "signature_delta", "signature": "c2lnMg=="}}) +
                event({"type": "content_block_stop", "index": 0}) +
                event({"type": "content_block_start", "index": 1, "content_block": {"type": "text", "text": "Done."}}) +
                event({"type": "content_block_stop", "index": 1}) + end)
    put_sse("thinking_turn", 1, thinking)
    tool = (start +
            event({"type": "content_block_start", "index": 0, "content_block": {
                "type": "tool_use", "id": "call_1", "name": "ls", "input": {}}}) +
            "".join(event({"type": "content_block_delta", "index": 0,
                           "delta": {"type": "input_json_delta", "partial_json": p}})
                    for p in ["", "{\"pa", "th\": \"", ".\"}"]) +
            event({"type": "content_block_stop", "index": 0}) +
            event({"type": "message_delta", "delta": {"stop_reason": "tool_use"}, "usage": {"output_tokens": 9}}) +
            event({"type": "message_stop"}))
    put_sse("tool_use_turn", 2, tool)
    put_sse("error_event", 3, start + "event: error\n" +
            event({"type": "error", "error": {"type": "overloaded_error", "message": "Overloaded"}}) +
            event({"type": "error"}))
    put_sse("crlf", 4, text.replace("\n", "\r\n"))
    put_sse("comments_and_fields", 5, ": keep-alive\n:\nid: 7\nretry: 3000\nevent: ping\n" +
            "data:" + compact({"type": "ping"}) + "\n\n" + ": trailing comment\n\n")
    multi = ('data: {"type": "content_block_delta",\n'
             'data:   "index": 0,\n'
             'data: "delta": {"type": "text_delta", "text": "two\\nlines"}}\n\n')
    put_sse("multiline_data", 6, multi + multi.replace("\n", "\r\n"))
    put_sse("no_final_blank", 7, start + 'data: {"type":"message_stop"}')
    put_sse("bad_event_between", 8, start + "data: {not json\n\n" + "data: [1,2]\n\n" +
            'data: {"type":"content_block_delta","index":"0"}\n\n' + event({"type": "message_stop"}))
    put_sse("odd_spacing", 9, 'data:\t {"type":"ping"} \u3000\n\n' + "data : x\n\n" + "DATA: {}\n\n" +
            "data\n\n" + "\n\n\n" + event({"type": "message_stop"}))
    put_sse("index_edges", 10, event({"type": "content_block_start", "index": -1, "content_block": {"type": "tool_use"}}) +
            event({"type": "content_block_delta", "index": -1, "delta": {"type": "input_json_delta"}}) +
            event({"type": "content_block_stop", "index": 9223372036854775807}) +
            event({"type": "content_block_stop", "index": -1}) + event({"type": "message_stop"}) +
            event({"type": "message_stop"}))
    put_sse("invalid_utf8", 11, b'data: {"type":"content_block_delta","delta":{"type":"text_delta","text":"\xff\xe2\x82"}}\n\n')
    put_sse("cr_only", 12, start.replace("\n", "\r"))
    # Seeds of 0xF0 and up put a line longer than the reader's buffer first:
    # a comment, or a data line for 0xFF.
    put_sse("long_comment_line", 0xF4, text)
    put_sse("long_data_line", 0xFF, "data: \"}\n\n" + event({"type": "message_stop"}))


def configs():
    put("config", "typical.json", '{\n  "api_key": "sk-test-123",\n  "region": "intl",\n  "max_tokens_default": 8192\n}\n')
    put("config", "cn.json", '{"api_key":"k","region":"cn"}')
    put("config", "base_url.json", '{"api_key":"k","base_url":"http://127.0.0.1:8080/anthropic","max_tokens_default":0}')
    put("config", "empty", "")
    put("config", "empty_object.json", "{}")
    put("config", "nulls.json", '{"api_key":null,"region":null,"base_url":null,"max_tokens_default":null}')
    put("config", "case_and_dups.json", '{"API_KEY":"a","api_key":"b","Region":"cn","extra":[1,{"x":2}]}')
    put("config", "wrong_type.json", '{"max_tokens_default":"4096"}')
    put("config", "fraction.json", '{"max_tokens_default":4096.5}')
    put("config", "huge.json", '{"max_tokens_default":99999999999999999999}')
    put("config", "not_object.json", '["api_key","k"]')
    put("config", "trailing.json", '{"api_key":"k"} {"region":"cn"}')
    put("config", "bom.json", b'\xef\xbb\xbf{"api_key":"k"}')
    put("config", "whitespace", " \n\t ")
    put("config", "path_like", "/home/user/../.orvane//./profiles/")


if __name__ == "__main__":
    frames()
    conn()
    serve()
    json_records()
    sse()
    configs()
