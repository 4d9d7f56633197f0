#include "net/url.hpp"

#include "support/host_test_env.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tarnevo::net {
namespace {

struct Parts {
    bool https;
    std::string userinfo;
    std::string host;
    std::uint16_t port;
    std::string target;
};

void expect_parts(const std::optional<Url>& url, const std::optional<Parts>& expected) {
    if (!expected) {
        EXPECT_FALSE(url.has_value()) << url->text();
        return;
    }
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->https, expected->https);
    EXPECT_EQ(url->userinfo, expected->userinfo);
    EXPECT_EQ(url->host, expected->host);
    EXPECT_EQ(url->port, expected->port);
    EXPECT_EQ(url->target, expected->target);
}

TEST(ParseUrlTest, Table) {
    struct Case {
        std::string text;
        std::optional<Parts> parts;
    };
    const Case cases[] = {
        {"http://example.com", Parts{false, "", "example.com", 80, "/"}},
        {"https://example.com/a/b", Parts{true, "", "example.com", 443, "/a/b"}},
        {"http://example.com:8080/x", Parts{false, "", "example.com", 8080, "/x"}},
        {"https://example.com:80/", Parts{true, "", "example.com", 80, "/"}},
        {"http://example.com:65535", Parts{false, "", "example.com", 65535, "/"}},
        {"http://10.0.0.5:41974/lan/asset/x", Parts{false, "", "10.0.0.5", 41974, "/lan/asset/x"}},
        {"http://[::1]:8080/p", Parts{false, "", "::1", 8080, "/p"}},
        {"https://[2001:DB8::1]/", Parts{true, "", "2001:db8::1", 443, "/"}},
        {"http://user:p%40ss@example.com/", Parts{false, "user:p%40ss", "example.com", 80, "/"}},
        {"http://user@[::1]:81/", Parts{false, "user", "::1", 81, "/"}},
        {"http://example.com/p?q=1&r=2", Parts{false, "", "example.com", 80, "/p?q=1&r=2"}},
        {"http://example.com/p?q=1#frag", Parts{false, "", "example.com", 80, "/p?q=1"}},
        {"http://example.com#frag", Parts{false, "", "example.com", 80, "/"}},
        {"http://example.com?q=1", Parts{false, "", "example.com", 80, "/?q=1"}},
        {"http://example.com/?next=http://other@host/",
         Parts{false, "", "example.com", 80, "/?next=http://other@host/"}},
        {"HTTPS://Example.COM/Path", Parts{true, "", "example.com", 443, "/Path"}},
        {"Http://EXAMPLE.com:8443", Parts{false, "", "example.com", 8443, "/"}},
        {"ftp://example.com/", std::nullopt},
        {"file:///etc/passwd", std::nullopt},
        {"http:\x94", std::nullopt},  // a scheme, then no path: Boost.URL 1.81 asserts wrongly here
        {"http:#", std::nullopt},
        {"http://example.com/caf\xc3\xa9", std::nullopt},
        {"example.com/", std::nullopt},
        {"//example.com/", std::nullopt},
        {"http:/example.com/", std::nullopt},
        {"", std::nullopt},
        {"http://", std::nullopt},
        {"http:///path", std::nullopt},
        {"http://:80/", std::nullopt},
        {"http://user@/", std::nullopt},
        {"http://example.com:0/", std::nullopt},
        {"http://example.com:65536/", std::nullopt},
        {"http://example.com:99999999999/", std::nullopt},
        {"http://example.com:8o/", std::nullopt},
        {"http://example.com:-1/", std::nullopt},
        {"http://example.com:+80/", std::nullopt},
        {"http://example.com:80:81/", std::nullopt},
        {"http://[::1/", std::nullopt},
        {"http://[not-ipv6]/", std::nullopt},
        {"http://[::1]x/", std::nullopt},
        {"http://exa mple.com/", std::nullopt},
        {" http://example.com/", std::nullopt},
        {"http://example.com/a b", std::nullopt},
        {"http://example.com/\r\nX-Injected: 1", std::nullopt},
        {"http://example.com/\n", std::nullopt},
        {"http://example.com\t/", std::nullopt},
        {std::string("http://example.com/\0", 20), std::nullopt},
        {"http://example.com/\x7f", std::nullopt},
        {"http://[0:0:0:0:0:0:0:1]/", Parts{false, "", "::1", 80, "/"}},
        {"http://example.com:/", Parts{false, "", "example.com", 80, "/"}},
        {"http://[v1.x]/", std::nullopt},
        {"http://a@b@example.com/", std::nullopt},
        {"http://example.com/%zz", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        expect_parts(parse_url(c.text), c.parts);
    }
}

TEST(ParseUrlTest, TextPutsIpv6InBracketsAndDropsDefaultPorts) {
    EXPECT_EQ(parse_url("http://[::1]:8080/p?q")->text(), "http://[::1]:8080/p?q");
    EXPECT_EQ(parse_url("https://u:p@Example.com:443/x#f")->text(), "https://example.com/x");
    EXPECT_EQ(parse_url("https://example.com:80/")->authority(), "example.com:80");
    EXPECT_EQ(parse_url("http://[::1]/")->authority(true), "[::1]:80");
}

// What a base URL may not carry: paths appended behind a '?' or '#' would
// be no paths, and user information would go to whoever the address names.
TEST(IsBaseUrlTest, Table) {
    struct Case {
        std::string text;
        bool base;
    };
    const Case cases[] = {
        {"https://tarnevo.studio", true},
        {"http://127.0.0.1:8080", true},
        {"http://[::1]:81/api/v2", true},
        {"HTTPS://Tarnevo.Studio/", true},  // what parse_url takes, in any letter case
        {"http://host/a%20b", true},
        {"http://host/#", false},
        {"http://host#token", false},
        {"http://host/?x=", false},
        {"http://host?", false},
        {"http://someone@host", false},
        {"http://@host", false},
        {"http://user:pass@host/", false},
        {"http://host/a@b", true},  // an '@' in the path is no user information
        {"javascript:alert(1)", false},
        {"file:///C:/", false},
        {"ftp://host", false},
        {"http://", false},
        {"http://host\r\n", false},
        {"http://ho st", false},
        {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(is_base_url(c.text), c.base) << c.text;
}

// Only the scheme differs from parse_url: `https` then means wss.
TEST(ParseWebSocketUrlTest, Table) {
    struct Case {
        std::string text;
        std::optional<Parts> parts;
    };
    const Case cases[] = {
        {"ws://127.0.0.1:8080/ws/master", Parts{false, "", "127.0.0.1", 8080, "/ws/master"}},
        {"wss://Tarnevo.Studio/ws/master?desk=a#f",
         Parts{true, "", "tarnevo.studio", 443, "/ws/master?desk=a"}},
        {"WS://host", Parts{false, "", "host", 80, "/"}},
        {"wss://[::1]:9443/x", Parts{true, "", "::1", 9443, "/x"}},
        {"http://host/ws", std::nullopt},
        {"https://host/ws", std::nullopt},
        {"wss:/host", std::nullopt},
        {"ws://", std::nullopt},
        {"ws://host:0/", std::nullopt},
        {"ws://ho st/", std::nullopt},
        {"wsx://host/", std::nullopt},
        {"master", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        expect_parts(parse_websocket_url(c.text), c.parts);
    }
}

TEST(ResolveLocationTest, Table) {
    // A query holding slashes: a relative reference must resolve against the path only.
    const auto base = parse_url("https://example.com:8443/a/b/c?from=/x/y");
    ASSERT_TRUE(base.has_value());
    struct Case {
        std::string location;
        std::optional<Parts> parts;
    };
    const Case cases[] = {
        {"http://other.test/z", Parts{false, "", "other.test", 80, "/z"}},
        {"HTTPS://Other.TEST:9443/z?k#f", Parts{true, "", "other.test", 9443, "/z?k"}},
        {"//cdn.test/asset", Parts{true, "", "cdn.test", 443, "/asset"}},
        {"//cdn.test:81/asset?v=2", Parts{true, "", "cdn.test", 81, "/asset?v=2"}},
        {"/root", Parts{true, "", "example.com", 8443, "/root"}},
        {"/root?y=2#frag", Parts{true, "", "example.com", 8443, "/root?y=2"}},
        {"d", Parts{true, "", "example.com", 8443, "/a/b/d"}},
        {"d/e?z=1", Parts{true, "", "example.com", 8443, "/a/b/d/e?z=1"}},
        {"d#frag", Parts{true, "", "example.com", 8443, "/a/b/d"}},
        {"?q=2", Parts{true, "", "example.com", 8443, "/a/b/c?q=2"}},
        {"?q=2#frag", Parts{true, "", "example.com", 8443, "/a/b/c?q=2"}},
        {"", std::nullopt},
        {"ftp://other.test/", std::nullopt},
        {"FTP://other.test/", std::nullopt},
        {"mailto:a@b.test", std::nullopt},
        {"http:relative", std::nullopt},
        {"d:1", std::nullopt},
        {"d?u=http://x", Parts{true, "", "example.com", 8443, "/a/b/d?u=http://x"}},
        {"http://", std::nullopt},
        {"//", std::nullopt},
        {"//:80/x", std::nullopt},
        {"/a b", std::nullopt},
        {"d\r\nX-Injected: 1", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.location);
        expect_parts(resolve_location(*base, c.location), c.parts);
    }
}

// Dot segments are removed from the merged path, and a reference of only a
// query or a fragment keeps what it does not replace.
TEST(ResolveLocationTest, DotSegmentsAndPartialReferences) {
    const auto base = parse_url("http://example.com/a/b/c?p=1");
    ASSERT_TRUE(base.has_value());
    struct Case {
        std::string location;
        std::optional<Parts> parts;
    };
    const Case cases[] = {
        {"../x", Parts{false, "", "example.com", 80, "/a/x"}},
        {"./x", Parts{false, "", "example.com", 80, "/a/b/x"}},
        {"x", Parts{false, "", "example.com", 80, "/a/b/x"}},
        {"x/./y/../z", Parts{false, "", "example.com", 80, "/a/b/x/z"}},
        {".", Parts{false, "", "example.com", 80, "/a/b/"}},
        {"..", Parts{false, "", "example.com", 80, "/a/"}},
        {"../", Parts{false, "", "example.com", 80, "/a/"}},
        {"../../../x", Parts{false, "", "example.com", 80, "/x"}},
        {"../../../../x?k", Parts{false, "", "example.com", 80, "/x?k"}},
        {"/x", Parts{false, "", "example.com", 80, "/x"}},
        {"/./x/../y", Parts{false, "", "example.com", 80, "/y"}},
        {"/../x", Parts{false, "", "example.com", 80, "/x"}},
        {"//host.test/x", Parts{false, "", "host.test", 80, "/x"}},
        {"//host.test/a/../x", Parts{false, "", "host.test", 80, "/x"}},
        {"?q", Parts{false, "", "example.com", 80, "/a/b/c?q"}},
        {"#f", Parts{false, "", "example.com", 80, "/a/b/c?p=1"}},
        {"x?q#f", Parts{false, "", "example.com", 80, "/a/b/x?q"}},
        {"http://other.test/a/./b/../x", Parts{false, "", "other.test", 80, "/a/x"}},
        {"https://other.test:8443/x", Parts{true, "", "other.test", 8443, "/x"}},
        {"https://user:pw@other.test/x", Parts{true, "user:pw", "other.test", 443, "/x"}},
        {"ws://other.test/x", std::nullopt},
        {"x%zz", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.location);
        expect_parts(resolve_location(*base, c.location), c.parts);
    }
}

TEST(ResolveLocationTest, CredentialsOfTheBaseDoNotFollow) {
    const auto base = parse_url("http://user:pw@example.com/a/b");
    ASSERT_TRUE(base.has_value());
    for (const char* location : {"x", "/x", "?q", "#f", "//example.com/x"}) {
        SCOPED_TRACE(location);
        const auto to = resolve_location(*base, location);
        ASSERT_TRUE(to.has_value());
        EXPECT_EQ(to->userinfo, "");
    }
}

TEST(PercentDecodeTest, Table) {
    struct Case {
        std::string text;
        std::optional<std::string> decoded;
    };
    const Case cases[] = {
        {"", ""},
        {"plain", "plain"},
        {"a%2Fb", "a/b"},
        {"%41%6a%6A", "Ajj"},
        {"%2e%2E", ".."},
        {"p%40ss", "p@ss"},
        {"a+b", "a+b"},
        {"%00x", std::string("\0x", 2)},
        {"%FF%FE", "\xFF\xFE"},
        {"%", std::nullopt},
        {"a%", std::nullopt},
        {"%4", std::nullopt},
        {"%zz", std::nullopt},
        {"%4g", std::nullopt},
        {"%%41", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(percent_decode(c.text), c.decoded);
    }
}

TEST(ResolveLocationTest, RelativeAgainstRootAndQueryOnlyBase) {
    const auto root = parse_url("http://example.com");
    ASSERT_TRUE(root.has_value());
    EXPECT_EQ(resolve_location(*root, "d")->target, "/d");
    EXPECT_EQ(resolve_location(*root, "?q")->target, "/?q");
    const auto query_only = parse_url("http://example.com?from=/x/y");
    ASSERT_TRUE(query_only.has_value());
    EXPECT_EQ(resolve_location(*query_only, "d")->target, "/d");
}

const char* const PROXY_VARIABLES[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                       "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};

// Clears every proxy variable, then sets the given ones; restores all in reverse order, which
// matters on Windows where the lower- and upper-case names are one variable.
class ProxyEnvironment {
public:
    explicit ProxyEnvironment(const std::vector<std::pair<std::string, std::string>>& settings) {
        for (const char* name : PROXY_VARIABLES)
            scopes_.push_back(std::make_unique<test::ScopedEnv>(name, std::nullopt));
        for (const auto& [name, value] : settings)
            scopes_.push_back(std::make_unique<test::ScopedEnv>(name, value));
    }
    ~ProxyEnvironment() {
        while (!scopes_.empty()) scopes_.pop_back();
    }
    ProxyEnvironment(const ProxyEnvironment&) = delete;
    ProxyEnvironment& operator=(const ProxyEnvironment&) = delete;

private:
    std::vector<std::unique_ptr<test::ScopedEnv>> scopes_;
};

struct ProxyCase {
    const char* name;
    std::vector<std::pair<std::string, std::string>> env;
    std::vector<std::pair<std::string, std::optional<std::string>>> targets;  // target URL, proxy authority
};

void run_proxy_cases(const std::vector<ProxyCase>& cases) {
    for (const ProxyCase& c : cases) {
        SCOPED_TRACE(c.name);
        ProxyEnvironment env(c.env);
        const ProxyRules rules = ProxyRules::from_environment();
        for (const auto& [text, expected] : c.targets) {
            SCOPED_TRACE(text);
            const auto target = parse_url(text);
            ASSERT_TRUE(target.has_value());
            const auto proxy = rules.proxy_for(*target);
            if (!expected) {
                EXPECT_FALSE(proxy.has_value()) << proxy->text();
                continue;
            }
            ASSERT_TRUE(proxy.has_value());
            EXPECT_FALSE(proxy->https);
            EXPECT_EQ(proxy->authority(true), *expected);
        }
    }
}

const std::string PLAIN = "http://example.com/";
const std::string SECURE = "https://example.com/";

TEST(ProxyRulesTest, WhichProxyEachSchemeTakes) {
    run_proxy_cases({
        {"nothing set", {}, {{PLAIN, std::nullopt}, {SECURE, std::nullopt}}},
        {"http only",
         {{"http_proxy", "http://p.test:3128"}},
         {{PLAIN, "p.test:3128"}, {SECURE, std::nullopt}}},
        {"https only",
         {{"https_proxy", "http://s.test:3129"}},
         {{PLAIN, std::nullopt}, {SECURE, "s.test:3129"}}},
        {"upper-case names",
         {{"HTTP_PROXY", "http://p.test:1"}, {"HTTPS_PROXY", "http://s.test:2"}},
         {{PLAIN, "p.test:1"}, {SECURE, "s.test:2"}}},
        {"no scheme means http", {{"http_proxy", "p.test:3128"}}, {{PLAIN, "p.test:3128"}}},
        {"default port", {{"http_proxy", "http://p.test"}}, {{PLAIN, "p.test:80"}}},
        {"all_proxy fills both",
         {{"all_proxy", "http://a.test:9"}},
         {{PLAIN, "a.test:9"}, {SECURE, "a.test:9"}}},
        {"ALL_PROXY fills both", {{"ALL_PROXY", "a.test:9"}}, {{PLAIN, "a.test:9"}, {SECURE, "a.test:9"}}},
        {"all_proxy fills only the unset one",
         {{"http_proxy", "http://p.test:1"}, {"all_proxy", "http://a.test:9"}},
         {{PLAIN, "p.test:1"}, {SECURE, "a.test:9"}}},
        {"https:// proxy ignored",
         {{"https_proxy", "https://s.test:443"}, {"HTTP_PROXY", "https://p.test"}},
         {{PLAIN, std::nullopt}, {SECURE, std::nullopt}}},
        {"unparsable proxy ignored", {{"http_proxy", "http://bad host:1"}}, {{PLAIN, std::nullopt}}},
        {"empty value is unset", {{"http_proxy", ""}}, {{PLAIN, std::nullopt}}},
    });
}

#ifndef _WIN32
// Windows environment names ignore case, so both spellings cannot be set at once there.
TEST(ProxyRulesTest, LowerCaseWinsOverUpperCase) {
    run_proxy_cases({
        {"both spellings",
         {{"http_proxy", "http://lower.test:1"},
          {"HTTP_PROXY", "http://upper.test:2"},
          {"https_proxy", "http://lower.test:3"},
          {"HTTPS_PROXY", "http://upper.test:4"},
          {"all_proxy", "http://lower.test:5"},
          {"ALL_PROXY", "http://upper.test:6"}},
         {{PLAIN, "lower.test:1"}, {SECURE, "lower.test:3"}}},
        {"all_proxy in both spellings",
         {{"all_proxy", "http://lower.test:5"}, {"ALL_PROXY", "http://upper.test:6"}},
         {{PLAIN, "lower.test:5"}, {SECURE, "lower.test:5"}}},
        {"no_proxy in both spellings",
         {{"http_proxy", "http://p.test:1"}, {"no_proxy", "lower.test"}, {"NO_PROXY", "upper.test"}},
         {{"http://lower.test/", std::nullopt}, {"http://upper.test/", "p.test:1"}}},
    });
}
#endif

TEST(ProxyRulesTest, NoProxyEntries) {
    const std::pair<std::string, std::string> proxy{"http_proxy", "http://p.test:3128"};
    const std::pair<std::string, std::string> secure_proxy{"https_proxy", "http://p.test:3128"};
    const std::optional<std::string> via = "p.test:3128";
    run_proxy_cases({
        {"exact host and its sub-domains",
         {proxy, secure_proxy, {"NO_PROXY", "example.com"}},
         {{"http://example.com/", std::nullopt},
          {"https://example.com/", std::nullopt},
          {"http://a.b.example.com/", std::nullopt},
          {"http://notexample.com/", via},
          {"http://example.com.evil.test/", via},
          {"http://com/", via}}},
        {"leading dot",
         {proxy, {"no_proxy", ".example.com"}},
         {{"http://example.com/", std::nullopt},
          {"http://a.example.com/", std::nullopt},
          {"http://badexample.com/", via}}},
        {"leading star-dot",
         {proxy, {"no_proxy", "*.example.com"}},
         {{"http://a.example.com/", std::nullopt}}},
        {"case and spaces",
         {proxy, {"no_proxy", " Other.test , EXAMPLE.com "}},
         {{"http://Example.COM/", std::nullopt},
          {"http://other.test/", std::nullopt},
          {"http://third.test/", via}}},
        {"star", {proxy, secure_proxy, {"no_proxy", "*"}}, {{PLAIN, std::nullopt}, {SECURE, std::nullopt}}},
        {"star among others", {proxy, {"no_proxy", "a.test,*"}}, {{PLAIN, std::nullopt}}},
        {"port given",
         {proxy, secure_proxy, {"no_proxy", "example.com:8080"}},
         {{"http://example.com:8080/", std::nullopt},
          {"http://a.example.com:8080/", std::nullopt},
          {"http://example.com/", via},
          {"https://example.com/", via},
          {"http://example.com:8081/", via}}},
        {"IP address",
         {proxy, {"no_proxy", "10.0.0.5"}},
         {{"http://10.0.0.5/", std::nullopt}, {"http://10.0.0.50/", via}}},
        {"empty entries", {proxy, {"no_proxy", ",,"}}, {{PLAIN, via}}},
    });
}

TEST(ProxyRulesTest, LoopbackAlwaysDirect) {
    run_proxy_cases({
        {"proxies set, nothing excluded",
         {{"http_proxy", "http://p.test:3128"},
          {"https_proxy", "http://p.test:3128"},
          {"all_proxy", "p.test:1"}},
         {{"http://127.0.0.1:8080/", std::nullopt},
          {"https://127.0.0.1/", std::nullopt},
          {"http://127.0.0.2/", std::nullopt},
          {"http://localhost:41974/", std::nullopt},
          {"http://LOCALHOST/", std::nullopt},
          {"http://[::1]:8080/", std::nullopt},
          {"https://[::1]/", std::nullopt},
          {"http://10.0.0.1/", "p.test:3128"},
          {"http://localhost.example/", "p.test:3128"}}},
    });
}

}  // namespace
}  // namespace tarnevo::net
