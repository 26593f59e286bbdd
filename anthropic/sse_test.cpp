/*
 * Runs the blocking parseSSE over in-memory readers and checks the events it queues and the status
 * it ends with. The Parse helpers run the parser to its end on the calling thread, then drain the
 * queue into JSON strings, so expectations can be written as text. The readers vary how the bytes
 * arrive: whole, capped per read, cut at one offset, or ending in an error. The last test needs a
 * second thread, because there the parser has to block on a full queue.
 */
#include "anthropic/sse.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/fakes/fakes.h"
#include "core/json/fields.h"
#include "core/testing/give_up.h"
#include "core/testing/status_matchers.h"

namespace anthropic {
namespace {

using core::test::FailsWith;
using core::test::IsOk;

// Room for every event of a test input, so parsing never waits.
constexpr size_t kRoomy = 4096;

// The events are filled in even when status is a failure, so a test can check what was sent before
// the stream broke. Empty optional members are left out when written, which is why {"type":"a"}
// comes back as the same text.
struct Parsed {
  core::Status status;
  std::vector<std::string> events;  // each event written back as JSON
};

std::vector<std::string> DrainAsJSON(core::Queue<Event>& q) {
  // Closing comes first because the loop stops only when Receive returns nothing; the events
  // already queued are still handed out.
  q.Close();
  std::vector<std::string> out;
  while (auto e = q.Receive()) out.push_back(*json::Marshal(*e));
  return out;
}

Parsed ParseWith(core::Reader& in, const core::Context& ctx = core::Context::Background()) {
  // Nothing receives while parseSSE runs, so the queue must hold all events of the input; with a
  // full queue and a background context, Send would wait for good.
  core::Queue<Event> q(kRoomy);
  Parsed p;
  p.status = parseSSE(ctx, in, q);
  p.events = DrainAsJSON(q);
  return p;
}

// The default cap leaves reads limited only by the buffer space the scanner offers; a cap of 1
// delivers the input byte by byte.
Parsed ParseBytes(std::string input, size_t maxPerRead = SIZE_MAX) {
  fakes::StringReader in(std::move(input), maxPerRead);
  return ParseWith(in);
}

// Yields the bytes in two reads split at a given offset.
class SplitReader final : public core::Reader {
 public:
  // Only a view is kept, so the data must outlive the reader. The offset must not exceed the
  // data's size, since Read copies up to it.
  SplitReader(std::string_view data, size_t at) : data_(data), cut_(at) {}
  core::Result<size_t> Read(char* buf, size_t n) override {
    if (pos_ == data_.size()) return core::Fail(core::EndOfInputError());
    // The first part ends at the cut and the second at the end of the data. A cut at 0 or at the
    // full size leaves one part empty, so the body arrives in one piece.
    size_t end = pos_ < cut_ ? cut_ : data_.size();
    size_t k = std::min(n, end - pos_);
    std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  std::string_view data_;
  size_t cut_;
  size_t pos_ = 0;
};

// Yields the bytes, then fails.
class FailingReader final : public core::Reader {
 public:
  explicit FailingReader(std::string data) : data_(std::move(data)) {}
  core::Result<size_t> Read(char* buf, size_t n) override {
    // The error comes only after all bytes are delivered, and its kind is not EndOfInput, so
    // parseSSE returns it instead of treating the body as finished.
    if (pos_ == data_.size()) return core::Fail("connection reset by peer");
    size_t k = std::min(n, data_.size() - pos_);
    std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  std::string data_;
  size_t pos_ = 0;
};

TEST(ParseSSE, GathersDataLinesIntoEvents) {
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> want;
  };
  const std::string a = R"({"type":"a"})";
  // Joined data lines rely on JSON allowing a line feed between tokens: {"type": and "a"} become
  // one valid object. An empty data line adds just a line feed once something is gathered, and
  // nothing when it comes first, so "data:" alone yields no event. A line of spaces is neither
  // empty nor a data line, so it is skipped without ending the event.
  const Case cases[] = {
      {"no space after the colon", "data:" + a + "\n\n", {a}},
      {"spaces and tabs around the value", "data:  \t" + a + " \t \n\n", {a}},
      {"Unicode white space around the value", "data:\u00a0\u3000" + a + "\u2003\u0085\n\n", {a}},
      {"other letter case or no colon is not a data line",
       "Data: " + a + "\n\ndata " + a + "\n\nDATA:" + a + "\n\n",
       {}},
      {"two data lines join with a line feed", "data: {\"type\":\ndata: \"a\"}\n\n", {a}},
      {"an empty data line between others keeps the event whole", "data: {\"type\":\"a\"\ndata:\ndata: }\n\n", {a}},
      {"an empty data line alone is no event", "data:\n\n", {}},
      {"CR LF line ends", "data: " + a + "\r\n\r\ndata: {\"type\":\"b\"}\r\n\r\n", {a, R"({"type":"b"})"}},
      {"a lone CR stays inside the line", "data: {\"type\":\r\"a\"}\n\n", {a}},
      {"a line of spaces does not end the event", "data: {\"type\":\n   \ndata: \"a\"}\n\n", {a}},
      {"the last event needs no closing empty line", "data: " + a, {a}},
      {"the last event may end with one line feed", "data: " + a + "\n", {a}},
      {"names, ids, retries and comments are ignored",
       "event: message_start\nid: 7\nretry: 10\n: keep-alive\ndata: " + a + "\n\n",
       {a}},
      {"only names and comments give nothing", "event: ping\n: hi\n\nevent: ping\n\n", {}},
      {"data that is not an event is dropped, the stream goes on",
       "data: not json\n\ndata: {\"type\":1}\n\ndata: [1]\n\ndata: " + a + "\n\n",
       {a}},
      {"each event starts fresh",
       "data: {\"type\":\"a\",\"index\":3,\"usage\":{\"output_tokens\":2}}\n\ndata: {\"type\":\"b\"}\n\n",
       {R"({"type":"a","index":3,"usage":{"output_tokens":2}})", R"({"type":"b"})"}},
      {"empty lines between events do nothing", "\n\n\ndata: " + a + "\n\n\n\n", {a}},
      {"an empty body", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One byte per read makes every line, CR LF pair and multi-byte space arrive in pieces, and
    // the result must not change.
    for (size_t perRead : {SIZE_MAX, size_t{1}}) {
      SCOPED_TRACE(perRead == 1 ? "one byte per read" : "whole");
      Parsed p = ParseBytes(c.input, perRead);
      ASSERT_THAT(p.status, IsOk());
      EXPECT_EQ(p.events, c.want);
    }
  }
}

// A realistic stream with every kind of event, CR LF ends and multi-byte text.
const std::string kStream =
    "event: message_start\r\n"
    "data: {\"type\":\"message_start\",\"message\":{\"id\":\"msg_1\",\"type\":\"message\",\"role\":\"assistant\","
    "\"model\":\"MiniMax-M2.7\",\"usage\":{\"input_tokens\":25,\"output_tokens\":1}}}\r\n\r\n"
    ": ping\n\n"
    "event: content_block_start\n"
    "data: {\"type\":\"content_block_start\",\"index\":0,\"content_block\":{\"type\":\"thinking\",\"thinking\":\"\"}}\n\n"
    "event: content_block_delta\n"
    "data: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"thinking_delta\","
    "\"thinking\":\"Gr\u00fc\u00dfe \u2014 \u4f60\u597d\"}}\n\n"
    "data: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"signature_delta\","
    "\"signature\":\"c2lnbmF0dXJl\"}}\n\n"
    "data: {\"type\":\"content_block_stop\",\"index\":0}\n\n"
    "data: {\"type\":\"content_block_start\",\"index\":1,\"content_block\":{\"type\":\"tool_use\",\"id\":\"toolu_1\","
    "\"name\":\"get_weather\",\"input\":{}}}\n\n"
    "data: {\"type\":\"content_block_delta\",\"index\":1,\"delta\":{\"type\":\"input_json_delta\","
    "\"partial_json\":\"{\\\"city\\\": \\\"Par\"}}\n\n"
    "data: {\"type\":\"content_block_delta\",\"index\":1,\"delta\":{\"type\":\"input_json_delta\","
    "\"partial_json\":\"is\\\"}\"}}\n\n"
    "data: {\"type\":\"content_block_stop\",\"index\":1}\n\n"
    "event: message_delta\n"
    "data: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"tool_use\",\"stop_sequence\":null},"
    "\"usage\":{\"output_tokens\":42}}\n\n"
    "data: {\"type\":\"message_stop\"}\n\n";

TEST(ParseSSE, AnySplitOfTheBodyGivesTheSameEvents) {
  Parsed whole = ParseBytes(kStream);
  ASSERT_TRUE(whole.status);
  // A fixed count keeps the comparison below meaningful: if the whole parse lost events, each
  // split could lose the same ones and still agree.
  ASSERT_EQ(whole.events.size(), 11u);
  // Tries every offset, both ends included, so cuts fall between CR and LF, inside "data:" and
  // within the bytes of one UTF-8 character.
  for (size_t at = 0; at <= kStream.size(); ++at) {
    SplitReader in(kStream, at);
    Parsed p = ParseWith(in);
    ASSERT_TRUE(p.status) << "split at " << at;
    ASSERT_EQ(p.events, whole.events) << "split at " << at;
  }
}

TEST(ParseSSE, LinesUpToOneMebibyteIncludingTheLineEnd) {
  const std::string a = R"({"type":"a"})";
  // The unpadded line is 18 bytes, so length must be at least that or resize would cut into the
  // JSON. The padding is trimmed from the value, so an accepted line still decodes to a.
  auto dataLine = [&](size_t length) {  // "data: " + a, padded with spaces
    std::string line = "data: " + a;
    line.resize(length, ' ');
    return line;
  };
  struct Case {
    const char* name;
    std::string input;
    bool ok;
  };
  // The limit is 1048576 bytes. With 1048575 bytes of line, the LF takes the last place in the
  // buffer and is found. With CR LF, the CR takes that place, and Space fails before the LF can be
  // read. A last line of 1048576 bytes fails the same way, because the full buffer leaves no room
  // for the read that would report the end.
  const Case cases[] = {
      {"line and LF fill the limit", dataLine(kMaxLineLength - 1) + "\n\n", true},
      {"one byte more", dataLine(kMaxLineLength) + "\n\n", false},
      {"CR LF counts as the line end", dataLine(kMaxLineLength - 1) + "\r\n\r\n", false},
      {"a last line without LF just under the limit", dataLine(kMaxLineLength - 1), true},
      {"a last line without LF at the limit", dataLine(kMaxLineLength), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Reads of up to 100000 bytes are far shorter than the line, so the buffer has to grow several
    // times while the line is incomplete.
    Parsed p = ParseBytes(c.input, 100000);
    if (c.ok) {
      ASSERT_THAT(p.status, IsOk());
      EXPECT_EQ(p.events, std::vector<std::string>{a});
    } else {
      EXPECT_THAT(p.status, FailsWith("sse scan: line too long"));
      EXPECT_TRUE(p.events.empty());
    }
  }
}

TEST(ParseSSE, AReadFailureEndsTheStreamWithoutTheGatheredEvent) {
  // Event "b" has its data line but not the empty line that ends it. A normal end of the body
  // would still deliver it; a read error must not, since more of its data could have followed.
  FailingReader in("data: {\"type\":\"a\"}\n\ndata: {\"type\":\"b\"}\n");
  Parsed p = ParseWith(in);
  ASSERT_THAT(p.status, FailsWith("sse scan: connection reset by peer"));
  // The wrapped error must not pass for a normal end of input.
  EXPECT_FALSE(p.status.error().Is(core::Kind::EndOfInput));
  EXPECT_EQ(p.events, std::vector<std::string>{R"({"type":"a"})"});
}

TEST(ParseSSE, ACancelledContextStopsBeforeTheNextLine) {
  auto ctx = core::Context::WithCancel(core::Context::Background());
  // Cancelled before parsing starts: parseSSE checks the context at the top of its loop, so not
  // even the first event is sent, and the reason comes back without the "sse scan" prefix.
  ctx.Cancel();
  fakes::StringReader in("data: {\"type\":\"a\"}\n\n");
  Parsed p = ParseWith(in, ctx);
  EXPECT_THAT(p.status, FailsWith(core::Kind::Canceled, "context canceled"));
  EXPECT_TRUE(p.events.empty());
}

TEST(ParseSSE, CancellingWhileTheQueueIsFullEndsTheWait) {
  auto ctx = core::Context::WithCancel(core::Context::Background());
  core::Queue<Event> q(1);
  fakes::StringReader in("data: {\"type\":\"a\"}\n\ndata: {\"type\":\"b\"}\n\ndata: {\"type\":\"c\"}\n\n");
  // The task uses ctx, q and in by reference. The future is declared after them and so destroyed
  // first, and its destructor waits for the task, which keeps them alive long enough.
  auto done = std::async(std::launch::async, [&] { return parseSSE(ctx, in, q); });
  // Taking "a" lets "b" fill the queue again, so the parser ends up waiting
  // to send "c" until the cancellation.
  ASSERT_EQ(q.Receive()->Type, "a");
  // The parser may not have reached "c" yet. The outcome is the same, because both the check at
  // the top of its loop and a waiting Send return the context's error, and with "b" never taken it
  // cannot finish normally.
  ctx.Cancel();
  core::Status st = core::test::Await(done);
  EXPECT_THAT(st, FailsWith(core::Kind::Canceled, "context canceled"));
}

}  // namespace
}  // namespace anthropic
