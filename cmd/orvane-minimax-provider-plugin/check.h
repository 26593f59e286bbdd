#pragma once
// `--check`: tells a user, before the first turn, whether the plugin can
// reach a model, and if not which setting or which part of the network is
// at fault and what to do about it. It reads the configuration as
// initialisation does and sends one real request through the turns' client.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "cmd/orvane-minimax-provider-plugin/config.h"
#include "core/error.h"
#include "core/json/fields.h"

namespace minimax {

// The whole check ends within 30 s whatever the network does: the request
// gets this long, the steps before it take no time worth counting, and the
// cancelled request this much more to unwind before it is left behind.
inline constexpr std::chrono::milliseconds kCheckRequestLimit = std::chrono::seconds(25);
inline constexpr std::chrono::milliseconds kCheckCancelGrace = std::chrono::seconds(2);
// For tests only: a shorter request limit, in milliseconds, so that a test
// of a server that never answers need not wait 25 s. Read only by --check.
inline constexpr const char* kCheckTimeoutVariable = "ORVANE_CHECK_TIMEOUT_MS";
// The answer's length does not matter, only that one comes.
inline constexpr int64_t kCheckMaxTokens = 1;
// A service's error text is shown up to this many bytes: enough for any
// real message, and a server that answers with a whole web page does not
// flood the terminal.
inline constexpr size_t kMaxServiceText = 300;
// Keys shorter than this are not redacted from the output: no real key is
// that short, and replacing every occurrence of a one-letter "key" would
// garble every line.
inline constexpr size_t kMinRedactedKey = 8;

inline constexpr std::string_view kResultOk = "ok";
inline constexpr std::string_view kResultWarn = "warn";
inline constexpr std::string_view kResultFail = "fail";
inline constexpr std::string_view kResultSkip = "skip";

// One step's outcome: a line for people, an object for scripts. Only the
// members a step knows about are set; the rest stay empty and are left out
// of the JSON.
struct StepReport {
  std::string Step;    // "config", "key", "endpoint", "route", "request"
  std::string Result;  // kResultOk, kResultWarn, kResultFail or kResultSkip
  std::string Message;
  std::string Fix;  // what to do, for a failure or a warning

  std::string ProfileRoot;
  std::string ProfileRootFrom;  // "ORVANE_PROFILE_ROOT", "home" or "working directory"
  std::string ConfigPath;
  std::string ConfigMode;  // octal permission bits, "0600"

  std::string Key;  // "present" or "missing", never any part of the key

  std::string EndpointFrom;  // "base_url" or "region"
  std::string Region;
  std::string BaseURL;
  std::string URL;  // where requests are posted

  std::string Route;  // "direct" or "proxy"
  std::string Proxy;  // its password, if any, masked
  std::string ProxyVariable;
  std::string Bypass;  // "loopback" or "no_proxy"
  std::string NoProxyVariable;
  std::string NoProxyEntry;
  std::string CAFile;
  std::string CAFileFrom;  // "SSL_CERT_FILE" or "system"
  std::string CADir;
  std::string CADirFrom;  // "SSL_CERT_DIR" or "system"

  std::string Model;
  int64_t HTTPStatus = 0;
  // Why the request failed or warned: "resolve", "connect", "proxy",
  // "tls_verify", "tls", "timeout", "status", "stream" or "other".
  std::string Cause;
  std::string ErrorType;  // the service's error type, "authentication_error"
  std::string ServiceMessage;
  // Phase times from the start of the request, in microseconds.
  int64_t ConnectUS = 0;
  int64_t TLSUS = 0;
  int64_t HeadersUS = 0;
  int64_t FirstEventUS = 0;
};

struct CheckOptions {
  bool Offline = false;  // steps 1 to 4 only; nothing is sent
  bool JSON = false;     // one JSON object per line instead of text
  bool Color = false;
  std::chrono::milliseconds RequestLimit = kCheckRequestLimit;
};

// The request limit from kCheckTimeoutVariable's value (absent: the default):
// a whole number of milliseconds from 1 up to kCheckRequestLimit.
core::Result<std::chrono::milliseconds> CheckRequestLimit(const char* value);

// Runs the check, writing each step to out as soon as it is known, and
// returns the exit status: 0 when a model answered (or, offline, when no
// step failed), 1 otherwise.
int RunCheck(const CheckOptions& opts, std::FILE* out);

// The steps on their own, for tests. The endpoint step also gives the URL
// requests go to (empty when it failed).
StepReport EndpointStep(const HostConfig& cfg, std::string& url);
StepReport RequestStep(const HostConfig& cfg, std::chrono::milliseconds limit);

// A step as text: "<result> <step> <message>", and, when there is a fix, a
// second line indented under the message. Control characters never reach
// the terminal.
std::string FormatStep(const StepReport& r, bool color);

// Replaces each occurrence of key (and of key without its surrounding white
// space) in every text member.
void RedactKey(StepReport& r, std::string_view key);

// A password in a URL's user part, shown as "***".
std::string MaskPassword(std::string_view url);

}  // namespace minimax

template <>
struct json::Fields<minimax::StepReport> {
  using R = minimax::StepReport;
  static constexpr std::tuple Table{
      Field{"step", &R::Step},
      Field{"result", &R::Result},
      Field{"message", &R::Message},
      Field{"fix", &R::Fix, OmitEmpty},
      Field{"profile_root", &R::ProfileRoot, OmitEmpty},
      Field{"profile_root_from", &R::ProfileRootFrom, OmitEmpty},
      Field{"config_path", &R::ConfigPath, OmitEmpty},
      Field{"config_mode", &R::ConfigMode, OmitEmpty},
      Field{"key", &R::Key, OmitEmpty},
      Field{"endpoint_from", &R::EndpointFrom, OmitEmpty},
      Field{"region", &R::Region, OmitEmpty},
      Field{"base_url", &R::BaseURL, OmitEmpty},
      Field{"url", &R::URL, OmitEmpty},
      Field{"route", &R::Route, OmitEmpty},
      Field{"proxy", &R::Proxy, OmitEmpty},
      Field{"proxy_variable", &R::ProxyVariable, OmitEmpty},
      Field{"bypass", &R::Bypass, OmitEmpty},
      Field{"no_proxy_variable", &R::NoProxyVariable, OmitEmpty},
      Field{"no_proxy_entry", &R::NoProxyEntry, OmitEmpty},
      Field{"ca_file", &R::CAFile, OmitEmpty},
      Field{"ca_file_from", &R::CAFileFrom, OmitEmpty},
      Field{"ca_dir", &R::CADir, OmitEmpty},
      Field{"ca_dir_from", &R::CADirFrom, OmitEmpty},
      Field{"model", &R::Model, OmitEmpty},
      Field{"http_status", &R::HTTPStatus, OmitEmpty},
      Field{"cause", &R::Cause, OmitEmpty},
      Field{"error_type", &R::ErrorType, OmitEmpty},
      Field{"service_message", &R::ServiceMessage, OmitEmpty},
      Field{"connect_us", &R::ConnectUS, OmitEmpty},
      Field{"tls_us", &R::TLSUS, OmitEmpty},
      Field{"headers_us", &R::HeadersUS, OmitEmpty},
      Field{"first_event_us", &R::FirstEventUS, OmitEmpty},
  };
};
