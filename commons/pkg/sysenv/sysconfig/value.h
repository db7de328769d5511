// Configuration values: the value kinds a resolver answers with, the resolved value with
// its source (ConfigValue), and the report of every key (ResolveReport).
//
// Resolvers produce texts, truth values, signed integers, floating-point numbers and
// lists of these; a table of defaults may also hold nested tables. A Value is a plain
// copyable value; it is not synchronised.
#pragma once

#include <concepts>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ov::sysconfig {

class Value {
 public:
  using List = std::vector<Value>;
  using Table = std::map<std::string, Value, std::less<>>;

  // No value (a YAML null, or a resolver without an answer).
  Value() = default;
  Value(bool b) : v_(b) {}  // NOLINT: values convert implicitly, as literals in tables
  template <std::integral I>
    requires(!std::same_as<I, bool> && !std::same_as<I, char>)
  Value(I i) : v_(static_cast<int64_t>(i)) {}  // NOLINT
  Value(double d) : v_(d) {}                   // NOLINT
  Value(std::string s) : v_(std::move(s)) {}   // NOLINT
  Value(std::string_view s) : v_(std::string(s)) {}  // NOLINT
  Value(const char* s) : v_(std::string(s)) {}       // NOLINT
  Value(List l) : v_(std::move(l)) {}                // NOLINT
  Value(Table t) : v_(std::move(t)) {}               // NOLINT
  // A list of texts (a common default).
  Value(const std::vector<std::string>& texts);  // NOLINT

  bool IsAbsent() const { return std::holds_alternative<std::monostate>(v_); }
  const bool* AsBool() const { return std::get_if<bool>(&v_); }
  const int64_t* AsInt() const { return std::get_if<int64_t>(&v_); }
  const double* AsFloat() const { return std::get_if<double>(&v_); }
  const std::string* AsString() const { return std::get_if<std::string>(&v_); }
  const List* AsList() const { return std::get_if<List>(&v_); }
  const Table* AsTable() const { return std::get_if<Table>(&v_); }
  Table* AsTable() { return std::get_if<Table>(&v_); }

  // Name of the kind for messages: "nil", "bool", "int64", "float64", "string", "list",
  // "map".
  std::string_view KindName() const;

  friend bool operator==(const Value&, const Value&) = default;

 private:
  std::variant<std::monostate, bool, int64_t, double, std::string, List, Table> v_;
};

// The plain text form of a value: a text unchanged, "true"/"false", integers in decimal,
// floats with the shortest digits that read back ("1e+06" from 1e6 on and below 1e-4),
// a list as its elements' forms joined by "," without blanks (`list_as_brackets`: "[a b]"
// as in the printable configuration), a table as "map[k:v ...]", no value as "<nil>".
std::string PlainText(const Value& value, bool list_as_brackets = false);
void AppendPlainText(std::string& out, const Value& value, bool list_as_brackets = false);

// Names of the kinds of resolvers (ConfigValue::source).
using ConfigSource = std::string;
inline constexpr std::string_view kSourceEnvironment = "Environment Variable";
inline constexpr std::string_view kSourceFile = "File";
inline constexpr std::string_view kSourceDefault = "Default Value";
inline constexpr std::string_view kSourceNone = "None";

// One resolved value and where it came from.
struct ConfigValue {
  Value value;
  // The kind of resolver that answered; kSourceNone when none did.
  ConfigSource source = ConfigSource(kSourceNone);
  // Where the value came from (a variable name, the key asked), or why there is none.
  std::string source_details;

  bool HasAnswer() const { return source != kSourceNone; }
  friend bool operator==(const ConfigValue&, const ConfigValue&) = default;
};

// Every key with its resolved value; keys in ascending byte order.
struct ResolveReport {
  std::map<std::string, ConfigValue> values;
  std::vector<std::string> KeysSorted() const;
};

}  // namespace ov::sysconfig
