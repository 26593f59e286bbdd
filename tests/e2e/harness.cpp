/*
 * Starts the program on three pipes and lets a test talk to it as a host would. Input is written
 * straight from the calling thread, while one thread cuts standard output into frames, one gathers
 * standard error and one waits for the exit. These threads pass their results to the test through
 * fields guarded by one mutex, and a single condition variable announces changes. Shutting down
 * follows a fixed order: reading resumes, input closes, the process ends, the threads are joined,
 * and only then are the descriptors they use closed. Temporary profile directories and readings
 * from /proc complete the set.
 */
#include "tests/e2e/harness.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>

#include "tests/e2e/host.h"

extern char** environ;

namespace e2e {
namespace {

// Reads errno, so it must directly follow the call it judges, with nothing between that could
// change the value.
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

}  // namespace

// The length counts the body's bytes only: a body of {} gives "Content-Length: 2", a blank line,
// then the two bytes.
std::string Frame(std::string_view body) {
  return "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

std::string PluginPath() { return ORVANE_PLUGIN_PATH; }

Plugin::Plugin(const Options& opts) {
  int inPipe[2], outPipe[2], errPipe[2];
  // Close-on-exec keeps the host's ends out of the child. If the child inherited the write end of
  // its own input, it would never see that input end.
  check(pipe2(inPipe, O_CLOEXEC) == 0, "pipe");
  check(pipe2(outPipe, O_CLOEXEC) == 0, "pipe");
  check(pipe2(errPipe, O_CLOEXEC) == 0, "pipe");
  check(pipe2(wake_, O_CLOEXEC) == 0, "pipe");
  if (opts.stdoutPipeBytes > 0) check(fcntl(outPipe[0], F_SETPIPE_SZ, opts.stdoutPipeBytes) >= 0, "F_SETPIPE_SZ");
  if (opts.nonBlockingStdio) {
    // Only the program's ends: each end of a pipe is an open file of its
    // own, so the flag stays on the child's side and the host blocks.
    check(fcntl(inPipe[0], F_SETFL, fcntl(inPipe[0], F_GETFL) | O_NONBLOCK) == 0, "fcntl");
    check(fcntl(outPipe[1], F_SETFL, fcntl(outPipe[1], F_GETFL) | O_NONBLOCK) == 0, "fcntl");
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The copies made by dup2 do not carry the close-on-exec flag, so 0, 1 and 2 stay open in the
  // program while the original descriptors close.
  posix_spawn_file_actions_adddup2(&fa, inPipe[0], 0);
  posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, errPipe[1], 2);

  // Keyed by name, so an override replaces the inherited entry instead of adding a second one.
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    size_t eq = kv.find('=');
    // Splits at the first equals sign, so A=b=c becomes A with the value b=c.
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : opts.env) {
    if (v.empty()) {
      env.erase(k);
    } else {
      env[k] = v;
    }
  }
  std::vector<std::string> envStrings;
  for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
  std::vector<char*> envp;
  // These pointers lead into envStrings, which must be complete before this loop and stay
  // untouched until the spawn. The same holds for argStrings below.
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::vector<std::string> argStrings{opts.exe};
  argStrings.insert(argStrings.end(), opts.args.begin(), opts.args.end());
  std::vector<char*> argv;
  for (auto& s : argStrings) argv.push_back(s.data());
  argv.push_back(nullptr);

  // The test process ignores SIGPIPE (below); the program starts with the
  // default action, as under a host, so it is the program's own choice.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);

  int rc = posix_spawn(&pid_, opts.exe.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns its error number and need not set errno, which is where check looks for
  // it.
  errno = rc;
  check(rc == 0, "posix_spawn");
  ::close(inPipe[0]);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  // With the child's ends closed in this process, the child's exit closes the last writers,
  // provided it left no heirs, and the reader threads see end of file.
  in_ = inPipe[1];
  out_ = outPipe[0];
  err_ = errPipe[0];
  // Writing to a program that has exited then fails with EPIPE, which SendRaw handles, instead of
  // killing the test process.
  signal(SIGPIPE, SIG_IGN);
  // Started last, because the threads use the pid and the descriptors set above.
  outThread_ = std::thread([this] { readStdout(); });
  errThread_ = std::thread([this] { readStderr(); });
  waitThread_ = std::thread([this] { reap(); });
}

Plugin::~Plugin() {
  // A paused reader would never reach end of file, so its join would hang, and a child blocked on
  // a full pipe could not exit.
  ResumeReading();
  CloseStdin();
  // Tests whether a status is present, not its value: an exit status of 0 counts as ended.
  if (!Wait(kExitTimeout)) {
    ::kill(pid_, SIGKILL);
    Wait(kExitTimeout);
  }
  if (waitThread_.joinable()) waitThread_.join();
  if (outThread_.joinable()) outThread_.join();
  if (errThread_.joinable()) errThread_.join();
  // CloseStdout may have closed it already and left -1.
  if (out_ >= 0) ::close(out_);
  ::close(wake_[0]);
  ::close(wake_[1]);
  // Whatever the test checked, the key must never have been written.
  if (secretSeen_) ADD_FAILURE() << "a frame on standard output carried the API key";
  if (stderr_.find(kAPIKey) != std::string::npos) ADD_FAILURE() << "standard error carried the API key";
  ::close(err_);
}

void Plugin::Send(std::string_view body) { SendRaw(Frame(body)); }

// Blocks while the pipe is full. A write may take only part of the bytes, so the loop goes on with
// the remainder.
void Plugin::SendRaw(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(in_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return;  // the child has gone; the test sees it elsewhere
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

void Plugin::CloseStdin() {
  if (in_ >= 0) {
    ::close(in_);
    // Makes a second call do nothing. The destructor always calls this, and by then the number
    // could belong to another open file.
    in_ = -1;
  }
}

void Plugin::CloseStdout() {
  {
    std::lock_guard lock(mu_);
    if (closingOut_) return;
    closingOut_ = true;
  }
  // The reader may be in either of two places: this wakes it from a pause, and the byte written
  // below wakes it from poll. It is joined before its descriptor is closed.
  cv_.notify_all();
  const char byte = 0;
  (void)!::write(wake_[1], &byte, 1);
  if (outThread_.joinable()) outThread_.join();
  ::close(out_);
  out_ = -1;
}

void Plugin::readStdout() {
  char buf[65536];
  for (;;) {
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return !paused_ || closingOut_; });
      if (closingOut_) break;
    }
    // Waiting in poll instead of read lets the wake pipe interrupt the reader while the program is
    // silent.
    pollfd ready[2] = {{out_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(ready, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (ready[1].revents != 0) break;
    {
      // A pause that began while waiting holds back what arrived since.
      std::lock_guard lock(mu_);
      if (paused_) continue;
    }
    ssize_t n = ::read(out_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard lock(mu_);
    pending_.append(buf, static_cast<size_t>(n));
    // One read may bring several frames or only part of one, so complete frames are taken off in a
    // loop and the rest waits in pending_.
    for (;;) {
      size_t headerEnd = pending_.find("\r\n\r\n");
      if (headerEnd == std::string::npos) break;
      constexpr std::string_view kName = "Content-Length: ";
      if (pending_.compare(0, kName.size(), kName) != 0) break;
      size_t len = std::stoull(pending_.substr(kName.size(), headerEnd - kName.size()));
      // For "Content-Length: 2", a blank line and {}, headerEnd is 17, so 17 + 4 + 2 = 23 bytes
      // must be present before the frame is taken.
      if (pending_.size() < headerEnd + 4 + len) break;
      frames_.push_back(pending_.substr(headerEnd + 4, len));
      // Only noted here; the destructor turns it into a test failure, so each test using this
      // class makes the check.
      if (frames_.back().find(kAPIKey) != std::string::npos) secretSeen_ = true;
      pending_.erase(0, headerEnd + 4 + len);
    }
    cv_.notify_all();
  }
  std::lock_guard lock(mu_);
  // Reached at end of file, on an error or through CloseStdout. Next then stops waiting once the
  // queue is empty.
  outClosed_ = true;
  cv_.notify_all();
}

void Plugin::readStderr() {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(err_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard lock(mu_);
    stderr_.append(buf, static_cast<size_t>(n));
  }
  std::lock_guard lock(mu_);
  errClosed_ = true;
  cv_.notify_all();
}

std::optional<std::string> Plugin::Next(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // Frames queued before the output closed are still handed out; absent comes only when none is
  // left.
  cv_.wait_for(lock, timeout, [&] { return !frames_.empty() || outClosed_; });
  if (frames_.empty()) return std::nullopt;
  std::string f = std::move(frames_.front());
  frames_.pop_front();
  return f;
}

std::vector<std::string> Plugin::Until(const std::function<bool(const std::string&)>& done,
                                       std::chrono::milliseconds timeout) {
  std::vector<std::string> got;
  // One deadline covers the whole search, so a steady flow of frames that do not match cannot
  // extend it. At the limit, the frames gathered so far are returned.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return got;
    auto f = Next(left);
    if (!f) return got;
    got.push_back(*f);
    if (done(got.back())) return got;
  }
}

std::optional<int> Plugin::Wait(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, timeout, [&] { return status_.has_value(); })) return std::nullopt;
  return status_;
}

void Plugin::reap() {
  int st = 0;
  while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
  }
  std::lock_guard lock(mu_);
  // An exit status is passed on as it is; a death by signal becomes 128 plus its number, so
  // SIGKILL (9) reads as 137.
  status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  cv_.notify_all();
}

std::string Plugin::Stderr() {
  std::unique_lock lock(mu_);
  // The exit can be noticed before the last error output has been read, so this waits for the
  // reader to reach the end.
  if (status_) cv_.wait_for(lock, kExitTimeout, [&] { return errClosed_; });
  return stderr_;
}


namespace {

long statusField(pid_t pid, std::string_view field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // strtol skips the blanks after the name and stops at the unit: "VmRSS: 5120 kB" gives 5120.
    if (line.rfind(field, 0) == 0) return std::strtol(line.c_str() + field.size(), nullptr, 10);
  }
  return 0;
}

}  // namespace

