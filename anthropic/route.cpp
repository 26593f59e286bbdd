/*
 * Works out, from a URL and the environment, whether an exchange goes through a proxy and which CA
 * file and directory it trusts. ChooseRoute has libcurl split the URL, looks for a proxy variable
 * by scheme, and then tests the host against the loopback list and the user's own list. Both tests
 * run through NoProxyMatches, which compares IPv4 hosts as numbers and other hosts as text. The
 * environment comes in as a function, so a caller can supply its own variables. No state is kept
 * between calls.
 */
#include "anthropic/route.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace anthropic {
namespace {

// libcurl 7.88 separates no_proxy entries by these as well as by commas.
bool isBlank(char c) { return c == ' ' || c == '\t'; }

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// inet_pton takes only the full four-part form, so a name or a short form such as "127.1" fails
// here. The result is in host byte order, which the mask in matchIPv4 relies on, and is written
// only on success.
bool parseIPv4(const std::string& text, uint32_t& hostOrder) {
  in_addr a{};
  if (inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
  hostOrder = ntohl(a.s_addr);
  return true;
}

// The "/bits" suffix read as atoi reads it: digits after an optional sign,
// anything else ends the number, no digits give 0. A negative count wraps to
// a huge one, which matches nothing, as in curl.
unsigned int atoiBits(std::string_view s) {
  size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  uint64_t v = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    v = v * 10 + static_cast<uint64_t>(s[i] - '0');
    // Stopping here also keeps v from overflowing: it is at most UINT32_MAX before each
    // multiplication, which 64 bits hold easily.
    if (v > UINT32_MAX) return UINT32_MAX;  // far beyond 32 bits either way
  }
  uint32_t bits = static_cast<uint32_t>(v);
  return negative ? 0u - bits : bits;
}

// An IPv4 entry, "a.b.c.d" or "a.b.c.d/bits"; /0 and /32 compare the whole
// address, as in curl.
bool matchIPv4(uint32_t host, std::string_view token) {
  std::string_view addr = token;
  unsigned int bits = 0;
  if (size_t slash = token.find('/'); slash != std::string_view::npos) {
    addr = token.substr(0, slash);
    bits = atoiBits(token.substr(slash + 1));
  }
  if (bits > 32) return false;
  uint32_t network = 0;
  if (!parseIPv4(std::string(addr), network)) return false;
  if (bits != 0 && bits != 32) {
    uint32_t mask = 0xffffffffu << (32 - bits);
    return ((host ^ network) & mask) == 0;
  }
  return host == network;
}

// A name entry: the host itself or a name under it.
bool matchName(std::string_view name, std::string_view token) {
  if (!token.empty() && token.back() == '.') token.remove_suffix(1);
  if (!token.empty() && token.front() == '.') token.remove_prefix(1);
  if (token.size() == name.size()) return equalFold(token, name);
  if (token.size() < name.size()) {
    // The character before the suffix must be a dot. With token "example.com" (11 characters),
    // "api.example.com" (15) has a dot at index 3 and matches, while "badexample.com" (14) has "d"
    // at index 2 and does not.
    return name[name.size() - token.size() - 1] == '.' && equalFold(token, name.substr(name.size() - token.size()));
  }
  return false;
}

std::optional<std::string> lookup(const Getenv& env, std::string_view name) {
  std::optional<std::string> v = env(name);
  if (v && v->empty()) return std::nullopt;  // set but empty counts as unset
  return v;
}

struct ParsedURL {
  std::string Scheme;
  std::string Host;
};

std::optional<ParsedURL> parseURL(std::string_view url) {
  CURLU* u = curl_url();
  if (u == nullptr) return std::nullopt;
  std::optional<ParsedURL> out;
  // With no flags set, libcurl refuses a URL without a scheme rather than guessing one.
  if (curl_url_set(u, CURLUPART_URL, std::string(url).c_str(), 0) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
      ParsedURL p;
      p.Scheme = scheme;
      for (char& c : p.Scheme) c = lower(c);
      p.Host = host;
      // libcurl returns an IPv6 host in brackets; "[::1]" must become "::1" to equal the loopback
      // entry.
      if (p.Host.size() >= 2 && p.Host.front() == '[' && p.Host.back() == ']') {
        p.Host = p.Host.substr(1, p.Host.size() - 2);
      }
      out = std::move(p);
    }
    // Both pointers start null and curl_free ignores null, so this also covers a failed get.
    curl_free(scheme);
    curl_free(host);
  }
  curl_url_cleanup(u);
  return out;
}

