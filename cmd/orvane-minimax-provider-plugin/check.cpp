#include "cmd/orvane-minimax-provider-plugin/check.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "anthropic/client.h"
#include "anthropic/route.h"
#include "canonical/block.h"
#include "canonical/turn.h"
#include "cmd/orvane-minimax-provider-plugin/provider.h"
#include "core/context.h"
#include "core/format.h"
#include "translate/translate.h"

namespace minimax {
namespace {

// SSL_CERT_FILE is looked into this far for a PEM block: a bundle of every
// public authority is about 200 KB, and its first certificate comes early.
constexpr size_t kMaxTrustFileScan = size_t{1} << 20;

// The service's error body: {"type":"error","error":{"type":..,"message":..}}.
struct ServiceError {
  anthropic::ErrorBody Error;
};

}  // namespace
}  // namespace minimax

template <>
struct json::Fields<minimax::ServiceError> {
  using R = minimax::ServiceError;
  static constexpr std::tuple Table{Field{"error", &R::Error}};
};

namespace minimax {
namespace {

StepReport step(std::string_view name) {
  StepReport r;
  r.Step = std::string(name);
  r.Result = std::string(kResultOk);
  return r;
}

void fail(StepReport& r, std::string message, std::string fix) {
  r.Result = std::string(kResultFail);
  r.Message = std::move(message);
  r.Fix = std::move(fix);
}

void warn(StepReport& r, std::string message, std::string fix) {
  r.Result = std::string(kResultWarn);
  r.Message = std::move(message);
  r.Fix = std::move(fix);
}

void skip(StepReport& r, std::string message) {
  r.Result = std::string(kResultSkip);
  r.Message = std::move(message);
}

// A step skipped only ever follows a failed one, and blocks what follows as
// a failure does.
bool failed(const StepReport& r) { return r.Result == kResultFail || r.Result == kResultSkip; }

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowerCase(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

std::string trimmed(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  size_t first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return "";
  size_t last = s.find_last_not_of(kSpace);
  return std::string(s.substr(first, last - first + 1));
}

// Untrusted text on one line: control characters become spaces, and past
// max bytes it is cut at a character boundary and marked.
std::string oneLine(std::string_view s, size_t max = std::string_view::npos) {
  std::string out;
  size_t end = s.size();
  bool cut = false;
  if (end > max) {
    end = max;
    while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
    cut = true;
  }
  out.reserve(end + 3);
  for (size_t i = 0; i < end; ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    out.push_back(c < 0x20 || c == 0x7F ? ' ' : s[i]);
  }
  if (cut) out.append("...");
  return out;
}

struct URLParts {
  std::string Scheme, Host, Path;
};

std::optional<URLParts> parseURL(std::string_view url) {
  CURLU* u = curl_url();
  if (u == nullptr) return std::nullopt;
  std::optional<URLParts> out;
  if (curl_url_set(u, CURLUPART_URL, std::string(url).c_str(), 0) == CURLUE_OK) {
    char* parts[3] = {nullptr, nullptr, nullptr};
    if (curl_url_get(u, CURLUPART_SCHEME, &parts[0], 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &parts[1], 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_PATH, &parts[2], 0) == CURLUE_OK) {
      out = URLParts{lowerCase(parts[0]), lowerCase(parts[1]), parts[2]};
    }
    for (char* p : parts) curl_free(p);
  }
  curl_url_cleanup(u);
  return out;
}

std::string millis(std::chrono::microseconds us) {
  char buf[32];
  double ms = static_cast<double>(us.count()) / 1000.0;
  if (ms < 10) {
    std::snprintf(buf, sizeof buf, "%.1f ms", ms);
  } else if (ms < 10000) {
    std::snprintf(buf, sizeof buf, "%.0f ms", ms);
  } else {
    std::snprintf(buf, sizeof buf, "%.1f s", ms / 1000);
  }
  return buf;
}

std::string seconds(std::chrono::milliseconds limit) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g s", static_cast<double>(limit.count()) / 1000.0);
  return buf;
}

// ---- step 1: the profile root and the file ----

// What the first step learnt, for the steps after it.
struct LoadedConfig {
  std::string Path;
  HostConfig Config;
  bool Usable = false;  // read and parsed, or absent (which reads as empty)
};

std::string modeText(mode_t mode) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
  return buf;
}

bool opensForReading(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

StepReport configStep(LoadedConfig& lc) {
  StepReport r = step("config");
  const std::string root = ProfileRoot();
  lc.Path = ConfigPath(root);
  r.ProfileRoot = root;
  r.ConfigPath = lc.Path;
  std::string rootText;
  const char* envRoot = std::getenv("ORVANE_PROFILE_ROOT");
  bool homeUnknown = false;
  if (envRoot != nullptr && *envRoot != '\0') {
    r.ProfileRootFrom = "ORVANE_PROFILE_ROOT";
    rootText = core::Cat("profile root ", root, ", from ORVANE_PROFILE_ROOT");
  } else if (!root.empty() && root.front() == '/') {
    r.ProfileRootFrom = "home";
    rootText = core::Cat("profile root ", root, ", from the home directory");
  } else {
    homeUnknown = true;
    r.ProfileRootFrom = "working directory";
    rootText = core::Cat("profile root ", root, ", in the working directory: no home directory is known");
  }

  struct stat st {};
  const bool exists = ::stat(lc.Path.c_str(), &st) == 0;
  if (!exists && errno == ENOENT) {
    lc.Usable = true;  // initialisation reads a missing file as an empty one
    fail(r, core::Cat(lc.Path, ": no such file (", rootText, ")"),
         "create it holding {\"api_key\": \"<your key>\"} with mode 600 (scripts/install writes one), or "
         "set ORVANE_PROFILE_ROOT to the profile that has it");
    return r;
  }
  // Opening a FIFO or a device would wait for a writer; initialisation
  // would hang on it too, so it is named here rather than read.
  if (exists && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    fail(r, core::Cat(lc.Path, ": not a regular file (", rootText, ")"),
         "replace it with a JSON file that holds your key");
    return r;
  }
  if (auto read = ReadConfig(lc.Path, lc.Config); !read) {
    // A file that opens and is small enough failed in the parser; anything
    // else could not be read.
    const bool readable = exists && S_ISREG(st.st_mode) && static_cast<size_t>(st.st_size) <= kMaxConfigBytes &&
                          opensForReading(lc.Path);
    if (readable) {
      fail(r, read.error().Message(),
           "write one JSON object, such as {\"api_key\": \"<your key>\", \"region\": \"cn\"}; "
           "max_tokens_default must be a whole number");
    } else {
      fail(r, read.error().Message(), core::Cat("make it a regular file you can read: chmod 600 ", lc.Path));
    }
    return r;
  }
  lc.Usable = true;
  r.ConfigMode = modeText(st.st_mode);
  r.Message = core::Cat(lc.Path, ": found, readable, valid (", rootText, ")");
  if ((st.st_mode & (S_IRGRP | S_IROTH)) != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    const char* who = (st.st_mode & (S_IRGRP | S_IROTH)) != 0 ? "read" : "change";
    warn(r,
         core::Cat(lc.Path, ": found, readable, valid, but other users can ", who, " it (mode ", r.ConfigMode,
                   ") and it holds your key (", rootText, ")"),
         core::Cat("chmod 600 ", lc.Path));
  } else if (homeUnknown) {
    warn(r, r.Message, "set HOME, or ORVANE_PROFILE_ROOT, so the profile does not depend on the working directory");
  }
  return r;
}

// ---- step 2: the key ----

StepReport keyStep(const LoadedConfig& lc) {
  StepReport r = step("key");
  if (!lc.Usable) {
    skip(r, "not checked: the configuration could not be read");
    return r;
  }
  if (lc.Config.APIKey.empty()) {
    r.Key = "missing";
    fail(r, core::Cat("minimax: api_key missing in ", lc.Path),
         core::Cat("add \"api_key\": \"<your key>\" to ", lc.Path));
    return r;
  }
  r.Key = "present";
  r.Message = "api_key present";
  if (trimmed(lc.Config.APIKey) != lc.Config.APIKey) {
    warn(r, "api_key present, but it begins or ends with white space, which is sent as part of it",
         core::Cat("remove the white space around the key in ", lc.Path));
  }
  return r;
}

// ---- step 3: the endpoint ----

// A base_url on one of MiniMax's own hosts must keep the path they answer
// under; the fix names the right URL for that host.
std::optional<std::string> miniMaxWithoutPath(const URLParts& u) {
  for (std::string_view known : {kInternationalBaseURL, kChinaBaseURL}) {
    std::optional<URLParts> k = parseURL(known);
    if (!k) continue;
    std::string host = u.Host;
    if (!host.empty() && host.back() == '.') host.pop_back();
    if (host != k->Host) continue;
    std::string path = u.Path;
    while (!path.empty() && path.back() == '/') path.pop_back();
    if (path == k->Path) return std::nullopt;
    return std::string(known);
  }
  return std::nullopt;
}

// Someone who meant mainland China but did not write exactly "cn".
bool looksLikeChina(std::string_view region) {
  std::string r = lowerCase(trimmed(region));
  return region != "cn" && (r == "cn" || r == "china" || r == "zh" || r == "mainland");
}

// ---- step 4: the route ----

// A PEM bundle libcurl can load: a readable regular file with a PEM block.
bool looksLikePEM(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string head;
  char buf[8192];
  while (head.size() < kMaxTrustFileScan) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    head.append(buf, static_cast<size_t>(n));
    if (head.find("-----BEGIN ") != std::string::npos) break;
  }
  ::close(fd);
  return head.find("-----BEGIN ") != std::string::npos;
}

bool isDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

StepReport routeStep(std::string_view url) {
  StepReport r = step("route");
  const anthropic::Route route = anthropic::ChooseRoute(url);
  r.ProxyVariable = route.ProxyVariable;
  std::string via;
  switch (route.Exempt) {
    case anthropic::Route::Bypass::Loopback:
      r.Route = "direct";
      r.Bypass = "loopback";
      via = core::Cat("direct: ", route.Host, " is loopback, never proxied (", route.ProxyVariable, " not used)");
      break;
    case anthropic::Route::Bypass::NoProxy:
      r.Route = "direct";
      r.Bypass = "no_proxy";
      r.NoProxyVariable = route.NoProxyVariable;
      r.NoProxyEntry = route.NoProxyEntry;
      via = core::Cat("direct: ", route.NoProxyVariable, " entry \"", route.NoProxyEntry, "\" covers ", route.Host,
                      " (", route.ProxyVariable, " not used)");
      break;
    case anthropic::Route::Bypass::None:
      if (route.Proxy.empty()) {
        r.Route = "direct";
        via = "direct (no proxy variable set)";
      } else {
        r.Route = "proxy";
        r.Proxy = MaskPassword(route.Proxy);
        via = core::Cat("through the proxy ", r.Proxy, " (from ", route.ProxyVariable, ")");
      }
      break;
  }

  std::optional<URLParts> u = parseURL(url);
  if (u && u->Scheme != "https") {
    r.Message = core::Cat(via, "; trust: not used (plain ", u->Scheme, ")");
    return r;
  }
  const anthropic::TrustSources trust = anthropic::ChooseTrust();
  r.CAFile = trust.CAFile;
  r.CAFileFrom = trust.CAFileFromEnv ? "SSL_CERT_FILE" : "system";
  r.CADir = trust.CADir;
  r.CADirFrom = trust.CADirFromEnv ? "SSL_CERT_DIR" : "system";
  auto source = [](const std::string& where, bool fromEnv, const char* var) {
    if (where.empty()) return std::string("none");
    return core::Cat(where, " (", fromEnv ? var : "system", ")");
  };
  r.Message = core::Cat(via, "; trust: CA file ", source(trust.CAFile, trust.CAFileFromEnv, "SSL_CERT_FILE"),
                        ", CA directory ", source(trust.CADir, trust.CADirFromEnv, "SSL_CERT_DIR"));
  if (trust.CAFileFromEnv && !looksLikePEM(trust.CAFile)) {
    fail(r, core::Cat(r.Message, ": SSL_CERT_FILE is not a readable PEM file, so every TLS connection fails"),
         "point SSL_CERT_FILE at a PEM file of CA certificates, or unset it to use the system store");
  } else if (trust.CADirFromEnv && !isDirectory(trust.CADir)) {
    warn(r, core::Cat(r.Message, ": SSL_CERT_DIR is not a directory"),
         "point SSL_CERT_DIR at a directory of hashed CA certificates, or unset it");
  }
  return r;
}

// ---- step 5: one request ----

void noteTimes(StepReport& r, const anthropic::ExchangeTimes& t) {
  r.ConnectUS = t.Connect.count();
  r.TLSUS = t.TLSHandshake.count();
  r.HeadersUS = t.ResponseHeaders.count();
}

std::string timesText(const StepReport& r) {
  std::vector<std::string> parts;
  if (r.ConnectUS > 0) parts.push_back("connect " + millis(std::chrono::microseconds(r.ConnectUS)));
  if (r.TLSUS > 0) parts.push_back("TLS " + millis(std::chrono::microseconds(r.TLSUS)));
  if (r.HeadersUS > 0) parts.push_back("headers " + millis(std::chrono::microseconds(r.HeadersUS)));
  if (r.FirstEventUS > 0) parts.push_back("first event " + millis(std::chrono::microseconds(r.FirstEventUS)));
  std::string out;
  for (const std::string& p : parts) out += (out.empty() ? "" : ", ") + p;
  return out;
}

// "(connect 1.2 ms, TLS 3.4 ms)" after a message, when any phase was reached.
std::string withTimes(std::string message, const StepReport& r) {
  std::string t = timesText(r);
  if (!t.empty()) message += " (" + t + ")";
  return message;
}

const core::Error& innermost(const core::Error& err) {
  const core::Error* e = &err;
  while (e->Cause() != nullptr) e = e->Cause();
  return *e;
}

void describeStatus(StepReport& r, const anthropic::StatusFailure& s, const std::string& url) {
  r.HTTPStatus = s.Status;
  r.Cause = "status";
  ServiceError body;
  if (json::Unmarshal(s.Body, body)) {
    r.ErrorType = oneLine(body.Error.Type, kMaxServiceText);
    r.ServiceMessage = oneLine(body.Error.Message, kMaxServiceText);
  }
  if (r.ErrorType.empty() && r.ServiceMessage.empty()) r.ServiceMessage = oneLine(trimmed(s.Body), kMaxServiceText);
  std::string said = core::Cat(s.Status);
  if (!r.ErrorType.empty()) said += " " + r.ErrorType;
  if (!r.ServiceMessage.empty()) said += ": " + r.ServiceMessage;

  switch (s.Status) {
    case 401:
    case 403:
      fail(r, withTimes("the key was refused: " + said, r),
           "a key of the other region? Keys from the mainland-China platform need \"region\": \"cn\", "
           "international keys no region; or set base_url to the endpoint that issued the key");
      return;
    case 404:
      fail(r, withTimes(core::Cat("the path is wrong: POST ", url, " answered ", said), r),
           "set base_url to the endpoint's base, which for MiniMax ends in /anthropic; the plugin adds "
           "/v1/messages itself");
      return;
    case 429:
    case 529:
      r.Cause = "busy";
      warn(r, withTimes("the service is busy: " + said + "; this is not a configuration fault", r),
           "try again in a while");
      return;
    default:
      fail(r, withTimes("the service refused the request: " + said, r),
           "read the service's message above; the configuration reached it");
      return;
  }
}

void describeTransport(StepReport& r, const anthropic::TransportFailure& t, const std::string& text,
                       const anthropic::Route& route, const std::string& url) {
  using C = anthropic::TransportFailure::Cause;
  const std::string proxy = MaskPassword(route.Proxy);
  switch (t.Why) {
    case C::Resolve:
      r.Cause = "resolve";
      fail(r, withTimes("could not resolve the server's name: " + text, r),
           "check the host name in base_url and the network's DNS; if this network reaches the outside only "
           "through a proxy, set https_proxy");
      return;
    case C::Connect:
      r.Cause = "connect";
      fail(r, withTimes("could not connect to the server: " + text, r),
           "check the host and port in base_url and that no firewall blocks them; if this network reaches the "
           "outside only through a proxy, set https_proxy");
      return;
    case C::Proxy:
      r.Cause = "proxy";
      if (t.ProxyStatus == 407) {
        fail(r, withTimes(core::Cat("the proxy ", proxy, " wants credentials (CONNECT answered 407)"), r),
             core::Cat("put the proxy's user and password in ", route.ProxyVariable,
                       ": http://user:password@host:port"));
      } else if (t.ProxyStatus != 0) {
        fail(r,
             withTimes(core::Cat("the proxy ", proxy, " refused the tunnel to ", route.Host, " (CONNECT answered ",
                                 t.ProxyStatus, ")"),
                       r),
             core::Cat("ask the proxy's administrators to allow ", route.Host, "; if ", route.Host,
                       " is reachable without the proxy, add it to no_proxy"));
      } else {
        fail(r, withTimes(core::Cat("could not reach the proxy ", proxy, ": ", text), r),
             core::Cat("check ", route.ProxyVariable.empty() ? std::string("the proxy variable") : route.ProxyVariable,
                       ": it must name a running proxy's host and port"));
      }
      return;
    case C::TLSVerify:
      r.Cause = "tls_verify";
      if (t.CurlCode == CURLE_SSL_CACERT_BADFILE) {
        fail(r, withTimes("the CA certificates could not be loaded: " + text, r),
             "point SSL_CERT_FILE at a PEM file of CA certificates, or unset it to use the system store");
      } else {
        fail(r, withTimes(core::Cat("the certificate of ", route.Host, " is not trusted: ", text), r),
             "if a TLS-inspecting proxy or a private CA signs it, point SSL_CERT_FILE at that CA's certificate "
             "(PEM)");
      }
      return;
    case C::TLS:
      r.Cause = "tls";
      fail(r, withTimes(core::Cat("the TLS handshake with ", route.Host, " failed: ", text), r),
           "check that base_url's scheme fits the server (https only where it speaks TLS)");
      return;
    case C::Timeout:
      r.Cause = "timeout";
      fail(r, withTimes("timed out: " + text, r),
           "the server or the network does not answer: check base_url, the network and any firewall");
      return;
    case C::Other:
      break;
  }
  r.Cause = "other";
  fail(r, withTimes(core::Cat("the request to ", url, " failed: ", text), r),
       "check base_url and the network");
}

canonical::TurnRequest probeTurn() {
  auto text = std::make_shared<canonical::TextBlock>();
  text->Text = "Reply with one word.";
  canonical::Message m;
  m.Role = std::string(canonical::kRoleUser);
  m.Content = std::vector<canonical::BlockPtr>{std::move(text)};
  canonical::TurnRequest t;
  t.Messages = std::vector<canonical::Message>{std::move(m)};
  t.MaxTokens = kCheckMaxTokens;
  return t;
}

// One streaming turn, exactly as a turn would send it, read to its end.
// progress hears of the phases reached (the response headers, the first
// event), so that a request cut by the time limit can still tell them.
StepReport probe(const core::Context& ctx, const HostConfig& cfg,
                 const std::function<void(const StepReport&)>& progress) {
  StepReport r = step("request");
  r.Model = supportedModels().front();
  const std::string base = ChooseBaseURL(cfg);
  std::shared_ptr<anthropic::Client> client = anthropic::New(base, cfg.APIKey);
  const std::string url = client->BaseURL + std::string(anthropic::kMessagesPath);
  const int64_t maxTokens = cfg.MaxTokensDefault > 0 ? cfg.MaxTokensDefault : kDefaultMaxTokens;
  auto req = translate::CanonicalToAnthropic(probeTurn(), r.Model, maxTokens);
  if (!req) {
    fail(r, "the request could not be built: " + req.error().Message(), "");
    return r;
  }

  const auto start = std::chrono::steady_clock::now();
  anthropic::ExchangeTimes times;
  auto q = client->StreamMessages(ctx, std::move(*req), &times);
  noteTimes(r, times);
  if (!q) {
    const core::Error& err = q.error();
    if (const auto* s = err.Find<anthropic::StatusFailure>()) {
      describeStatus(r, *s, url);
    } else if (const auto* t = err.Find<anthropic::TransportFailure>()) {
      describeTransport(r, *t, innermost(err).Message(), anthropic::ChooseRoute(url), url);
    } else {
      r.Cause = "other";
      fail(r, withTimes(err.Message(), r), "check base_url and the network");
    }
    return r;
  }
  progress(r);

  bool started = false, stopped = false;
  std::optional<anthropic::ErrorBody> streamError;
  size_t events = 0;
  while (std::optional<anthropic::Event> ev = (*q)->Receive(ctx)) {
    if (events++ == 0) {
      r.FirstEventUS =
          std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
      progress(r);
    }
    started = started || ev->Type == "message_start";
    stopped = stopped || ev->Type == "message_stop";
    if (ev->Type == "error" && !streamError) streamError = ev->Error.value_or(anthropic::ErrorBody{});
  }
  if (streamError) {
    r.ErrorType = oneLine(streamError->Type, kMaxServiceText);
    r.ServiceMessage = oneLine(streamError->Message, kMaxServiceText);
    std::string said = r.ErrorType + (r.ServiceMessage.empty() ? "" : ": " + r.ServiceMessage);
    if (streamError->Type == "overloaded_error" || streamError->Type == "rate_limit_error") {
      r.Cause = "busy";
      warn(r, withTimes("the service is busy: " + said + "; this is not a configuration fault", r),
           "try again in a while");
    } else {
      r.Cause = "stream";
      fail(r, withTimes("the stream failed: " + said, r), "check the network; a proxy may be cutting the stream");
    }
    return r;
  }
  if (events == 0) {
    r.Cause = "stream";
    fail(r, withTimes("the service answered but sent no events", r),
         "check that base_url is an Anthropic-compatible Messages API endpoint");
    return r;
  }
  if (!started || !stopped) {
    r.Cause = "stream";
    fail(r, withTimes("the stream ended before the answer was complete", r),
         "check that base_url is an Anthropic-compatible Messages API endpoint, and that no proxy cuts the stream");
    return r;
  }
  r.Message = withTimes(r.Model + " answered", r);
  return r;
}

void writeStep(std::FILE* out, StepReport r, const CheckOptions& opts, std::string_view key) {
  RedactKey(r, key);
  std::string text;
  if (opts.JSON) {
    auto encoded = json::Marshal(r);
    // Every member is text or an integer, which the writer always accepts.
    text = encoded ? *encoded : std::string("{}");
    text.push_back('\n');
  } else {
    text = FormatStep(r, opts.Color);
  }
  std::fwrite(text.data(), 1, text.size(), out);
  std::fflush(out);
}

template <class F>
void redactMember(StepReport& r, const F& field, std::string_view key) {
  if constexpr (std::is_same_v<std::remove_cvref_t<decltype(r.*field.Member)>, std::string>) {
    std::string& s = r.*field.Member;
    for (size_t at = s.find(key); at != std::string::npos; at = s.find(key, at)) {
      s.replace(at, key.size(), "[redacted]");
      at += std::string_view("[redacted]").size();
    }
  }
}

}  // namespace