long Plugin::RSSKiB() const { return statusField(pid_, "VmRSS:"); }
long Plugin::PeakRSSKiB() const { return statusField(pid_, "VmHWM:"); }

int Plugin::FdFlags(int fd) const {
  std::ifstream info("/proc/" + std::to_string(pid_) + "/fdinfo/" + std::to_string(fd));
  std::string line;
  while (std::getline(info, line)) {
    // The kernel prints these flags in octal, hence base 8: 04002 is 2050. The 6 skips "flags:".
    if (line.rfind("flags:", 0) == 0) return static_cast<int>(std::strtol(line.c_str() + 6, nullptr, 8));
  }
  return -1;
}

void Plugin::PauseReading() {
  std::lock_guard lock(mu_);
  paused_ = true;
}

void Plugin::ResumeReading() {
  std::lock_guard lock(mu_);
  paused_ = false;
  cv_.notify_all();
}

Profile::Profile(std::optional<std::string> content) {
  char tmpl[] = "/tmp/orvane-e2e-XXXXXX";
  // mkdtemp writes the chosen name over the X characters, so the template must be a writable
  // array.
  char* dir = mkdtemp(tmpl);
  check(dir != nullptr, "mkdtemp");
  root_ = dir;
  if (content) {
    std::filesystem::create_directories(std::filesystem::path(ConfigPath()).parent_path());
    // The temporary stream closes at the end of this statement, so the file is fully written
    // before a program can be started on it.
    std::ofstream(ConfigPath(), std::ios::binary) << *content;
  }
}

Profile::~Profile() {
  std::error_code ec;
  // The error_code form reports failure without throwing, as a destructor must not throw.
  std::filesystem::remove_all(root_, ec);
}

std::string Profile::ConfigPath() const { return root_ + "/plugins/orvane-minimax-provider/config.json"; }

}  // namespace e2e
