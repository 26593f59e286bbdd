/*
 * Exercises the buffered reader and the descriptor streams at the points where data is split. The
 * BufferedReader tests pair tiny buffers with sources that return a few bytes per call, so lines
 * and bodies cross refills, and they check which error ends a read and which bytes are kept. The
 * FdStreams tests use real pipes, first blocking and in one thread, then non-blocking with a
 * writer thread.
 */
#include "core/io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "core/fakes/fakes.h"

namespace core {
namespace {

// Yields the bytes in the chunks given, then fails with the error given.
class ChunkReader final : public Reader {
 public:
  ChunkReader(std::vector<std::string> chunks, Error end) : chunks_(std::move(chunks)), end_(std::move(end)) {}
  Result<size_t> Read(char* buf, size_t n) override {
    // Copies the error rather than moving it, so repeated reads after the last chunk fail the same
    // way.
    if (next_ == chunks_.size()) return std::unexpected(end_);
    std::string& c = chunks_[next_];
    size_t k = std::min(n, c.size() - pos_);
    c.copy(buf, k, pos_);
    pos_ += k;
    // A read never spans two chunks. Chunks should not be empty, since an empty one would give a
    // read of zero bytes, which Reader does not allow.
    if (pos_ == c.size()) {
      ++next_;
      pos_ = 0;
    }
    return k;
  }

 private:
  std::vector<std::string> chunks_;
  Error end_;
  size_t next_ = 0;
  size_t pos_ = 0;
};

TEST(BufferedReader, ReadLineJoinsBufferRefills) {
  for (size_t perRead : {size_t{1}, size_t{3}, SIZE_MAX}) {
    SCOPED_TRACE(perRead);
    fakes::StringReader src("Content-Length: 12\r\n\r\nshort\nlast", perRead);
    // With a 4-byte buffer the 20-byte header line needs at least five fills, and more when the
    // source gives 1 or 3 bytes at a time.
    BufferedReader in(src, 4);
    std::string line;
    ASSERT_TRUE(in.ReadLine(line, 100));
    EXPECT_EQ(line, "Content-Length: 12\r\n");
    // ReadLine appends to what it is given, so the line must be cleared between calls.
    line.clear();
    ASSERT_TRUE(in.ReadLine(line, 100));
    EXPECT_EQ(line, "\r\n");
    line.clear();
    ASSERT_TRUE(in.ReadLine(line, 100));
    EXPECT_EQ(line, "short\n");
    line.clear();
    // The tail without LF ends with EndOfInput, its bytes kept.
    Status st = in.ReadLine(line, 100);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(Kind::EndOfInput));
    EXPECT_EQ(line, "last");
    line.clear();
    // Reading again after the end fails the same way, but now with nothing in line: this is how a
    // caller tells a clean end from a cut-off tail.
    st = in.ReadLine(line, 100);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(Kind::EndOfInput));
    EXPECT_EQ(line, "");
  }
}