core::Result<std::chrono::milliseconds> CheckRequestLimit(const char* value) {
  if (value == nullptr) return kCheckRequestLimit;
  std::string_view text = value;
  int64_t ms = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || ms < 1 ||
      ms > kCheckRequestLimit.count()) {
    return core::Fail(core::Cat(kCheckTimeoutVariable, " must be a whole number of milliseconds from 1 to ",
                                kCheckRequestLimit.count(), ", not ", core::Quote(text)));
  }
  return std::chrono::milliseconds(ms);
}

StepReport EndpointStep(const HostConfig& cfg, std::string& url) {
  StepReport r = step("endpoint");
  const std::string base = ChooseBaseURL(cfg);
  std::string clientBase = base;
  while (!clientBase.empty() && clientBase.back() == '/') clientBase.pop_back();
  const std::string target = clientBase + std::string(anthropic::kMessagesPath);
  r.Region = cfg.Region;
  r.BaseURL = cfg.BaseURL;

  std::string from;
  if (!cfg.BaseURL.empty()) {
    r.EndpointFrom = "base_url";
    from = "base_url " + cfg.BaseURL;
    if (!cfg.Region.empty()) from += core::Cat(" (region ", core::Quote(cfg.Region), " is not used)");
  } else {
    r.EndpointFrom = "region";
    if (cfg.Region == "cn") {
      from = "region \"cn\" (mainland China)";
    } else if (cfg.Region.empty()) {
      from = "international (no region set)";
    } else {
      from = core::Cat("region ", core::Quote(cfg.Region), " (international)");
    }
  }

  if (auto built = anthropic::NewPostRequest(target, ""); !built) {
    fail(r, core::Cat(from, ": not a usable URL: ", built.error().Message()),
         core::Cat("set base_url to the endpoint's URL, such as ", kInternationalBaseURL,
                   ", or remove it to use the region's"));
    return r;
  }
  url = target;
  r.URL = target;
  r.Message = core::Cat(from, ": requests go to ", target);
  if (!cfg.BaseURL.empty()) {
    if (std::optional<URLParts> u = parseURL(cfg.BaseURL)) {
      if (std::optional<std::string> right = miniMaxWithoutPath(*u)) {
        warn(r, core::Cat(r.Message, ", but MiniMax answers under the path /anthropic on that host"),
             core::Cat("set base_url to ", *right, ", or remove it and set region"));
      }
    }
  } else if (looksLikeChina(cfg.Region)) {
    warn(r, core::Cat(r.Message, ": only \"cn\", exactly, selects mainland China"),
         "set \"region\": \"cn\" for a key from the mainland-China platform, or remove region");
  }
  return r;
}

