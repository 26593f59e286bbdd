/*
 * Tests the framing layer: reading a length-prefixed JSON-RPC message, writing or encoding one,
 * telling requests, responses and notifications apart, and carrying an RPC error record inside a
 * core error. Most tests are tables whose rows run under a SCOPED_TRACE with the row's name, so a
 * failure says which input broke. Input comes from fakes and output goes to a recording writer,
 * which lets a test check the bytes of each write call. The replaced allocation functions serve
 * one test, but they act on the whole test program, so the peak they record must be reset right
 * before the code under measure.
 */
#include "mcp/frame.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <string_view>

#include "core/fakes/fakes.h"
#include "core/format.h"
#include "core/json/reader.h"
#include "core/testing/status_matchers.h"

// The largest single allocation since the last reset, so a test can show that
// an announced length reserves nothing by itself. Every plain form of new and
// delete is replaced, so memory from one is never freed by another's runtime.
namespace {

using core::test::FailsWith;
using core::test::IsOk;
using ::testing::StartsWith;
// Shared by all threads of the program, as any of them may allocate. It holds the peak size of one
// request, not a running total.
std::atomic<size_t> largestAlloc{0};

// Raises the peak if needed, then allocates. It reports failure as null and leaves it to each form
// of new to throw or to pass the null on.
void* countedAlloc(size_t n) noexcept {
  // Relaxed order is enough, since the number stands alone and no other memory is published
  // through it.
  size_t seen = largestAlloc.load(std::memory_order_relaxed);
  // A failed exchange reloads seen with the current peak. If the peak is 100 and two threads bring
  // 200 and 300, the one with 200 either stores it first or sees 300 and stops, so the peak never
  // drops.
  while (n > seen && !largestAlloc.compare_exchange_weak(seen, n, std::memory_order_relaxed)) {
  }
  // malloc(0) may return null, which the callers would take for exhausted memory, while new must
  // give a non-null pointer even for zero bytes.
  return std::malloc(n == 0 ? 1 : n);
}
}  // namespace

