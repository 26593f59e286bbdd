/*
 * Feeds each input to the plugin's configuration code and checks properties that must hold for any
 * bytes. The input is first parsed as a record; if that works, it must survive being written and
 * read again. A sample of inputs also goes through a real file, whose reader must agree with the
 * record reader. Last, the start of the raw input is used as a path, whether or not it parsed.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "cmd/orvane-minimax-provider-plugin/config.h"
#include "core/format.h"
#include "core/json/fields.h"
#include "fuzz/harness.h"
#include "fuzz/targets.h"

namespace fuzzing {
namespace {

// One scratch file per process, rewritten for the inputs that exercise the
// file reader; removed at exit.
class ScratchFile {
 public:
  ScratchFile() {
    const char* dir = std::getenv("TMPDIR");
    path_ = core::Cat(dir != nullptr && *dir != '\0' ? dir : "/tmp", "/orvane-fuzz-config-XXXXXX");
    // mkstemp replaces the X characters in place, so afterwards path_ names the file that was
    // really created.
    fd_ = ::mkstemp(path_.data());
    Check(fd_ >= 0, "cannot create a scratch configuration file", path_);
  }
  ~ScratchFile() {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  const std::string& Put(std::string_view data) {
    // Emptied first, or a shorter input would keep the tail of a longer one before it.
    Check(::ftruncate(fd_, 0) == 0, "cannot truncate the scratch file");
    size_t done = 0;
    while (done < data.size()) {
      // pwrite may take only part of the data, so the loop goes on from done; empty data skips it
      // and leaves an empty file.
      ssize_t n = ::pwrite(fd_, data.data() + done, data.size() - done, static_cast<off_t>(done));
      Check(n > 0, "cannot write the scratch file");
      done += static_cast<size_t>(n);
    }
    return path_;
  }

 private:
  std::string path_;
  int fd_ = -1;
};

// A field added to HostConfig must be compared here too, or the round trips would not notice its
// loss.
bool sameConfig(const minimax::HostConfig& a, const minimax::HostConfig& b) {
  return a.APIKey == b.APIKey && a.Region == b.Region && a.BaseURL == b.BaseURL &&
         a.MaxTokensDefault == b.MaxTokensDefault;
}

// Depends on the bytes alone, so an input makes the same choice about the file each time it is
// run.
uint32_t fnv1a(std::string_view s) {
  uint32_t h = 2166136261u;
  for (char c : s) h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
  return h;
}

void checkPath(std::string_view text) {
  std::string p = minimax::JoinPath({text});
  if (text.empty()) {
    Check(p.empty(), "joining nothing gave a path", p);
    return;
  }
  Check(!p.empty(), "a cleaned path is empty");
  Check(p.find("//") == std::string::npos, "a cleaned path keeps a double separator", p);
  // The root is exempt, being nothing but a separator.
  Check(p == "/" || p.back() != '/', "a cleaned path keeps a trailing separator", p);
  Check(minimax::JoinPath({p}) == p, "cleaning a path twice changes it", p);
  std::string cfg = minimax::ConfigPath(text);
  Check(cfg.ends_with("plugins/orvane-minimax-provider/config.json"), "the configuration path lost its tail", cfg);
}

}  // namespace

void ConfigTarget(std::string_view data) {
  minimax::HostConfig cfg;
  const bool read = bool(json::Unmarshal(data, cfg));
  if (read) {
    auto once = json::Marshal(cfg);
    Check(bool(once), "a configuration that was read cannot be written");
    minimax::HostConfig back;
    Check(bool(json::Unmarshal(*once, back)) && sameConfig(cfg, back), "a configuration does not read back", *once);
    auto twice = json::Marshal(back);
    // Compares the two written texts, not the input, whose layout may differ from what Marshal
    // writes.
    Check(twice && *twice == *once, "a configuration written twice differs", *once);
    (void)minimax::ChooseBaseURL(cfg);
  }

  // A file round trip costs a few system calls; one input in eight is plenty
  // to keep the file reader covered without slowing the run.
  if (data.size() <= minimax::kMaxConfigBytes && fnv1a(data) % 8 == 0) {
    static ScratchFile file;
    minimax::HostConfig fromFile;
    auto st = minimax::ReadConfig(file.Put(data), fromFile);
    // An empty file must count as a default configuration, whatever the record reader said of
    // empty data.
    if (data.empty()) {
      Check(bool(st) && sameConfig(fromFile, minimax::HostConfig{}), "an empty file does not read as empty");
    } else {
      Check(bool(st) == read, "the file reader and the record reader disagree", Outcome(st));
      if (read) Check(sameConfig(fromFile, cfg), "the file reader reads another configuration");
    }
  }

  // substr clamps to the length, so shorter inputs pass whole.
  checkPath(data.substr(0, 256));
}

}  // namespace fuzzing
