// The built program when the system refuses what it asks for: threads under
// a process limit, descriptors under a file limit. A request that cannot get
// what it needs fails alone, with an answer naming the cause, and the
// process goes on serving.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/format.h"
#include "tests/e2e/api_server.h"
#include "tests/e2e/harness.h"
#include "tests/e2e/host.h"
#include "tests/support/certs.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

// A process limit binds root only through another user's account: the
// program runs as this one when the tests run as root.
constexpr uid_t kNobody = 65534;

// Resident memory says little of an instrumented program (shadow memory,
// freed blocks held in quarantine): its bounds are checked in plain builds.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kMeasuresMemory = false;
// The sanitizers' runtime needs descriptors of its own: UndefinedBehavior-
// Sanitizer checks a vtable pointer by writing it through a pipe, and takes
// one it cannot open for a broken object.
constexpr bool kSurvivesNoDescriptors = false;
#else
constexpr bool kMeasuresMemory = true;
constexpr bool kSurvivesNoDescriptors = true;
#endif

class ResourcesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    api.SetScript([](const std::string&) { return Script::Events(SSE(kWholeTurn)); });
  }

  // A profile the program can read as whoever it runs as, holding the
  // configuration and a copy of the test CA.
  std::unique_ptr<Profile> profile() {
    auto p = std::make_unique<Profile>(R"({"api_key":")" + std::string(kAPIKey) + R"(","base_url":")" + api.URL() +
                                       R"("})");
    caFile_ = p->Root() + "/ca.pem";
    fs::copy_file(support::TestCerts().CAFile, caFile_, fs::copy_options::overwrite_existing);
    if (geteuid() == 0) {
      for (const auto& e : fs::recursive_directory_iterator(p->Root())) {
        EXPECT_EQ(::chown(e.path().c_str(), kNobody, kNobody), 0) << e.path();
      }
      EXPECT_EQ(::chown(p->Root().c_str(), kNobody, kNobody), 0);
    }
    return p;
  }

  // Starts the program under the limits prlimit(1) takes ("--nproc=1").
  std::unique_ptr<Plugin> start(const Profile& profile, std::vector<std::string> limits, bool asNobody) {
    Plugin::Options opts;
    if (asNobody) {
      opts.exe = "/usr/bin/setpriv";
      opts.args = {"--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/prlimit"};
    } else {
      opts.exe = "/usr/bin/prlimit";
    }
    for (auto& l : limits) opts.args.push_back(std::move(l));
    opts.args.push_back(PluginPath());
    opts.env["ORVANE_PROFILE_ROOT"] = profile.Root();
    opts.env["SSL_CERT_FILE"] = caFile_;
    if (asNobody) {
      // LeakSanitizer's check at exit needs a thread of its own, which the
      // process limit refuses.
      const char* asan = std::getenv("ASAN_OPTIONS");
      opts.env["ASAN_OPTIONS"] = std::string(asan != nullptr ? asan : "") + ":detect_leaks=0";
    }
    return std::make_unique<Plugin>(opts);
  }

  // Sends n turns at once and waits for every answer; returns the answers
  // that were not the whole turn's null.
  static std::vector<std::string> runTurns(Plugin& p, int n) {
    for (int t = 0; t < n; ++t) p.Send(streamRequest(100 + t, "s" + std::to_string(t)));
    std::set<int> answered;
    std::vector<std::string> failed;
    while (answered.size() < static_cast<size_t>(n)) {
      auto f = p.Next();
      if (!f) {
        ADD_FAILURE() << "output ended with " << answered.size() << " of " << n << " turns answered";
        break;
      }
      for (int t = 0; t < n; ++t) {
        if (!isAnswer(*f, 100 + t)) continue;
        answered.insert(t);
        if (*f != nullAnswer(100 + t)) failed.push_back(*f);
      }
    }
    return failed;
  }

  // Starts the program without limits, answers its handshake and runs one
  // whole turn (a prompt of "warm-up"), so that what the first turn loads
  // (libcurl, its TLS library, the loop's connections) is in a memory figure
  // taken after it.
  std::unique_ptr<Plugin> startWarm(const Profile& profile) {
    auto p = start(profile, {}, false);
    p->Send(initializeRequest());
    EXPECT_FALSE(p->Until([](const std::string& f) { return isAnswer(f, 1); }).empty());
    p->Send(streamRequest(90, "warm", "warm-up"));
    auto frames = p->Until([](const std::string& f) { return isAnswer(f, 90); });
    EXPECT_FALSE(frames.empty());
    if (!frames.empty()) {
      EXPECT_EQ(frames.back(), nullAnswer(90));
    }
    return p;
  }

  APIServer api{256};
  std::string caFile_;
};

