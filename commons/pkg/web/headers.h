// HeaderMap: the header fields of a request or a response.
//
// Fields keep the order in which they were added; names compare case-insensitively and
// keep the spelling they were given. Names and values live in one buffer that is reused
// from request to request of a connection, so steady-state traffic does not allocate.
// Removing a field only hides it; Clear() reclaims the space.
//
// Thread-safety: none; a HeaderMap belongs to one request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ov::web {

// ASCII case-insensitive equality, as header names compare.
bool EqualsIgnoreCase(std::string_view a, std::string_view b) noexcept;

class HeaderMap {
 public:
  using Field = std::pair<std::string_view, std::string_view>;

  // Appends a field (a second field of the same name keeps the first).
  void Add(std::string_view name, std::string_view value);
  // Replaces every field of the name by one with `value`.
  void Set(std::string_view name, std::string_view value);
  // Removes every field of the name.
  void Del(std::string_view name);
  // The value of the first field of the name, or the empty text.
  std::string_view Get(std::string_view name) const;
  // True when a field of the name exists (also with an empty value).
  bool Has(std::string_view name) const;
  // The values of every field of the name, in order.
  std::vector<std::string_view> Values(std::string_view name) const;
  // Every field in order. Views stay valid until the map changes.
  std::vector<Field> Fields() const;
  // Calls fn(name, value) for every field in order.
  template <typename Fn>
  void ForEach(Fn&& fn) const {
    for (const Entry& e : entries_) {
      if (!e.removed) fn(View(e.name_at, e.name_len), View(e.value_at, e.value_len));
    }
  }
  // Number of fields.
  std::size_t size() const { return live_; }
  bool empty() const { return live_ == 0; }
  // Removes every field, keeping the buffers' capacity.
  void Clear();

 private:
  struct Entry {
    std::uint32_t name_at, name_len, value_at, value_len;
    bool removed;
  };
  std::string_view View(std::uint32_t at, std::uint32_t len) const {
    return std::string_view(bytes_.data() + at, len);
  }
  const Entry* Find(std::string_view name) const;

  std::string bytes_;
  std::vector<Entry> entries_;
  std::size_t live_ = 0;
};

}  // namespace ov::web
