// The edges of the process, as hosts really hand them over: a host that
// goes away while a turn streams, standard input and output that are
// non-blocking, a configuration path that names no regular file. The
// program neither dies of them, nor hangs, nor garbles a frame.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/e2e/api_server.h"
#include "tests/e2e/harness.h"
#include "tests/e2e/host.h"
#include "tests/support/certs.h"

namespace e2e {
namespace {

// Holds a scripted stream back until the test opens it, and tells when the
// server has written all of it. Shared with the server's threads.
class Gate {
 public:
  void Open() { set(open_); }
  void Finish() { set(finished_); }
  // Both bounds fire only when something is wrong.
  bool WaitOpen() { return wait(open_); }
  bool WaitFinished() { return wait(finished_); }

 private:
  void set(bool& flag) {
    {
      std::lock_guard lock(mu_);
      flag = true;
    }
    cv_.notify_all();
  }
  bool wait(const bool& flag) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kFrameTimeout, [&] { return flag; });
  }
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  bool finished_ = false;
};

std::string delta(const std::string& text) {
  return R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":")" + text + R"("}})";
}

const std::string kStart = R"({"type":"message_start","message":{"usage":{"input_tokens":1}}})";
const std::string kBlock = R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})";
const std::string kEnd = SSE({R"({"type":"content_block_stop","index":0})",
                              R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":2}})",
                              R"({"type":"message_stop"})"});
const std::string kEndChunk =
    R"({"type":"message_end","stop_reason":"end_turn","usage":{"input_tokens":0,"output_tokens":2}})";

// A turn that sends "before", waits for the gate, then sends texts and ends.
// The server asks for more only once it has written the last piece, so the
// second call marks the whole stream written.
Script gatedTurn(std::shared_ptr<Gate> gate, std::vector<std::string> texts) {
  Script s = Script::Events(SSE({kStart, kBlock, delta("before")}));
  auto calls = std::make_shared<int>(0);
  s.more = [gate, texts = std::move(texts), calls](std::string& out) {
    if ((*calls)++ > 0) {
      gate->Finish();
      return false;
    }
    gate->WaitOpen();
    for (const std::string& t : texts) out += SSE({delta(t)});
    out += kEnd;
    return true;
  };
  return s;
}

class EdgesTest : public ::testing::Test {
 protected:
  Plugin::Options options(const Profile& profile) const {
    Plugin::Options opts;
    opts.exe = PluginPath();
    opts.env["ORVANE_PROFILE_ROOT"] = profile.Root();
    opts.env["SSL_CERT_FILE"] = support::TestCerts().CAFile;
    return opts;
  }
  std::string config() const {
    return R"({"api_key":")" + std::string(kAPIKey) + R"(","base_url":")" + api_.URL() + R"("})";
  }
  static bool isDelta(const std::string& frame, const std::string& text) {
    return EventOf(frame) == R"({"type":"text_delta","text":")" + text + R"("})";
  }

  APIServer api_;
};

TEST_F(EdgesTest, HostClosingItsEndOfStdoutEndsTheTurnsNotTheProcess) {
  auto first = std::make_shared<Gate>();
  auto second = std::make_shared<Gate>();
  second->Open();
  api_.SetScript([=](const std::string& body) {
    if (body.find("second") != std::string::npos) return gatedTurn(second, std::vector<std::string>(64, "two"));
    return gatedTurn(first, std::vector<std::string>(64, "after"));
  });
  Profile profile(config());
  Plugin p(options(profile));
  p.Send(initializeRequest());
  ASSERT_FALSE(p.Until([](const std::string& f) { return isAnswer(f, 1); }).empty());
  p.Send(streamRequest(2, "s1", "first"));
  ASSERT_FALSE(p.Until([](const std::string& f) { return isDelta(f, "before"); }).empty());

  // The host goes away from the output while the turn streams; everything the
  // program writes from here on fails.
  p.CloseStdout();
  first->Open();
  // The failed notification ends the turn; its stream is still taken to
  // the end rather than left waiting on the turn.
  ASSERT_TRUE(first->WaitFinished()) << "the first turn's stream was never read to its end";
  // The program still reads its input and serves the next turn, which a
  // process killed by its first failed write could not.
  p.Send(streamRequest(3, "s2", "second"));
  ASSERT_TRUE(api_.WaitRequests(2)) << "the second turn never reached the server";
  ASSERT_TRUE(second->WaitFinished()) << "the second turn's stream was never read to its end";
  EXPECT_FALSE(p.Wait(0ms)) << "the process ended before its input did";
  p.CloseStdin();
  EXPECT_EQ(p.Wait(), 0);
  EXPECT_EQ(p.Stderr(), "");
}