std::string fromCurl(const char* s) { return s == nullptr ? std::string() : std::string(s); }

}  // namespace

Getenv ProcessEnvironment() {
  return [](std::string_view name) -> std::optional<std::string> {
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    // Copied, since a later change to the environment may invalidate getenv's pointer.
    return std::string(v);
  };
}

bool NoProxyMatches(std::string_view host, std::string_view list, std::string* entry) {
  if (host.empty() || list.empty()) return false;
  // The star is special only as the whole list; inside a longer list it is compared like an
  // ordinary entry.
  if (list == "*") {
    if (entry != nullptr) *entry = "*";
    return true;
  }
  uint32_t ipv4 = 0;
  const bool isIPv4 = parseIPv4(std::string(host), ipv4);
  std::string_view name = host;
  if (!isIPv4 && name.back() == '.') name.remove_suffix(1);

  size_t i = 0;
  while (i < list.size()) {
    while (i < list.size() && (isBlank(list[i]) || list[i] == ',')) ++i;
    size_t start = i;
    while (i < list.size() && !isBlank(list[i]) && list[i] != ',') ++i;
    std::string_view token = list.substr(start, i - start);
    // Empty only when trailing separators ran to the end of the list, so the loop then ends.
    if (token.empty()) continue;
    if (isIPv4 ? matchIPv4(ipv4, token) : matchName(name, token)) {
      if (entry != nullptr) *entry = std::string(token);
      return true;
    }
  }
  return false;
}

Route ChooseRoute(std::string_view url, const Getenv& env) {
  Route r;
  std::optional<ParsedURL> u = parseURL(url);
  if (!u) return r;
  r.Host = u->Host;

  std::string var = u->Scheme + "_proxy";
  std::optional<std::string> proxy = lookup(env, var);
  if (!proxy && var != "http_proxy") {
    for (char& c : var) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    proxy = lookup(env, var);
  }
  for (const char* fallback : {"all_proxy", "ALL_PROXY"}) {
    if (proxy) break;
    var = fallback;
    proxy = lookup(env, var);
  }
  if (!proxy) return r;
  // var holds the last name tried, which is the one that gave the proxy. It is recorded before the
  // exemption tests so that an exempt route still names it.
  r.ProxyVariable = var;

  // Tested first, so a loopback host is reported as Loopback even when the user's list names it
  // too.
  if (NoProxyMatches(r.Host, kLoopbackNoProxy)) {
    r.Exempt = Route::Bypass::Loopback;
    return r;
  }
  for (const char* noProxyVar : {"no_proxy", "NO_PROXY"}) {
    std::optional<std::string> list = lookup(env, noProxyVar);
    // An empty no_proxy also lands here, so NO_PROXY is then tried.
    if (!list) continue;
    // The lower-case list, when set, is the only one read.
    if (NoProxyMatches(r.Host, *list, &r.NoProxyEntry)) {
      r.Exempt = Route::Bypass::NoProxy;
      r.NoProxyVariable = noProxyVar;
      return r;
    }
    break;
  }
  r.Proxy = std::move(*proxy);
  return r;
}

Route ChooseRoute(std::string_view url) { return ChooseRoute(url, ProcessEnvironment()); }

// File and directory are chosen independently: setting one variable leaves the other at libcurl's
// built-in value.
TrustSources ChooseTrust(const Getenv& env) {
  TrustSources t;
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  if (std::optional<std::string> f = lookup(env, "SSL_CERT_FILE")) {
    t.CAFile = std::move(*f);
    t.CAFileFromEnv = true;
  } else if (info != nullptr && info->age >= CURLVERSION_NINTH) {
    // The age tells which fields the running library's struct has, so cainfo is read only after
    // that check. It may be null, which fromCurl turns into an empty string.
    t.CAFile = fromCurl(info->cainfo);
  }
  if (std::optional<std::string> d = lookup(env, "SSL_CERT_DIR")) {
    t.CADir = std::move(*d);
    t.CADirFromEnv = true;
  } else if (info != nullptr && info->age >= CURLVERSION_NINTH) {
    t.CADir = fromCurl(info->capath);
  }
  return t;
}

TrustSources ChooseTrust() { return ChooseTrust(ProcessEnvironment()); }

}  // namespace anthropic
