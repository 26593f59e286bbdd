/*
 * Checks how the plugin finds and reads its configuration: path joining, the profile root taken
 * from the environment, reading and rejecting files, and the choice of endpoint. The ProfileEnv
 * fixture gives a test its own scratch directory and puts back the environment variables the tests
 * change. Its write helper stores content where ConfigPath looks below that directory and returns
 * the path, which the tests pass to ReadConfig. The environment belongs to the whole process, so
 * these tests must not run in parallel threads of one process.
 */
#include "cmd/orvane-minimax-provider-plugin/config.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>

namespace minimax {
namespace {

namespace fs = std::filesystem;

TEST(JoinPath, CleansLexically) {
  struct Case {
    // Refers to a backing array that lives as long as the table, because the cases are
    // brace-initialised in place; a Case returned from a function would dangle.
    std::initializer_list<std::string_view> elems;
    std::string want;
  };
  // Empty elements are skipped, so "", "a", "", "b" gives "a/b" with no leading slash. A ".."
  // removes the name before it, vanishes at the root, and stays where a relative path has nothing
  // left to remove: "a/..", "..", "b" becomes "../b".
  const Case cases[] = {
      {{"/root", "plugins", "x", "config.json"}, "/root/plugins/x/config.json"},
      {{"/root/", "/plugins//", "x"}, "/root/plugins/x"},
      {{"", "a", "", "b"}, "a/b"},
      {{"/a/./b/../c", "d"}, "/a/c/d"},
      {{"/..", "a"}, "/a"},
      {{"../up", "a"}, "../up/a"},
      {{"a/..", "..", "b"}, "../b"},
      {{".orvane", "plugins"}, ".orvane/plugins"},
      {{"", ""}, ""},
      {{"a/"}, "a"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(JoinPath(c.elems), c.want);
  }
}

class ProfileEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    // Kept as optionals so that a variable that was unset is unset again afterwards, not left as
    // an empty string.
    saveRoot_ = getenvOr("ORVANE_PROFILE_ROOT");
    saveHome_ = getenvOr("HOME");
    // The process id and the test name keep simultaneous runs and the tests of one run apart.
    dir_ = fs::temp_directory_path() / ("minimax-config-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    restore("ORVANE_PROFILE_ROOT", saveRoot_);
    restore("HOME", saveHome_);
    fs::remove_all(dir_);
  }
  // Copies the value, since a later setenv may invalidate the pointer getenv returned.
  static std::optional<std::string> getenvOr(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  }
  static void restore(const char* name, const std::optional<std::string>& v) {
    if (v) {
      setenv(name, v->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  std::string write(const std::string& content) {
    fs::path p = ConfigPath(dir_.string());
    fs::create_directories(p.parent_path());
    // The temporary stream is closed at the end of this statement, so the content is on file
    // before the path is returned. Opening truncates, so a second call replaces the earlier
    // content.
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }
  std::optional<std::string> saveRoot_, saveHome_;
  fs::path dir_;
};

TEST_F(ProfileEnv, ProfileRootFromEnvironmentOrHome) {
  // The root is used as given, without a check that it exists.
  setenv("ORVANE_PROFILE_ROOT", "/does/not/exist", 1);
  EXPECT_EQ(ConfigPath(ProfileRoot()), "/does/not/exist/plugins/orvane-minimax-provider/config.json");
  // An empty variable counts as unset, so the root comes from HOME, whose trailing slash is
  // cleaned away.
  setenv("ORVANE_PROFILE_ROOT", "", 1);
  setenv("HOME", "/home/someone/", 1);
  EXPECT_EQ(ProfileRoot(), "/home/someone/.orvane");
  unsetenv("ORVANE_PROFILE_ROOT");
  EXPECT_EQ(ProfileRoot(), "/home/someone/.orvane");
}

TEST_F(ProfileEnv, ReadsAndRejectsFiles) {
  struct Case {
    const char* name;
    std::string content;
    std::string wantPrefix;  // empty: success
  };
  // A file of zero bytes reads as an empty configuration, but one holding only white space is a
  // parse error. Numbers are strict: neither "8192" in quotes nor 1.5 passes for an integer.
  const Case cases[] = {
      {"empty object", "{}", ""},
      {"null", "null", ""},
      {"empty file", "", ""},
      {"unknown members", R"({"api_key":"k","model":"x"})", ""},
      {"white space only", "  \n", "parse "},
      {"not json", "{api_key}", "parse "},
      {"text for integer", R"({"max_tokens_default":"8192"})", "parse "},
      {"fraction for integer", R"({"max_tokens_default":1.5})", "parse "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = write(c.content);
    HostConfig cfg;
    auto st = ReadConfig(path, cfg);
    if (c.wantPrefix.empty()) {
      EXPECT_TRUE(st) << st.error().Message();
    } else {
      ASSERT_FALSE(st);
      // Finding the prefix at position 0 means the message starts with it; the parser's own detail
      // after the path is left open.
      EXPECT_EQ(st.error().Message().rfind(c.wantPrefix + path + ": ", 0), 0u) << st.error().Message();
    }
  }
}

TEST_F(ProfileEnv, MissingFileReadsAsEmptyOtherFailuresDoNot) {
  HostConfig cfg;
  EXPECT_TRUE(ReadConfig((dir_ / "no/such/dir/config.json").string(), cfg));
  EXPECT_TRUE(cfg.APIKey.empty());

  // Something that exists but can't be read as a file must be an error, not an empty
  // configuration.
  fs::create_directories(dir_ / "adir");
  auto st = ReadConfig((dir_ / "adir").string(), cfg);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message().rfind("read " + (dir_ / "adir").string() + ": ", 0), 0u) << st.error().Message();
}

TEST_F(ProfileEnv, OnlyARegularFileIsRead) {
  const std::string fifo = (dir_ / "fifo.json").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string link = (dir_ / "link.json").string();
  // The link is followed to judge the file type, yet the error names the link, the path the caller
  // gave.
  fs::create_symlink(fifo, link);
  const std::string adir = (dir_ / "adir").string();
  fs::create_directories(adir);
  struct Case {
    const char* name;
    std::string path;
    std::string want;
  };
  const Case cases[] = {
      {"fifo", fifo, "read " + fifo + ": not a regular file"},
      {"symlink to a fifo", link, "read " + link + ": not a regular file"},
      {"character device", "/dev/null", "read /dev/null: not a regular file"},
      {"directory", adir, "read " + adir + ": read " + adir + ": is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HostConfig cfg;
    // Runs on its own thread because opening a fifo for reading can block until a writer appears.
    // The references it captures stay valid: result is declared after cfg, and its destructor
    // waits for the task.
    auto result = std::async(std::launch::async, [&] { return ReadConfig(c.path, cfg); });
    // Only fires when the read waits for a writer; a writer that comes and
    // goes then ends it, so a failure is reported rather than a hang.
    if (result.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << "reading " << c.path << " did not return";
      // Non-blocking, so that this open fails at once instead of hanging when no reader has the
      // fifo open.
      int w = ::open(c.path.c_str(), O_WRONLY | O_NONBLOCK);
      if (w >= 0) ::close(w);
    }
    auto st = result.get();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.want);
  }
}

TEST_F(ProfileEnv, CaseInsensitiveKeysAndBaseURLChoice) {
  HostConfig cfg;
  // Keys match in any letter case, and a key of one space is kept untrimmed, so it doesn't count
  // as empty.
  ASSERT_TRUE(ReadConfig(write(R"({"API_KEY":" ","Region":"cn","max_tokens_default":8192})"), cfg));
  EXPECT_EQ(cfg.APIKey, " ");
  EXPECT_EQ(cfg.MaxTokensDefault, 8192);
  EXPECT_EQ(ChooseBaseURL(cfg), kChinaBaseURL);
  // Unlike the keys, the region value is case-sensitive: "CN" falls through to the international
  // endpoint.
  cfg.Region = "CN";
  EXPECT_EQ(ChooseBaseURL(cfg), kInternationalBaseURL);
  cfg.Region = "cn";
  // A set base URL beats the region and comes back unchanged, trailing slashes included.
  cfg.BaseURL = "https://127.0.0.1:9/x//";
  EXPECT_EQ(ChooseBaseURL(cfg), "https://127.0.0.1:9/x//");
}

}  // namespace
}  // namespace minimax