StepReport RequestStep(const HostConfig& cfg, std::chrono::milliseconds limit) {
  // The request runs on a thread of its own, which waits for the engine's
  // loop, so that the check ends on time even where libcurl cannot be
  // interrupted at once: dropping a name lookup that hangs waits for curl's
  // resolver thread, and holds the loop meanwhile. Past the grace, the
  // thread is left to the process's exit.
  struct Shared {
    std::mutex Mu;  // guards the members below
    std::condition_variable Cv;
    std::optional<StepReport> Done;
    std::optional<StepReport> Reached;  // the phases reached so far
  };
  auto state = std::make_shared<Shared>();
  const core::Context ctx = core::Context::WithCancel(core::Context::Background());
  std::thread worker([state, ctx, cfg] {
    auto progress = [&state](const StepReport& sofar) {
      std::lock_guard lock(state->Mu);
      state->Reached = sofar;
    };
    StepReport r = probe(ctx, cfg, progress);
    std::lock_guard lock(state->Mu);
    state->Done = std::move(r);
    state->Cv.notify_all();
  });
  std::unique_lock lock(state->Mu);
  if (state->Cv.wait_for(lock, limit, [&] { return state->Done.has_value(); })) {
    StepReport r = std::move(*state->Done);
    lock.unlock();
    worker.join();
    return r;
  }
  ctx.Cancel(core::Error("the check's time limit ran out", core::Kind::DeadlineExceeded));
  std::optional<StepReport> reached = state->Reached;
  const bool ended = state->Cv.wait_for(lock, kCheckCancelGrace, [&] { return state->Done.has_value(); });
  lock.unlock();
  if (ended) {
    worker.join();
  } else {
    worker.detach();
  }
  StepReport r = reached.value_or(step("request"));
  r.Model = supportedModels().front();
  r.Cause = "timeout";
  if (!reached) {
    fail(r, core::Cat("timed out: no answer within ", seconds(limit)),
         "the server or the network does not answer: check base_url, the network and any firewall; if this "
         "network reaches the outside only through a proxy, set https_proxy");
  } else if (reached->FirstEventUS == 0) {
    fail(r, withTimes(core::Cat("timed out: the response began, but no event came within ", seconds(limit)), r),
         "a proxy or gateway on the way may be holding the stream back; check base_url and any proxy");
  } else {
    fail(r, withTimes(core::Cat("timed out: the stream began, but did not finish within ", seconds(limit)), r),
         "a proxy or gateway on the way may be holding the stream back, or the service is slow; try again");
  }
  return r;
}

