/*
 * Replaces IPv4 and then IPv6 addresses in a line with keyed tokens. Each match is reduced to a
 * canonical byte string: a "4:" or "6:" tag, the address bytes and any zone. IpScrubKey turns that
 * string into "Scrubbed-IP-<n>" with HMAC-SHA256. LineScrubber caches tokens by the exact matched
 * text, so a repeated spelling is hashed once, while different spellings of one address still meet
 * at the same canonical bytes.
 */
#include "commons/pkg/supportbundle/scrub.h"

#include <arpa/inet.h>
#include <re2/re2.h>

#include <cstdint>
#include <cstring>

#include "commons/pkg/core/ids.h"
#include "commons/pkg/crypto/digest.h"

namespace ov::supportbundle {

namespace {

const RE2& Ipv4Pattern() {
  static const RE2 re(R"((?:[0-9]{1,3}\.){3}[0-9]{1,3})");
  return re;
}

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool IsWordChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool IsCandidateChar(char c) { return IsHex(c) || c == ':' || c == '.'; }
bool IsZoneChar(char c) { return IsWordChar(c) || c == '-'; }

// "4:" and the four bytes of a valid dotted address; empty when a part is over 255.
std::string CanonicalIpv4(std::string_view text) {
  std::string out = "4:";
  unsigned part = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '.') {
      // A part such as 999 makes the result empty, and TokenFor then hashes the raw text instead.
      if (part > 255) return {};
      out.push_back(char(part));
      part = 0;
    } else {
      part = part * 10 + unsigned(text[i] - '0');
    }
  }
  return out;
}

std::string CanonicalIpv6(const unsigned char (&bytes)[16], std::string_view zone) {
  static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  // A zoneless IPv4-mapped address (the first ten bytes zero, then two 0xff bytes) keeps only its
  // last four bytes under "4:", sharing the token of the plain IPv4 address.
  if (zone.empty() && std::memcmp(bytes, kMapped, 12) == 0) {
    return std::string("4:") + std::string(reinterpret_cast<const char*>(bytes) + 12, 4);
  }
  std::string out = "6:";
  out.append(reinterpret_cast<const char*>(bytes), 16);
  if (!zone.empty()) out.append("%").append(zone);
  return out;
}

}  // namespace

IpScrubKey::IpScrubKey() : key_(RandomBytes(32)) {}

std::string IpScrubKey::Token(std::string_view canonical) const {
  std::string mac = crypto::HmacSha256(key_, canonical);
  // The first four HMAC bytes are read little-endian into an unsigned 32-bit number and printed in
  // decimal.
  std::uint32_t n = std::uint32_t(std::uint8_t(mac[0])) | std::uint32_t(std::uint8_t(mac[1])) << 8 |
                    std::uint32_t(std::uint8_t(mac[2])) << 16 |
                    std::uint32_t(std::uint8_t(mac[3])) << 24;
  return "Scrubbed-IP-" + std::to_string(n);
}

std::string LineScrubber::TokenFor(std::string_view matched, std::string canonical) {
  // The cache is keyed by spelling: "FE80::1" and "fe80::1" are separate entries, but their
  // canonical forms give the same token.
  auto it = tokens_.find(std::string(matched));
  if (it != tokens_.end()) return it->second;
  // An invalid match is hashed as "t:" plus its text, so the same text still gets the same token.
  std::string token = key_->Token(canonical.empty() ? std::string("t:").append(matched) : canonical);
  tokens_.emplace(std::string(matched), token);
  return token;
}

std::string LineScrubber::Scrub(std::string_view line) { return ScrubIpv6(ScrubIpv4(line)); }

std::string LineScrubber::ScrubIpv4(std::string_view line) {
  std::string out;
  re2::StringPiece input(line.data(), line.size());
  re2::StringPiece match;
  std::size_t pos = 0;
  while (pos < line.size() &&
         Ipv4Pattern().Match(input, pos, line.size(), RE2::UNANCHORED, &match, 1)) {
    std::size_t start = std::size_t(match.data() - line.data());
    out.append(line.substr(pos, start - pos));
    std::string_view text(match.data(), match.size());
    out.append(TokenFor(text, CanonicalIpv4(text)));
    pos = start + match.size();
  }
  // No match at all: the line is returned as it is.
  if (out.empty() && pos == 0) return std::string(line);
  out.append(line.substr(pos));
  return out;
}

std::string LineScrubber::ScrubIpv6(std::string_view line) {
  std::string out;
  std::size_t copied = 0;
  std::size_t i = 0;
  while (i < line.size()) {
    // A candidate starts only at a hex digit, colon or dot not preceded by a word or candidate
    // character, so runs are tried from their first character and never from the middle of a word.
    if (!IsCandidateChar(line[i]) || (i > 0 && (IsWordChar(line[i - 1]) || IsCandidateChar(line[i - 1])))) {
      ++i;
      continue;
    }
    std::size_t run_end = i;
    while (run_end < line.size() && IsCandidateChar(line[run_end])) ++run_end;
    if (run_end < line.size() && IsWordChar(line[run_end])) {
      i = run_end;  // glued to a word ("std::string", "::ffff:Scrubbed-IP-1")
      continue;
    }
    // Dots and colons that end a sentence or a "host:port" list are not part of it.
    std::size_t end = run_end;
    bool found = false;
    unsigned char bytes[16];
    while (end > i) {
      std::string_view cand = line.substr(i, end - i);
      // At least two colons are required, so "host:80" or "10:30" are never tried as IPv6.
      if (cand.find(':') != std::string_view::npos && cand.find(':') != cand.rfind(':')) {
        std::string text(cand);
        if (::inet_pton(AF_INET6, text.c_str(), bytes) == 1) {
          found = true;
          break;
        }
      }
      // Trailing colons and dots are dropped one at a time until inet_pton accepts the rest, e.g.
      // "fe80::1." is read as "fe80::1".
      if (line[end - 1] != ':' && line[end - 1] != '.') break;
      --end;
    }
    if (!found) {
      i = run_end;
      continue;
    }
    std::size_t match_end = end;
    std::string_view zone;
    // A zone is taken only when nothing was trimmed and a '%' is followed by at least one zone
    // character.
    if (end == run_end && end < line.size() && line[end] == '%') {
      std::size_t z = end + 1;
      while (z < line.size() && IsZoneChar(line[z])) ++z;
      if (z > end + 1) {
        zone = line.substr(end + 1, z - end - 1);
        match_end = z;
      }
    }
    if (match_end < line.size() && IsWordChar(line[match_end])) {
      i = run_end;  // a zone glued to more text
      continue;
    }
    // Text between the previous match and this one is copied unchanged before the token.
    out.append(line.substr(copied, i - copied));
    out.append(TokenFor(line.substr(i, match_end - i), CanonicalIpv6(bytes, zone)));
    copied = match_end;
    i = match_end;
  }
  if (copied == 0) return std::string(line);
  out.append(line.substr(copied));
  return out;
}

}  // namespace ov::supportbundle
