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
#include <string_view>
#include <vector>

#include "fuzz/targets.h"

namespace {

namespace fs = std::filesystem;

struct Input {
  const fuzzing::Target* target;
  fs::path path;
};

// Shown in test listings and failures instead of the struct's raw bytes.
void PrintTo(const Input& in, std::ostream* os) { *os << in.target->Name << ": " << in.path.string(); }

std::vector<Input> inputs() {
  std::vector<Input> out;
  for (const char* kind : {"corpus", "regressions"}) {
    for (const fuzzing::Target& target : fuzzing::kTargets) {
      fs::path dir = fs::path(ORVANE_FUZZ_DIR) / kind / target.Name;
      if (!fs::is_directory(dir)) continue;
      std::vector<fs::path> files;
      for (const auto& entry : fs::directory_iterator(dir)) {
        // READMEs describe a folder; they are not inputs.
        if (entry.is_regular_file() && !entry.path().filename().string().starts_with("README")) {
          files.push_back(entry.path());
        }
      }
      std::sort(files.begin(), files.end());
      for (auto& f : files) out.push_back({&target, std::move(f)});
    }
  }
  return out;
}

class FuzzInputs : public testing::TestWithParam<Input> {};

TEST_P(FuzzInputs, HoldsEveryProperty) {
  const Input& in = GetParam();
  std::ifstream file(in.path, std::ios::binary);
  ASSERT_TRUE(file) << in.path;
  std::string data((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  in.target->Run(data);
}

std::string testName(const testing::TestParamInfo<Input>& info) {
  std::string kind = info.param.path.parent_path().parent_path().filename().string();
  std::string name = kind + "_" + std::string(info.param.target->Name) + "_" + info.param.path.filename().string();
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name + "_" + std::to_string(info.index);
}

INSTANTIATE_TEST_SUITE_P(Fuzz, FuzzInputs, testing::ValuesIn(inputs()), testName);

// The build makes a fuzz binary for each name it reads from the rows of
// kTargets; a row written in another form would quietly get none.
TEST(FuzzTargets, BuildReadsEveryRow) {
  std::vector<std::string> table;
  for (const fuzzing::Target& target : fuzzing::kTargets) table.emplace_back(target.Name);
  std::vector<std::string> read;
  std::string_view names = ORVANE_FUZZ_NAMES;
  for (size_t start = 0; start <= names.size();) {
    size_t end = std::min(names.find(',', start), names.size());
    read.emplace_back(names.substr(start, end - start));
    start = end + 1;
  }
  EXPECT_EQ(read, table);
}

}  // namespace
