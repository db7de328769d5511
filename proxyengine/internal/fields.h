// Generic algorithms over the configuration models' Visit lists: TOML reading and
// writing, JSON writing and merge-by-filling. Included only by the .cc files that need
// them (toml++ and nlohmann are heavy).
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>
#include <toml++/toml.h>

#include "commons/pkg/core/duration.h"
#include "commons/pkg/core/error.h"
#include "proxyengine/dynamic_config.h"

namespace ov::proxyengine::fields {

// Exists only so that Visitable can check that a type's Visit accepts a callable invoked as (name,
// field&).
struct NoopVisitor {
  template <class T>
  void operator()(std::string_view, T&) {}
};

// A type counts as a nested configuration struct when it has such a Visit; each algorithm below
// tries it only after the scalar, optional, vector and map cases.
template <class T>
concept Visitable = requires(T& t) { t.Visit(NoopVisitor{}); };

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
// Only std::map with std::string keys counts as a map, matching TOML table and JSON object keys.
template <class T>
struct IsMap : std::false_type {};
template <class T>
struct IsMap<std::map<std::string, T>> : std::true_type {};

// ---------------------------------------------------------------- TOML reading

inline std::string_view TomlTypeName(toml::node_type t) {
  // Gives readable type names for the "expected X, got Y" messages built by Fail.
  switch (t) {
    case toml::node_type::table: return "table";
    case toml::node_type::array: return "array";
    case toml::node_type::string: return "string";
    case toml::node_type::integer: return "integer";
    case toml::node_type::floating_point: return "float";
    case toml::node_type::boolean: return "boolean";
    case toml::node_type::date: return "date";
    case toml::node_type::time: return "time";
    case toml::node_type::date_time: return "date-time";
    default: return "none";
  }
}

// Reads a model's Visit list from a TOML table, storing each key that is present into its field.
// Every reader of one parse shares a single error slot: the first error is recorded there and all
// later calls return at once, so a nested reader's failure stops the whole walk.
class TomlReader {
 public:
  TomlReader(const toml::table& table, std::string path, std::optional<Error>& error)
      : table_(table), path_(std::move(path)), error_(error) {}

  template <class T>
  void operator()(std::string_view key, T& field) {
    if (error_) return;
    // A key missing from the table leaves the field at its current value.
    const toml::node* n = table_.get(key);
    if (n == nullptr) return;
    // The dotted path names the field in error messages: the top-level reader has an empty path,
    // so its keys appear alone, while a nested reader for table "a" reports "a.b".
    Read(*n, field, path_.empty() ? std::string(key) : path_ + "." + std::string(key));
  }

  template <class T>
  void Read(const toml::node& n, T& field, const std::string& path) {
    if (error_) return;
    if constexpr (std::is_same_v<T, std::string>) {
      if (auto s = n.as_string()) field = s->get();
      else Fail(path, "string", n);
    } else if constexpr (std::is_same_v<T, bool>) {
      if (auto b = n.as_boolean()) field = b->get();
      else Fail(path, "boolean", n);
    } else if constexpr (std::is_integral_v<T>) {
      if (auto i = n.as_integer()) {
        auto v = i->get();
        // TOML integers are 64-bit, so narrower targets are range-checked: 70000 read into a
        // uint16_t gives "path: value 70000 out of range" and the field is left unchanged.
        if (v < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
            v > static_cast<std::int64_t>(std::numeric_limits<T>::max())) {
          error_ = Error(path + ": value " + std::to_string(v) + " out of range",
                         ErrorKind::kValidation);
          return;
        }
        field = static_cast<T>(v);
      } else {
        Fail(path, "integer", n);
      }
    } else if constexpr (std::is_floating_point_v<T>) {
      if (auto f = n.as_floating_point()) field = f->get();
      else if (auto i = n.as_integer()) field = static_cast<T>(i->get());
      else Fail(path, "float", n);
    } else if constexpr (std::is_same_v<T, Duration>) {
      if (auto s = n.as_string()) {
        auto d = ParseDuration(s->get());
        if (!d) {
          error_ = Error(path + ": " + d.error().message(), ErrorKind::kValidation);
          return;
        }
        field = *d;
      } else if (auto i = n.as_integer()) {
        // A bare integer duration counts as seconds: 30 becomes 30s.
        field = std::chrono::seconds(i->get());
      } else {
        Fail(path, "duration", n);
      }
    } else if constexpr (std::is_same_v<T, PluginValue>) {
      // A plugin value keeps whichever scalar type the TOML node has.
      if (auto s = n.as_string()) field = s->get();
      else if (auto b = n.as_boolean()) field = b->get();
      else if (auto i = n.as_integer()) field = i->get();
      else if (auto f = n.as_floating_point()) field = f->get();
      else Fail(path, "scalar", n);
    } else if constexpr (IsOptional<T>::value) {
      // The value is read into a temporary and the optional is set only on success, so a failed
      // read leaves it unset.
      typename T::value_type v{};
      Read(n, v, path);
      if (!error_) field = std::move(v);
    } else if constexpr (IsVector<T>::value) {
      auto arr = n.as_array();
      if (arr == nullptr) return Fail(path, "array", n);
      // An array replaces the vector's contents instead of appending; elements report paths such
      // as "x[2]".
      field.clear();
      for (std::size_t i = 0; i < arr->size(); ++i) {
        typename T::value_type v{};
        Read(*arr->get(i), v, path + "[" + std::to_string(i) + "]");
        if (error_) return;
        field.push_back(std::move(v));
      }
    } else if constexpr (IsMap<T>::value) {
      auto tbl = n.as_table();
      if (tbl == nullptr) return Fail(path, "table", n);
      for (const auto& [k, v] : *tbl) {
        // Existing map entries whose keys are absent from the table are kept; present keys are
        // read into the existing or a new slot.
        auto& slot = field[std::string(k.str())];
        Read(v, slot, path + "." + std::string(k.str()));
        if (error_) return;
      }
    } else if constexpr (Visitable<T>) {
      auto tbl = n.as_table();
      if (tbl == nullptr) return Fail(path, "table", n);
      // The nested reader gets the table's path as its prefix and the same error slot.
      TomlReader sub(*tbl, path, error_);
      field.Visit(sub);
    } else {
      // The dependent condition makes this fire only when Read is instantiated for a type that no
      // branch handles.
      static_assert(sizeof(T) == 0, "unsupported field type");
    }
  }

