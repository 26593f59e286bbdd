#include "cmd/orvane-minimax-provider-plugin/config.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/format.h"

namespace minimax {
namespace {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);  // a relative path may climb above its start
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(parts[k]);
  }
  if (out.empty()) return ".";
  return out;
}

std::string HomeDir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* result = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result != nullptr &&
      result->pw_dir != nullptr) {
    return result->pw_dir;
  }
  return "";
}

std::string ErrnoText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

}  // namespace

std::string JoinPath(std::initializer_list<std::string_view> elems) {
  std::string joined;
  for (std::string_view e : elems) {
    if (e.empty()) continue;
    if (!joined.empty()) joined.push_back('/');
    joined.append(e);
  }
  if (joined.empty()) return "";
  return CleanPath(joined);
}

std::string ProfileRoot() {
  if (const char* root = std::getenv("ORVANE_PROFILE_ROOT"); root != nullptr && *root != '\0') return root;
  return JoinPath({HomeDir(), ".orvane"});
}

std::string ConfigPath(std::string_view profileRoot) {
  return JoinPath({profileRoot, "plugins", "orvane-minimax-provider", "config.json"});
}

core::Status ReadConfig(const std::string& path, HostConfig& cfg) {
  // Only a regular file is read. Opening a FIFO for reading would wait for a
  // writer, and reading a device might never end, either way holding up the
  // host's initialize for ever; O_NONBLOCK lets the open return at once so
  // that fstat can tell what the path names before anything is read (it does
  // not change how a regular file reads). O_NOCTTY: a terminal named here
  // must not become the process's controlling terminal.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    if (errno == ENOENT) return {};
    return core::Fail(core::Cat("read ", path, ": open ", path, ": ", ErrnoText(errno)));
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    int err = errno;
    ::close(fd);
    return core::Fail(core::Cat("read ", path, ": stat ", path, ": ", ErrnoText(err)));
  }
  if (!S_ISREG(info.st_mode)) {
    ::close(fd);
    // A directory fails as reading it would: "read %s: read %s: is a directory".
    if (S_ISDIR(info.st_mode)) return core::Fail(core::Cat("read ", path, ": read ", path, ": ", ErrnoText(EISDIR)));
    return core::Fail(core::Cat("read ", path, ": not a regular file"));
  }
  std::string content;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return core::Fail(core::Cat("read ", path, ": read ", path, ": ", ErrnoText(err)));
    }
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
    if (content.size() > kMaxConfigBytes) {
      ::close(fd);
      return core::Fail(core::Cat("read ", path, ": file is larger than ", kMaxConfigBytes, " bytes"));
    }
  }
  ::close(fd);
  if (content.empty()) return {};
  if (auto st = json::Unmarshal(content, cfg); !st) {
    return core::Wrap(core::Cat("parse ", path), st);
  }
  return {};
}

std::string ChooseBaseURL(const HostConfig& cfg) {
  if (!cfg.BaseURL.empty()) return cfg.BaseURL;
  if (cfg.Region == "cn") return std::string(kChinaBaseURL);
  return std::string(kInternationalBaseURL);
}

}  // namespace minimax
