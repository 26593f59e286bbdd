// The benchmark's host. It starts a provider program (the plugin, or the
// floor it is measured against) as a child over pipes, pointed at a loopback
// API server in this process, runs K concurrent turns of N events through it,
// checks every chunk and prints one line of figures:
//   k=.. n=.. program=.. chunks=.. chunks_per_s=.. cpu_us_per_chunk=..
//   rss_mib=.. init_ms=.. first_ms_median=.. first_ms_max=.. total_s=..
//   host_busy_pct=..
// With --reps R each figure is the median of R runs, each with a fresh child.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <simdjson.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/api_server.h"
#include "bench/turn.h"

// POSIX leaves this declaration to the program. childEnv copies the child's environment from it.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
namespace od = simdjson::ondemand;

// Equal to the listen backlog that bench/api_server.cpp asks for. Look at both when changing
// either, since all streams of a run may connect in one burst.
constexpr size_t kMaxStreams = 4096;
constexpr int kMaxReps = 101;
// A frame larger than this from the child is a fault, not a chunk.
constexpr size_t kMaxFrame = size_t{64} << 20;
// Without a byte from the child for this long the run has hung.
constexpr int kStallMillis = 120'000;
// Connections the server holds beyond the streams of a run: a stream whose
// answer has gone may still keep its connection for a moment.
constexpr size_t kSpareWorkers = 16;
constexpr std::string_view kChunkMethod = "orvane/provider/stream/chunk";

constexpr std::string_view kUsage =
    "usage: driver --program PATH [--floor] [--streams K] [--events N] [--reps R]\n"
    "\n"
    "Runs K concurrent turns of N events each through PATH, a provider program\n"
    "spoken to over its standard input and output, and prints one line of figures.\n"
    "--floor: PATH is the floor program, which forwards the API's events as they\n"
    "are; otherwise PATH is the plugin and its canonical events are checked.\n";

struct Options {
  std::string program;
  bool floor = false;
  size_t streams = 1;
  size_t events = 2000;
  int reps = 1;
};

// std::exit runs no destructors of local objects, which is why main removes the certificates
// itself before calling this when the server does not start.
[[noreturn]] void die(const std::string& msg) {
  std::fprintf(stderr, "driver: %s\n", msg.c_str());
  std::exit(1);
}

// The whole text must be one number within lo to hi. from_chars stops at the first character it
// cannot use, so "12x" is caught by the end check, and it skips no leading spaces. An overflowing
// number is caught through ec, and so is "-1" for an unsigned T.
template <class T>
T parseNumber(std::string_view flag, std::string_view text, T lo, T hi) {
  T v{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || v < lo || v > hi) {
    die(std::string(flag) + " wants a number from " + std::to_string(lo) + " to " + std::to_string(hi) +
        ", got \"" + std::string(text) + "\"");
  }
  return v;
}

Options parseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    // Moves the loop's own i forward, so the value is not read again as a flag. The view a was
    // taken before that and still names the flag in error messages.
    auto value = [&]() -> std::string_view {
      if (i + 1 >= argc) die(std::string(a) + " needs a value");
      return argv[++i];
    };
    if (a == "--program") {
      o.program = value();
    } else if (a == "--floor") {
      o.floor = true;
    } else if (a == "--streams") {
      o.streams = parseNumber<size_t>(a, value(), 1, kMaxStreams);
    } else if (a == "--events") {
      // The lower bound matters to the checks as well: expectedChunks and checkRaw subtract from
      // this count in unsigned arithmetic, which would wrap if the count were too small.
      o.events = parseNumber<size_t>(a, value(), bench::kMinEvents, bench::kMaxEvents);
    } else if (a == "--reps") {
      o.reps = parseNumber<int>(a, value(), 1, kMaxReps);
    } else if (a == "--help" || a == "-h") {
      std::fwrite(kUsage.data(), 1, kUsage.size(), stdout);
      std::exit(0);
    } else {
      die("unknown argument \"" + std::string(a) + "\" (try --help)");
    }
  }
  if (o.program.empty()) die("--program is required (try --help)");
  return o;
}

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double seconds(const timeval& tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6; }