 private:
  void Fail(const std::string& path, std::string_view want, const toml::node& n) {
    // For example "a.port: expected integer, got string".
    error_ = Error(path + ": expected " + std::string(want) + ", got " +
                       std::string(TomlTypeName(n.type())),
                   ErrorKind::kValidation);
  }

  const toml::table& table_;
  std::string path_;
  std::optional<Error>& error_;
};

// ---------------------------------------------------------------- TOML writing

class TomlWriter {
 public:
  // Writes a model into a TOML table, leaving out default values: empty strings, false, zero
  // numbers and zero durations.
  explicit TomlWriter(toml::table& table) : table_(table) {}

  template <class T>
  void operator()(std::string_view key, T& field) {
    Put(table_, key, field);
  }

  template <class T>
  static void Put(toml::table& t, std::string_view key, const T& field) {
    if constexpr (std::is_same_v<T, std::string>) {
      if (!field.empty()) t.insert_or_assign(key, field);
    } else if constexpr (std::is_same_v<T, bool>) {
      if (field) t.insert_or_assign(key, true);
    } else if constexpr (std::is_integral_v<T>) {
      if (field != 0) t.insert_or_assign(key, static_cast<std::int64_t>(field));
    } else if constexpr (std::is_floating_point_v<T>) {
      if (field != 0) t.insert_or_assign(key, static_cast<double>(field));
    } else if constexpr (std::is_same_v<T, Duration>) {
      if (field.count() != 0) t.insert_or_assign(key, FormatDuration(field));
    } else if constexpr (std::is_same_v<T, PluginValue>) {
      // Plugin values are always written, whatever they hold.
      std::visit([&](const auto& v) { t.insert_or_assign(key, v); }, field);
    } else if constexpr (IsOptional<T>::value) {
      // An engaged optional is written even when it holds false or 0, so a value set to zero stays
      // distinct from an unset one.
      if (!field) return;
      using U = typename T::value_type;
      if constexpr (Visitable<U>) {
        t.insert_or_assign(key, Table(*field));
      } else if constexpr (std::is_same_v<U, bool>) {
        t.insert_or_assign(key, *field);
      } else if constexpr (std::is_integral_v<U>) {
        t.insert_or_assign(key, static_cast<std::int64_t>(*field));
      } else {
        Put(t, key, *field);
      }
    } else if constexpr (IsVector<T>::value) {
      if (field.empty()) return;
      toml::array arr;
      using U = typename T::value_type;
      for (const auto& v : field) {
        if constexpr (Visitable<U>) arr.push_back(Table(v));
        else if constexpr (std::is_same_v<U, std::string>) arr.push_back(v);
        else arr.push_back(static_cast<double>(v));
      }
      t.insert_or_assign(key, std::move(arr));
    } else if constexpr (IsMap<T>::value) {
      if (field.empty()) return;
      toml::table sub;
      for (const auto& [k, v] : field) {
        using U = typename T::mapped_type;
        if constexpr (Visitable<U>) sub.insert_or_assign(k, Table(v));
        else if constexpr (IsMap<U>::value) {
          toml::table inner;
          // Inner map values go through Put, so default inner values are dropped.
          for (const auto& [k2, v2] : v) Put(inner, k2, v2);
          sub.insert_or_assign(k, std::move(inner));
        } else {
          sub.insert_or_assign(k, v);
        }
      }
      t.insert_or_assign(key, std::move(sub));
    } else if constexpr (Visitable<T>) {
      toml::table sub = Table(field);
      // A nested struct whose fields are all default is left out.
      if (!sub.empty()) t.insert_or_assign(key, std::move(sub));
    } else {
      static_assert(sizeof(T) == 0, "unsupported field type");
    }
  }

