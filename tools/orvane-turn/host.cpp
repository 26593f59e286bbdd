#include "tools/orvane-turn/host.h"

#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stop_token>
#include <thread>

#include "core/format.h"
#include "core/io.h"
#include "core/json/fields.h"
#include "mcp/conn.h"
#include "tools/orvane-turn/child.h"
#include "tools/orvane-turn/options.h"

namespace turncli {

struct ChunkRec {
  std::string StreamID;
  json::Raw Event;
};

}  // namespace turncli

template <>
struct json::Fields<turncli::ChunkRec> {
  using R = turncli::ChunkRec;
  static constexpr std::tuple Table{
      Field{"stream_id", &R::StreamID},
      Field{"event", &R::Event},
  };
};

namespace turncli {
namespace {

using namespace std::chrono_literals;

// The plugin answers "shutdown" at once; one that does not is stuck, and the
// host closes its input regardless.
constexpr auto kShutdownWait = 2s;
// A plugin ends as soon as its input closes. These bound how long a stuck
// one is given before it is terminated, then killed.
constexpr auto kExitWait = 3s;
constexpr auto kTermWait = 2s;
// After the plugin has ended its output closes too, unless a process it
// started still holds it; then the whole process group is killed.
constexpr auto kOutputWait = 2s;
constexpr auto kForever = std::chrono::hours(24);

constexpr std::string_view kProtocolVersion = "2024-11-05";

// Cancels ctx after d unless the returned task is stopped (destroyed) first.
std::jthread cancelAfter(const core::Context& ctx, std::chrono::milliseconds d, std::string reason) {
  return std::jthread([ctx, d, reason = std::move(reason)](std::stop_token st) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    cv.wait_for(lock, st, d, [] { return false; });
    if (!st.stop_requested()) ctx.Cancel(core::Error(reason));
  });
}

core::Result<std::optional<json::Value>> none() { return std::optional<json::Value>(); }

}  // namespace

int RunTurn(const std::string& plugin, const std::string& streamID, const json::Value& streamParams, Renderer& r,
            const core::Context& interrupt, const core::Context& kill) {
  auto started = Child::Start(plugin);
  if (!started) {
    r.Failure(started.error().Message());
    return kExitFailed;
  }
  Child& child = **started;
  std::atomic<bool> killed = false;
  std::stop_callback onKill(kill.Token(), [&] {
    killed = true;
    child.Signal(SIGKILL);
  });

  core::FdReader fromPlugin(child.StdoutFd());
  core::FdWriter toPlugin(child.StdinFd());
  std::shared_ptr<mcp::Conn> conn = mcp::NewConn(fromPlugin, toPlugin, mcp::kRoleHost);

  std::atomic<bool> protocolFault = false;
  // Chunks and logs run on the read loop, so they are shown in the order the
  // plugin wrote them, and all of a stream's chunks before its answer.
  conn->RegisterSync("orvane/provider/stream/chunk", [&](const core::Context&, const json::Raw& params) {
    ChunkRec chunk;
    if (auto st = json::Unmarshal(params.Present() ? params.Text : "null", chunk); !st) {
      protocolFault = true;
      r.Failure(core::Cat("unreadable chunk notification: ", st.error().Message()));
      return none();
    }
    if (chunk.StreamID != streamID) {
      protocolFault = true;
      r.Failure(core::Cat("chunk for stream ", core::Quote(chunk.StreamID), ", want ", core::Quote(streamID)));
      return none();
    }
    // After Ctrl-C the turn is being torn down; its last events (the
    // cancellation's own stream error) say nothing the user does not know.
    if (interrupt.Done()) return none();
    r.Event(chunk.Event);
    return none();
  });
  conn->RegisterSync("orvane/host/log", [&](const core::Context&, const json::Raw& params) {
    r.Log(params);
    return none();
  });

  std::promise<core::Status> servedPromise;
  std::future<core::Status> served = servedPromise.get_future();
  std::thread loop([&] { servedPromise.set_value(conn->Serve(core::Context::Background())); });
  auto loopEnded = [&] { return served.wait_for(0s) == std::future_status::ready; };

  bool failed = false;
  // Why a call failed: the plugin's answer, or the end of its output.
  auto report = [&](std::string_view method, const core::Error& err) {
    failed = true;
    if (interrupt.Done()) return;
    // A call that ends without an answer ends because the read loop did (the
    // connection closes as Serve returns); give it a moment to finish.
    if (err.Find<mcp::Error>() == nullptr && served.wait_for(kOutputWait) == std::future_status::ready) {
      r.Failure(core::Cat(method, ": the plugin stopped before answering"));
    } else {
      r.Failure(core::Cat(method, ": ", err.Message()));
    }
  };

  json::Value initParams(json::Object{
      {"protocolVersion", json::Value(kProtocolVersion)},
      {"capabilities", json::Value(json::Object{})},
      {"clientInfo", json::Value(json::Object{{"name", json::Value("orvane-turn")},
                                              {"version", json::Value(kVersion.substr(kVersion.find(' ') + 1))}})},
  });
  bool answered = false;
  if (auto init = conn->Call(interrupt, "initialize", std::move(initParams)); !init) {
    report("initialize", init.error());
  } else {
    (void)conn->Notify(core::Context::Background(), "initialized", std::nullopt);
    if (auto stream = conn->Call(interrupt, "orvane/provider/stream", streamParams); !stream) {
      report("orvane/provider/stream", stream.error());
    } else {
      answered = true;
    }
  }
  r.Finish();

  // Shut down in order whatever happened: "shutdown" aborts a turn still in
  // flight, and the closed input ends the plugin.
  if (!loopEnded()) {
    const core::Context shutdownCtx = core::Context::WithCancel(kill);
    std::jthread timer = cancelAfter(shutdownCtx, kShutdownWait, "no answer to shutdown");
    (void)conn->Call(shutdownCtx, "shutdown", std::nullopt);
    if (!interrupt.Done()) (void)conn->Notify(core::Context::Background(), "exit", std::nullopt);
  }
  child.CloseStdin();
  std::optional<int> ws = child.Wait(kExitWait);
  if (!ws) {
    r.Failure("the plugin did not exit after its input closed; terminating it");
    killed = true;
    child.Signal(SIGTERM);
    ws = child.Wait(kTermWait);
    if (!ws) {
      child.Signal(SIGKILL);
      ws = child.Wait(kForever);
    }
  }
  if (served.wait_for(kOutputWait) != std::future_status::ready) {
    // The plugin's own group: whatever it started and left holding the pipe.
    ::kill(-child.Pid(), SIGKILL);
  }
  loop.join();
  conn->WaitInflightHandlers();
  core::Status loopStatus = served.get();

  if (interrupt.Done()) {
    r.Failure("interrupted");
    return kExitInterrupted;
  }
  if (!loopStatus && !answered) {
    r.Failure(core::Cat("plugin output: ", loopStatus.error().Message()));
  }
  const bool exitedCleanly = ws && WIFEXITED(*ws) && WEXITSTATUS(*ws) == 0;
  if (ws && !exitedCleanly && !killed) r.Failure(core::Cat("the plugin ", DescribeExit(*ws)));

  if (failed || protocolFault || r.SawError()) return kExitFailed;
  if (!r.SawEnd()) {
    r.Failure("the stream was answered without a message_end event");
    return kExitFailed;
  }
  if (!exitedCleanly && !killed) return kExitFailed;
  return kExitOK;
}

}  // namespace turncli
