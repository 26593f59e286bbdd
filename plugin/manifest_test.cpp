/*
 * Checks manifest validation and the manifest's JSON form. A validation case starts from a
 * manifest that passes, changes some of its fields and compares the whole error text, which pins
 * down both the order of the checks and their wording. The default for activation has its own
 * test, because Validate writes to the manifest it is checking. The JSON test compares exact text,
 * then reads that text back and marshals it again.
 */
#include "plugin/manifest.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/json/fields.h"
#include "core/testing/status_matchers.h"

namespace plugin {
namespace {

using core::test::FailsWith;
using core::test::IsOk;

// Sets activation explicitly, so Validate has nothing to fill in and a case differs from a valid
// manifest just by what it changes.
Manifest ValidManifest() {
  Manifest m;
  m.Name = "p";
  m.Version = "1.0.0";
  m.Activation = "eager";
  m.Executable = "bin/p";
  return m;
}

// Description and schema stay unset; the case of a tool without them relies on that to show that a
// name is enough.
ToolContract Tool(std::string name) {
  ToolContract t;
  t.Name = std::move(name);
  return t;
}

// Cases with two faults prove the order: the message of the earlier check must come back alone. A
// new check in Validate needs such a case against its neighbours.
TEST(ManifestValidate, ChecksInOrderAndStopsAtTheFirstFailure) {
  struct Case {
    const char* name;
    std::function<void(Manifest&)> change;
    std::string want;  // empty: valid
  };
  const Case cases[] = {
      {"valid as is", [](Manifest&) {}, ""},
      {"no name", [](Manifest& m) { m.Name.clear(); }, "manifest.name is required"},
      {"no name and no version",
       [](Manifest& m) {
         // Both fields are empty, yet the expected text names just the first: Validate returns at
         // once instead of collecting faults.
         m.Name.clear();
         m.Version.clear();
       },
       "manifest.name is required"},
      {"no version", [](Manifest& m) { m.Version.clear(); }, "manifest.version is required"},
      {"no executable", [](Manifest& m) { m.Executable.clear(); }, "manifest.executable is required"},
      {"executable from a letter", [](Manifest& m) { m.Executable = "p"; }, ""},
      {"executable from dot slash", [](Manifest& m) { m.Executable = "./p"; }, ""},
      {"executable from dot dot slash", [](Manifest& m) { m.Executable = "../bin/p"; }, ""},
      {"absolute executable", [](Manifest& m) { m.Executable = "/usr/bin/p"; },
       R"(manifest.executable must be relative to plugin dir, got "/usr/bin/p")"},
      {"backslash executable", [](Manifest& m) { m.Executable = R"(\bin\p)"; },
       R"(manifest.executable must be relative to plugin dir, got "\\bin\\p")"},
      {"absolute executable before a bad activation",
       [](Manifest& m) {
         // Either value is refused alone. The message is about "/p", so the path is checked before
         // the activation word.
         m.Executable = "/p";
         m.Activation = "never";
       },
       R"(manifest.executable must be relative to plugin dir, got "/p")"},
      {"lazy", [](Manifest& m) { m.Activation = "lazy"; }, ""},
      {"sidecar", [](Manifest& m) { m.Activation = "sidecar"; }, ""},
      {"activation in other case", [](Manifest& m) { m.Activation = "Lazy"; },
       R"(manifest.activation "Lazy" not one of lazy/eager/sidecar)"},
      {"activation with a quote", [](Manifest& m) { m.Activation = "a\"b"; },
       R"(manifest.activation "a\"b" not one of lazy/eager/sidecar)"},
      {"second tool without name", [](Manifest& m) { m.Contracts.Tools = std::vector{Tool("a"), Tool("")}; },
       "manifest.contracts.tools[1].name is required"},
      {"tool without description or schema", [](Manifest& m) { m.Contracts.Tools = std::vector{Tool("a")}; }, ""},
      {"tool before provider",
       [](Manifest& m) {
         // The unnamed tool and the provider without models are both faults; the tool at index 0
         // is reported, so tools come before the provider.
         m.Contracts.Tools = std::vector{Tool("")};
         m.Contracts.Provider = ProviderContract{};
       },
       "manifest.contracts.tools[0].name is required"},
      {"provider without models", [](Manifest& m) { m.Contracts.Provider = ProviderContract{}; },
       "manifest.contracts.provider.models cannot be empty when provider contract is set"},
      {"provider with empty models",
       [](Manifest& m) { m.Contracts.Provider = ProviderContract{std::vector<std::string>{}}; },
       "manifest.contracts.provider.models cannot be empty when provider contract is set"},
      {"provider with one empty model word",
       [](Manifest& m) { m.Contracts.Provider = ProviderContract{std::vector<std::string>{""}}; }, ""},
      {"channel with neither name nor tool",
       [](Manifest& m) { m.Contracts.Channels = std::vector{ChannelContract{"c", "out"}, ChannelContract{}}; },
       "manifest.contracts.channels[1].name is required"},
      {"channel without outbound tool",
       [](Manifest& m) { m.Contracts.Channels = std::vector{ChannelContract{"c", ""}}; },
       "manifest.contracts.channels[0].outboundTool is required"},
      {"provider before channels",
       [](Manifest& m) {
         // The default channel lacks its name as well, but the provider's message wins, so
         // channels are checked after the provider.
         m.Contracts.Provider = ProviderContract{};
         m.Contracts.Channels = std::vector{ChannelContract{}};
       },
       "manifest.contracts.provider.models cannot be empty when provider contract is set"},
      {"blank names and keywords are not checked",
       [](Manifest& m) {
         // A single space passes as a name because the check is for emptiness, and an empty
         // keyword raises no error at all.
         m.Name = " ";
         m.Contracts.PreservedKeywords = std::vector<std::string>{""};
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, since both the change and Validate may write to it.
    Manifest m = ValidManifest();
    c.change(m);
    auto st = m.Validate();
    if (c.want.empty()) {
      EXPECT_THAT(st, IsOk());
    } else {
      // Must be an ASSERT: the next line reads the error, which a successful status does not have.
      ASSERT_THAT(st, FailsWith(c.want));
      // A validation error is the root of its chain. ServeOn wraps it once, so its message is
      // found one step down from "manifest invalid".
      EXPECT_EQ(st.error().Cause(), nullptr);
    }
  }
}

TEST(ManifestValidate, FillsInLazyOnlyOnceTheEarlierChecksPass) {
  Manifest m = ValidManifest();
  m.Activation.clear();
  ASSERT_TRUE(m.Validate());
  EXPECT_EQ(m.Activation, "lazy");

  // The absolute path fails before activation is looked at, so the empty word is still there
  // afterwards.
  Manifest early = ValidManifest();
  early.Activation.clear();
  early.Executable = "/abs";
  ASSERT_FALSE(early.Validate());
  EXPECT_EQ(early.Activation, "");

  // A later check failing still leaves the filled-in word.
  Manifest late = ValidManifest();
  late.Activation.clear();
  // The provider check runs after activation, so by the time it fails "lazy" has already been
  // written.
  late.Contracts.Provider = ProviderContract{};
  ASSERT_FALSE(late.Validate());
  EXPECT_EQ(late.Activation, "lazy");
}

TEST(Manifest, JSONUsesCamelCaseAndLeavesOutEmptyContracts) {
  Manifest m = ValidManifest();
  // Contracts with nothing set are still written, as an empty object; it is their members that are
  // left out.
  EXPECT_EQ(json::Marshal(m).value(),
            R"({"name":"p","version":"1.0.0","activation":"eager","executable":"bin/p","contracts":{}})");

  ToolContract withSchema = Tool("grep");
  // The blanks in this text are gone from the expected output: raw JSON is compacted when it is
  // marshalled.
  withSchema.InputSchema = json::Raw(R"({ "type" : "object" })");
  // "ls" has neither schema nor description: the output drops inputSchema but keeps description as
  // an empty string.
  m.Contracts.Tools = std::vector{withSchema, Tool("ls")};
  m.Contracts.Provider = ProviderContract{std::vector<std::string>{"m1"}};
  m.Contracts.Channels = std::vector{ChannelContract{"c", "send"}};
  m.Contracts.PreservedKeywords = std::vector<std::string>{"k"};
  const std::string want =
      R"({"name":"p","version":"1.0.0","activation":"eager","executable":"bin/p","contracts":{)"
      R"("tools":[{"name":"grep","description":"","inputSchema":{"type":"object"}},{"name":"ls","description":""}],)"
      R"("provider":{"models":["m1"]},"channels":[{"name":"c","outboundTool":"send"}],"preservedKeywords":["k"]}})";
  EXPECT_EQ(json::Marshal(m).value(), want);

  // Marshalling the decoded manifest again compares all its written members at once, through text.
  Manifest back;
  ASSERT_TRUE(json::Unmarshal(want, back));
  EXPECT_EQ(json::Marshal(back).value(), want);
}

}  // namespace
}  // namespace plugin