TEST_F(EdgesTest, NonBlockingStdioIsWaitedOnAndFramesStayWhole) {
  // Every delta's chunk is four times the output pipe, so each one fills it
  // and its writer must wait for the host, mid-frame, again and again.
  constexpr int kPipeBytes = 4096;
  std::vector<std::string> texts;
  for (int i = 0; i < 48; ++i) texts.push_back(std::to_string(i) + std::string(4 * kPipeBytes, static_cast<char>('a' + i % 26)));
  auto gate = std::make_shared<Gate>();
  api_.SetScript([gate, texts](const std::string&) { return gatedTurn(gate, texts); });
  Profile profile(config());
  Plugin::Options opts = options(profile);
  opts.nonBlockingStdio = true;
  opts.stdoutPipeBytes = kPipeBytes;
  Plugin p(opts);
  ASSERT_NE(p.FdFlags(0) & O_NONBLOCK, 0);
  ASSERT_NE(p.FdFlags(1) & O_NONBLOCK, 0);

  // The program reads before the host has written anything.
  p.Send(initializeRequest());
  auto init = p.Until([](const std::string& f) { return isAnswer(f, 1); });
  ASSERT_EQ(init.size(), 2u);
  EXPECT_EQ(init[1], kInitializeAnswer);

  p.Send(streamRequest(2, "s1"));
  auto head = p.Until([](const std::string& f) { return isDelta(f, "before"); });
  ASSERT_EQ(head.size(), 2u);
  EXPECT_EQ(EventOf(head[0]), R"({"type":"message_start"})");

  // A slow host: it reads nothing while the rest of the turn comes in and
  // the program's writes meet a full pipe.
  p.PauseReading();
  gate->Open();
  ASSERT_TRUE(gate->WaitFinished());
  p.ResumeReading();
  auto rest = p.Until([](const std::string& f) { return isAnswer(f, 2); });
  ASSERT_EQ(rest.size(), texts.size() + 2);
  for (size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(isDelta(rest[i], texts[i])) << rest[i].substr(0, 200);
  }
  EXPECT_EQ(EventOf(rest[texts.size()]), kEndChunk);
  EXPECT_EQ(rest.back(), nullAnswer(2));

  // The flags belong to the host as well; the program left them as they were.
  EXPECT_NE(p.FdFlags(0) & O_NONBLOCK, 0);
  EXPECT_NE(p.FdFlags(1) & O_NONBLOCK, 0);
  p.CloseStdin();
  EXPECT_EQ(p.Wait(), 0);
  EXPECT_EQ(p.Stderr(), "");
}

TEST_F(EdgesTest, AFifoAsConfigurationIsRefusedWithoutWaiting) {
  // No one ever writes the FIFO: reading it would wait for ever, and every
  // later initialize would wait behind the first.
  Profile profile(std::nullopt);
  std::filesystem::create_directories(std::filesystem::path(profile.ConfigPath()).parent_path());
  ASSERT_EQ(::mkfifo(profile.ConfigPath().c_str(), 0600), 0);
  Plugin p(options(profile));
  p.Send(initializeRequest(1));
  p.Send(initializeRequest(2));
  p.Send(R"({"jsonrpc":"2.0","id":3,"method":"tools/list"})");
  // Answered in any order: the three run concurrently.
  std::map<int, std::string> answers;
  p.Until([&](const std::string& f) {
    for (int id = 1; id <= 3; ++id) {
      if (isAnswer(f, id)) answers[id] = f;
    }
    return answers.size() == 3;
  });
  ASSERT_EQ(answers.size(), 3u) << "not every request was answered";
  const std::string want = "plugin init: read " + profile.ConfigPath() + ": not a regular file";
  EXPECT_EQ(answers[1], errorAnswer(1, want));
  EXPECT_EQ(answers[2], errorAnswer(2, want));
  EXPECT_EQ(answers[3], R"({"jsonrpc":"2.0","id":3,"result":{"tools":null}})");
  p.CloseStdin();
  EXPECT_EQ(p.Wait(), 0);
}

}  // namespace
}  // namespace e2e

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new support::NetworkEnvironment);
  return RUN_ALL_TESTS();
}
