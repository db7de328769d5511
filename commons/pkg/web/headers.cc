/*
 * Stores header fields as offset and length entries into one byte string, so every lookup scans
 * the entries in insertion order and compares names case-insensitively. Removal only flags an
 * entry and lowers the live count; the bytes stay until Clear, which empties both containers while
 * keeping their capacity.
 */
#include "commons/pkg/web/headers.h"

namespace ov::web {

namespace {
// Only ASCII A to Z are folded; all other bytes compare exactly.
inline char Lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c + ('a' - 'A')) : c; }
}  // namespace

bool EqualsIgnoreCase(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Bytes are compared directly first, so Lower runs only on differing bytes; "Content-Type"
    // equals "content-type".
    if (a[i] != b[i] && Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

void HeaderMap::Add(std::string_view name, std::string_view value) {
  // `name` or `value` may view this map's own bytes, which appending may move.
  auto inside = [this](std::string_view s) {
    return !s.empty() && s.data() >= bytes_.data() && s.data() < bytes_.data() + bytes_.size();
  };
  // Copying first keeps the appends from invalidating the views mid-call; the recursive call then
  // sees outside data and takes the normal path.
  if (inside(name) || inside(value)) {
    std::string n(name), v(value);
    Add(n, v);
    return;
  }
  Entry e;
  // Each offset is taken just before its append; Add("A", "xy") on a 10-byte buffer gives name_at
  // 10 and value_at 11.
  e.name_at = std::uint32_t(bytes_.size());
  e.name_len = std::uint32_t(name.size());
  bytes_.append(name);
  e.value_at = std::uint32_t(bytes_.size());
  e.value_len = std::uint32_t(value.size());
  bytes_.append(value);
  e.removed = false;
  entries_.push_back(e);
  // live_ counts unremoved entries and backs size() and empty().
  ++live_;
}

void HeaderMap::Set(std::string_view name, std::string_view value) {
  // Because Del only flags entries, a name or value viewing hidden bytes still points at live
  // memory when Add copies it.
  Del(name);  // only hides fields: views into the buffer stay valid for Add
  Add(name, value);
}

void HeaderMap::Del(std::string_view name) {
  for (Entry& e : entries_) {
    // Every match is flagged, not just the first.
    if (!e.removed && EqualsIgnoreCase(View(e.name_at, e.name_len), name)) {
      e.removed = true;
      --live_;
    }
  }
}

const HeaderMap::Entry* HeaderMap::Find(std::string_view name) const {
  for (const Entry& e : entries_) {
    if (!e.removed && EqualsIgnoreCase(View(e.name_at, e.name_len), name)) return &e;
  }
  return nullptr;
}

std::string_view HeaderMap::Get(std::string_view name) const {
  const Entry* e = Find(name);
  return e == nullptr ? std::string_view() : View(e->value_at, e->value_len);
}

bool HeaderMap::Has(std::string_view name) const { return Find(name) != nullptr; }

std::vector<std::string_view> HeaderMap::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const Entry& e : entries_) {
    if (!e.removed && EqualsIgnoreCase(View(e.name_at, e.name_len), name)) {
      out.push_back(View(e.value_at, e.value_len));
    }
  }
  return out;
}

std::vector<HeaderMap::Field> HeaderMap::Fields() const {
  std::vector<Field> out;
  // Reserving live_ slots means the vector allocates once.
  out.reserve(live_);
  ForEach([&](std::string_view n, std::string_view v) { out.emplace_back(n, v); });
  return out;
}

void HeaderMap::Clear() {
  bytes_.clear();
  entries_.clear();
  live_ = 0;
}

}  // namespace ov::web
