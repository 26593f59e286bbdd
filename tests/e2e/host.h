/*
 * Builds the JSON the tests send and the exact text they expect back, and picks incoming frames
 * apart. Everything works on raw text: expected frames are compared byte for byte, so member order
 * and escaping matter as much as content. The helpers that recognise frames rely on the same
 * member order that the builders write. A reader tells answers from chunks by how the frame
 * begins, then takes the stream id and event out of a chunk by position.
 */
#pragma once
// The host's side of the conversation, for the end-to-end tests: the frames
// it sends, the frames it expects back, and a realistic recorded turn.

#include <string>
#include <string_view>
#include <vector>

#include "core/json/fields.h"

namespace e2e {

// Never to appear in anything the program writes.
inline constexpr std::string_view kAPIKey = "sk-e2e-secret-0123456789";

// One block of each kind, at indexes 0, 1 and 2. The tool's input is split in mid-object: its two
// pieces are valid JSON only when joined, as {"city": "Paris"}.
inline const std::vector<std::string> kWholeTurn = {
    R"({"type":"message_start","message":{"id":"msg_1","type":"message","role":"assistant","model":"MiniMax-M2.7","content":[],"stop_reason":null,"usage":{"input_tokens":42,"output_tokens":1}}})",
    R"({"type":"content_block_start","index":0,"content_block":{"type":"thinking","thinking":""}})",
    R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"The user wants weather."}})",
    R"({"type":"content_block_delta","index":0,"delta":{"type":"signature_delta","signature":"c2lnbmF0dXJl"}})",
    R"({"type":"content_block_stop","index":0})",
    R"({"type":"ping"})",
    R"({"type":"content_block_start","index":1,"content_block":{"type":"text","text":""}})",
    R"({"type":"content_block_delta","index":1,"delta":{"type":"text_delta","text":"Let me check <Paris> & more."}})",
    R"({"type":"content_block_stop","index":1})",
    R"({"type":"content_block_start","index":2,"content_block":{"type":"tool_use","id":"toolu_01","name":"get_weather","input":{}}})",
    R"({"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":"{\"city\": "}})",
    R"({"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":"\"Paris\"}"}})",
    R"({"type":"content_block_stop","index":2})",
    R"({"type":"message_delta","delta":{"stop_reason":"tool_use","stop_sequence":null},"usage":{"input_tokens":42,"output_tokens":57}})",
    R"({"type":"message_stop"})",
};

// The event must be finished JSON and goes in as it stands. It is the last member of the frame,
// and EventOf counts on that.
inline std::string chunk(std::string_view stream, std::string_view event) {
  return R"({"jsonrpc":"2.0","method":"orvane/provider/stream/chunk","params":{"stream_id":")" + std::string(stream) +
         R"(","event":)" + std::string(event) + "}}";
}

inline const std::vector<std::string> kWholeTurnChunks = {
    chunk("s1", R"({"type":"message_start"})"),
    chunk("s1", R"({"type":"thinking_delta","thinking":"The user wants weather."})"),
    chunk("s1", R"({"type":"thinking_end","signature":"c2lnbmF0dXJl"})"),
    chunk("s1", R"({"type":"text_delta","text":"Let me check \u003cParis\u003e \u0026 more."})"),
    chunk("s1", R"({"type":"tool_call_start","tool_call_id":"toolu_01","tool_name":"get_weather"})"),
    chunk("s1", R"({"type":"tool_call_delta","tool_call_id":"toolu_01","tool_name":"get_weather","partial_json":"{\"city\": "})"),
    chunk("s1", R"({"type":"tool_call_delta","tool_call_id":"toolu_01","tool_name":"get_weather","partial_json":"\"Paris\"}"})"),
    chunk("s1", R"({"type":"tool_call_end","tool_call_id":"toolu_01","tool_name":"get_weather"})"),
    chunk("s1", R"({"type":"message_end","stop_reason":"tool_use","usage":{"input_tokens":42,"output_tokens":57}})"),
};

inline std::string initializeRequest(int id = 1) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"initialize","params":{"protocolVersion":"2024-11-05","capabilities":{},"clientInfo":{"name":"orvane","version":"1"}}})";
}

// Fixed to id 1, so it matches only a request made with the default id.
inline const std::string kInitializeAnswer =
    R"({"jsonrpc":"2.0","id":1,"result":{"capabilities":{"tools":{}},"protocolVersion":"2024-11-05","serverInfo":{"name":"orvane-minimax-provider","version":"0.1.0"}}})";

// The stream id and text are not escaped, so they must be valid inside a JSON string. Scripts can
// search the request body for the text to choose a response.
inline std::string streamRequest(int id, std::string_view streamID, std::string_view text = "What is the weather?") {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"orvane/provider/stream","params":{"stream_id":")" + std::string(streamID) +
         R"(","model":"MiniMax-M2.7","request":{"model":"MiniMax-M2.7","system":[{"type":"text","text":"Be brief."}],"messages":[{"role":"user","content":[{"type":"text","text":")" +
         std::string(text) + R"("}]}],"max_tokens":1024}}})";
}

inline std::string nullAnswer(int id) { return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"result":null})"; }

// The message goes through Marshal because it may hold quotes, such as those around the URL of a
// failed post. The code -32603 is JSON-RPC's internal error.
inline std::string errorAnswer(int id, std::string_view message) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"error":{"code":-32603,"message":)" +
         *json::Marshal(std::string(message)) + "}}";
}

inline bool isAnswer(const std::string& frame, int id) {
  // The comma after the id keeps 1 from matching 10. Chunk frames cannot match, since their method
  // comes where an answer has its id.
  return frame.rfind(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + ",", 0) == 0;
}

// The event of a chunk frame, byte for byte as the program wrote it
// (re-writing a parsed generic value would sort its keys); empty for other
// frames.
inline std::string EventOf(const std::string& frame) {
  const size_t at = frame.find(R"("event":)");
  if (at == std::string::npos) return "";
  // The 8 is the length of "event": with its quotes and colon, and the 2 drops the braces that
  // close params and the frame. A frame ending in "event":{"a":1}}} yields {"a":1}.
  return frame.substr(at + 8, frame.size() - at - 8 - 2);
}

// The stream id of a chunk frame; empty for other frames.
inline std::string StreamOf(const std::string& frame) {
  const std::string key = R"("stream_id":")";
  const size_t at = frame.find(key);
  if (at == std::string::npos) return "";
  // Takes the text up to the next quote, so "stream_id":"s1" gives s1. An id holding an escaped
  // quote would be cut short there.
  return frame.substr(at + key.size(), frame.find('"', at + key.size()) - at - key.size());
}

}  // namespace e2e
