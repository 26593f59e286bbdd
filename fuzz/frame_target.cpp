#include <string>
#include <vector>

#include "core/format.h"
#include "fuzz/harness.h"
#include "fuzz/targets.h"
#include "mcp/frame.h"

namespace fuzzing {
namespace {

// Each frame read costs a parse; a few hundred per input is plenty to reach
// every state of the reader without making a slow unit.
constexpr int kMaxFramesPerInput = 256;

struct Read {
  std::vector<mcp::Frame> frames;
  std::string end;  // the error that stopped the loop
  bool cleanEnd = false;
};

Read readAll(std::string_view data, std::vector<size_t> pieces, size_t bufferSize) {
  PieceReader in(data, std::move(pieces));
  core::BufferedReader r(in, bufferSize);
  Read out;
  for (int i = 0; i < kMaxFramesPerInput; ++i) {
    auto f = mcp::ReadFrame(r);
    if (!f) {
      out.cleanEnd = f.error().Is(core::Kind::EndOfInput);
      out.end = f.error().Message();
      break;
    }
    out.frames.push_back(std::move(*f));
  }
  return out;
}

void checkRaw(const json::Raw& before, const json::Raw& after, std::string_view name) {
  Check(before.Present() == after.Present(), core::Cat(name, ": presence changed in the round trip"), before.Text);
  if (!before.Present()) return;
  // The written raw is the compact form; reading keeps those bytes as they
  // stand, so the second frame holds exactly the compaction of the first.
  std::string compact = Compact(before, name);
  Check(after.Text == compact, core::Cat(name, ": read back differs from the compact form"), after.Text);
  Check(Compact(after, name) == compact, core::Cat(name, ": compaction is not idempotent"), compact);
}

void roundTrip(const mcp::Frame& f) {
  Check(f.JSONRPC == "2.0", "a frame was read with a version other than 2.0", f.JSONRPC);

  RecordingWriter w;
  auto st = mcp::WriteFrame(w, f);
  Check(bool(st), "a frame that was read cannot be written", Outcome(st));
  Check(w.Writes.size() == 2, "a frame is not written as header and body");
  const std::string& body = w.Writes[1];
  Check(w.Writes[0] == core::Cat("Content-Length: ", body.size(), "\r\n\r\n"), "header does not announce the body",
        w.Writes[0]);

  std::string bytes = w.Data();
  // The one-call form that the connection writes must be the same bytes.
  auto encoded = mcp::EncodeFrame(f);
  Check(encoded && *encoded == bytes, "EncodeFrame differs from WriteFrame", encoded ? *encoded : "");
  PieceReader in(bytes, {});
  core::BufferedReader r(in);
  auto back = mcp::ReadFrame(r);
  Check(bool(back), "a written frame does not read back", back ? "" : back.error().Message());
  auto after = mcp::ReadFrame(r);
  Check(!after && after.error().Is(core::Kind::EndOfInput) && after.error().Cause() == nullptr,
        "a written frame is not followed by a clean end");

  const mcp::Frame& g = *back;
  Check(g.JSONRPC == f.JSONRPC, "jsonrpc changed in the round trip", g.JSONRPC);
  Check(g.Method == f.Method, "method changed in the round trip", g.Method);
  checkRaw(f.ID, g.ID, "id");
  checkRaw(f.Params, g.Params, "params");
  checkRaw(f.Result, g.Result, "result");
  Check(f.Error.has_value() == g.Error.has_value(), "error presence changed in the round trip");
  if (f.Error) {
    Check(f.Error->Code == g.Error->Code, "error code changed in the round trip");
    Check(f.Error->Message == g.Error->Message, "error message changed in the round trip", g.Error->Message);
    checkRaw(f.Error->Data, g.Error->Data, "error.data");
  }
  Check(mcp::IsRequest(f) == mcp::IsRequest(g) && mcp::IsResponse(f) == mcp::IsResponse(g) &&
            mcp::IsNotification(f) == mcp::IsNotification(g),
        "classification changed in the round trip");
  Check(!(mcp::IsRequest(f) && mcp::IsResponse(f)) && !(mcp::IsRequest(f) && mcp::IsNotification(f)) &&
            !(mcp::IsResponse(f) && mcp::IsNotification(f)),
        "a frame is of two kinds at once");

  // Writing the frame read back gives the same bytes: the form is stable.
  RecordingWriter w2;
  auto st2 = mcp::WriteFrame(w2, g);
  Check(bool(st2) && w2.Data() == bytes, "a frame written twice gives different bytes", w2.Data());
}

}  // namespace

void FrameTarget(std::string_view data) {
  Read whole = readAll(data, {}, core::BufferedReader::kDefaultSize);
  for (const mcp::Frame& f : whole.frames) roundTrip(f);

  // Where the stream's reads end must not matter, nor the buffer's size.
  Read bytewise = readAll(data, {1}, 16);
  Check(bytewise.frames.size() == whole.frames.size(), "frame count depends on how the stream is cut");
  Check(bytewise.end == whole.end && bytewise.cleanEnd == whole.cleanEnd, "the final error depends on how the stream is cut",
        bytewise.end + " vs " + whole.end);
  for (size_t i = 0; i < whole.frames.size(); ++i) {
    auto a = json::Marshal(whole.frames[i]);
    auto b = json::Marshal(bytewise.frames[i]);
    Check(a && b && *a == *b, "a frame depends on how the stream is cut");
  }
}

}  // namespace fuzzing
