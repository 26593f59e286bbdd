// The plugin's entry. Without arguments it serves the host on standard input
// and output; the process ends as soon as serving ends, without waiting for
// turns still in flight. With --check it tells a user whether it can reach a
// model.

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "anthropic/http.h"
#include "cmd/orvane-minimax-provider-plugin/check.h"
#include "cmd/orvane-minimax-provider-plugin/provider.h"
#include "core/format.h"
#include "plugin/serve.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

constexpr std::string_view kUsage =
    "usage: orvane-minimax-provider-plugin [--version | --help | --check [--offline] [--json]]\n"
    "\n"
    "An Orvane host starts this program without arguments and speaks JSON-RPC 2.0\n"
    "to it over standard input and output (Content-Length framed).\n"
    "\n"
    "  --check    check the setup before the first turn: the configuration file, the\n"
    "             key (present or not, never shown), the endpoint, the route (direct\n"
    "             or which proxy, and the certificates trusted), then one real request\n"
    "             of at most 1 output token; one line per step, ok / warn / fail, with\n"
    "             the fix for each problem. Exit status 0 when a model answered (or the\n"
    "             service was only busy), 1 otherwise. Ends within 30 seconds.\n"
    "  --offline  with --check: the first four steps only; nothing is sent. Exit\n"
    "             status 0 when none of them failed\n"
    "  --json     with --check: one JSON object per step, for scripts\n"
    "\n"
    "Configuration: $ORVANE_PROFILE_ROOT/plugins/orvane-minimax-provider/config.json\n"
    "(profile root ~/.orvane when ORVANE_PROFILE_ROOT is unset), a JSON object with:\n"
    "  api_key             MiniMax API key (required)\n"
    "  region              \"cn\" for the mainland-China endpoint; otherwise international\n"
    "  base_url            endpoint override, used as given when set\n"
    "  max_tokens_default  output-token limit for turns that set none (default 4096)\n";

// Ends the process at once. Other threads may be inside TLS transfers, and
// running the exit handlers under them crashes; _exit skips the handlers.
[[noreturn]] void endProcess(int status) {
#if defined(__SANITIZE_ADDRESS__)
  // _exit skips the leak check that would run at exit; run it here so
  // sanitizer builds still report leaks.
  if (__lsan_do_recoverable_leak_check() != 0 && status == 0) status = 23;
#endif
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(status);
}

[[noreturn]] void usageError(const std::string& message) {
  std::string line = "orvane-minimax-provider-plugin: " + message + " (try --help)\n";
  (void)!::write(STDERR_FILENO, line.data(), line.size());
  std::exit(2);
}

int runCheck(int argc, char** argv) {
  minimax::CheckOptions opts;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--check") continue;
    if (arg == "--offline") {
      opts.Offline = true;
    } else if (arg == "--json") {
      opts.JSON = true;
    } else {
      usageError(core::Cat("unexpected argument ", core::Quote(arg)));
    }
  }
  auto limit = minimax::CheckRequestLimit(std::getenv(minimax::kCheckTimeoutVariable));
  if (!limit) usageError(limit.error().Message());
  opts.RequestLimit = *limit;
  const char* noColor = std::getenv("NO_COLOR");
  opts.Color = !opts.JSON && ::isatty(STDOUT_FILENO) == 1 && (noColor == nullptr || *noColor == '\0');
  anthropic::InitHTTP();
  return minimax::RunCheck(opts, stdout);
}

}  // namespace

int main(int argc, char** argv) {
  // A host that closes its end of standard output must not kill the
  // process: with SIGPIPE ignored, the write fails with EPIPE instead, the
  // turns writing end as any failed notification ends them, and the process
  // goes on until its input ends. The disposition is the whole process's, so
  // setting it before anything is written covers every thread.
  ::signal(SIGPIPE, SIG_IGN);

  if (argc > 1) {
    std::string_view arg = argv[1];
    if (argc == 2 && arg == "--version") {
      std::fputs("orvane-minimax-provider-plugin 0.1.0\n", stdout);
      return 0;
    }
    if (argc == 2 && (arg == "--help" || arg == "-h")) {
      std::fwrite(kUsage.data(), 1, kUsage.size(), stdout);
      return 0;
    }
    bool check = false;
    for (int i = 1; i < argc; ++i) check = check || std::string_view(argv[i]) == "--check";
    if (check) {
      // The check may leave a request's thread behind inside libcurl.
      endProcess(runCheck(argc, argv));
    }
    if (arg == "--offline" || arg == "--json") usageError(core::Cat(arg, " goes with --check"));
    usageError(core::Cat("unexpected argument ", core::Quote(arg)));
  }

  static minimax::MinimaxPlugin provider;
  core::Status st = plugin::Serve(provider);
  if (!st) {
    std::string line = "orvane-minimax-provider-plugin: " + st.error().Message() + "\n";
    (void)!::write(STDERR_FILENO, line.data(), line.size());
    endProcess(1);
  }
  endProcess(0);
}
