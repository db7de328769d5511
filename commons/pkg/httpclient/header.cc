/*
 * Normalises HTTP header names and checks names and values against byte rules, using a 256-entry
 * table of token bytes built at compile time. Header keeps a map from canonical name to that
 * name's values in insertion order. Each accessor canonicalises its argument before the lookup.
 * Values returns a shared static empty list for a missing name, so Get and Has work without
 * allocating.
 */
#include "commons/pkg/httpclient/header.h"

#include <array>

namespace ov::httpclient {
namespace {

// Bytes allowed in a header name (RFC 7230 "tchar").
constexpr std::array<bool, 256> MakeTokenTable() {
  // Zero-initialised, so every byte not listed below is false, including all bytes from 0x80 up.
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<unsigned char>(c)] = true;
  return t;
}
constexpr std::array<bool, 256> kTokenTable = MakeTokenTable();

// Casting to unsigned char makes bytes above 0x7f index 128 to 255 rather than a negative slot
// where char is signed.
bool IsTokenByte(char c) { return kTokenTable[static_cast<unsigned char>(c)]; }

const std::vector<std::string>& EmptyValues() {
  // A function-local static, so Values can return a reference that outlives the call when the name
  // is absent.
  static const std::vector<std::string> empty;
  return empty;
}

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  // The whole name is checked before any rewriting, so an invalid name comes back as an unchanged
  // copy.
  for (char c : name) {
    // A name with a space or an invalid byte is kept as it is: it is not a header
    // name we would send, and rewriting it could merge it with a valid one.
    if (!IsTokenByte(c)) return out;
  }
  // Only a '-' turns upper back on, so digits and other token bytes lower the next letter:
  // "x-REQUEST-id" becomes "X-Request-Id" and "www-2fa" becomes "Www-2fa".
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (!upper && c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
    upper = c == '-';
  }
  return out;
}

bool ValidHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!IsTokenByte(c)) return false;
  }
  return true;
}

bool ValidHeaderValue(std::string_view value) {
  for (char c : value) {
    auto b = static_cast<unsigned char>(c);
    // Tab is the only control byte allowed, and DEL is rejected; bytes 0x80 and above pass.
    if ((b < 0x20 && b != '\t') || b == 0x7f) return false;
  }
  return true;
}

void Header::Add(std::string_view name, std::string_view value) {
  // operator[] creates the entry on first use, so Add on a new name starts a one-element list.
  entries_[CanonicalHeaderKey(name)].emplace_back(value);
}

void Header::Set(std::string_view name, std::string_view value) {
  // Any earlier values under the name are discarded.
  entries_[CanonicalHeaderKey(name)] = {std::string(value)};
}

std::string Header::Get(std::string_view name) const {
  const auto& values = Values(name);
  return values.empty() ? std::string() : values.front();
}

const std::vector<std::string>& Header::Values(std::string_view name) const {
  // The returned reference points into entries_, so a later Add, Set or Del on the same name
  // changes what it shows.
  auto it = entries_.find(CanonicalHeaderKey(name));
  return it == entries_.end() ? EmptyValues() : it->second;
}

bool Header::Has(std::string_view name) const { return !Values(name).empty(); }

void Header::Del(std::string_view name) {
  auto it = entries_.find(CanonicalHeaderKey(name));
  // Deleting an absent name does nothing.
  if (it != entries_.end()) entries_.erase(it);
}

}  // namespace ov::httpclient
