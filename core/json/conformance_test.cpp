// Every input of the JSON parsing conformance suite: files named y_ must be
// accepted, n_ rejected, and i_ (left open by the JSON grammar) must give the
// outcome this reader has chosen for them, without a crash or a hang.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "core/format.h"
#include "core/json/fields.h"

namespace {

namespace fs = std::filesystem;

const fs::path kDir = ORVANE_JSON_CONFORMANCE_DIR;

// The open cases this reader rejects: texts in UTF-16 and texts that begin
// with a byte-order mark, which is not JSON white space. Every other open
// case is accepted: invalid UTF-8 and lone surrogates read as U+FFFD, huge
// numbers and exponents are kept as literals (a record member that cannot
// hold one fails when it is read), and 500 levels are within the depth bound.
const std::set<std::string> kRejectedOpenCases = {
    "i_string_UTF-16LE_with_BOM.json",
    "i_string_utf16BE_no_BOM.json",
    "i_string_utf16LE_no_BOM.json",
    "i_structure_UTF-8_BOM_empty_object.json",
};

// A parse that has not finished after this long is taken as a hang.
constexpr auto kParseLimit = std::chrono::seconds(60);

std::vector<std::string> SuiteFiles() {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(kDir, ec)) {
    if (entry.path().extension() == ".json") names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string ReadBytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Outcome {
  bool finished = false;
  bool accepted = false;
  std::string error;
  // Each way of reading the text ("raw", "value", "validate") that disagreed
  // with Parse, accepting or refusing it or giving another error.
  std::vector<std::string> disagreements;
  std::string compact;       // the accepted text written back as a raw value
  std::string compactAgain;  // and that written once more
  std::string fromRead;      // the raw value as read, written from its text
  std::string fromTree;      // the parsed tree written
};

// The outcome of one way of reading, as text to compare.
std::string Verdict(const core::Status& st) { return st ? "accepted" : "rejected: " + st.error().Message(); }

// Parses on a task of its own so a hang fails the test instead of the run.
Outcome ParseWithLimit(std::string text) {
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    Outcome out;
  };
  auto shared = std::make_shared<Shared>();
  std::thread([shared, text = std::move(text)] {
    Outcome o;
    auto doc = json::Parse(text);
    o.accepted = bool(doc);
    const std::string want = doc ? "accepted" : "rejected: " + doc.error().Message();
    if (!doc) o.error = doc.error().Message();

    // Every way in reads the text alike: the scanner as a raw value or a
    // generic one, or only checking it, and simdjson building the tree.
    json::Raw raw;
    json::Value value;
    std::string repaired;
    const std::pair<const char*, std::string> ways[] = {
        {"raw", Verdict(json::Unmarshal(text, raw))},
        {"value", Verdict(json::Unmarshal(text, value))},
        {"validate", Verdict(json::Validate(text, repaired))},
    };
    for (const auto& [way, verdict] : ways) {
      if (verdict != want) o.disagreements.push_back(core::Cat(way, ": ", verdict));
    }
    if (doc) {
      auto once = json::Marshal(json::Raw(text));
      o.compact = once ? *once : "write failed: " + once.error().Message();
      if (once) {
        auto twice = json::Marshal(json::Raw(*once));
        o.compactAgain = twice ? *twice : "write failed: " + twice.error().Message();
      }
      auto fromRead = json::Marshal(raw);
      o.fromRead = fromRead ? *fromRead : "write failed: " + fromRead.error().Message();
      if (raw.Text != doc->Root().Bytes) o.disagreements.push_back("the raw value and the tree span different texts");
      json::Encoder tree;
      tree.WriteNode(doc->Root());
      o.fromTree = tree.Take();
    }
    o.finished = true;
    std::lock_guard lock(shared->mu);
    shared->out = std::move(o);
    shared->cv.notify_all();
  }).detach();
  std::unique_lock lock(shared->mu);
  shared->cv.wait_for(lock, kParseLimit, [&] { return shared->out.finished; });
  return shared->out;
}

TEST(JsonConformanceSuite, IsPresent) {
  ASSERT_TRUE(fs::is_directory(kDir)) << "conformance inputs not found at " << kDir;
  int y = 0, n = 0, i = 0;
  for (const auto& name : SuiteFiles()) {
    y += name.starts_with("y_");
    n += name.starts_with("n_");
    i += name.starts_with("i_");
  }
  EXPECT_GT(y, 90);
  EXPECT_GT(n, 180);
  EXPECT_GT(i, 30);
  for (const auto& name : kRejectedOpenCases) EXPECT_TRUE(fs::exists(kDir / name)) << name;
}

class JsonConformance : public testing::TestWithParam<std::string> {};

TEST_P(JsonConformance, File) {
  const std::string& name = GetParam();
  Outcome o = ParseWithLimit(ReadBytes(kDir / name));
  ASSERT_TRUE(o.finished) << "no outcome within the time limit";
  bool want = name.starts_with("y_") || (name.starts_with("i_") && !kRejectedOpenCases.contains(name));
  EXPECT_EQ(o.accepted, want) << (o.accepted ? "accepted" : "rejected: " + o.error);
  for (const std::string& d : o.disagreements) {
    ADD_FAILURE() << d << " (parse: " << (o.accepted ? "accepted" : o.error) << ")";
  }
  if (o.accepted) {
    // What was accepted can be written back, and writing is idempotent. A
    // value the reader kept is written from its text exactly as the tree of
    // it would be.
    EXPECT_FALSE(o.compact.starts_with("write failed")) << o.compact;
    EXPECT_EQ(o.compactAgain, o.compact);
    EXPECT_EQ(o.fromRead, o.compact);
    EXPECT_EQ(o.fromTree, o.compact);
  }
}

std::string TestName(const testing::TestParamInfo<std::string>& info) {
  std::string out;
  for (char c : info.param.substr(0, info.param.size() - 5)) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      out.push_back(c);
    } else if (c == '+') {
      out += "Plus";
    } else if (c == '-') {
      out += "Minus";
    } else if (c == '.') {
      out += "Dot";
    } else {
      out.push_back('_');
    }
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Suite, JsonConformance, testing::ValuesIn(SuiteFiles()), TestName);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(JsonConformance);

}  // namespace
