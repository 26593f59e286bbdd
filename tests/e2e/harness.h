#pragma once
// Runs the built plugin as a child process, as the host does: framed
// JSON-RPC on its standard input, frames collected from its standard output
// by a reader thread, standard error kept whole.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace e2e {

using namespace std::chrono_literals;

// Bounds that only fire when something is wrong; a passing run never waits
// for them.
inline constexpr auto kFrameTimeout = 30s;
inline constexpr auto kExitTimeout = 30s;

class Plugin {
 public:
  struct Options {
    std::string exe;
    std::vector<std::string> args;
    // Set on top of the test's own environment; an empty value unsets.
    std::map<std::string, std::string> env;
    // Hands the program its standard input and output with O_NONBLOCK set,
    // as some hosts do.
    bool nonBlockingStdio = false;
    // The capacity of the standard output pipe in bytes (0: the system's).
    int stdoutPipeBytes = 0;
  };

  explicit Plugin(const Options& opts);
  ~Plugin();
  Plugin(const Plugin&) = delete;
  Plugin& operator=(const Plugin&) = delete;

  pid_t Pid() const { return pid_; }

  // Sends one framed message.
  void Send(std::string_view body);
  // Sends bytes exactly as given.
  void SendRaw(std::string_view bytes);
  void CloseStdin();
  // Closes the host's reading end of the program's standard output, as a
  // host that has gone away would; later writes by the program fail.
  void CloseStdout();

  // The next frame body, or absent when the output ended or the timeout hit.
  std::optional<std::string> Next(std::chrono::milliseconds timeout = kFrameTimeout);
  // Frames until one satisfies done (included), in arrival order.
  std::vector<std::string> Until(const std::function<bool(const std::string&)>& done,
                                 std::chrono::milliseconds timeout = kFrameTimeout);

  // The exit status (or 128+signal), or absent when it did not end in time.
  std::optional<int> Wait(std::chrono::milliseconds timeout = kExitTimeout);
  // Standard error as written so far; whole once the process has ended.
  std::string Stderr();
  // Resident memory from /proc, in KiB (0 when unknown).
  long RSSKiB() const;
  // Peak resident memory so far (VmHWM), in KiB.
  long PeakRSSKiB() const;
  // The file status flags of the program's descriptor fd, from /proc (-1 when
  // unknown).
  int FdFlags(int fd) const;

  // Stops reading the program's standard output, as a slow host would; the
  // pipe then fills and the program's writes block. Nothing the program
  // writes after this returns is read until ResumeReading.
  void PauseReading();
  void ResumeReading();

 private:
  void readStdout();
  void readStderr();
  void reap();

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  int wake_[2] = {-1, -1};  // wakes the stdout reader to close its end
  std::thread outThread_, errThread_, waitThread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> frames_;
  std::string pending_;
  bool outClosed_ = false;
  bool errClosed_ = false;
  bool paused_ = false;
  bool closingOut_ = false;
  bool secretSeen_ = false;  // a frame held the tests' API key
  std::string stderr_;
  std::optional<int> status_;
};

// The program under test, as built by this tree.
std::string PluginPath();

// A fresh profile root with a configuration file holding content (none
// written when content is absent); removed with the object.
class Profile {
 public:
  explicit Profile(std::optional<std::string> content);
  ~Profile();
  const std::string& Root() const { return root_; }
  std::string ConfigPath() const;

 private:
  std::string root_;
};

std::string Frame(std::string_view body);

}  // namespace e2e
