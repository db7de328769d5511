/*
 * Tests address parsing and printing, IsPrivateNetwork over each address class, and
 * MatchesHostnamePattern from tables. UrlValidator and HostnameValidator are checked against a
 * FakeResolver that answers from a fixed table and counts lookups. SystemResolver is checked on a
 * literal, on localhost and on a cancelled context.
 */
#include "commons/pkg/ssrf/validator.h"

#include <gtest/gtest.h>

#include <map>

namespace ov::ssrf {
namespace {

IpAddress Ip(std::string_view text) {
  auto ip = IpAddress::Parse(text);
  EXPECT_TRUE(ip.has_value()) << text;
  return ip.value_or(*IpAddress::Parse("0.0.0.0"));
}

TEST(IpAddressTest, ParseAndPrint) {
  EXPECT_EQ(Ip("10.1.2.3").ToString(), "10.1.2.3");
  // Upper-case digits and a zero group are printed in the compressed lower-case form.
  EXPECT_EQ(Ip("FE80:0::1").ToString(), "fe80::1");
  // IPv4 in IPv6 form is IPv4.
  EXPECT_TRUE(Ip("::ffff:10.0.0.1").is_v4());
  EXPECT_EQ(Ip("::ffff:10.0.0.1"), Ip("10.0.0.1"));
  EXPECT_EQ(Ip("::ffff:10.0.0.1").ToString(), "10.0.0.1");
  // Rejected in turn: empty, three parts, an octet over 255, brackets, a zone, a name and a port.
  for (const char* bad : {"", "1.2.3", "256.1.1.1", "[::1]", "fe80::1%eth0", "localhost", "1.2.3.4:80"}) {
    EXPECT_FALSE(IpAddress::Parse(bad)) << bad;
  }
}

TEST(IsPrivateNetworkTest, EveryClass) {
  struct Case {
    const char* ip;
    bool internal;
  } cases[] = {
      // unspecified
      {"0.0.0.0", true}, {"::", true},
      // loopback
      {"127.0.0.1", true}, {"127.255.255.254", true}, {"::1", true}, {"::ffff:127.0.0.1", true},
      // multicast, link-local multicast, interface-local multicast
      {"224.0.0.1", true}, {"224.0.0.251", true}, {"239.255.255.250", true}, {"ff00::1", true},
      {"ff02::1", true}, {"ff01::1", true}, {"ff31::1", true}, {"ff0e::1", true},
      // link-local unicast
      {"169.254.169.254", true}, {"169.254.0.1", true}, {"fe80::1", true}, {"febf::1", true},
      // private
      {"10.0.0.1", true}, {"10.255.255.255", true}, {"172.16.0.1", true}, {"172.31.255.255", true},
      {"192.168.1.1", true}, {"fc00::1", true}, {"fd12:3456::1", true}, {"::ffff:192.168.0.1", true},
      // limited broadcast
      {"255.255.255.255", true},
      // public, the edges of the ranges included
      {"8.8.8.8", false}, {"100.64.0.1", false}, {"100.127.255.254", false}, {"172.15.255.255", false},
      {"172.32.0.0", false}, {"192.167.255.255", false}, {"169.253.255.255", false},
      {"223.255.255.255", false}, {"240.0.0.1", false}, {"255.255.255.254", false}, {"11.0.0.1", false},
      {"0.0.0.1", false}, {"2001:4860:4860::8888", false}, {"fec0::1", false}, {"fe7f::1", false},
      {"fbff::1", false}, {"::2", false}, {"::127.0.0.1", false}, {"64:ff9b::7f00:1", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsPrivateNetwork(Ip(c.ip)), c.internal) << c.ip;
}

// A "*." pattern matches exactly one non-empty label in front of the rest, ignoring case; address
// literals match only equal text.
TEST(MatchesHostnamePatternTest, Table) {
  struct Case {
    const char* host;
    const char* pattern;
    bool match;
  } cases[] = {
      {"example.com", "example.com", true},
      {"EXAMPLE.com", "example.COM", true},
      {"api.example.com", "*.example.com", true},
      {"API.Example.Com", "*.EXAMPLE.com", true},
      {"example.com", "*.example.com", false},        // the domain itself
      {"a.b.example.com", "*.example.com", false},    // two labels in front
      {".example.com", "*.example.com", false},       // empty label
      {"badexample.com", "*.example.com", false},
      {"api.example.com", "*.", false},
      {"api.example.com", "*", false},
      {"api.example.com", "example.com", false},
      {"10.0.0.1", "10.0.0.1", true},                 // address literals match exactly
      {"10.0.0.1", "*.0.0.1", false},                 // but never a wildcard
      {"::1", "::1", true},
      {"*.example.com", "*.example.com", true},       // equal texts
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MatchesHostnamePattern(c.host, c.pattern), c.match) << c.host << " ~ " << c.pattern;
  }
}

// Answers from a table; counts lookups.
class FakeResolver : public Resolver {
 public:
  explicit FakeResolver(std::map<std::string, std::vector<std::string>> table) : table_(std::move(table)) {}
  // Answers a literal itself, as SystemResolver does, and counts every call, literals included. A
  // name missing from the table gets the same "no such host" text and kind that SystemResolver
  // gives.
  Result<std::vector<IpAddress>> Lookup(const Context&, std::string_view host) const override {
    ++lookups;
    if (auto ip = IpAddress::Parse(host)) return std::vector<IpAddress>{*ip};
    auto it = table_.find(std::string(host));
    if (it == table_.end()) {
      return Unexpected(Error("lookup " + std::string(host) + ": no such host", ErrorKind::kNotFound));
    }
    std::vector<IpAddress> out;
    for (const auto& text : it->second) out.push_back(*IpAddress::Parse(text));
    return out;
  }
  // Mutable so that the const Lookup can count; tests reset and read it.
  mutable int lookups = 0;

