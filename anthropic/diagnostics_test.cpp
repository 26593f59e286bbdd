// What a caller that explains failures (`--check`) relies on from the
// client: the cause attached to a transport failure, the parts of a failed
// status, and the exchange's phase times, all with the error messages
// exactly as they were.

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "anthropic/client.h"
#include "core/testing/status_matchers.h"
#include "tests/support/certs.h"
#include "tests/support/ports.h"
#include "tests/support/fake_proxy.h"
#include "tests/support/tls_server.h"

namespace anthropic {
namespace {

using core::test::FailsWith;
using core::test::IsOk;
using ::testing::StartsWith;

// Registered during static initialization, so the environment is in place before any test runs;
// gtest owns the object, and the pointer exists only to give the call somewhere to run.
[[maybe_unused]] auto* const kNetwork = ::testing::AddGlobalTestEnvironment(new support::NetworkEnvironment);

constexpr const char* kKey = "sk-test-secret";

MessagesRequest oneTurn() {
  MessagesRequest r;
  r.Model = "m";
  r.MaxTokens = 1;
  r.Messages = std::vector<Message>{};
  return r;
}

using support::SilentPort;

// Each case provokes one failure and checks it twice: as text for a reader, and as the
// TransportFailure detail a program can branch on.
TEST(TransportFailure, NamesTheCauseAndKeepsTheMessage) {
  SilentPort silent;
  // Used both as the target and as the proxy: curl reports CURLE_COULDNT_CONNECT either way, and
  // only the chosen route tells Connect from Proxy.
  const int closed = support::ClosedPort();
  support::TLSServer untrusted(support::TestCerts().SelfSignedCert, support::TestCerts().SelfSignedKey);
  untrusted.Start();
  auto refusing = support::FakeProxy::Refusing(403);

  using C = TransportFailure::Cause;
  struct Case {
    const char* name;
    std::string base;
    std::string proxy;  // https_proxy, if any
    C want;
    int wantCode;
    int wantProxyStatus;
    // Compared as a prefix, since what follows, such as the elapsed milliseconds of a timeout,
    // varies.
    std::string wantText;  // the message after "anthropic: post "URL": "
  };
  const std::string nowhere = "http://127.0.0.1:" + std::to_string(closed);
  // In the refused tunnel, the status 403 is at least 300, so causeOf answers Proxy before it
  // looks at CURLE_RECV_ERROR, which alone would give Other. The proxied targets may have
  // unresolvable names because curl leaves resolving them to the proxy.
  const Case cases[] = {
      {"nothing listens", "https://127.0.0.1:" + std::to_string(closed), "", C::Connect, CURLE_COULDNT_CONNECT,
       0, "Failed to connect to 127.0.0.1 port " + std::to_string(closed)},
      {"the name does not resolve", "https://nonexistent.invalid", "", C::Resolve, CURLE_COULDNT_RESOLVE_HOST, 0,
       "Could not resolve host: nonexistent.invalid"},
      {"an untrusted certificate", untrusted.URL(), "", C::TLSVerify, CURLE_PEER_FAILED_VERIFICATION, 0,
       "SSL certificate problem: self-signed certificate"},
      {"the proxy refuses the tunnel", "https://api.example.invalid", refusing.URL(), C::Proxy,
       CURLE_RECV_ERROR, 403, "CONNECT tunnel failed, response 403"},
      {"no proxy listens", "https://api.example.invalid", nowhere, C::Proxy, CURLE_COULDNT_CONNECT, 0,
       "Failed to connect to 127.0.0.1 port " + std::to_string(closed)},
      {"the time limit", "https://127.0.0.1:" + std::to_string(silent.Port()), "", C::Timeout,
       CURLE_OPERATION_TIMEDOUT, 0, "Connection timed out after "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Read as each exchange starts; no other thread reads the environment.
    if (!c.proxy.empty()) setenv("https_proxy", c.proxy.c_str(), 1);
    auto cl = New(c.base, kKey);
    // The limit covers the whole exchange and applies to every case, so the others must fail
    // within 300 ms or they would be reported as Timeout.
    cl->HTTP->Timeout = std::chrono::milliseconds(300);
    ExchangeTimes times;
    auto q = cl->StreamMessages(core::Context::Background(), oneTurn(), &times);
    // Cleared before the assertions: a failed ASSERT returns from the test and would leave the
    // proxy set for those that follow.
    unsetenv("https_proxy");
    const std::string prefix = "anthropic: post \"" + c.base + "/v1/messages\": ";
    ASSERT_THAT(q, FailsWith(StartsWith(prefix + c.wantText)));
    const TransportFailure* f = q.error().Find<TransportFailure>();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->Why, c.want);
    EXPECT_EQ(f->CurlCode, c.wantCode);
    EXPECT_EQ(f->ProxyStatus, c.wantProxyStatus);
    EXPECT_EQ(q.error().Is(core::Kind::DeadlineExceeded), c.want == C::Timeout);
    // The times are filled in on failure too; zero here means that no response from the target had
    // begun.
    EXPECT_EQ(times.ResponseHeaders.count(), 0);
  }
}

TEST(StatusFailure, CarriesTheStatusAndTheBodyApart) {
  support::TLSServer server;
  const std::string body = R"({"type":"error","error":{"type":"authentication_error","message":"no"}})";
  // By value: the server's threads are not instrumented, and only joining
  // them orders their reads before this test's strings go.
  server.Raw().Post("/anthropic/v1/messages", [body](const httplib::Request&, httplib::Response& res) {
    res.status = 401;
    res.set_content(body, "application/json");
  });
  server.Raw().set_keep_alive_max_count(1);  // see ExchangeTimes below
  server.Start();
  // The trailing slash is deliberate: the request must still reach /anthropic/v1/messages, and the
  // message below shows the base without it.
  auto cl = New(server.URL() + "/anthropic/", kKey);
  ExchangeTimes times;
  auto q = cl->StreamMessages(core::Context::Background(), oneTurn(), &times);
  ASSERT_THAT(q, FailsWith("anthropic: " + server.URL() + "/anthropic -> 401: " + body));
  const StatusFailure* s = q.error().Find<StatusFailure>();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->Status, 401);
  EXPECT_EQ(s->Body, body);
  // The transfer itself succeeded, so a caller can tell a refusal by the server from a broken
  // connection by which detail it finds.
  EXPECT_EQ(q.error().Find<TransportFailure>(), nullptr);
  EXPECT_GT(times.Connect.count(), 0);
  // curl measures every phase from the start of the transfer, so the values accumulate: a connect
  // at 1 ms and a handshake taking 3 ms more give 1 and 4, not 1 and 3.
  EXPECT_GE(times.TLSHandshake, times.Connect);
  EXPECT_GE(times.ResponseHeaders, times.TLSHandshake);
}

TEST(ExchangeTimes, FollowThePhasesAndLeaveOutTLSOverPlainHTTP) {
  support::TLSServer tls;
  httplib::Server plain;
  for (httplib::Server* s : {static_cast<httplib::Server*>(&tls.Raw()), &plain}) {
    s->Post("/v1/messages", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n", "text/event-stream");
    });
  }
  // The engine keeps connections for the next exchange; a server that kept
  // its side open too would hold its stop for the keep-alive time.
  tls.Raw().set_keep_alive_max_count(1);
  plain.set_keep_alive_max_count(1);
  tls.Start();
  const int plainPort = plain.bind_to_any_port("127.0.0.1");
  // Checked before the thread exists, because returning with a joinable std::thread would end the
  // process.
  ASSERT_GT(plainPort, 0);
  std::thread plainThread([&] { plain.listen_after_bind(); });
  // Declared after the server and the thread, so it is destroyed first: it stops the listener and
  // joins while both still exist, also when an ASSERT leaves the test early.
  struct Stopper {
    httplib::Server& s;
    std::thread& t;
    ~Stopper() {
      s.stop();
      t.join();
    }
  } stop{plain, plainThread};

  for (const std::string& base : {tls.URL(), "http://127.0.0.1:" + std::to_string(plainPort)}) {
    SCOPED_TRACE(base);
    const bool overTLS = base.starts_with("https:");
    ExchangeTimes times;
    auto q = New(base, kKey)->StreamMessages(core::Context::Background(), oneTurn(), &times);
    ASSERT_THAT(q, IsOk());
    // Reads to the end of the stream; the times were already set when StreamMessages returned.
    while ((*q)->Receive()) {
    }
    EXPECT_GT(times.Connect.count(), 0);
    if (overTLS) {
      EXPECT_GE(times.TLSHandshake, times.Connect);
    } else {
      // curl leaves the handshake time at zero when there was none.
      EXPECT_EQ(times.TLSHandshake.count(), 0);
    }
    // The maximum keeps the check meaningful over plain HTTP, where comparing with a zero
    // TLSHandshake alone would always pass.
    EXPECT_GE(times.ResponseHeaders, std::max(times.Connect, times.TLSHandshake));
  }
}

}  // namespace
}  // namespace anthropic
