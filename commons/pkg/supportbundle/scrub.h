// Replacing IP addresses in copied log lines by tokens that cannot be reversed.
//
// An address becomes "Scrubbed-IP-<n>": n is the first four bytes (little-endian) of the
// HMAC-SHA256 of the address under a key drawn at random for each bundle. Within one
// bundle the same address always gives the same token, so lines can still be
// correlated; the key is never written anywhere, so a token cannot be traced back by
// hashing candidate addresses. Addresses are keyed in their binary form, so the
// notations of one address share a token (FE80::1 and fe80::1, ::ffff:1.2.3.4 and
// 1.2.3.4).
//
// What is scrubbed, in two passes:
//   - IPv4: every match of "(?:[0-9]{1,3}\.){3}[0-9]{1,3}", left to right, valid
//     address or not (version numbers with four parts too: scrubbing too much is safe);
//   - IPv6 in any notation: full, compressed with "::", upper or lower case, with an
//     embedded IPv4 address (whose IPv4 part the first pass has already replaced), with
//     a zone id ("fe80::1%eth0"), inside brackets. A candidate is a run of hex digits,
//     colons and dots that is not part of a longer word and parses as an IPv6 address.
//
// Thread-safety: an IpScrubKey is immutable and shared by the bundle's log copies; a
// LineScrubber belongs to one copy (it remembers the tokens it has worked out).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

namespace ov::supportbundle {

class IpScrubKey {
 public:
  // A fresh key from the CSPRNG.
  IpScrubKey();
  // A given key (tests).
  explicit IpScrubKey(std::string key) : key_(std::move(key)) {}
  // The token of an address given in its canonical (binary) form.
  std::string Token(std::string_view canonical) const;

 private:
  std::string key_;
};

class LineScrubber {
 public:
  explicit LineScrubber(std::shared_ptr<const IpScrubKey> key) : key_(std::move(key)) {}
  // The line with every address replaced.
  std::string Scrub(std::string_view line);

 private:
  std::string TokenFor(std::string_view matched, std::string canonical);
  std::string ScrubIpv4(std::string_view line);
  std::string ScrubIpv6(std::string_view line);

  std::shared_ptr<const IpScrubKey> key_;
  std::unordered_map<std::string, std::string> tokens_;
};

}  // namespace ov::supportbundle
