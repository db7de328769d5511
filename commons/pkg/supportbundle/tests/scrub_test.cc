#include "commons/pkg/supportbundle/scrub.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <map>

namespace ov::supportbundle {
namespace {

// Replaces each distinct token by <A>, <B>, ... in order of appearance, so that a case
// can say which addresses share a token.
std::string Letters(const std::string& scrubbed) {
  static const RE2 token(R"(Scrubbed-IP-(\d+))");
  std::map<std::string, char> seen;
  std::string out;
  re2::StringPiece input(scrubbed);
  re2::StringPiece number;
  const char* copied = scrubbed.data();
  while (RE2::FindAndConsume(&input, token, &number)) {
    const char* start = number.data() - std::string_view("Scrubbed-IP-").size();
    out.append(copied, start);
    auto [it, fresh] = seen.emplace(std::string(number), char('A' + seen.size()));
    out += std::string("<") + it->second + ">";
    copied = number.data() + number.size();
  }
  out.append(copied, scrubbed.data() + scrubbed.size());
  return out;
}

TEST(ScrubTest, AddressTable) {
  struct Case {
    std::string line;
    std::string want;
  };
  const Case cases[] = {
      // IPv4: every four-part match, the same address the same token.
      {"from 10.1.2.3 to 10.1.2.3 via 10.1.2.4", "from <A> to <A> via <B>"},
      {"host 192.168.0.1:8080.", "host <A>:8080."},
      {"bad 999.999.999.999 and version 1.2.3.4", "bad <A> and version <B>"},
      // IPv6, every notation.
      {"full 2001:0db8:0000:0000:0000:ff00:0042:8329 end", "full <A> end"},
      {"compressed fe80::1 and FE80::1 and fe80:0:0:0:0:0:0:1", "compressed <A> and <A> and <A>"},
      {"loopback ::1, any ::", "loopback <A>, any <B>"},
      {"mapped ::ffff:192.168.1.1 and ::ffff:c0a8:101 and 192.168.1.1",
       "mapped ::ffff:<A> and <A> and <A>"},
      {"zone fe80::1%eth0 and fe80::1%eth1.", "zone <A> and <B>."},
      {"bracketed [2001:db8::1]:443 and http://[::1]/x", "bracketed [<A>]:443 and http://[<B>]/x"},
      {"sentence ends at 2001:db8::2.", "sentence ends at <A>."},
      {"embedded 64:ff9b::10.0.0.1", "embedded 64:ff9b::<A>"},
      // Not addresses.
      {"std::string ns::Func 12:34:56 aa:bb:cc:dd:ee:ff 2024-01-01T10:00:00Z",
       "std::string ns::Func 12:34:56 aa:bb:cc:dd:ee:ff 2024-01-01T10:00:00Z"},
      // Hex words are addresses when they parse as one; scrubbing too much is safe.
      {"cafe::1 a::b", "<A> <B>"},
      {"", ""},
  };
  auto key = std::make_shared<const IpScrubKey>();
  for (const auto& c : cases) {
    LineScrubber scrubber(key);
    EXPECT_EQ(Letters(scrubber.Scrub(c.line)), c.want) << c.line;
  }
}

TEST(ScrubTest, TokensDependOnTheBundleKey) {
  auto a = std::make_shared<const IpScrubKey>();
  auto b = std::make_shared<const IpScrubKey>();
  LineScrubber first(a), again(a), other(b);
  std::string line = "10.0.0.1 fe80::1";
  EXPECT_EQ(first.Scrub(line), again.Scrub(line));  // same bundle: same tokens
  EXPECT_NE(first.Scrub(line), other.Scrub(line));  // another bundle: other tokens
  EXPECT_EQ(first.Scrub(line).find("10.0.0.1"), std::string::npos);

  // A fixed key gives fixed tokens: "Scrubbed-IP-" and a 32-bit decimal number.
  auto fixed = std::make_shared<const IpScrubKey>(std::string(32, 'k'));
  std::string token = LineScrubber(fixed).Scrub("10.0.0.1");
  EXPECT_TRUE(RE2::FullMatch(token, R"(Scrubbed-IP-\d{1,10})")) << token;
  EXPECT_EQ(token, LineScrubber(fixed).Scrub("10.0.0.1"));
}

}  // namespace
}  // namespace ov::supportbundle
