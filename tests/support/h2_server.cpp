/*
 * Starts the Python server as a child whose standard output is a pipe, and reads its reports line
 * by line. Start must succeed before Port or URL mean anything: it waits for a first line with the
 * port number, and later lines come through NextLine. The destructor ends and reaps the child,
 * then closes the pipe.
 */
#include "tests/support/h2_server.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "tests/support/certs.h"

extern char** environ;

namespace support {
namespace {

constexpr const char* kScript = ORVANE_SUPPORT_DIR "/h2_server.py";

}  // namespace

std::string PythonWithH2() {
  // Debian's interpreter first: the h2 package belongs to it, and a python3
  // earlier on PATH may be another installation without it.
  for (const char* candidate : {"/usr/bin/python3", "python3"}) {
    // Importing h2 is the test itself: the exit status is 0 only if the interpreter exists and has
    // the package.
    std::string probe = std::string(candidate) + " -c 'import h2' >/dev/null 2>&1";
    if (std::system(probe.c_str()) == 0) return candidate;
  }
  return "";
}

bool H2Server::Start(const std::string& python, std::string& why) {
  int fds[2];
  if (pipe(fds) != 0) {
    why = "pipe failed";
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's standard output becomes the write end; both original descriptors are then closed
  // in the child.
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addclose(&actions, fds[1]);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  std::vector<std::string> args = {python, kScript, TestCerts().ServerCert, TestCerts().ServerKey};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int rc = posix_spawnp(&pid_, python.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // If the parent kept its copy of the write end, reading would never reach the end after the
  // child exits.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    // A failed spawn leaves the pid unspecified; -1 keeps the destructor from signalling some
    // other process.
    pid_ = -1;
    why = "cannot start " + python;
    return false;
  }
  out_ = fdopen(fds[0], "r");
  std::string first = NextLine();
  // The child is running by now, so on this failure pid_ stays set and the destructor ends it. In
  // "port 4433" the number starts at offset 5.
  if (first.rfind("port ", 0) != 0) {
    why = "the server did not report its port (got \"" + first + "\")";
    return false;
  }
  port_ = std::atoi(first.c_str() + 5);
  return port_ > 0;
}

std::string H2Server::NextLine() {
  if (out_ == nullptr) return "";
  char* line = nullptr;
  size_t cap = 0;
  // Blocks until a line or the end of output. getline allocates the buffer, which has to be freed
  // even when it reads nothing.
  ssize_t n = getline(&line, &cap, out_);
  std::string s = n > 0 ? std::string(line, static_cast<size_t>(n)) : std::string();
  free(line);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

H2Server::~H2Server() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    // An ended child keeps its pid until it is reaped here, so the signal above cannot hit a
    // stranger.
    waitpid(pid_, &status, 0);
  }
  if (out_ != nullptr) fclose(out_);
}

}  // namespace support
