// orvane-turn: a terminal host. It starts a provider plugin the way the
// Orvane host does, runs one turn through it and shows the stream live.

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/format.h"
#include "core/io.h"
#include "tools/orvane-turn/host.h"
#include "tools/orvane-turn/options.h"
#include "tools/orvane-turn/render.h"

namespace {

// The plugin installed or built beside this program, else the one on PATH.
std::string defaultPlugin() {
  std::error_code ec;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    std::filesystem::path sibling = self.parent_path() / turncli::kPluginName;
    if (::access(sibling.c_str(), X_OK) == 0) return sibling.string();
  }
  return std::string(turncli::kPluginName);
}

bool colourTerminal() {
  if (::isatty(STDOUT_FILENO) != 1) return false;
  const char* term = std::getenv("TERM");
  if (term != nullptr && std::string_view(term) == "dumb") return false;
  const char* noColour = std::getenv("NO_COLOR");
  return noColour == nullptr || *noColour == '\0';
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  auto opts = turncli::ParseArgs(args);
  if (!opts) {
    std::fprintf(stderr, "orvane-turn: %s (try --help)\n", opts.error().Message().c_str());
    return turncli::kExitUsage;
  }
  if (opts->Help) {
    std::fwrite(turncli::kUsage.data(), 1, turncli::kUsage.size(), stdout);
    return turncli::kExitOK;
  }
  if (opts->Version) {
    std::printf("%.*s\n", static_cast<int>(turncli::kVersion.size()), turncli::kVersion.data());
    return turncli::kExitOK;
  }
  if (opts->Prompt == "-") {
    auto prompt = turncli::ReadAll(STDIN_FILENO, "standard input");
    if (!prompt) {
      std::fprintf(stderr, "orvane-turn: %s\n", prompt.error().Message().c_str());
      return turncli::kExitUsage;
    }
    opts->Prompt = std::move(*prompt);
  }
  json::Value tools;
  if (!opts->ToolsFile.empty()) {
    auto loaded = turncli::LoadTools(opts->ToolsFile);
    if (!loaded) {
      std::fprintf(stderr, "orvane-turn: %s\n", loaded.error().Message().c_str());
      return turncli::kExitUsage;
    }
    tools = std::move(*loaded);
  }
  if (opts->StreamID.empty()) opts->StreamID = turncli::NewStreamID();
  auto params = turncli::StreamParams(*opts, tools);
  if (!params) {
    std::fprintf(stderr, "orvane-turn: %s\n", params.error().Message().c_str());
    return turncli::kExitUsage;
  }

  // A dead plugin must show up as a failed write, not end the host.
  ::signal(SIGPIPE, SIG_IGN);
  // Ctrl-C is taken by a task of its own rather than a handler, so that the
  // turn can be shut down in order: blocked here, before any other task
  // starts, so every task inherits the mask.
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  const core::Context interrupt = core::Context::WithCancel(core::Context::Background());
  const core::Context kill = core::Context::WithCancel(core::Context::Background());
  std::thread([stops, interrupt, kill] {
    for (int seen = 0;;) {
      int sig = 0;
      if (sigwait(&stops, &sig) != 0) continue;
      // The first asks for an orderly stop; a second one will not wait.
      if (seen++ == 0) {
        interrupt.Cancel(core::Error("interrupted"));
      } else {
        kill.Cancel(core::Error("killed"));
      }
    }
  }).detach();

  core::FdWriter out(STDOUT_FILENO);
  core::FdWriter err(STDERR_FILENO);
  turncli::Style style;
  style.JSON = opts->JSON;
  style.Terminal = !opts->JSON && colourTerminal();
  style.Verbose = opts->Verbose;
  turncli::Renderer renderer(out, err, style);

  const std::string plugin = opts->Plugin.empty() ? defaultPlugin() : opts->Plugin;
  return turncli::RunTurn(plugin, opts->StreamID, *params, renderer, interrupt, kill);
}