bool canLimitThreads() { return geteuid() == 0 && access("/usr/bin/setpriv", X_OK) == 0; }

TEST_F(ResourcesTest, WithNoThreadToStartEachRequestIsAnsweredWithTheCause) {
  if (!canLimitThreads()) GTEST_SKIP() << "a process limit binds the tests' own account; run as root";
  auto prof = profile();
  auto p = start(*prof, {"--nproc=1"}, true);
  const std::string why = "start the engine: start a thread: Resource temporarily unavailable";
  p->Send(initializeRequest());
  EXPECT_EQ(p->Next(), errorAnswer(1, why));
  p->Send(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})");
  EXPECT_EQ(p->Next(), errorAnswer(2, why));
  p->Send(streamRequest(3, "s1"));
  EXPECT_EQ(p->Next(), errorAnswer(3, why));
  p->CloseStdin();
  EXPECT_EQ(p->Wait(), 0);
  EXPECT_EQ(p->Stderr(), "");
}

TEST_F(ResourcesTest, ManyTurnsRunUnderATightProcessLimit) {
  if (!canLimitThreads()) GTEST_SKIP() << "a process limit binds the tests' own account; run as root";
  // Once a thread a turn needed; now far fewer threads than turns.
  constexpr int kTurns = 150;
  auto prof = profile();
  auto p = start(*prof, {"--nproc=12"}, true);
  p->Send(initializeRequest());
  auto init = p->Until([](const std::string& f) { return isAnswer(f, 1); });
  ASSERT_FALSE(init.empty());
  EXPECT_EQ(init.back(), kInitializeAnswer);
  EXPECT_EQ(runTurns(*p, kTurns), std::vector<std::string>{});
  p->CloseStdin();
  EXPECT_EQ(p->Wait(), 0);
  EXPECT_EQ(p->Stderr(), "");
}

