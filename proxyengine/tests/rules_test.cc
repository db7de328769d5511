/*
 * Tests rule parsing and route selection. ParseRule turns rule text and a syntax version into a
 * rule object or an error, and Match tests that object against a Request built by MakeRequest. The
 * priority test adds parsed rules to a RouteTable with EffectivePriority and the rule length,
 * calls Sort, then asks Find which route takes each request, or none.
 */
#include <gtest/gtest.h>

#include "proxyengine/routing.h"
#include "proxyengine/rules.h"

namespace ov::proxyengine {
namespace {

// raw_path simply copies path. The default host carries port 8082, and Host(`EXAMPLE.com`) is
// still expected to match it.
Request MakeRequest(std::string path, std::vector<std::pair<std::string, std::string>> headers = {},
                    std::string host = "example.com:8082", std::string method = "GET") {
  Request r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.raw_path = r.path;
  r.host = std::move(host);
  // Add keeps repeated names, which the case with node2 followed by node1 needs for Header to find
  // node1.
  for (auto& [k, v] : headers) r.headers.Add(k, v);
  return r;
}

TEST(RulesTest, MatchTable) {
  // Notable cases: HeaderRegexp with `.*` matches a present empty value but not a missing header,
  // and "||" binds looser than "&&".
  struct Case {
    const char* rule;
    const char* path;
    std::vector<std::pair<std::string, std::string>> headers;
    bool want;
  } cases[] = {
      {"PathPrefix(`/router/`)", "/router/api", {}, true},
      {"PathPrefix(`/router/`)", "/route", {}, false},
      {"Path(`/router/api/v1/system/ping`)", "/router/api/v1/system/ping", {}, true},
      {"Path(`/router/api/v1/system/ping`)", "/router/api/v1/system/ping/", {}, false},
      {"PathRegexp(`^/metadata/(.*)$`)", "/metadata/api/v1", {}, true},
      {"PathRegexp(`^/metadata/(.*)$`)", "/x/metadata/api", {}, false},
      {"PathRegexp(`meta`)", "/x/metadata", {}, true},  // a search, not anchored
      {"PathRegexp(`^/a/(.*)$`) && !PathRegexp(`^/a/private/.*$`)", "/a/public", {}, true},
      {"PathRegexp(`^/a/(.*)$`) && !PathRegexp(`^/a/private/.*$`)", "/a/private/x", {}, false},
      {"HeaderRegexp(`X-Orvex-Route-To`,`.*`)", "/", {{"x-orvex-route-to", ""}}, true},
      {"HeaderRegexp(`X-Orvex-Route-To`,`.*`)", "/", {}, false},
      {"PathRegexp(`^/s/.*$`) && Header(`X-Orvex-Route-To`,`node1`)", "/s/x", {{"X-Orvex-Route-To", "node2"}, {"X-Orvex-Route-To", "node1"}}, true},
      {"PathRegexp(`^/s/.*$`) && Header(`X-Orvex-Route-To`,`node1`)", "/s/x", {{"X-Orvex-Route-To", "node2"}}, false},
      {"PathPrefix(`/`) && !HeaderRegexp(`X-Orvex-Ignore-Unhealthy`, `.*`)", "/any", {}, true},
      {"PathPrefix(`/`) && !HeaderRegexp(`X-Orvex-Ignore-Unhealthy`, `.*`)", "/any", {{"X-Orvex-Ignore-Unhealthy", "1"}}, false},
      {"Path(`/a`) || Path(`/b`) && Path(`/c`)", "/a", {}, true},  // && binds tighter
      {"(Path(`/a`) || Path(`/b`)) && Path(`/c`)", "/a", {}, false},
      {"!PathPrefix(`/stowary`)", "/x", {}, true},
      {"!PathPrefix(`/stowary`)", "/stowary/x", {}, false},
      {"!!PathPrefix(`/x`)", "/x", {}, true},
      {"Host(`EXAMPLE.com`)", "/", {}, true},
      {"HostRegexp(`^example\\.`)", "/", {}, true},
      {"Method(`GET`)", "/", {}, true},
      {"Header(\"X-A\", \"1\")", "/", {{"X-A", "1"}}, true},
  };
  for (const auto& tc : cases) {
    // The empty version is the syntax every case here must parse under.
    auto rule = ParseRule(tc.rule, "");
    ASSERT_TRUE(rule) << tc.rule << ": " << rule.error().message();
    EXPECT_EQ((*rule)->Match(MakeRequest(tc.path, tc.headers)), tc.want)
        << tc.rule << " on " << tc.path;
  }
}

TEST(RulesTest, SyntaxVersions) {
  // v2 accepts several values and the older matcher names.
  auto v2 = ParseRule("Path(`/a`, `/b`) && Headers(`X`, `1`)", "v2");
  ASSERT_TRUE(v2) << v2.error().message();
  EXPECT_TRUE((*v2)->Match(MakeRequest("/b", {{"X", "1"}})));
  // v3 rejects the multi-value form, and an unknown version is rejected outright.
  EXPECT_FALSE(ParseRule("Path(`/a`, `/b`)", "v3"));
  EXPECT_FALSE(ParseRule("Path(`/a`)", "v9"));
}

TEST(RulesTest, Errors) {
  struct Case {
    const char* rule;
    const char* want;
  } cases[] = {
      {"", "empty rule"},
      {"Nope(`/a`)", "unsupported matcher Nope"},
      {"PathRegexp(`a(b`)", "missing closing )"},
      {"Path(`a`)", "does not start with a '/'"},
      {"Header(`X`)", "Header takes two arguments, got 1"},
      {"Path(`/a`) &&", "expected a matcher"},
      {"Path(`/a`", "expected \",\" or \")\""},
      {"(Path(`/a`)", "missing \")\""},
      {"Path(`/a) ", "unterminated string"},
      {"Path(`/a`) Path(`/b`)", "unexpected"},
  };
  for (const auto& tc : cases) {
    auto rule = ParseRule(tc.rule, "");
    ASSERT_FALSE(rule) << tc.rule;
    // Only a substring is checked, so the full message may carry more context.
    EXPECT_NE(rule.error().message().find(tc.want), std::string::npos)
        << tc.rule << " -> " << rule.error().message();
  }
}

// The router's priority table: for each request, the router that must take it.
TEST(RoutingTest, PriorityTable) {
  struct R {
    const char* name;
    std::int64_t priority;
    const char* rule;
  } routers[] = {
      {"router-rest-external", 9999, "Path(`/router/api/v1/system/ping`) || Path(`/router/api/v1/metrics`)"},
      {"unhealthy", 9000, "PathPrefix(`/`) && !HeaderRegexp(`X-Orvex-Ignore-Unhealthy`, `.*`)"},
      {"rule-route-to", 2000 + 14, "PathRegexp(`^/metadata/(.*)$`) && Header(`X-Orvex-Route-To`,`n1`)"},
      {"blackhole", 1000, "HeaderRegexp(`X-Orvex-Route-To`,`.*`)"},
      {"local-metadata", 714, "PathRegexp(`^/metadata/(.*)$`)"},
      {"rule-lb-event", 711, "PathRegexp(`^/event/(.*)$`)"},
      {"redirect", 1, "!PathPrefix(`/stowary`)"},
      {"tie-b", 50, "PathPrefix(`/tie`)"},
      {"tie-a", 50, "PathPrefix(`/tie`)"},
      {"tie-long", 50, "PathPrefix(`/tie/longer`)"},
      {"no-priority-short", 0, "PathPrefix(`/np`)"},
      {"no-priority-long", 0, "PathPrefix(`/np/deeper/path`)"},
  };
  // Leaving out "unhealthy" stands for the normal state, and including it stands for the unhealthy
  // one.
  auto build = [&](bool with_unhealthy) {
    RouteTable table;
    for (const auto& r : routers) {
      if (!with_unhealthy && std::string_view(r.name) == "unhealthy") continue;
      auto rule = ParseRule(r.rule, "");
      EXPECT_TRUE(rule) << r.rule;
      table.Add(Route{.name = r.name,
                      .priority = EffectivePriority(r.priority, r.rule),
                      .rule_length = std::string_view(r.rule).size(),
                      .rule = std::move(*rule),
                      .handler = nullptr});
    }
    // Sort must run after every Add and before any Find.
    table.Sort();
    return table;
  };
  // "/metadata/api" with n2 fails rule-route-to, so blackhole (1000) beats local-metadata (714).
  // "/stowary/x" fails redirect's negation and matches nothing.
  struct Case {
    bool unhealthy;
    const char* path;
    std::vector<std::pair<std::string, std::string>> headers;
    const char* want;  // nullptr: no route
  } cases[] = {
      {false, "/metadata/api", {}, "local-metadata"},
      {false, "/metadata/api", {{"X-Orvex-Route-To", "n1"}}, "rule-route-to"},
      {false, "/metadata/api", {{"X-Orvex-Route-To", "n2"}}, "blackhole"},
      {false, "/event/x", {}, "rule-lb-event"},
      {false, "/other", {}, "redirect"},
      {false, "/stowary/x", {}, nullptr},
      {true, "/metadata/api", {}, "unhealthy"},
      {true, "/router/api/v1/system/ping", {}, "router-rest-external"},
      {true, "/metadata/api", {{"X-Orvex-Ignore-Unhealthy", "1"}}, "local-metadata"},
      {false, "/tie/longer/x", {}, "tie-long"},  // equal priority: the longer rule
      {false, "/tie/x", {}, "tie-a"},            // then the name
      {false, "/np/deeper/path/x", {}, "no-priority-long"},
  };
  // With "unhealthy" at 9000, requests without the ignore header go to it, except ping, which is
  // taken by router-rest-external at 9999.
  auto with = build(true);
  auto without = build(false);
  for (const auto& tc : cases) {
    const Route* got = (tc.unhealthy ? with : without).Find(MakeRequest(tc.path, tc.headers));
    if (tc.want == nullptr) {
      EXPECT_EQ(got, nullptr) << tc.path;
    } else {
      ASSERT_NE(got, nullptr) << tc.path;
      EXPECT_EQ(got->name, tc.want) << tc.path;
    }
  }
}

}  // namespace
}  // namespace ov::proxyengine