TEST(BufferedReader, ReadLineLimitCountsTheLineFeed) {
  struct Case {
    const char* name;
    std::string input;
    size_t maxLen;
    bool ok;
  };
  const Case cases[] = {
      {"exactly the limit", "abcd\n", 5, true},
      {"one over", "abcde\n", 5, false},
      {"long line without end", std::string(100, 'x'), 10, false},
      {"limit spans refills", std::string(20, 'x') + "\n", 21, true},
      {"over across refills", std::string(21, 'x') + "\n", 21, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Two bytes arrive per fill, so the limit has to hold for the accumulated line. For "abcde\n"
    // with limit 5, "ab" and "cd" are kept, then 4 + 2 exceeds 5 and the read fails.
    fakes::StringReader src(c.input, 2);
    BufferedReader in(src, 4);
    std::string line;
    Status st = in.ReadLine(line, c.maxLen);
    EXPECT_EQ(bool(st), c.ok);
    if (!c.ok) {
      EXPECT_EQ(st.error().Message(), "line too long");
      // An overlong line must not look like the end of the stream, or a caller would take it for a
      // normal finish.
      EXPECT_FALSE(st.error().Is(Kind::EndOfInput));
    }
  }
}

TEST(BufferedReader, ReadFullTellsACleanEndFromACutOne) {
  struct Case {
    const char* name;
    std::string input;
    size_t n;
    std::optional<Kind> fail;
    std::string want;
  };
  // More than two of ReadFull's 16384-byte chunks: when the source does not cap its reads, the
  // body arrives as 16384, 16384 and 7232 bytes.
  const std::string big(40000, 'b');
  const Case cases[] = {
      {"whole", "hello world", 5, std::nullopt, "hello"},
      {"no byte", "", 5, Kind::EndOfInput, ""},
      {"some bytes", "hel", 5, Kind::UnexpectedEnd, "hel"},
      {"zero wanted", "", 0, std::nullopt, ""},
      {"larger than buffer and chunk", big + "tail", big.size(), std::nullopt, big},
      {"large and cut", big, big.size() + 1, Kind::UnexpectedEnd, big},
  };
  for (size_t perRead : {size_t{1}, size_t{7}, SIZE_MAX}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " per read " + std::to_string(perRead));
      fakes::StringReader src(c.input, perRead);
      BufferedReader in(src, 8);
      std::string out;
      Status st = in.ReadFull(out, c.n);
      // Checked before the status because the bytes that did arrive stay in out on failure too.
      EXPECT_EQ(out, c.want);
      if (!c.fail) {
        EXPECT_TRUE(st) << st.error().Message();
        continue;
      }
      ASSERT_FALSE(st);
      // OwnKind, not Is: ReadFull replaces a cut-off end with a fresh error instead of wrapping
      // the EndOfInput, which would still be found along the chain.
      EXPECT_EQ(st.error().OwnKind(), *c.fail);
      if (*c.fail == Kind::UnexpectedEnd) {
        EXPECT_FALSE(st.error().Is(Kind::EndOfInput));
        EXPECT_EQ(st.error().Message(), "unexpected EOF");
      } else {
        EXPECT_EQ(st.error().Message(), "EOF");
      }
    }
  }
}

TEST(BufferedReader, LinesAndBodiesShareTheBuffer) {
  fakes::StringReader src("Content-Length: 5\r\n\r\n{\"a\"}Content-Length: 2\r\n\r\n[]");
  // The whole 49-byte input fits in one fill, so the first ReadLine already buffers both frames.
  // ReadFull and Read must take from that buffer before going to the source, or those bytes would
  // be lost.
  BufferedReader in(src, 64);
  std::string line, body;
  ASSERT_TRUE(in.ReadLine(line, 100));
  ASSERT_TRUE(in.ReadLine(line, 100));
  ASSERT_TRUE(in.ReadFull(body, 5));
  EXPECT_EQ(body, "{\"a\"}");
  line.clear();
  ASSERT_TRUE(in.ReadLine(line, 100));
  EXPECT_EQ(line, "Content-Length: 2\r\n");
  ASSERT_TRUE(in.ReadLine(line, 100));
  char buf[8];
  // Asks for 8 bytes but gets the 2 still buffered; a short read is a success.
  auto n = in.Read(buf, sizeof buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "[]");
  n = in.Read(buf, sizeof buf);
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().Is(Kind::EndOfInput));
}

TEST(BufferedReader, OtherReadErrorsPassThrough) {
  ChunkReader src({"ab"}, Error("read: Input/output error"));
  BufferedReader in(src, 4);
  std::string out;
  // The error comes after 2 of 4 bytes. Only EndOfInput is turned into UnexpectedEnd, so this one
  // keeps its own message.
  Status st = in.ReadFull(out, 4);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "read: Input/output error");
  EXPECT_EQ(out, "ab");

  ChunkReader src2({"ab"}, Error("read: Input/output error"));
  BufferedReader in2(src2, 4);
  std::string line;
  st = in2.ReadLine(line, 10);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "read: Input/output error");
  EXPECT_EQ(line, "ab");
}

