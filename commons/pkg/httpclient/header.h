// HTTP header table with canonical names.
//
// Header maps canonical header names ("Content-Type", "X-Request-Id") to the list of
// values received or to be sent under that name, in order. Every operation canonicalises
// the name it is given, so "content-type" and "Content-Type" are the same entry.
//
// Thread-safety: a Header is a plain value; concurrent reads are safe, writes need
// external synchronisation.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace ov::httpclient {

// The canonical form of a header name: the first letter and every letter after a "-"
// in upper case, all other letters in lower case ("accept-encoding" becomes
// "Accept-Encoding"). A name that contains a space or any byte that may not appear in
// a header name is returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

// True when `name` is a valid header name (a non-empty token).
bool ValidHeaderName(std::string_view name);
// True when `value` may be sent as a header value (no control characters but tab).
bool ValidHeaderValue(std::string_view value);

class Header {
 public:
  using Map = std::map<std::string, std::vector<std::string>, std::less<>>;

  // Appends a value to the name's list.
  void Add(std::string_view name, std::string_view value);
  // Replaces the name's list by the single value.
  void Set(std::string_view name, std::string_view value);
  // The first value of the name, or the empty text when there is none.
  std::string Get(std::string_view name) const;
  // All values of the name (empty when there is none).
  const std::vector<std::string>& Values(std::string_view name) const;
  // True when the name has at least one value.
  bool Has(std::string_view name) const;
  // Removes the name and its values.
  void Del(std::string_view name);

  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }
  Map::const_iterator begin() const { return entries_.begin(); }
  Map::const_iterator end() const { return entries_.end(); }

  friend bool operator==(const Header&, const Header&) = default;

 private:
  Map entries_;
};

}  // namespace ov::httpclient
