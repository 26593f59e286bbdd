#pragma once
// A plugin started as the host starts one: a child process whose standard
// input and output are pipes to us and whose standard error is ours. It runs
// in a process group of its own, so a Ctrl-C at the terminal reaches only the
// host, which then shuts the plugin down in order.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/error.h"

namespace turncli {

class Child {
 public:
  // Starts path (looked up on PATH when it has no slash) without arguments.
  static core::Result<std::unique_ptr<Child>> Start(const std::string& path);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  int StdinFd() const { return stdinFd_; }
  int StdoutFd() const { return stdoutFd_; }
  pid_t Pid() const { return pid_; }

  // Closing the plugin's input is what ends it.
  void CloseStdin();
  void CloseStdout();

  // The wait status once the process has ended, or none after timeout.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  // Sends sig unless the process has already been reaped (its pid may
  // belong to another process by then).
  void Signal(int sig);

 private:
  Child() = default;
  void reap();

  pid_t pid_ = -1;
  int stdinFd_ = -1;
  int stdoutFd_ = -1;

  // The reaper task blocks in waitpid, so a bounded wait needs no polling.
  std::mutex mu_;  // guards status_
  std::condition_variable exited_;
  std::optional<int> status_;
  std::thread reaper_;
};

// "exited with status N" or "killed by signal N".
std::string DescribeExit(int waitStatus);

}  // namespace turncli