// Counts the calling thread only, so both readings of a difference must come from the same thread.
// The request writer and the server's threads are not included.
double threadCPUSeconds() {
  rusage ru{};
  getrusage(RUSAGE_THREAD, &ru);
  return seconds(ru.ru_utime) + seconds(ru.ru_stime);
}

// A pipe may take only part of the data, so the rest is offered again. A dead reader shows up as a
// failed write instead of a signal, because main ignores SIGPIPE.
bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// The length counts the bytes of the body alone: {} becomes "Content-Length: 2", a blank line and
// then {}.
std::string frame(std::string_view body) {
  return "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

std::string streamID(size_t i) {
  std::string id = "s";  // appended, not added: g++ 12 warns falsely on "s" + std::string
  id += std::to_string(i);
  return id;
}

// The inverse of streamID. With 4 streams "s3" gives 3, while "s", "x3", "s3x" and "s4" give none,
// so a result can index the streams directly.
std::optional<size_t> streamIndex(std::string_view id, size_t streams) {
  if (id.size() < 2 || id[0] != 's') return std::nullopt;
  size_t i = 0;
  auto [end, ec] = std::from_chars(id.data() + 1, id.data() + id.size(), i);
  if (ec != std::errc() || end != id.data() + id.size() || i >= streams) return std::nullopt;
  return i;
}

// Content-Length framed bodies from the child, each left in a buffer with
// the padding simdjson reads past the end of a document.
class FrameReader {
 public:
  explicit FrameReader(int fd) : fd_(fd), buf_(kInitial + simdjson::SIMDJSON_PADDING) {}

  // A body, or none at the end of input; failures go to *why.
  std::optional<simdjson::padded_string_view> Next(std::string* why) {
    size_t length = 0;
    bool haveLength = false;
    for (;;) {
      std::optional<std::string_view> line = nextLine(why);
      if (!line) return std::nullopt;
      // A blank line ends the header. Header lines other than Content-Length are passed over.
      if (line->empty()) break;
      // "Content-Length:" is 15 characters long. The size test comes first because the line is a
      // view into the buffer with no terminator for strncasecmp to stop at.
      if (line->size() > 15 && strncasecmp(line->data(), "Content-Length:", 15) == 0) {
        std::string_view v = line->substr(15);
        while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
        auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), length);
        // Assigned afresh for each such line, so a malformed length after a good one makes the
        // frame bad.
        haveLength = ec == std::errc() && end == v.data() + v.size();
      }
    }
    if (!haveLength || length == 0 || length > kMaxFrame) {
      *why = "bad frame header";
      return std::nullopt;
    }
    while (end_ - start_ < length) {
      if (!fill(length, why)) {
        if (why->empty()) *why = "input ended inside a frame";
        return std::nullopt;
      }
    }
    // Taken only after the loop, since fill may move the bytes or reallocate the buffer.
    const char* body = buf_.data() + start_;
    // Consumes the body without erasing it. The view returned stays valid only until the next call
    // of Next, whose reads may overwrite or move these bytes.
    start_ += length;
    // The last argument is the room from the body to the end of the allocation. As end_ never
    // passes capacity(), it is at least length plus the padding simdjson requires.
    return simdjson::padded_string_view(body, length, buf_.size() - (body - buf_.data()));
  }

 private:
  static constexpr size_t kInitial = size_t{1} << 20;

  // The bytes that may hold input. The padding after them is kept out of every read.
  size_t capacity() const { return buf_.size() - simdjson::SIMDJSON_PADDING; }

  std::optional<std::string_view> nextLine(std::string* why) {
    size_t from = 0;  // bytes after start_ already searched
    for (;;) {
      // Computed again on each round because fill may have moved the data. The offset from is
      // relative to start_ and so stays right.
      const char* first = buf_.data() + start_;
      const void* at = std::memchr(first + from, '\n', end_ - start_ - from);
      if (at != nullptr) {
        std::string_view line(first, static_cast<size_t>(static_cast<const char*>(at) - first));
        // Steps over the line and its newline before the '\r' is trimmed; afterwards line.size()
        // would be short by the trimmed bytes.
        start_ += line.size() + 1;
        while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        return line;
      }
      from = end_ - start_;
      if (from > kMaxFrame) {
        *why = "a header line without end";
        return std::nullopt;
      }
      // Asks for one byte more than is already held, which makes fill find room for new input even
      // when a long line has filled the buffer.
      if (!fill(from + 1, why)) return std::nullopt;
    }
  }

  // Reads more, keeping at least `want` bytes from start_ in the buffer.
  bool fill(size_t want, std::string* why) {
    // Moves the unread bytes to the front only if the space from start_ on is too short, or if
    // nothing is unread and the move is free. With a capacity of 1,048,576 and start_ at
    // 1,000,000, a want of 100,000 forces the move because 48,576 bytes are left.
    if (start_ > 0 && (capacity() - start_ < want || start_ == end_)) {
      std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    if (capacity() < want) buf_.resize(want + simdjson::SIMDJSON_PADDING);
    // The read below must have room: a read of zero bytes returns 0, which would be taken for the
    // end of input.
    if (end_ == capacity()) buf_.resize(capacity() * 2 + simdjson::SIMDJSON_PADDING);
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      // The limit applies to each wait, not to the run: as soon as bytes arrive, the next call
      // starts a full period again.
      int r = ::poll(&p, 1, kStallMillis);
      if (r < 0 && errno == EINTR) continue;
      if (r == 0) {
        *why = "no output from the program for " + std::to_string(kStallMillis / 1000) + " s";
        return false;
      }
      ssize_t n = ::read(fd_, buf_.data() + end_, capacity() - end_);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        *why = std::string("read: ") + std::strerror(errno);
        return false;
      }
      // The end of input leaves *why untouched. Callers tell it from a failure by *why being
      // empty.
      if (n == 0) return false;
      end_ += static_cast<size_t>(n);
      return true;
    }
  }

  int fd_;
  std::vector<char> buf_;
  size_t start_ = 0;
  size_t end_ = 0;
};

