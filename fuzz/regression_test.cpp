// Replays every seed and every saved crash input through its fuzz target in
// the ordinary build, so a change that breaks a property shows up in ctest
// without a fuzzing run. A failing input aborts the test with the property's
// message.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <ostream>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/targets.h"

namespace {

namespace fs = std::filesystem;

struct Input {
  std::string target;
  fs::path path;
};

// Shown in test listings and failures instead of the struct's raw bytes.
void PrintTo(const Input& in, std::ostream* os) { *os << in.target << ": " << in.path.string(); }

using TargetFn = void (*)(std::string_view);

TargetFn targetFor(const std::string& name) {
  if (name == "frame") return fuzzing::FrameTarget;
  if (name == "conn") return fuzzing::ConnTarget;
  if (name == "json") return fuzzing::JSONTarget;
  if (name == "sse") return fuzzing::SSETarget;
  if (name == "config") return fuzzing::ConfigTarget;
  if (name == "serve") return fuzzing::ServeTarget;
  return nullptr;
}

std::vector<Input> inputs() {
  std::vector<Input> out;
  for (const char* kind : {"corpus", "regressions"}) {
    for (const char* target : {"frame", "conn", "json", "sse", "config", "serve"}) {
      fs::path dir = fs::path(ORVANE_FUZZ_DIR) / kind / target;
      if (!fs::is_directory(dir)) continue;
      std::vector<fs::path> files;
      for (const auto& entry : fs::directory_iterator(dir)) {
        // READMEs describe a folder; they are not inputs.
        if (entry.is_regular_file() && !entry.path().filename().string().starts_with("README")) {
          files.push_back(entry.path());
        }
      }
      std::sort(files.begin(), files.end());
      for (auto& f : files) out.push_back({target, std::move(f)});
    }
  }
  return out;
}

class FuzzInputs : public testing::TestWithParam<Input> {};

TEST_P(FuzzInputs, HoldsEveryProperty) {
  const Input& in = GetParam();
  TargetFn fn = targetFor(in.target);
  ASSERT_NE(fn, nullptr);
  std::ifstream file(in.path, std::ios::binary);
  ASSERT_TRUE(file) << in.path;
  std::string data((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  fn(data);
}

std::string testName(const testing::TestParamInfo<Input>& info) {
  std::string kind = info.param.path.parent_path().parent_path().filename().string();
  std::string name = kind + "_" + info.param.target + "_" + info.param.path.filename().string();
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name + "_" + std::to_string(info.index);
}

INSTANTIATE_TEST_SUITE_P(Fuzz, FuzzInputs, testing::ValuesIn(inputs()), testName);

}  // namespace
