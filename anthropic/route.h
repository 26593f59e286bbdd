#pragma once
// Which way an exchange goes, straight to the server or through a proxy
// named by the environment, and which certificates it trusts. The transfers
// and `--check` both ask here, so what the check reports is what a turn does.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace anthropic {

// One environment variable's value; absent when it is unset.
using Getenv = std::function<std::optional<std::string>(std::string_view name)>;

// The process's own environment.
Getenv ProcessEnvironment();

// Loopback and localhost are always reached directly: a proxy in the
// environment is for the outside world. Written as a no_proxy list, and
// matched as one, so "sub.localhost" and all of 127.0.0.0/8 count too.
inline constexpr std::string_view kLoopbackNoProxy = "localhost,127.0.0.0/8,::1";

struct Route {
  enum class Bypass {
    None,      // the proxy is used, or no proxy variable applies
    Loopback,  // the host is loopback or localhost
    NoProxy,   // an entry of no_proxy / NO_PROXY names the host
  };

  // The host as it is compared: as libcurl's URL parser gives it ("127.1"
  // becomes "127.0.0.1"), an IPv6 address without its brackets.
  std::string Host;
  // The proxy to go through, exactly as the variable gives it; empty: direct.
  std::string Proxy;
  // The variable that names a proxy for this URL ("https_proxy", ...), also
  // when the host is exempt from it; empty when none is set.
  std::string ProxyVariable;
  Route::Bypass Exempt = Route::Bypass::None;
  // With Bypass::NoProxy: the variable and its entry that matched ("*" when
  // the whole list is "*").
  std::string NoProxyVariable;
  std::string NoProxyEntry;
};

// The route for url. The proxy variable is <scheme>_proxy, then its upper
// case (never for http: HTTP_PROXY can be set by a web server's client),
// then all_proxy and ALL_PROXY; no_proxy, then NO_PROXY, exempts hosts. A
// variable set to the empty text counts as unset. A URL that does not parse
// is reported direct: its exchange fails before it connects anyway.
Route ChooseRoute(std::string_view url, const Getenv& env);
Route ChooseRoute(std::string_view url);

// Whether a no_proxy list exempts host, matched as libcurl 7.88 does: the
// list "*" exempts every host; entries are separated by commas and blanks;
// a name entry matches the host or any name under it (case-insensitive, a
// leading and a trailing dot ignored); for an IPv4 host, entries are
// addresses or address/bits ranges. IPv6 hosts compare as names, so "::1"
// matches only "::1" as written by the URL parser. On a match, *entry (when
// given) is the entry that matched.
bool NoProxyMatches(std::string_view host, std::string_view list, std::string* entry = nullptr);

// The certificates an HTTPS exchange is verified against. libcurl reads
// neither variable itself, so the transfer sets them from here.
struct TrustSources {
  // SSL_CERT_FILE when set, otherwise the bundle libcurl was built with
  // (empty when it has none).
  std::string CAFile;
  bool CAFileFromEnv = false;
  // SSL_CERT_DIR when set, otherwise libcurl's built-in directory.
  std::string CADir;
  bool CADirFromEnv = false;
};

TrustSources ChooseTrust(const Getenv& env);
TrustSources ChooseTrust();

}  // namespace anthropic