TEST_F(ResourcesTest, TurnsThatGetNoDescriptorSayWhyAndTheRestGoOn) {
  if (!kSurvivesNoDescriptors) GTEST_SKIP() << "the sanitizers' runtime itself fails without descriptors";
  // Room for the program's own descriptors and a few connections, not for
  // one per turn.
  constexpr int kTurns = 40;
  api.SetScript([](const std::string&) { return Script::Held(SSE({kWholeTurn[0]})); });
  auto prof = profile();
  auto p = start(*prof, {"--nofile=24"}, false);
  p->Send(initializeRequest());
  ASSERT_FALSE(p->Until([](const std::string& f) { return isAnswer(f, 1); }).empty());
  for (int t = 0; t < kTurns; ++t) p->Send(streamRequest(100 + t, "s" + std::to_string(t)));
  // Turns without a descriptor fail at once, naming it; the others hold.
  std::set<int> failed;
  auto deadline = std::chrono::steady_clock::now() + kFrameTimeout;
  while (failed.empty() && std::chrono::steady_clock::now() < deadline) {
    auto f = p->Next();
    ASSERT_TRUE(f) << "output ended: " << p->Stderr();
    for (int t = 0; t < kTurns; ++t) {
      if (!isAnswer(*f, 100 + t)) continue;
      EXPECT_NE(f->find("Too many open files"), std::string::npos) << *f;
      failed.insert(t);
    }
  }
  ASSERT_FALSE(failed.empty());
  // Shutdown cancels the turns that hold; each answers at once, though no
  // descriptor is left to spare.
  p->Send(R"({"jsonrpc":"2.0","id":3,"method":"shutdown"})");
  const auto start = std::chrono::steady_clock::now();
  std::set<int> answered = failed;
  bool shutdownAnswered = false;
  while (answered.size() < kTurns || !shutdownAnswered) {
    auto f = p->Next();
    ASSERT_TRUE(f) << answered.size() << " turns answered";
    if (isAnswer(*f, 3)) shutdownAnswered = true;
    for (int t = 0; t < kTurns; ++t) {
      if (isAnswer(*f, 100 + t)) answered.insert(t);
    }
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
  api.Release();
  p->CloseStdin();
  EXPECT_EQ(p->Wait(), 0);
}

// What the API sends beyond what a turn needs is not held: a failed status's
// body past its first 64 KiB, an event that never ends.
TEST_F(ResourcesTest, AHugeFailedBodyKeepsItsHeadAndIsNotHeld) {
  static constexpr size_t kBody = 64 << 20;
  static constexpr size_t kPiece = 1 << 20;
  api.SetScript([](const std::string& body) {
    if (body.find("warm-up") != std::string::npos) return Script::Events(SSE(kWholeTurn));
    Script s = Script::Failed(500, R"({"type":"error","error":{"type":"api_error","message":")");
    auto sent = std::make_shared<size_t>(s.body.size());
    s.more = [sent](std::string& out) {
      out.assign(std::min(kPiece, kBody - *sent), 'x');
      *sent += out.size();
      return *sent < kBody;
    };
    return s;
  });
  auto prof = profile();
  auto p = startWarm(*prof);
  const long idle = p->PeakRSSKiB();
  p->Send(streamRequest(2, "s1"));
  auto frames = p->Until([](const std::string& f) { return isAnswer(f, 2); });
  ASSERT_FALSE(frames.empty());
  const std::string& answer = frames.back();
  EXPECT_NE(answer.find(core::Cat("(cut at 65536 of ", kBody, " bytes)")), std::string::npos) << answer.substr(0, 300);
  EXPECT_LT(answer.size(), size_t{80 << 10});
  // Twice what a turn holds at most: the head kept and the buffers in flight.
  if (kMeasuresMemory) {
    EXPECT_LT(p->PeakRSSKiB() - idle, 2 * 4 * 1024) << "KiB over the idle program";
  }
  p->CloseStdin();
  EXPECT_EQ(p->Wait(), 0);
}

TEST_F(ResourcesTest, AnEventThatNeverEndsIsCutAtTheLimit) {
  static constexpr size_t kLines = 8 << 20;  // of 10 bytes: 80 MiB with no blank line
  api.SetScript([](const std::string& body) {
    if (body.find("warm-up") != std::string::npos) return Script::Events(SSE(kWholeTurn));
    Script s = Script::Events(SSE({kWholeTurn[0]}));
    auto sent = std::make_shared<size_t>(0);
    s.more = [sent](std::string& out) {
      out.clear();
      for (int i = 0; i < 4096 && *sent < kLines; ++i, ++*sent) out += "data: xyz\n";
      return *sent < kLines;
    };
    return s;
  });
  auto prof = profile();
  auto p = startWarm(*prof);
  const long idle = p->PeakRSSKiB();
  p->Send(streamRequest(2, "s1"));
  auto frames = p->Until([](const std::string& f) { return isAnswer(f, 2); });
  ASSERT_GE(frames.size(), 2u);
  EXPECT_EQ(EventOf(frames[frames.size() - 2]),
            R"({"type":"error","error":{"code":"stream_error","message":"sse scan: event data longer than 16777216 bytes"}})");
  EXPECT_EQ(frames.back(), nullAnswer(2));
  // Twice the event's limit, with what its data costs to gather.
  if (kMeasuresMemory) {
    EXPECT_LT(p->PeakRSSKiB() - idle, 2 * 32 * 1024) << "KiB over the idle program";
  }
  p->CloseStdin();
  EXPECT_EQ(p->Wait(), 0);
}

}  // namespace
}  // namespace e2e

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new support::NetworkEnvironment);
  return RUN_ALL_TESTS();
}