// The plain form may not return null, so a failed malloc becomes bad_alloc here.
void* operator new(size_t n) {
  if (void* p = countedAlloc(n)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t n) {
  if (void* p = countedAlloc(n)) return p;
  throw std::bad_alloc();
}
// The nothrow forms hand the null straight to the caller, as their contract asks.
void* operator new(size_t n, const std::nothrow_t&) noexcept { return countedAlloc(n); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return countedAlloc(n); }
// g++ sees free() on memory from operator new once these are inlined; here
// the pairs are ours and matched.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
// free needs no size, so the sized forms drop it and behave like the plain ones.
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace mcp {
namespace {

using fakes::Framed;

// Every member, raw values verbatim, so a test sees exactly what was read.
std::string Describe(const Frame& f) {
  // Keeps a member that was not sent apart from one sent as null: the first prints <absent>, the
  // second its own text, null.
  auto raw = [](const json::Raw& r) { return r.Present() ? r.Text : std::string("<absent>"); };
  std::string out = core::Cat("jsonrpc=", f.JSONRPC, " id=", raw(f.ID), " method=", f.Method,
                              " params=", raw(f.Params), " result=", raw(f.Result), " error=");
  // The error is optional, so it must be tested before its code, message and data are read.
  if (!f.Error) return out + "<none>";
  return out + core::Cat(f.Error->Code, "/", f.Error->Message, "/", raw(f.Error->Data));
}

// 40 bytes long, a figure the header tests take from size() and do not write out.
constexpr std::string_view kPing = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";

// Walks the reader's refusals in the order it meets them: header lines, the length value, the
// body, the JSON and its member types, and last the version. Each row pins the whole message, so a
// change of wording in the reader shows up here.
TEST(ReadFrame, RejectsBadFrames) {
  // The parser's own wording is taken from a direct Parse of the same text, so this row checks
  // only the prefix and the quoted body added around it.
  const std::string syntax = "parse json: " + json::Parse("nope").error().Message() + R"( (body="nope"))";
  struct Case {
    const char* name;
    // Owned strings, because many inputs are put together at run time and a view of such a
    // temporary would dangle.
    std::string input;
    std::string want;
  };
  // The limit is tested from both sides: 67108865 is refused on the header alone, while 67108864
  // passes and fails only because no body follows. 9223372036854775808 is 2^63, one more than a
  // signed 64-bit number holds, so it fails as a number before the limit matters. A negative
  // length counts as no length, but zero has an error of its own. A blank line ends the headers at
  // once, so the good frame behind a stray one is not reached.
  const Case cases[] = {
      {"no colon", "Content-Length 5\r\n\r\n", R"(malformed header line "Content-Length 5")"},
      {"blanks only", "   \r\n\r\n", R"(malformed header line "   ")"},
      {"leading blanks kept", " \tX\r\n\r\n", R"(malformed header line " \tX")"},
      {"no length", "X-Other: 1\r\n\r\n", "missing Content-Length header"},
      {"stray empty line", "\r\n" + Framed(kPing), "missing Content-Length header"},
      {"negative", "Content-Length: -3\r\n\r\n", "missing Content-Length header"},
      {"zero", "Content-Length: 0\r\n\r\n", "Content-Length: 0"},
      {"empty value", "Content-Length:\r\n\r\n", R"(bad Content-Length "": invalid syntax)"},
      {"blank value", "Content-Length:   \r\n\r\n", R"(bad Content-Length "": invalid syntax)"},
      {"junk", "Content-Length: 12abc\r\n\r\n", R"(bad Content-Length "12abc": invalid syntax)"},
      {"sign only", "Content-Length: +\r\n\r\n", R"(bad Content-Length "+": invalid syntax)"},
      {"inner blank", "Content-Length: 1 2\r\n\r\n", R"(bad Content-Length "1 2": invalid syntax)"},
      {"out of range", "Content-Length: 9223372036854775808\r\n\r\n",
       R"(bad Content-Length "9223372036854775808": value out of range)"},
      {"over the limit", "Content-Length: 67108865\r\n\r\n",
       "Content-Length 67108865 exceeds limit of 67108864 bytes"},
      {"at the limit", "Content-Length: 67108864\r\n\r\n", "read body (67108864 bytes): EOF"},
      {"header line too long", "X-Pad: " + std::string(kMaxHeaderLine, 'a') + "\r\n", "read header: line too long"},
      {"not json", Framed("nope"), syntax},
      {"array body", Framed("[]"),
       R"(parse json: json: cannot unmarshal array into value of type object (body="[]"))"},
      {"version as number", Framed(R"({"jsonrpc":2.0})"),
       R"(parse json: json: cannot unmarshal number 2.0 into field "jsonrpc" of type string (body="{\"jsonrpc\":2.0}"))"},
      {"method as number", Framed(R"({"jsonrpc":"2.0","method":1})"),
       R"(parse json: json: cannot unmarshal number 1 into field "method" of type string (body="{\"jsonrpc\":\"2.0\",\"method\":1}"))"},
      {"null body", Framed("null"), R"(jsonrpc field = "", want "2.0")"},
      {"no version", Framed(R"({"method":"x"})"), R"(jsonrpc field = "", want "2.0")"},
      {"null version", Framed(R"({"jsonrpc":null})"), R"(jsonrpc field = "", want "2.0")"},
      {"version with blank", Framed(R"({"jsonrpc":"2.0 "})"), R"(jsonrpc field = "2.0 ", want "2.0")"},
      {"other version", Framed(R"({"jsonrpc":"1.0"})"), R"(jsonrpc field = "1.0", want "2.0")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The same message must come out of both kinds of input, so the reader may not depend on how
    // the bytes are split between reads.
    for (bool oneByte : {false, true}) {
      auto in = oneByte ? fakes::OneByteInput(c.input) : fakes::BufferedInput(c.input);
      auto frame = ReadFrame(in);
      EXPECT_THAT(frame, FailsWith(c.want));
    }
  }
}

// Where the input ends decides whether the connection sees a clean end.
TEST(ReadFrame, EndOfInputPositions) {
  struct Case {
    const char* name;
    std::string input;
    std::string want;
    // Both kinds are listed for each row, so a test also fails when an error matches the kind it
    // should not.
    bool endOfInput;
    bool unexpectedEnd;
  };
  // An end before the first body byte still counts as end of input, even with the header complete.
  // Once part of the body has come, here 4 of 10 bytes, it is an unexpected end and no longer
  // matches the other kind.
  const Case cases[] = {
      {"nothing", "", "EOF", true, false},
      {"inside a header line", "Content-Len", "read header: EOF", true, false},
      {"after a header line", "Content-Length: 5\r\n", "read header: EOF", true, false},
      {"after the blank line", "Content-Length: 5\r\n\r\n", "read body (5 bytes): EOF", true, false},
      {"partial body", "Content-Length: 10\r\n\r\n{\"a\"", "read body (10 bytes): unexpected EOF", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto in = fakes::OneByteInput(c.input);
    auto frame = ReadFrame(in);
    // Stops the test when a frame was read after all, because the lines below use error().
    ASSERT_THAT(frame, FailsWith(c.want));
    // Is must find the kind beneath the added text, as in "read header: EOF", where the end of
    // input is the wrapped cause.
    EXPECT_EQ(frame.error().Is(core::Kind::EndOfInput), c.endOfInput);
    EXPECT_EQ(frame.error().Is(core::Kind::UnexpectedEnd), c.unexpectedEnd);
  }
}

// An end exactly between two frames comes back as the bare EOF error. OwnKind looks at the error
// itself and Cause must be null, so this fails if the reader ever wraps it as it does inside a
// header.
TEST(ReadFrame, CleanEndAfterLastFrameIsUnwrapped) {
  auto in = fakes::BufferedInput(Framed(kPing));
  // Takes the only frame, which leaves the input at its end for the second read.
  ASSERT_TRUE(ReadFrame(in));
  auto next = ReadFrame(in);
  ASSERT_THAT(next, FailsWith("EOF"));
  EXPECT_EQ(next.error().OwnKind(), core::Kind::EndOfInput);
  EXPECT_EQ(next.error().Cause(), nullptr);
}

TEST(ReadFrame, AcceptsHeaderVariants) {
  // "40" for the ping body, so the leading zeros row announces 00040.
  const std::string n = std::to_string(kPing.size());
  struct Case {
    const char* name;
    std::string header;
  };
  // Each row must lead to the same 40-byte body. With two lengths the later one counts: 99 would
  // run past the ping into the next frame, and -3 alone would be refused as a missing length.
  const Case cases[] = {
      {"canonical", "Content-Length: " + n + "\r\n\r\n"},
      {"LF only", "Content-Length: " + n + "\n\n"},
      {"CR CR LF", "Content-Length: " + n + "\r\r\n\r\r\n"},
      {"lower case", "content-length: " + n + "\r\n\r\n"},
      {"blanks around name and value", "  Content-Length \t:\t " + n + "  \r\n\r\n"},
      {"no blank after colon", "Content-Length:" + n + "\r\n\r\n"},
      {"plus sign", "Content-Length: +" + n + "\r\n\r\n"},
      {"leading zeros", "Content-Length: 000" + n + "\r\n\r\n"},
      {"other headers around", "Content-Type: application/json\r\nContent-Length: " + n + "\r\nX-Y: a:b\r\n\r\n"},
      {"last length wins", "Content-Length: 99\r\nContent-Length: " + n + "\r\n\r\n"},
      {"negative then real", "Content-Length: -3\r\nContent-Length: " + n + "\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool oneByte : {false, true}) {
      // A second frame right behind the first shows that exactly one body was
      // consumed and nothing more.
      std::string input = c.header + std::string(kPing) + Framed(R"({"jsonrpc":"2.0","method":"next"})");
      auto in = oneByte ? fakes::OneByteInput(input) : fakes::BufferedInput(input);
      auto frame = ReadFrame(in);
      ASSERT_THAT(frame, IsOk());
      EXPECT_EQ(Describe(*frame),
                "jsonrpc=2.0 id=1 method=ping params=<absent> result=<absent> error=<none>");
      // Reads on from the same input. One byte too many or too few taken for the first body would
      // leave this header damaged.
      auto next = ReadFrame(in);
      ASSERT_THAT(next, IsOk());
      EXPECT_EQ(next->Method, "next");
    }
  }
}

// Shows what the reader keeps of each member. The raw ones hold their source text, so an id can be
// sent back exactly as it came: 1.50 does not turn into 1.5.
TEST(ReadFrame, DecodesMembers) {
  struct Case {
    const char* name;
    // Views are enough here, as both texts are literals that live as long as the program.
    std::string_view body;
    std::string_view want;
  };
  // Null means different things by member: a null id or result is present with the text null, a
  // null method stays an empty string, and a null error is no error at all. White space around a
  // raw value is dropped, while that inside it stays.
  const Case cases[] = {
      {"null id is present", R"({"jsonrpc":"2.0","id":null,"method":"m"})",
       "jsonrpc=2.0 id=null method=m params=<absent> result=<absent> error=<none>"},
      {"text id keeps quotes", R"({"jsonrpc":"2.0","id":"a\"1","method":"m"})",
       R"(jsonrpc=2.0 id="a\"1" method=m params=<absent> result=<absent> error=<none>)"},
      {"number id keeps digits", R"({"jsonrpc":"2.0","id": 1.50 ,"method":"m"})",
       "jsonrpc=2.0 id=1.50 method=m params=<absent> result=<absent> error=<none>"},
      {"raw keeps inner white space", R"({"jsonrpc":"2.0","method":"m","params": { "a" : [1, 2] } })",
       R"(jsonrpc=2.0 id=<absent> method=m params={ "a" : [1, 2] } result=<absent> error=<none>)"},
      {"keys without regard to case, unknown ignored", R"({"JSONRPC":"2.0","Method":"m","ID":3,"extra":{}})",
       "jsonrpc=2.0 id=3 method=m params=<absent> result=<absent> error=<none>"},
      {"later duplicate wins", R"({"jsonrpc":"2.0","method":"a","method":"b"})",
       "jsonrpc=2.0 id=<absent> method=b params=<absent> result=<absent> error=<none>"},
      {"null method stays empty", R"({"jsonrpc":"2.0","method":null,"id":1})",
       "jsonrpc=2.0 id=1 method= params=<absent> result=<absent> error=<none>"},
      {"null result present, null error none", R"({"jsonrpc":"2.0","id":1,"result":null,"error":null})",
       "jsonrpc=2.0 id=1 method= params=<absent> result=null error=<none>"},
      {"error object", R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"no","data":[1]}})",
       "jsonrpc=2.0 id=1 method= params=<absent> result=<absent> error=-32601/no/[1]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto in = fakes::BufferedInput(Framed(c.body));
    auto frame = ReadFrame(in);
    ASSERT_THAT(frame, IsOk());
    EXPECT_EQ(Describe(*frame), c.want);
  }
}

// A length is only a claim by the sender, so the reader's memory must grow with the bytes that
// arrive and not with the number announced.
TEST(ReadFrame, AnnouncedLengthReservesNothing) {
  struct Case {
    const char* name;
    std::string input;
    std::string want;
  };
  // 10^18 fits a signed 64-bit number, so it is the limit that stops it and not the number parser.
  // 62914560 is 60 MiB, within the limit, yet only 7 body bytes follow.
  const Case cases[] = {
      {"far over the limit", "Content-Length: 1000000000000000000\r\n\r\n{}",
       "Content-Length 1000000000000000000 exceeds limit of 67108864 bytes"},
      {"under the limit, body cut short", "Content-Length: 62914560\r\n\r\n{\"a\":1}",
       "read body (62914560 bytes): unexpected EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto in = fakes::BufferedInput(c.input);
    // Reset after the input is built, so that only what the read allocates can raise the peak.
    largestAlloc = 0;
    auto frame = ReadFrame(in);
    // Copied before the matchers run, as they may allocate too.
    size_t largest = largestAlloc;
    EXPECT_THAT(frame, FailsWith(c.want));
    // The bound is 1 MiB, far above what 7 bytes need and far below the 60 MiB announced.
    EXPECT_LT(largest, size_t{1} << 20);
  }
}

// An empty version is written as "2.0" and the members not set are left out. Header and body go
// out as two writes, which the failure test further down relies on.
TEST(WriteFrame, MethodOnly) {
  fakes::RecordingWriter w;
  Frame f;
  f.Method = "x";
  ASSERT_TRUE(WriteFrame(w, f));
  EXPECT_EQ(w.Writes(), (std::vector<std::string>{"Content-Length: 30\r\n\r\n", R"({"jsonrpc":"2.0","method":"x"})"}));
  // The one-piece form is the same bytes.
  EXPECT_EQ(*EncodeFrame(f), w.Writes()[0] + w.Writes()[1]);
}

TEST(EncodeFrame, PastesOwnTextValidatesTheRest) {
  Frame f;
  f.ID = json::Raw("7");
  f.Result = json::Raw::FromEncoder(R"({"a":"\u003c"})");
  EXPECT_EQ(*EncodeFrame(f), "Content-Length: 48\r\n\r\n" R"({"jsonrpc":"2.0","id":7,"result":{"a":"\u003c"}})");
  f.Result = json::Raw("{ \"a\" : 1 ");
  auto bad = EncodeFrame(f);
  EXPECT_THAT(bad, FailsWith(StartsWith("marshal: ")));
}

TEST(WriteFrame, MembersInOrderRawCompacted) {
  struct Case {
    const char* name;
    Frame frame;
    std::string_view want;
  };
  const Case cases[] = {
      {"every member, own version kept",
       Frame{"1.0", json::Raw(R"( "7" )"), "m", json::Raw(R"({ "a" : [1, "<&>"] })"), json::Raw("[ 1 , 2 ]"),
             Error{-5, "bad", json::Raw("null")}},
       R"({"jsonrpc":"1.0","id":"7","method":"m","params":{"a":[1,"\u003c\u0026\u003e"]},"result":[1,2],"error":{"code":-5,"message":"bad","data":null}})"},
      {"error without data", Frame{"", json::Raw("1"), "", {}, {}, Error{0, "", {}}},
       R"({"jsonrpc":"2.0","id":1,"error":{"code":0,"message":""}})"},
      {"null id and result", Frame{"", json::Raw("null"), "", {}, json::Raw("null"), std::nullopt},
       R"({"jsonrpc":"2.0","id":null,"result":null})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::RecordingWriter w;
    ASSERT_TRUE(WriteFrame(w, c.frame));
    auto writes = w.Writes();
    // Must hold before the two writes are indexed below.
    ASSERT_EQ(writes.size(), 2u);
    // The length counts the bytes of the compacted body, not those of the raw text handed in.
    EXPECT_EQ(writes[0], core::Cat("Content-Length: ", c.want.size(), "\r\n\r\n"));
    EXPECT_EQ(writes[1], c.want);

    // What was written reads back as the same frame, in compact form.
    auto in = fakes::BufferedInput(w.Data());
    auto back = ReadFrame(in);
    // The writer keeps a version it is given, but the reader takes only "2.0", so this row cannot
    // make the round trip and has to be refused.
    if (c.frame.JSONRPC == "1.0") {
      ASSERT_FALSE(back);
      continue;
    }
    ASSERT_THAT(back, IsOk());
    // Comparing the text made from the frame that was read covers all its members at once.
    auto again = json::Marshal(*back);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, c.want);
  }
}

TEST(WriteFrame, Failures) {
  Frame ok;
  ok.Method = "m";
  Frame badRaw;
  badRaw.Method = "m";
  badRaw.Params = json::Raw("{oops");
  struct Case {
    const char* name;
    // A reference, so ok and badRaw must outlive the table; both are declared before it.
    const Frame& frame;
    // Which write call is to fail, counted from 1; the row with 0 needs no failing write.
    int failAt;
    std::string want;
    size_t writes;
  };
  // The count of writes shows how far each frame got: none when the header fails, the header alone
  // when the body fails. A bad raw value must be found before the first write, or the peer would
  // be left with a header and no body.
  const Case cases[] = {
      {"header", ok, 1, "write header: write failed", 0},
      {"body", ok, 2, "write body: write failed", 1},
      {"invalid raw value", badRaw, 0,
       "marshal: json: invalid raw value: " + json::Parse("{oops").error().Message(), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::RecordingWriter w(c.failAt);
    auto st = WriteFrame(w, c.frame);
    EXPECT_THAT(st, FailsWith(c.want));
    EXPECT_EQ(w.Writes().size(), c.writes);
  }
}

// A request has a method and an id, a notification a method without an id, and a response an id
// without a method but with a result or an error.
TEST(Frame, Classification) {
  struct Case {
    const char* name;
    std::string_view body;
    bool response, request, notification;
  };
  // Presence decides, not the value: a null id still makes a request and a null result still makes
  // a response. An id and a method together with a result or an error fit none of the three,
  // though a result does not stop a notification.
  const Case cases[] = {
      {"request", R"({"jsonrpc":"2.0","id":1,"method":"m"})", false, true, false},
      {"request with null id", R"({"jsonrpc":"2.0","id":null,"method":"m"})", false, true, false},
      {"notification", R"({"jsonrpc":"2.0","method":"m"})", false, false, true},
      {"notification with result", R"({"jsonrpc":"2.0","method":"m","result":1})", false, false, true},
      {"result response", R"({"jsonrpc":"2.0","id":1,"result":null})", true, false, false},
      {"error response", R"({"jsonrpc":"2.0","id":1,"error":{"code":1,"message":"x"}})", true, false, false},
      {"id, method and result", R"({"jsonrpc":"2.0","id":1,"method":"m","result":1})", false, false, false},
      {"id, method and error", R"({"jsonrpc":"2.0","id":1,"method":"m","error":{"code":1}})", false, false, false},
      {"id alone", R"({"jsonrpc":"2.0","id":1})", false, false, false},
      {"neither id nor method", R"({"jsonrpc":"2.0","params":[]})", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto in = fakes::BufferedInput(Framed(c.body));
    auto f = ReadFrame(in);
    ASSERT_THAT(f, IsOk());
    // All three are checked for each body, so a frame that answers to two kinds at once is caught.
    EXPECT_EQ(IsResponse(*f), c.response);
    EXPECT_EQ(IsRequest(*f), c.request);
    EXPECT_EQ(IsNotification(*f), c.notification);
  }
}

// The record must survive being turned into a core error and wrapped: the message gains the outer
// text, while Find still reaches the code and data beneath it.
TEST(Error, TextAndDetail) {
  Error rec{42, "teapot", json::Raw(R"({"k":1})")};
  EXPECT_EQ(ErrorText(rec), "rpc error 42: teapot");
  core::Error err = core::Wrap("outer", AsError(rec));
  EXPECT_EQ(err.Message(), "outer: rpc error 42: teapot");
  const Error* found = err.Find<Error>();
  // Ends the test on null, as the next lines read through the pointer.
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->Code, 42);
  EXPECT_EQ(found->Data.Text, R"({"k":1})");
}

}  // namespace
}  // namespace mcp