TEST(FdStreams, CarryBytesAndReportTheEnd) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  FdWriter w(fds[1]);
  // These 23 bytes fit in the pipe's buffer, so one thread can write everything before it reads.
  ASSERT_TRUE(w.Write("Content-Length: 2\r\n\r\n{}"));
  // An empty write succeeds without a system call, as the loop in Write is never entered.
  ASSERT_TRUE(w.Write(""));
  ::close(fds[1]);
  FdReader r(fds[0]);
  BufferedReader in(r, 8);
  std::string line, body;
  ASSERT_TRUE(in.ReadLine(line, 100));
  EXPECT_EQ(line, "Content-Length: 2\r\n");
  ASSERT_TRUE(in.ReadLine(line, 100));
  ASSERT_TRUE(in.ReadFull(body, 2));
  EXPECT_EQ(body, "{}");
  char c;
  // Reads the descriptor directly, past the buffered reader, which has consumed everything by now.
  // With the write end closed this reports the end instead of waiting.
  auto end = r.Read(&c, 1);
  ASSERT_FALSE(end);
  EXPECT_TRUE(end.error().Is(Kind::EndOfInput));
  EXPECT_EQ(end.error().Message(), "EOF");
  ::close(fds[0]);

  // Descriptor -1 makes the system call itself fail. Only the prefix is compared, as the rest is
  // the system's error text.
  auto bad = FdReader(-1).Read(&c, 1);
  ASSERT_FALSE(bad);
  EXPECT_FALSE(bad.error().Is(Kind::EndOfInput));
  EXPECT_TRUE(bad.error().Message().starts_with("read: ")) << bad.error().Message();
  Status st = FdWriter(-1).Write("x");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("write: ")) << st.error().Message();
}

TEST(FdStreams, NonBlockingEndsWaitInsteadOfFailing) {
  // A one-page pipe with both ends non-blocking: 1 MiB goes through in
  // hundreds of fills, so the writer keeps meeting a full pipe mid-write and
  // the reader an empty one.
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_NONBLOCK), 0);
  ASSERT_GT(::fcntl(fds[0], F_SETPIPE_SZ, 4096), 0);
  std::string sent;
  // Running numbers make a lost, repeated or reordered piece show up in the final comparison.
  for (int i = 0; sent.size() < (1u << 20); ++i) sent += std::to_string(i) + ",";
  // Needs its own thread: the text is far larger than the pipe, so a writer with no reader
  // alongside would wait for room forever.
  std::thread writer([&] {
    FdWriter w(fds[1]);
    Status st = w.Write(sent);
    EXPECT_TRUE(st) << st.error().Message();
    ::close(fds[1]);
  });
  FdReader r(fds[0]);
  std::string got;
  char buf[1000];
  Result<size_t> n;
  while ((n = r.Read(buf, sizeof buf))) got.append(buf, *n);
  // The end is still an end, not an error, once the writer has closed.
  if (!n.error().Is(Kind::EndOfInput)) {
    // Records the failure without returning. Leaving the test here would destroy a thread that was
    // not joined, which terminates the program.
    ADD_FAILURE() << n.error().Message();
    // Drain what is left so the writer finishes and the test ends.
    ::fcntl(fds[0], F_SETFL, 0);
    // With the non-blocking flag cleared just above, this waits for data and stops when the writer
    // closes its end.
    while (::read(fds[0], buf, sizeof buf) > 0) {
    }
  }
  writer.join();
  // Compares to a bool so that a mismatch prints two sizes, not two strings of a megabyte each.
  EXPECT_TRUE(got == sent) << "got " << got.size() << " of " << sent.size() << " bytes";
  ::close(fds[0]);
}

}  // namespace
}  // namespace core
