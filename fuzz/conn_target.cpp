#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/format.h"
#include "core/task.h"
#include "core/json/fields.h"
#include "fuzz/harness.h"
#include "fuzz/targets.h"
#include "mcp/conn.h"
#include "mcp/frame.h"

namespace fuzzing {
namespace {

// Handlers write from their own tasks, so the recording takes a lock.
class LockedWriter final : public core::Writer {
 public:
  core::Status Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    data_.append(data);
    return {};
  }
  std::string Data() {
    std::lock_guard lock(mu_);
    return data_;
  }

 private:
  std::mutex mu_;
  std::string data_;
};

// The streams live as long as the connection: its tasks hold it, and may
// drop the last reference after Serve has returned. Their end is signalled,
// so one input's connection is gone before the next input starts (and no
// leak check sees it half torn down).
struct Streams {
  explicit Streams(std::string_view data, std::shared_ptr<core::Event> g)
      : bytes(data), in(bytes, {}), gone(std::move(g)) {}
  ~Streams() { gone->Set(); }
  std::string bytes;
  PieceReader in;
  LockedWriter out;
  std::shared_ptr<core::Event> gone;
};

constexpr int64_t kFailCode = 7;

void registerHandlers(mcp::Conn& c) {
  c.Register("echo", [](const core::Context&, const json::Raw& params) -> core::Result<std::optional<json::Value>> {
    if (!params.Present()) return std::optional<json::Value>();
    return std::optional<json::Value>(json::Value(params));
  });
  c.Register("fail", [](const core::Context&, const json::Raw& params) -> core::Result<std::optional<json::Value>> {
    return core::Fail(core::Wrap("outer", mcp::AsError(mcp::Error{kFailCode, "failed", params})));
  });
  c.Register("plain", [](const core::Context&, const json::Raw&) -> core::Result<std::optional<json::Value>> {
    return core::Fail("plain failure");
  });
  c.RegisterSync("sync", [](const core::Context&, const json::Raw&) -> core::Result<std::optional<json::Value>> {
    return std::optional<json::Value>();
  });
}

mcp::Frame errorFrame(const json::Raw& id, int64_t code, std::string message, json::Raw data = {}) {
  mcp::Frame f;
  f.JSONRPC = "2.0";
  f.ID = id;
  f.Error = mcp::Error{code, std::move(message), std::move(data)};
  return f;
}

// The answer the connection owes a frame, if any.
std::optional<mcp::Frame> answerFor(const mcp::Frame& f) {
  if (mcp::IsResponse(f)) return std::nullopt;
  if (mcp::IsRequest(f)) {
    if (f.Method == "echo") {
      mcp::Frame r;
      r.JSONRPC = "2.0";
      r.ID = f.ID;
      r.Result = f.Params.Present() ? json::Raw(Compact(f.Params, "params")) : json::Raw("null");
      return r;
    }
    if (f.Method == "fail") return errorFrame(f.ID, kFailCode, "failed", f.Params);
    if (f.Method == "plain") return errorFrame(f.ID, -32603, "plain failure");
    return errorFrame(f.ID, -32601, core::Cat("method not found: ", core::Quote(f.Method)));
  }
  if (mcp::IsNotification(f)) return std::nullopt;
  if (f.ID.Present()) return errorFrame(f.ID, -32600, "malformed frame");
  return std::nullopt;
}

std::string wire(const mcp::Frame& f) {
  auto text = json::Marshal(f);
  Check(bool(text), "an answer cannot be written", text ? "" : text.error().Message());
  return *text;
}

}  // namespace

void ConnTarget(std::string_view data) {
  // What the read loop will see: the frames up to the first failure.
  std::vector<std::string> want;
  std::string wantEnd = "ok";
  {
    PieceReader in(data, {});
    core::BufferedReader r(in);
    for (;;) {
      auto f = mcp::ReadFrame(r);
      if (!f) {
        if (!f.error().Is(core::Kind::EndOfInput)) wantEnd = core::Cat("read frame: ", f.error().Message());
        break;
      }
      if (auto a = answerFor(*f)) want.push_back(wire(*a));
    }
  }

  auto gone = std::make_shared<core::Event>();
  auto s = std::make_shared<Streams>(data, gone);
  auto conn = mcp::NewConn(s->in, s->out, mcp::kRolePlugin, [s] { return core::Ok(); });
  registerHandlers(*conn);
  std::string end = Outcome(conn->Serve(core::Context::Background()));
  conn->WaitInflightHandlers();
  Check(end == wantEnd, "the read loop ended otherwise than its frames say", end + " vs " + wantEnd);
  Check(!conn->Notify(core::Context::Background(), "late", std::nullopt), "a notification went out after the loop ended");

  std::string out = s->out.Data();
  conn.reset();
  s.reset();
  gone->Wait();
  AwaitWork("a connection task is still running after its input ended");

  PieceReader in(out, {});
  core::BufferedReader r(in);
  std::vector<std::string> got;
  for (;;) {
    auto f = mcp::ReadFrame(r);
    if (!f) {
      Check(f.error().Is(core::Kind::EndOfInput) && f.error().Cause() == nullptr, "the connection wrote a broken frame",
            f.error().Message());
      break;
    }
    got.push_back(wire(*f));
  }
  // Answers come from separate tasks in any order; each is owed once.
  std::sort(want.begin(), want.end());
  std::sort(got.begin(), got.end());
  if (got != want) {
    std::string detail;
    for (const auto& g : got) detail += "got  " + g + "\n";
    for (const auto& w : want) detail += "want " + w + "\n";
    Violation("the answers differ from what the frames ask for", detail);
  }
}

}  // namespace fuzzing