std::string FormatStep(const StepReport& r, bool color) {
  std::string word = r.Result;
  word.resize(std::max<size_t>(word.size(), 4), ' ');
  if (color) {
    const char* code = r.Result == kResultOk     ? "\x1b[32m"
                       : r.Result == kResultWarn ? "\x1b[33m"
                       : r.Result == kResultFail ? "\x1b[31m"
                                                 : "\x1b[2m";
    word = code + word + "\x1b[0m";
  }
  std::string name = r.Step;
  name.resize(std::max<size_t>(name.size(), 8), ' ');
  std::string out = core::Cat(word, "  ", name, "  ", oneLine(r.Message), "\n");
  if (!r.Fix.empty()) out += core::Cat("      fix: ", oneLine(r.Fix), "\n");
  return out;
}

void RedactKey(StepReport& r, std::string_view key) {
  std::vector<std::string> forms{std::string(key)};
  if (std::string t = trimmed(key); t != key) forms.push_back(std::move(t));
  for (const std::string& form : forms) {
    if (form.size() < kMinRedactedKey) continue;
    std::apply([&](const auto&... field) { (redactMember(r, field, form), ...); }, json::Fields<StepReport>::Table);
  }
}

std::string MaskPassword(std::string_view url) {
  size_t hostStart = url.find("://");
  hostStart = hostStart == std::string_view::npos ? 0 : hostStart + 3;
  size_t authorityEnd = url.find_first_of("/?#", hostStart);
  if (authorityEnd == std::string_view::npos) authorityEnd = url.size();
  size_t at = url.rfind('@', authorityEnd);
  if (at == std::string_view::npos || at < hostStart) return std::string(url);
  size_t colon = url.find(':', hostStart);
  if (colon == std::string_view::npos || colon > at) return std::string(url);
  return core::Cat(url.substr(0, colon + 1), "***", url.substr(at));
}