  template <class T>
  static toml::table Table(const T& value) {
    toml::table t;
    TomlWriter w(t);
    // Visit is non-const, so const_cast lets it run on a const value; the writer only reads the
    // fields.
    const_cast<T&>(value).Visit(w);
    return t;
  }

 private:
  toml::table& table_;
};

// ---------------------------------------------------------------- JSON writing

class JsonWriter {
 public:
  // Builds an ordered JSON object from a model with the same omission rules as TomlWriter; a null
  // from Value means the key is left out.
  explicit JsonWriter(nlohmann::ordered_json& obj) : obj_(obj) {}

  template <class T>
  void operator()(std::string_view key, T& field) {
    auto v = Value(field);
    if (!v.is_null()) obj_[std::string(key)] = std::move(v);
  }

  // The JSON form of a value; null for an unset value (left out of objects).
  template <class T>
  static nlohmann::ordered_json Value(const T& field) {
    using J = nlohmann::ordered_json;
    if constexpr (std::is_same_v<T, std::string>) {
      return field.empty() ? J() : J(field);
    } else if constexpr (std::is_same_v<T, bool>) {
      return field ? J(true) : J();
    } else if constexpr (std::is_integral_v<T> || std::is_floating_point_v<T>) {
      return field != 0 ? J(field) : J();
    } else if constexpr (std::is_same_v<T, Duration>) {
      return field.count() != 0 ? J(FormatDuration(field)) : J();
    } else if constexpr (std::is_same_v<T, PluginValue>) {
      return std::visit([](const auto& v) { return J(v); }, field);
    } else if constexpr (IsOptional<T>::value) {
      if (!field) return J();
      using U = typename T::value_type;
      // Engaged optionals holding numbers or booleans are written even when zero or false.
      if constexpr (Visitable<U>) return Object(*field);
      else if constexpr (std::is_arithmetic_v<U>) return J(*field);
      else return Value(*field);
    } else if constexpr (IsVector<T>::value) {
      if (field.empty()) return J();
      J arr = J::array();
      for (const auto& v : field) {
        if constexpr (Visitable<typename T::value_type>) arr.push_back(Object(v));
        else arr.push_back(J(v));
      }
      return arr;
    } else if constexpr (IsMap<T>::value) {
      if (field.empty()) return J();
      J obj = J::object();
      for (const auto& [k, v] : field) {
        J e = Value(v);
        // An entry whose value would be omitted is written as {}, so its key still appears.
        obj[k] = e.is_null() ? J::object() : e;
      }
      return obj;
    } else if constexpr (Visitable<T>) {
      return Object(field);
    } else {
      static_assert(sizeof(T) == 0, "unsupported field type");
    }
  }

  template <class T>
  static nlohmann::ordered_json Object(const T& value) {
    nlohmann::ordered_json obj = nlohmann::ordered_json::object();
    JsonWriter w(obj);
    const_cast<T&>(value).Visit(w);
    return obj;
  }

 private:
  nlohmann::ordered_json& obj_;
};

// ---------------------------------------------------------------- merge by filling

struct Collector {
  // Records the address of each of other's fields, in Visit order.
  std::vector<const void*>& ptrs;
  template <class T>
  void operator()(std::string_view, T& f) {
    ptrs.push_back(&f);
  }
};

template <class T>
void FillValue(T& into, const T& other);

// Walks into's fields in Visit order and pairs the i-th one with the i-th recorded address,
// casting it back to the same type; this needs Visit to list the same fields in the same order on
// every call.
struct Filler {
  const std::vector<const void*>& ptrs;
  std::size_t i = 0;
  template <class T>
  void operator()(std::string_view, T& f) {
    FillValue(f, *static_cast<const T*>(ptrs[i++]));
  }
};

// Merges by filling: values already set in into are kept, and only unset ones are taken from
// other.
template <class T>
void FillValue(T& into, const T& other) {
  if constexpr (IsOptional<T>::value) {
    // An unset optional takes other's value whole; when both are set, only nested structs are
    // merged further, and a set scalar keeps into's value.
    if (!into) {
      into = other;
    } else if (other) {
      if constexpr (Visitable<typename T::value_type>) FillValue(*into, *other);
    }
  } else if constexpr (IsVector<T>::value) {
    // Vectors are not merged element by element: a non-empty into is kept as it is.
    if (into.empty()) into = other;
  } else if constexpr (IsMap<T>::value) {
    // Maps take the union of keys; entries present in both are filled recursively.
    for (const auto& [k, v] : other) {
      auto it = into.find(k);
      if (it == into.end()) into.emplace(k, v);
      else FillValue(it->second, v);
    }
  } else if constexpr (Visitable<T>) {
    std::vector<const void*> ptrs;
    Collector c{ptrs};
    const_cast<T&>(other).Visit(c);
    Filler f{ptrs};
    into.Visit(f);
  } else if constexpr (std::is_same_v<T, PluginValue>) {
    // A set value is kept.
  } else {
    // A scalar equal to its default value (0, "", false) counts as unset, so into's explicit 0 is
    // replaced by other's 5.
    if (into == T{}) into = other;
  }
}

}  // namespace ov::proxyengine::fields