// Holds plain numbers and releases nothing by itself. Run::Go, or Run::fail on an early end,
// closes both descriptors and waits for the process.
struct Child {
  pid_t pid = -1;
  int in = -1;   // its standard input
  int out = -1;  // its standard output
};

// Every descriptor of this process stays out of the child, the server's
// sockets among them: the library opens them without close-on-exec.
void closeOnExecAll() {
  // Starts at 3 to leave the standard streams alone. F_GETFD fails for numbers that are not open,
  // which skips the gaps.
  for (int fd = 3; fd < 4096; ++fd) {
    int flags = fcntl(fd, F_GETFD);
    if (flags >= 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

Child spawn(const std::string& program, const std::vector<std::string>& env) {
  int in[2], out[2];
  // The child must not inherit the host's ends. If it held in[1] itself, closing c.in would never
  // bring it the end of its input.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) die("pipe failed");
  closeOnExecAll();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // dup2 clears close-on-exec on the copy, so descriptors 0 and 1 survive the exec while the
  // originals close. Standard error is left shared with this process.
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  std::vector<char*> envp;
  // The pointers refer to the strings in env, which only have to live until posix_spawn returns.
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
  Child c;
  // Takes the program as a path and does not search PATH. Errors come back as the return value,
  // not in errno, hence strerror(rc) below.
  int rc = posix_spawn(&c.pid, program.c_str(), &fa, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) die("cannot start " + program + ": " + std::strerror(rc));
  ::close(in[0]);
  ::close(out[1]);
  // With this process's copy of out[1] closed, reading out[0] can reach the end of input once the
  // child is gone.
  c.in = in[1];
  c.out = out[0];
  return c;
}

std::vector<std::string> childEnv(const std::string& profileRoot, const std::string& caFile) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view kv = *e;
    // The old values are dropped so that each name occurs once; with duplicates, the one that
    // counts would depend on how the program looks it up. The '=' keeps longer names with the same
    // beginning.
    if (kv.starts_with("ORVANE_PROFILE_ROOT=") || kv.starts_with("SSL_CERT_FILE=")) continue;
    env.emplace_back(kv);
  }
  env.push_back("ORVANE_PROFILE_ROOT=" + profileRoot);
  env.push_back("SSL_CERT_FILE=" + caFile);
  return env;
}

// Has to run while the child is alive, because the memory lines vanish from its status file when
// it exits. Gives 0 if the line is not found.
long peakResidentKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // Skips the 6 characters of "VmHWM:"; strtol then passes the blanks and stops before the unit,
    // so "VmHWM:  20480 kB" gives 20480.
    if (line.starts_with("VmHWM:")) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

struct Figures {
  // The same in every successful run, streams times expectedChunks(), so main prints it from the
  // first run without a median.
  size_t chunks = 0;
  double chunksPerSecond = 0;
  double cpuMicrosPerChunk = 0;
  double rssMiB = 0;
  double initMillis = 0;
  double firstMedianMillis = 0;
  double firstMaxMillis = 0;
  double totalSeconds = 0;
  double hostBusyPercent = 0;  // the reading thread's CPU time over the run's
};

struct StreamState {
  size_t next = 0;  // chunks received
  bool answered = false;
  bool gotFirst = false;
  Clock::time_point first;
  std::string failure;
};

// Good for one call of Go, since the stream states are never reset; main makes a new Run for each
// repetition. It keeps a reference to the options, which must outlive it.
class Run {
 public:
  Run(const Options& o, std::vector<std::string> env) : o_(o), env_(std::move(env)), streams_(o.streams) {}

  // The figures of one run, or none with the failures printed.
  std::optional<Figures> Go() {
    Figures f;
    const Clock::time_point start = Clock::now();
    Child c = spawn(o_.program, env_);
    FrameReader in(c.out);
    std::string why;
    if (!writeAll(c.in, frame(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":)"
                              R"("2024-11-05","capabilities":{},"clientInfo":{"name":"bench","version":"0"}}})"))) {
      return fail(c, "cannot write initialize");
    }
    for (;;) {
      auto body = in.Next(&why);
      if (!body) return fail(c, "before the initialize answer: " + (why.empty() ? "input ended" : why));
      od::document doc;
      int64_t id = -1;
      if (parser_.iterate(*body).get(doc) != simdjson::SUCCESS) return fail(c, "initialize: bad json");
      // Frames without an integer id are skipped until the answer comes.
      if (doc["id"].get_int64().get(id) != simdjson::SUCCESS) continue;  // a notification, the log line
      od::object result;
      if (id != 0 || doc["result"].get_object().get(result) != simdjson::SUCCESS) {
        return fail(c, "initialize was not answered with a result: " + std::string(body->data(), body->size()));
      }
      break;
    }
    f.initMillis = millis(Clock::now() - start);

    // Sized before the writer starts, so no element moves while it is being filled. The times are
    // read only after the writer has been joined.
    std::vector<Clock::time_point> sent(o_.streams);
    const double cpuBefore = threadCPUSeconds();
    const Clock::time_point t0 = Clock::now();
    bool wrote = true;
    // Writing and reading must overlap. If all requests were written first, the child could block
    // on a full output pipe and stop reading its input, and neither side would move again.
    std::thread writer([&] {
      for (size_t i = 0; i < o_.streams && wrote; ++i) {
        sent[i] = Clock::now();
        wrote = writeAll(c.in, frame(streamRequest(i)));
      }
    });
    size_t open = o_.streams;
    while (open > 0) {
      auto body = in.Next(&why);
      if (!body) {
        writer.join();
        return fail(c, why.empty() ? "the program ended its output with streams open" : why);
      }
      if (!handle(*body, open)) {
        writer.join();
        return fail(c, fatal_);
      }
    }
    // Taken at the last answer, before the join and the child's shutdown, so neither counts
    // towards the total time.
    const Clock::time_point t1 = Clock::now();
    const double cpuAfter = threadCPUSeconds();
    // The join also makes it valid to read wrote and sent, which the writer thread changes without
    // a lock.
    writer.join();
    if (!wrote) return fail(c, "cannot write the stream requests");

    // Read before the input is closed, since the child may exit from then on and take the figure
    // with it.
    long hwm = peakResidentKiB(c.pid);
    ::close(c.in);
    rusage ru{};
    int status = 0;
    // wait4 reaps the child and yields the CPU time of this one process. The output pipe is closed
    // only afterwards, so late output does not meet a closed pipe.
    if (wait4(c.pid, &status, 0, &ru) != c.pid) die("wait4 failed");
    ::close(c.out);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::fprintf(stderr, "driver: the program ended with status %d after its input closed\n", status);
      return std::nullopt;
    }

    size_t failed = 0;
    std::vector<double> firsts;
    for (size_t i = 0; i < streams_.size(); ++i) {
      StreamState& s = streams_[i];
      // Counts every failed stream but prints the first five only; failed++ is evaluated just for
      // streams that have a failure.
      if (!s.failure.empty() && failed++ < 5) std::fprintf(stderr, "driver: stream %zu: %s\n", i, s.failure.c_str());
      if (s.gotFirst) firsts.push_back(millis(s.first - sent[i]));
      f.chunks += s.next;
    }
    if (failed > 0) {
      std::fprintf(stderr, "driver: %zu of %zu streams failed their checks\n", failed, streams_.size());
      return std::nullopt;
    }
    std::sort(firsts.begin(), firsts.end());
    f.totalSeconds = std::chrono::duration<double>(t1 - t0).count();
    f.chunksPerSecond = static_cast<double>(f.chunks) / f.totalSeconds;
    // Covers the child's whole life, start and shutdown included, so those fixed costs weigh more
    // in short runs. 2 s of CPU over 1,000,000 chunks gives 2 microseconds.
    f.cpuMicrosPerChunk = (seconds(ru.ru_utime) + seconds(ru.ru_stime)) * 1e6 / static_cast<double>(f.chunks);
    // Not ru_maxrss: the kernel folds into it the resident size of the
    // address space the child shared with this process before exec.
    f.rssMiB = static_cast<double>(hwm) / 1024.0;
    // Not empty here: there is at least one stream, and each one that passed its checks received
    // chunks.
    f.firstMedianMillis = firsts[firsts.size() / 2];
    f.firstMaxMillis = firsts.back();
    // Near 100 the reading thread was itself busy all the time, and the chunk rate then says more
    // about this host than about the program.
    f.hostBusyPercent = 100.0 * (cpuAfter - cpuBefore) / f.totalSeconds;
    return f;
  }

 private:
  // Ids start at 1 because initialize used 0, and handle maps them back with id - 1. The prompt
  // goes in unescaped, so SeedPrompt must return text that needs no JSON escaping. The server
  // finds the seed in it and renders the turn that the checks expect for stream i.
  std::string streamRequest(size_t i) const {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(i + 1) +
           R"(,"method":"orvane/provider/stream","params":{"stream_id":")" + streamID(i) +
           R"(","model":"MiniMax-M2.7","request":{"model":"MiniMax-M2.7",)"
           R"("system":[{"type":"text","text":"You are a concise assistant."}],)"
           R"("messages":[{"role":"user","content":[{"type":"text","text":")" +
           bench::SeedPrompt(i) + R"("}]}],"max_tokens":4096}}})";
  }

  // For runs that end early: kills the child, closes the pipes and reaps it so that no zombie
  // stays behind. The empty result lets callers return this call directly.
  std::optional<Figures> fail(Child& c, const std::string& why) {
    std::fprintf(stderr, "driver: %s\n", why.c_str());
    ::kill(c.pid, SIGKILL);
    ::close(c.in);
    ::close(c.out);
    int status = 0;
    waitpid(c.pid, &status, 0);
    return std::nullopt;
  }

  // Takes one frame; false when the run cannot go on. One pass over the
  // members, in the order the program wrote them, keeps this host cheap.
  bool handle(simdjson::padded_string_view body, size_t& open) {
    // Keeps the reason in fatal_, which Go prints when handle returns false.
    auto bad = [&](std::string_view what) {
      fatal_ = std::string(what) + ": " + std::string(body.data(), body.size());
      return false;
    };
    od::document doc;
    od::object top;
    if (parser_.iterate(body).get(doc) != simdjson::SUCCESS || doc.get_object().get(top) != simdjson::SUCCESS) {
      return bad("a frame that is not a JSON object");
    }
    bool haveID = false, haveResult = false, resultNull = false, chunkRead = false;
    int64_t id = 0;
    std::string_view method;
    for (auto field : top) {
      std::string_view key;
      if (field.unescaped_key().get(key) != simdjson::SUCCESS) return bad("a frame with a bad key");
      if (key == "id") {
        if (field.value().get_int64().get(id) != simdjson::SUCCESS) return bad("an id that is not ours");
        haveID = true;
      } else if (key == "method") {
        if (field.value().get_string().get(method) != simdjson::SUCCESS) return bad("a method that is not text");
      } else if (key == "params" && method == kChunkMethod) {
        // Checked during the single pass, so method must come before params in the frame. In the
        // other order chunkRead stays false and the frame is refused as unexpected.
        if (!chunk(field.value(), body)) return false;
        chunkRead = true;
      } else if (key == "result") {
        haveResult = true;
        if (field.value().is_null().get(resultNull) != simdjson::SUCCESS) return bad("a bad result");
      }
    }
    if (haveID) {
      // Id 0 belongs to initialize and is not valid here. The lower bound is tested first, so the
      // cast and the index see positive values only.
      if (id < 1 || static_cast<size_t>(id) > streams_.size() || streams_[id - 1].answered) {
        return bad("an answer to no open stream");
      }
      StreamState& s = streams_[id - 1];
      s.answered = true;
      // Counted down even if the answer is wrong. The fault is noted on its stream, and the other
      // streams run to their end.
      --open;
      if (!haveResult || !resultNull) {
        note(s, "answered with " + std::string(body.data(), body.size()));
      } else if (s.next != expectedChunks()) {
        note(s, "answered after " + std::to_string(s.next) + " of " + std::to_string(expectedChunks()) + " chunks");
      }
      return true;
    }
    if (method == "orvane/host/log") return true;
    if (method == kChunkMethod && chunkRead) return true;
    return bad("an unexpected frame");
  }

  // Returns false only if the chunk cannot be tied to a stream, which ends the run. Wrong content
  // is noted on the stream and reading goes on.
  bool chunk(od::value v, simdjson::padded_string_view body) {
    auto bad = [&](std::string_view what) {
      fatal_ = std::string(what) + ": " + std::string(body.data(), body.size());
      return false;
    };
    od::object params;
    std::string_view sid;
    if (v.get_object().get(params) != simdjson::SUCCESS ||
        params["stream_id"].get_string().get(sid) != simdjson::SUCCESS) {
      return bad("a chunk without a stream id");
    }
    std::optional<size_t> i = streamIndex(sid, streams_.size());
    if (!i) return bad("a chunk for an unknown stream");
    StreamState& s = streams_[*i];
    if (!s.gotFirst) {
      s.gotFirst = true;
      // Stamped before the content checks, so their cost does not enter the first-chunk time.
      s.first = Clock::now();
    }
    // Counts the chunk even when its stream has already failed; the checks after it are then
    // skipped.
    size_t p = s.next++;
    if (!s.failure.empty()) return true;
    od::object event;
    if (s.answered) {
      note(s, "a chunk after the answer");
    } else if (params["event"].get_object().get(event) != simdjson::SUCCESS) {
      note(s, "chunk " + std::to_string(p) + " has no event object");
    } else if (std::string problem = o_.floor ? checkRaw(*i, p, event) : checkCanonical(*i, p, event);
               !problem.empty()) {
      note(s, "chunk " + std::to_string(p) + ": " + problem);
    }
    return true;
  }

  // The floor passes on all N events. From the plugin each delta makes one chunk, and the envelope
  // events shrink to two, message_start and message_end.
  size_t expectedChunks() const { return o_.floor ? o_.events : o_.events - bench::kEnvelopeEvents + 2; }

  // The plugin's canonical events: message_start, the text deltas, message_end.
  std::string checkCanonical(size_t stream, size_t p, od::object& event) {
    std::string_view type;
    if (event["type"].get_string().get(type) != simdjson::SUCCESS) return "no type";
    const size_t deltas = o_.events - bench::kEnvelopeEvents;
    if (p == 0) return type == "message_start" ? "" : "want message_start, got " + std::string(type);
    if (p <= deltas) {
      if (type != "text_delta") return "want text_delta, got " + std::string(type);
      std::string_view text;
      if (event["text"].get_string().get(text) != simdjson::SUCCESS) return "text_delta without text";
      // Position 0 is message_start, so chunk p carries delta p - 1.
      std::string_view want = bench::DeltaText(stream, p - 1);
      return text == want ? "" : "text \"" + std::string(text) + "\", want \"" + std::string(want) + "\"";
    }
    if (p == deltas + 1) {
      if (type != "message_end") return "want message_end, got " + std::string(type);
      std::string_view reason;
      // Start at -1 so that a count that was never read cannot pass for a real one.
      int64_t input = -1, output = -1;
      od::object usage;
      if (event["stop_reason"].get_string().get(reason) != simdjson::SUCCESS || reason != "end_turn") {
        return "message_end without stop_reason end_turn";
      }
      if (event["usage"].get_object().get(usage) != simdjson::SUCCESS ||
          usage["input_tokens"].get_int64().get(input) != simdjson::SUCCESS ||
          usage["output_tokens"].get_int64().get(output) != simdjson::SUCCESS || input != bench::kInputTokens ||
          output != bench::OutputTokens(o_.events)) {
        return "message_end with the wrong usage";
      }
      return "";
    }
    return "a chunk after message_end";
  }

  // The floor's events, as the API sent them.
  std::string checkRaw(size_t stream, size_t p, od::object& event) {
    std::string_view type;
    if (event["type"].get_string().get(type) != simdjson::SUCCESS) return "no type";
    const size_t n = o_.events;
    // The expected type follows from the position alone. With n = 2000: 0 is message_start, 1
    // content_block_start, 2 to 1996 the deltas, 1997 content_block_stop, 1998 message_delta and
    // 1999 message_stop. Anything later gives the empty string.
    std::string_view want = p == 0 ? "message_start"
                            : p == 1 ? "content_block_start"
                            : p < n - 3 ? "content_block_delta"
                            : p == n - 3 ? "content_block_stop"
                            : p == n - 2 ? "message_delta"
                            : p == n - 1 ? "message_stop"
                                         : "";
    if (want.empty()) return "a chunk after message_stop";
    if (type != want) return "want " + std::string(want) + ", got " + std::string(type);
    if (want == "content_block_delta") {
      od::object delta;
      std::string_view text;
      // Two events come before the first delta, hence p - 2 as the index of its text.
      if (event["delta"].get_object().get(delta) != simdjson::SUCCESS ||
          delta["text"].get_string().get(text) != simdjson::SUCCESS || text != bench::DeltaText(stream, p - 2)) {
        return "a delta with the wrong text";
      }
    }
    return "";
  }

  // Keeps the first failure of a stream, as later ones often just follow from it.
  void note(StreamState& s, std::string why) {
    if (s.failure.empty()) s.failure = std::move(why);
  }

  const Options& o_;
  std::vector<std::string> env_;
  std::vector<StreamState> streams_;
  // Shared by all frames of the run. Values read from a document are valid only until the next
  // iterate, so whatever must last is copied into a std::string.
  od::parser parser_;
  std::string fatal_;
};