int RunCheck(const CheckOptions& opts, std::FILE* out) {
  LoadedConfig lc;
  StepReport config = configStep(lc);
  const std::string key = lc.Config.APIKey;
  writeStep(out, config, opts, key);

  StepReport keyReport = keyStep(lc);
  writeStep(out, keyReport, opts, key);

  std::string url;
  StepReport endpoint = step("endpoint");
  if (lc.Usable) {
    endpoint = EndpointStep(lc.Config, url);
  } else {
    skip(endpoint, "not checked: the configuration could not be read");
  }
  writeStep(out, endpoint, opts, key);

  StepReport route = step("route");
  if (!url.empty()) {
    route = routeStep(url);
  } else {
    skip(route, "not checked: there is no endpoint");
  }
  writeStep(out, route, opts, key);

  const bool anyFailed = failed(config) || failed(keyReport) || failed(endpoint) || failed(route);
  if (opts.Offline) return anyFailed ? 1 : 0;

  StepReport request = step("request");
  if (anyFailed) {
    skip(request, "not sent: fix the failures above first");
  } else {
    request = RequestStep(lc.Config, opts.RequestLimit);
  }
  writeStep(out, request, opts, key);
  return request.Result == kResultOk || request.Result == kResultWarn ? 0 : 1;
}

}  // namespace minimax