 private:
  std::map<std::string, std::vector<std::string>> table_;
};

// Keeps the resolver next to the validator so a test can read its lookup count.
struct Validators {
  std::shared_ptr<FakeResolver> resolver;
  UrlValidator url;
};

// The host validator and the URL validator share `strict`. The table has a public name, a name
// with one private address among public ones, a private name, an IPv6 name with a unique-local
// address and a private name covered by the wildcard entry.
Validators Make(bool strict, std::vector<std::string> whitelist = {}) {
  auto resolver = std::make_shared<FakeResolver>(std::map<std::string, std::vector<std::string>>{
      {"public.example", {"93.184.216.34"}},
      {"mixed.example", {"93.184.216.34", "10.0.0.7"}},
      {"internal.example", {"192.168.10.10"}},
      {"v6.example", {"2001:db8::1", "fd00::1"}},
      {"api.trusted.example", {"10.1.1.1"}},
  });
  return {resolver, UrlValidator(strict, HostnameValidator(strict, std::move(whitelist), resolver))};
}

// The whitelist holds a wildcard, an address literal and a mixed-case name; "partner.example"
// shows that names match without regard to case.
TEST(UrlValidatorTest, StrictPolicy) {
  auto v = Make(true, {"*.trusted.example", "10.20.30.40", "Partner.Example"});
  // Compared with each expected text so that IsPrivateNetworkError is expected true only for this
  // message.
  const std::string kPrivate = "illegal private network access";
  struct Case {
    const char* url;
    const char* want;  // "" : accepted
  } cases[] = {
      {"", ""},
      {"https://public.example/hook", ""},
      {"http://public.example:8443/hook?x=1", ""},
      {"http://93.184.216.34/", ""},
      {"http://100.64.0.1/", ""},
      {"http://127.0.0.1:8080/", "illegal private network access"},
      {"http://0.0.0.0/", "illegal private network access"},
      {"http://169.254.169.254/latest/meta-data", "illegal private network access"},
      {"http://[::1]/", "illegal private network access"},
      {"http://[fe80::1]:8080/", "illegal private network access"},
      {"http://[::ffff:10.0.0.1]/", "illegal private network access"},
      {"http://[ff02::1]/", "illegal private network access"},
      {"http://255.255.255.255/", "illegal private network access"},
      {"http://internal.example/", "illegal private network access"},
      {"http://mixed.example/", "illegal private network access"},   // one private address is enough
      {"http://v6.example/", "illegal private network access"},
      {"https://user:pw@internal.example:9/x", "illegal private network access"},
      // Whitelisted: accepted without looking at the addresses.
      {"https://api.trusted.example/", ""},
      {"http://10.20.30.40:9000/", ""},
      {"http://partner.example/", ""},
      // No host.
      {"/only/a/path", "no hostname provided"},
      {"mailto:someone@example.com", "no hostname provided"},
      // Not parseable.
      {"public.example/hook", "parse \"public.example/hook\": invalid URI for request"},
      {"http://[::1/", "parse \"http://[::1/\": invalid URI for request"},
      // Not resolvable.
      {"http://nowhere.example/", "lookup nowhere.example: no such host"},
  };
  for (const Case& c : cases) {
    Status s = v.url.Validate(Background(), c.url);
    if (std::string(c.want).empty()) {
      EXPECT_TRUE(s) << c.url << ": " << s.error().message();
    } else {
      ASSERT_FALSE(s) << c.url;
      EXPECT_EQ(s.error().message(), c.want) << c.url;
      // Parse, no-host and lookup errors must not read as private-network errors.
      EXPECT_EQ(IsPrivateNetworkError(s.error()), c.want == kPrivate) << c.url;
    }
  }
  // Whitelisted names are never resolved.
  v.resolver->lookups = 0;
  // The whitelisted host is validated again with the counter at zero, to show that it is accepted
  // without a lookup.
  ASSERT_TRUE(v.url.Validate(Background(), "https://api.trusted.example/"));
  EXPECT_EQ(v.resolver->lookups, 0);
}

// With the policy off, every URL passes, including unparseable ones. IsPrivateNetwork on the
// validator answers false, IsWhitelisted("") answers true, and the resolver is never asked.
TEST(UrlValidatorTest, PolicyOffAcceptsEverything) {
  auto v = Make(false);
  for (const char* url : {"http://127.0.0.1:8080/", "http://[::1]/", "not a url", "/path", "http://nowhere.example/"}) {
    EXPECT_TRUE(v.url.Validate(Background(), url)) << url;
  }
  EXPECT_FALSE(v.url.IsPrivateNetwork(Ip("127.0.0.1")));
  EXPECT_TRUE(v.url.IsWhitelisted(""));
  EXPECT_EQ(v.resolver->lookups, 0);

  // A URL validator with the policy on but a host validator with it off checks the
  // syntax only.
  auto resolver = v.resolver;
  // The URL syntax is still checked, so a text without a scheme fails, while a loopback address
  // passes.
  UrlValidator syntax_only(true, HostnameValidator(false, {}, resolver));
  EXPECT_TRUE(syntax_only.Validate(Background(), "http://127.0.0.1/"));
  EXPECT_FALSE(syntax_only.Validate(Background(), "no-scheme/x"));
}

// A "host:port" text is judged on the host alone and without regard to case. A text that does not
// split that way, such as "::1" or "[::1]", is matched whole, so "[::1]" misses the "::1" entry.
TEST(UrlValidatorTest, IsWhitelistedAndIsPrivateNetwork) {
  auto v = Make(true, {"*.trusted.example", "10.20.30.40", "::1"});
  struct Case {
    const char* host;
    bool want;
  } cases[] = {
      {"api.trusted.example", true},
      {"api.trusted.example:443", true},  // decided on the host alone
      {"API.TRUSTED.EXAMPLE:8443", true},
      {"trusted.example:443", false},
      {"10.20.30.40:80", true},
      {"[::1]:443", true},
      {"::1", true},          // not host:port: taken whole
      {"[::1]", false},       // no port: taken whole, brackets and all
      {"evil.example", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(v.url.IsWhitelisted(c.host), c.want) << c.host;
  EXPECT_TRUE(v.url.IsPrivateNetwork(Ip("10.0.0.1")));
  EXPECT_FALSE(v.url.IsPrivateNetwork(Ip("8.8.8.8")));
}

// The zone after "%" is dropped before the literal is parsed. localhost goes through getaddrinfo,
// and every address it returns must be private.
TEST(SystemResolverTest, LiteralsAndHostsFile) {
  auto resolver = SystemResolver();
  auto literal = resolver->Lookup(Background(), "fe80::1%eth0");
  ASSERT_TRUE(literal);
  EXPECT_EQ(*literal, std::vector<IpAddress>{Ip("fe80::1")});

  auto local = resolver->Lookup(Background(), "localhost");
  ASSERT_TRUE(local) << local.error().message();
  ASSERT_FALSE(local->empty());
  for (const IpAddress& ip : *local) EXPECT_TRUE(IsPrivateNetwork(ip)) << ip.ToString();

  // This validator is given no resolver, and it must reject localhost with a private-network
  // error.
  HostnameValidator strict(true, {});
  Status s = strict.Validate(Background(), "localhost");
  ASSERT_FALSE(s);
  EXPECT_TRUE(IsPrivateNetworkError(s.error()));

  // The context is cancelled before Lookup, so Lookup returns at its context check without
  // submitting a job, and the error is the wrapped cancellation with kind kCanceled.
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  auto cancelled = resolver->Lookup(ctx, "localhost");
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().kind(), ErrorKind::kCanceled);
  EXPECT_EQ(cancelled.error().message(), "lookup localhost: context canceled");
}

}  // namespace
}  // namespace ov::ssrf