// Sorts its own copy and needs at least one value. An even count gives the upper of the two middle
// values: 1, 2, 3, 4 gives 3.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Needs the server's final URL, so it can run only after Start has chosen a port. The returned
// root goes to the child as ORVANE_PROFILE_ROOT, and main removes it.
std::string makeProfile(const std::string& baseURL) {
  std::string templ = (std::filesystem::temp_directory_path() / "orvane-bench-profile-XXXXXX").string();
  if (mkdtemp(templ.data()) == nullptr) die("mkdtemp failed");
  std::filesystem::path dir = std::filesystem::path(templ) / "plugins" / "orvane-minimax-provider";
  std::filesystem::create_directories(dir);
  // The unnamed stream closes at the end of this statement, so the file is complete before a child
  // can read it.
  std::ofstream(dir / "config.json") << R"({"api_key":")" << bench::kAPIKey << R"(","base_url":")" << baseURL
                                     << "\"}\n";
  return templ;
}

}  // namespace

int main(int argc, char** argv) {
  Options o = parseOptions(argc, argv);
  // Without this, writing to a child that has exited would kill the driver before it could report
  // the failure. An ignored signal stays ignored across exec, so the child starts with the same
  // setting.
  signal(SIGPIPE, SIG_IGN);

  bench::Certs certs;
  std::string why;
  if (!bench::MakeCerts(certs, &why)) die(why);
  int rc = 0;
  {
    // The inner block ends the server, whose destructor stops its thread, before the certificates
    // are removed.
    bench::APIServer server(certs, o.streams + kSpareWorkers, o.events);
    if (!server.Start()) {
      bench::RemoveCerts(certs);
      die("the API server could not start");
    }
    const std::string profile = makeProfile(server.URL());
    const std::vector<std::string> env = childEnv(profile, certs.CAFile);

    std::vector<Figures> all;
    for (int r = 0; r < o.reps; ++r) {
      Run one(o, env);
      std::optional<Figures> f = one.Go();
      if (!f) {
        rc = 1;
        // A failed run ends the repetitions and no figures are printed, but the cleanup below
        // still takes place.
        break;
      }
      all.push_back(*f);
    }
    if (rc == 0) {
      // Takes a pointer to a member, so each figure gets its own median; the values on the printed
      // line may therefore come from different runs.
      auto med = [&](double Figures::*m) {
        std::vector<double> v;
        for (const Figures& f : all) v.push_back(f.*m);
        return median(v);
      };
      std::printf(
          "k=%zu n=%zu program=%s chunks=%zu chunks_per_s=%.0f cpu_us_per_chunk=%.3f rss_mib=%.1f init_ms=%.2f "
          "first_ms_median=%.2f first_ms_max=%.2f total_s=%.3f host_busy_pct=%.0f\n",
          o.streams, o.events, o.floor ? "floor" : "plugin", all.front().chunks, med(&Figures::chunksPerSecond),
          med(&Figures::cpuMicrosPerChunk), med(&Figures::rssMiB), med(&Figures::initMillis),
          med(&Figures::firstMedianMillis), med(&Figures::firstMaxMillis), med(&Figures::totalSeconds),
          med(&Figures::hostBusyPercent));
    }
    // The overload with an error code does not throw, so a leftover directory cannot change the
    // exit status.
    std::error_code ec;
    std::filesystem::remove_all(profile, ec);
  }
  bench::RemoveCerts(certs);
  return rc;
}
