#pragma once
// The provider's configuration: one JSON file under the host's profile
// directory, read once when the host initialises the plugin.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json/fields.h"

namespace minimax {

struct HostConfig {
  std::string APIKey;
  std::string Region;
  std::string BaseURL;
  int64_t MaxTokensDefault = 0;
};

// Output-token limit for turns that give none of their own.
inline constexpr int64_t kDefaultMaxTokens = 4096;
// A configuration file is a few hundred bytes; anything far larger is not
// one, and must not be read into memory whole.
inline constexpr size_t kMaxConfigBytes = 1 << 20;

inline constexpr std::string_view kInternationalBaseURL = "https://api.minimax.io/anthropic";
inline constexpr std::string_view kChinaBaseURL = "https://api.minimaxi.com/anthropic";

// Joins path elements with one separator, skipping empty ones, and cleans
// the result lexically: repeated separators collapse, "." and ".." resolve,
// no trailing separator remains.
std::string JoinPath(std::initializer_list<std::string_view> elems);

// ORVANE_PROFILE_ROOT when set and non-empty, otherwise the home directory
// joined with ".orvane" (".orvane" alone when no home directory is known).
std::string ProfileRoot();

// The configuration file's path under a profile root.
std::string ConfigPath(std::string_view profileRoot);

// Reads and parses the file into cfg. A missing file (or a missing directory
// on its path) reads as empty. Fails with "read %s: %w" or "parse %s: %w";
// a path that names anything but a regular file or a directory (a FIFO, a
// device, a socket) fails at once with "read %s: not a regular file".
core::Status ReadConfig(const std::string& path, HostConfig& cfg);

// The endpoint a configuration selects: base_url when set, else the region's.
std::string ChooseBaseURL(const HostConfig& cfg);

}  // namespace minimax

template <>
struct json::Fields<minimax::HostConfig> {
  using R = minimax::HostConfig;
  static constexpr std::tuple Table{
      Field{"api_key", &R::APIKey},
      Field{"region", &R::Region},
      Field{"base_url", &R::BaseURL},
      Field{"max_tokens_default", &R::MaxTokensDefault},
  };
};
