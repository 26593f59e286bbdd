/*
 * Checks the provider's initialisation from a configuration file, its manifest, and its refusal to
 * stream before it is initialised. The ProviderInit fixture points ORVANE_PROFILE_ROOT at a
 * scratch directory, so Init, which works out its path from the environment, reads what the test
 * wrote there. A recording host keeps the log lines, and the tests compare them, the returned
 * status and the plugin's read-only views with what the file should lead to.
 */
#include "cmd/orvane-minimax-provider-plugin/provider.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <vector>

#include "core/json/fields.h"
#include "core/testing/status_matchers.h"

namespace minimax {
namespace {

using core::test::FailsWith;
using ::testing::StartsWith;

namespace fs = std::filesystem;

// One recorded call to Log, with the attributes as JSON text so that they compare as a plain
// string.
struct LogLine {
  std::string Level, Msg, Attrs;
};

// Stands in for the host: it drops notifications and stores log lines. The tests read Lines
// without the lock, which works because Init logs on the calling thread before it returns.
class RecordingHost final : public plugin::HostAPI {
 public:
  void EmitNotification(const std::string&, json::Value) override {}
  void Log(const std::string& level, const std::string& msg, std::optional<json::Object> attrs) override {
    std::lock_guard lock(Mu);
    // Absent attributes are stored as "null", which keeps them distinct from an empty object.
    Lines.push_back({level, msg, attrs ? *json::Marshal(*attrs) : "null"});
  }
  std::mutex Mu;
  std::vector<LogLine> Lines;
};

class ProviderInit : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("ORVANE_PROFILE_ROOT");
    // Stays empty when the variable was unset, which tells TearDown to unset it again.
    if (old) saved_ = old;
    root_ = fs::temp_directory_path() / ("minimax-provider-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Only clears leftovers; the directory itself appears with the first write, so a test can also
    // run with no file at all.
    fs::remove_all(root_);
    setenv("ORVANE_PROFILE_ROOT", root_.c_str(), 1);
  }
  void TearDown() override {
    if (saved_) {
      setenv("ORVANE_PROFILE_ROOT", saved_->c_str(), 1);
    } else {
      unsetenv("ORVANE_PROFILE_ROOT");
    }
    fs::remove_all(root_);
  }
  // Built with the same ConfigPath that Init uses, so the error messages can be compared with it
  // as text.
  std::string path() const { return ConfigPath(root_.string()); }
  void write(const std::string& content) {
    fs::create_directories(fs::path(path()).parent_path());
    std::ofstream(path(), std::ios::binary) << content;
  }
  fs::path root_;
  std::optional<std::string> saved_;
};

TEST_F(ProviderInit, MissingKeyInEveryForm) {
  // The first entry means no file. The others are files that read without error but leave the key
  // empty, so they must end in the same message as the missing file.
  const std::optional<std::string> contents[] = {std::nullopt, "", "null", "{}", R"({"api_key":""})",
                                                 R"({"api_key":null,"region":"cn"})"};
  for (const auto& content : contents) {
    SCOPED_TRACE(content.value_or("<no file>"));
    // Removes the previous case's file, which the case without a file would otherwise read.
    fs::remove_all(root_);
    if (content) write(*content);
    MinimaxPlugin p;
    RecordingHost host;
    auto st = p.Init(core::Context::Background(), host);
    EXPECT_THAT(st, FailsWith("minimax: api_key missing in " + path()));
    EXPECT_TRUE(host.Lines.empty());
    // Init stores the client only after the key check, so a failed one leaves the plugin
    // uninitialised for streaming.
    EXPECT_EQ(p.ClientForTest(), nullptr);
  }
}

TEST_F(ProviderInit, LogsItsSettingsAndBuildsTheClient) {
  struct Case {
    const char* name;
    std::string config;
    std::string wantBase;     // as logged
    std::string clientBase;   // as the client uses it
    int64_t wantMax;
  };
  // A limit of zero or below is replaced by the default: both -1 and 0 end as 4096, while 8192 is
  // kept. The last case shows the two views of one address: the log has it as configured, the
  // client without its trailing slashes.
  const Case cases[] = {
      {"defaults", R"({"api_key":"k"})", "https://api.minimax.io/anthropic", "https://api.minimax.io/anthropic", 4096},
      {"mainland region", R"({"api_key":"k","region":"cn","max_tokens_default":8192})",
       "https://api.minimaxi.com/anthropic", "https://api.minimaxi.com/anthropic", 8192},
      {"region is case-sensitive", R"({"api_key":"k","region":"CN","max_tokens_default":-1})",
       "https://api.minimax.io/anthropic", "https://api.minimax.io/anthropic", 4096},
      {"base_url wins and keeps its slashes in the log", R"({"api_key":"k","region":"cn","base_url":"https://127.0.0.1:8443/x//","max_tokens_default":0})",
       "https://127.0.0.1:8443/x//", "https://127.0.0.1:8443/x", 4096},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write(c.config);
    MinimaxPlugin p;
    RecordingHost host;
    ASSERT_TRUE(p.Init(core::Context::Background(), host));
    ASSERT_EQ(host.Lines.size(), 1u);
    EXPECT_EQ(host.Lines[0].Level, "info");
    EXPECT_EQ(host.Lines[0].Msg, "minimax provider initialized");
    // The members come out sorted by name, not in the order Init lists them. Comparing the whole
    // text also proves that the API key is not among the logged attributes.
    EXPECT_EQ(host.Lines[0].Attrs, R"({"base":")" + c.wantBase + R"(","max_tokens_default":)" +
                                       std::to_string(c.wantMax) +
                                       R"(,"models":["MiniMax-M2.7","MiniMax-M2.7-highspeed"]})");
    // The plugin's own copy must hold the substituted limit too, since StreamAsync passes that
    // value to the request translation.
    EXPECT_EQ(p.Config().MaxTokensDefault, c.wantMax);
    ASSERT_NE(p.ClientForTest(), nullptr);
    EXPECT_EQ(p.ClientForTest()->BaseURL, c.clientBase);
    EXPECT_EQ(p.ClientForTest()->APIKey, "k");
  }
}

TEST_F(ProviderInit, ParseAndReadFailuresNameThePath) {
  write(R"({"api_key":"k","max_tokens_default":"4096"})");
  MinimaxPlugin p;
  RecordingHost host;
  auto st = p.Init(core::Context::Background(), host);
  ASSERT_THAT(st, FailsWith(StartsWith("parse " + path() + ": ")));

  // The file has to go first, because a directory can't be created at a path a file occupies.
  fs::remove_all(root_);
  fs::create_directories(path());  // a directory where the file should be
  MinimaxPlugin q;
  st = q.Init(core::Context::Background(), host);
  EXPECT_THAT(st, FailsWith(StartsWith("read " + path() + ": ")));
}

TEST(Provider, ManifestIsConstantAndValid) {
  MinimaxPlugin p;
  plugin::Manifest m = p.Manifest();
  EXPECT_TRUE(m.Validate());
  // Compares the exact text, so a changed name, version, model list or member order fails here.
  EXPECT_EQ(*json::Marshal(m),
            R"({"name":"orvane-minimax-provider","version":"0.1.0","activation":"lazy","executable":"orvane-minimax-provider-plugin","contracts":{"provider":{"models":["MiniMax-M2.7","MiniMax-M2.7-highspeed"]}}})");
  EXPECT_EQ(*json::Marshal(p.Manifest()), *json::Marshal(m));
}

TEST(Provider, StreamBeforeInitFails) {
  MinimaxPlugin p;
  // The missing client is noticed before the request is translated, so an empty request is enough
  // to reach this error.
  auto q = p.Stream(core::Context::Background(), "MiniMax-M2.7", canonical::TurnRequest{});
  EXPECT_THAT(q, FailsWith("minimax: not initialized"));
}

}  // namespace
}  // namespace minimax
