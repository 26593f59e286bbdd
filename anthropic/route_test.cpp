/*
 * Pins down which proxy ChooseRoute picks for a URL, when it goes around that proxy, and which CA
 * file and directory ChooseTrust settles on. Each test describes its environment as a map and
 * passes it in through fromMap, so the variables of the process running the tests need not be
 * touched. NoProxyMatches is also called directly with a host and a list, which keeps its matching
 * rules apart from the choice of variable.
 */
#include "anthropic/route.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <map>
#include <string>

namespace anthropic {
namespace {

using Env = std::map<std::string, std::string, std::less<>>;

// The returned lookup holds its own copy of env, so it does not depend on how long the argument
// lives. A variable set to "" comes back as an empty string and an absent one as nullopt, which
// lets the tables tell the two apart.
Getenv fromMap(const Env& env) {
  return [env](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

constexpr const char* kProxy = "http://proxy.corp:3128";

// Which variable names the proxy, and which never does. The expectations are
// what libcurl 7.88 did with the same environment, measured with its own
// environment handling.
TEST(ChooseRoute, PicksTheProxyVariableAsLibcurlDoes) {
  struct Case {
    const char* name;
    const char* url;
    Env env;
    const char* wantVar;  // "" for direct
  };
  const Case cases[] = {
      {"nothing set", "https://api.example.com/x", {}, ""},
      {"https_proxy", "https://api.example.com", {{"https_proxy", kProxy}}, "https_proxy"},
      {"lower case wins", "https://api.example.com", {{"https_proxy", kProxy}, {"HTTPS_PROXY", "http://other:1"}},
       "https_proxy"},
      {"upper case alone", "https://api.example.com", {{"HTTPS_PROXY", kProxy}}, "HTTPS_PROXY"},
      {"empty lower case counts as unset", "https://api.example.com", {{"https_proxy", ""}, {"HTTPS_PROXY", kProxy}},
       "HTTPS_PROXY"},
      {"all_proxy after the scheme's", "https://api.example.com", {{"all_proxy", kProxy}}, "all_proxy"},
      {"ALL_PROXY last", "https://api.example.com", {{"all_proxy", ""}, {"ALL_PROXY", kProxy}}, "ALL_PROXY"},
      {"scheme's before all_proxy", "https://api.example.com", {{"all_proxy", "http://a:1"}, {"HTTPS_PROXY", kProxy}},
       "HTTPS_PROXY"},
      {"http uses http_proxy", "http://api.example.com", {{"http_proxy", kProxy}}, "http_proxy"},
      {"never HTTP_PROXY", "http://api.example.com", {{"HTTP_PROXY", kProxy}}, ""},
      {"https_proxy is not for http", "http://api.example.com", {{"https_proxy", kProxy}}, ""},
      {"scheme in capitals", "HTTPS://api.example.com", {{"https_proxy", kProxy}}, "https_proxy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Route r = ChooseRoute(c.url, fromMap(c.env));
    EXPECT_EQ(r.ProxyVariable, c.wantVar);
    // No row sets no_proxy or uses a loopback host, so a direct route here can only mean that no
    // proxy variable applied.
    EXPECT_EQ(r.Exempt, Route::Bypass::None);
    if (*c.wantVar != '\0') {
      EXPECT_EQ(r.Proxy, c.env.at(c.wantVar));
    } else {
      EXPECT_EQ(r.Proxy, "");
    }
  }
}

TEST(ChooseRoute, LoopbackAndLocalhostAreNeverProxied) {
  // The no_proxy entry matches none of the hosts below, so a bypass has to come from the loopback
  // rule.
  const Env env{{"https_proxy", kProxy}, {"no_proxy", "example.org"}};
  for (const char* url : {"https://127.0.0.1:8443", "https://127.9.8.7", "https://127.1", "https://localhost:1",
                          "https://LocalHost.", "https://api.localhost", "https://[::1]:8443",
                          "https://[0:0:0:0:0:0:0:1]/"}) {
    SCOPED_TRACE(url);
    Route r = ChooseRoute(url, fromMap(env));
    EXPECT_EQ(r.Proxy, "");
    // The variable is still reported though its proxy goes unused, so a caller can tell a bypassed
    // proxy from none configured.
    EXPECT_EQ(r.ProxyVariable, "https_proxy");
    EXPECT_EQ(r.Exempt, Route::Bypass::Loopback);
  }
  for (const char* url : {"https://128.0.0.1", "https://localhost.example.com", "https://[::2]", "https://mylocalhost"}) {
    SCOPED_TRACE(url);
    EXPECT_EQ(ChooseRoute(url, fromMap(env)).Proxy, kProxy);
  }
}

TEST(ChooseRoute, NoProxyExemptsAndNamesTheEntry) {
  struct Case {
    const char* name;
    Env env;
    const char* wantVar;
    const char* wantEntry;
  };
  const Case cases[] = {
      {"lower case", {{"no_proxy", "a.org, example.com"}}, "no_proxy", "example.com"},
      {"upper case", {{"NO_PROXY", "example.com"}}, "NO_PROXY", "example.com"},
      {"empty lower case counts as unset", {{"no_proxy", ""}, {"NO_PROXY", "example.com"}}, "NO_PROXY", "example.com"},
      {"a set lower case hides the upper", {{"no_proxy", "a.org"}, {"NO_PROXY", "example.com"}}, "", ""},
      {"star", {{"no_proxy", "*"}}, "no_proxy", "*"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Env env = c.env;
    // Every row needs a proxy to be exempted from; without one, Exempt would stay None whatever
    // no_proxy says.
    env["https_proxy"] = kProxy;
    Route r = ChooseRoute("https://api.example.com/anthropic", fromMap(env));
    // This is the row where no_proxy=a.org does not match. NO_PROXY=example.com would, but it is
    // not consulted once the lower-case variable is non-empty, so the proxy stays.
    if (*c.wantVar == '\0') {
      EXPECT_EQ(r.Exempt, Route::Bypass::None);
      EXPECT_EQ(r.Proxy, kProxy);
      continue;
    }
    EXPECT_EQ(r.Exempt, Route::Bypass::NoProxy);
    EXPECT_EQ(r.Proxy, "");
    EXPECT_EQ(r.NoProxyVariable, c.wantVar);
    // Only the matching entry is reported, without its separators: "a.org, example.com" gives
    // "example.com".
    EXPECT_EQ(r.NoProxyEntry, c.wantEntry);
  }
  // An exemption without any proxy variable changes nothing.
  Route r = ChooseRoute("https://api.example.com", fromMap({{"no_proxy", "*"}}));
  EXPECT_EQ(r.Exempt, Route::Bypass::None);
  EXPECT_EQ(r.ProxyVariable, "");
}

// Each case was run through libcurl 7.88.1's own no_proxy handling; the
// expectation is what it did.
TEST(NoProxyMatches, MatchesAsLibcurl788) {
  struct Case {
    const char* host;
    const char* list;
    bool want;
  };
  const Case cases[] = {
      {"api.example.com", "example.com", true},
      {"api.example.com", ".example.com", true},
      {"example.com", ".example.com", true},
      {"api.example.com", "example.com.", true},
      {"api.example.com.", "example.com", true},
      {"API.Example.COM", "api.example.com", true},
      {"notexample.com", "example.com", false},
      {"api.example.com", "*.example.com", false},
      {"api.example.com", "..example.com", false},
      {"api.example.com", ".", false},
      {"example.com", "example.com..", false},
      {"api.example.com", "api.example.com:443", false},
      {"api.example.com", "*", true},
      {"api.example.com", " * ", false},
      {"api.example.com", "foo,*", false},
      {"api.example.com", "foo api.example.com", true},
      {"api.example.com", "foo\t,api.example.com", true},
      {"api.example.com", "foo, ,,api.example.com", true},
      {"api.example.com", "foo;api.example.com", false},
      {"api.example.com", "", false},
      {"10.1.2.3", "10.1.2.3", true},
      {"10.1.2.3", "10.1.2.4", false},
      {"10.1.2.3", "10.0.0.0/8", true},
      {"10.1.2.3", "10.1.2.0/24", true},
      {"10.1.2.3", "10.1.3.0/24", false},
      {"10.1.2.3", "10.1.2.3/0", true},
      {"10.1.2.3", "0.0.0.0/0", false},
      {"10.1.2.3", "10.1.2.3/33", false},
      {"10.1.2.3", "10.1.2.3/abc", true},
      {"10.1.2.3", "10.1.2.3/8x", true},
      {"10.1.2.3", "10.1", false},
      {"10.1.2.3", "2.3", false},
      {"10.1.2.3", ".1.2.3", false},
      {"10.1.2.3", "10.1.2.3.", false},
      {"10.1.2.3.", "10.1.2.3", true},
      {"2001:db8::1", "2001:db8::1", true},
      {"2001:db8::1", "2001:DB8::1", true},
      {"2001:db8::1", "[2001:db8::1]", false},
      {"2001:db8::1", "2001:db8::/32", false},
      {"2001:db8::1", "2001:db8::1/128", false},
      {"2001:db8::1", "db8::1", false},
      {"::1", "::1", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.host) + " in \"" + c.list + "\"");
    EXPECT_EQ(NoProxyMatches(c.host, c.list), c.want);
  }
}

TEST(ChooseRoute, ComparesTheHostAsTheURLParserWritesIt) {
  const Env env{{"https_proxy", kProxy}, {"no_proxy", "2001:db8::1"}};
  Route r = ChooseRoute("https://[2001:0DB8:0::1]:8443/x", fromMap(env));
  // The host loses its brackets and port, and 2001:0DB8:0::1 becomes lower case with its zeros
  // shortened.
  EXPECT_EQ(r.Host, "2001:db8::1");
  EXPECT_EQ(r.Exempt, Route::Bypass::NoProxy);
  // A string that does not parse as a URL names no proxy variable, even though https_proxy is set.
  EXPECT_EQ(ChooseRoute("not a url", fromMap(env)).ProxyVariable, "");
}

TEST(ChooseTrust, VariablesReplaceTheBuiltInStore) {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  // The default paths depend on how libcurl was built, so they are asked for at run time; a null
  // path is expected as "".
  const std::string systemFile = info->cainfo != nullptr ? info->cainfo : "";
  const std::string systemDir = info->capath != nullptr ? info->capath : "";

  // An empty SSL_CERT_FILE and an absent SSL_CERT_DIR both fall back to the defaults, with the
  // FromEnv flags false.
  TrustSources none = ChooseTrust(fromMap({{"SSL_CERT_FILE", ""}}));
  EXPECT_EQ(none.CAFile, systemFile);
  EXPECT_FALSE(none.CAFileFromEnv);
  EXPECT_EQ(none.CADir, systemDir);
  EXPECT_FALSE(none.CADirFromEnv);

  // The test creates neither path: the values are expected back as given.
  TrustSources both = ChooseTrust(fromMap({{"SSL_CERT_FILE", "/tmp/ca.pem"}, {"SSL_CERT_DIR", "/tmp/certs"}}));
  EXPECT_EQ(both.CAFile, "/tmp/ca.pem");
  EXPECT_TRUE(both.CAFileFromEnv);
  EXPECT_EQ(both.CADir, "/tmp/certs");
  EXPECT_TRUE(both.CADirFromEnv);
}

}  // namespace
}  // namespace anthropic
