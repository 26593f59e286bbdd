/*
 * Spawns a plugin with its standard input and output on pipes and tracks its end through one
 * thread. Start sets up the pipes, signals and process group, then launches reap, which blocks in
 * waitpid and publishes the status under mu_. Wait and Signal read that status under the same
 * lock. The destructor joins the thread, so the process must have ended or been killed before
 * then.
 */
#include "tools/orvane-turn/child.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/format.h"

extern char** environ;

namespace turncli {
namespace {

// Resetting to -1 makes a repeated close harmless: the destructor closes again what the owner may
// have closed already, and by then the number could belong to another descriptor.
void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

core::Result<std::unique_ptr<Child>> Child::Start(const std::string& path) {
  int in[2];   // the plugin reads in[0]
  int out[2];  // the plugin writes out[1]
  if (::pipe2(in, O_CLOEXEC) != 0) return core::Fail(core::Cat("pipe: ", std::strerror(errno)));
  if (::pipe2(out, O_CLOEXEC) != 0) {
    // Saved first, because the closes below may change errno.
    int err = errno;
    ::close(in[0]);
    ::close(in[1]);
    return core::Fail(core::Cat("pipe: ", std::strerror(err)));
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 clears close-on-exec on the targets; every other pipe end closes.
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The host blocks the signals it waits for and ignores SIGPIPE; the plugin
  // must start with neither.
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // Group 0 makes the child's pid its group id, which is what lets RunTurn kill the group with
  // -Pid().
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  std::string arg0 = path;
  char* argv[] = {arg0.data(), nullptr};
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, path.c_str(), &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(in[0]);
  ::close(out[1]);
  // posix_spawnp returns its error number, so rc is read here and not errno.
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    return core::Fail(core::Cat("start ", core::Quote(path), ": ", std::strerror(rc)));
  }

  std::unique_ptr<Child> c(new Child());
  c->pid_ = pid;
  c->stdinFd_ = in[1];
  c->stdoutFd_ = out[0];
  // Started last, since reap reads pid_. The raw pointer stays valid because the destructor joins
  // the thread.
  c->reaper_ = std::thread([raw = c.get()] { raw->reap(); });
  return c;
}

Child::~Child() {
  CloseStdin();
  CloseStdout();
  // The owner waits (and kills) before it lets go; joining here only
  // collects the reaper, which has returned by then.
  if (reaper_.joinable()) reaper_.join();
}

void Child::reap() {
  int ws = 0;
  pid_t r;
  do {
    // Waits without holding mu_, so Wait can time out and Signal can act meanwhile.
    r = ::waitpid(pid_, &ws, 0);
  } while (r < 0 && errno == EINTR);
  std::lock_guard lock(mu_);
  status_ = r == pid_ ? ws : 0;
  exited_.notify_all();
}

void Child::CloseStdin() { closeFd(stdinFd_); }
void Child::CloseStdout() { closeFd(stdoutFd_); }

std::optional<int> Child::Wait(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // The predicate covers an exit before the call as well as spurious wakeups.
  exited_.wait_for(lock, timeout, [&] { return status_.has_value(); });
  return status_;
}

void Child::Signal(int sig) {
  std::lock_guard lock(mu_);
  if (!status_) ::kill(pid_, sig);
}

std::string DescribeExit(int ws) {
  if (WIFEXITED(ws)) return core::Cat("exited with status ", WEXITSTATUS(ws));
  if (WIFSIGNALED(ws)) return core::Cat("killed by signal ", WTERMSIG(ws), " (", strsignal(WTERMSIG(ws)), ")");
  return core::Cat("ended with wait status ", ws);
}

}  // namespace turncli
