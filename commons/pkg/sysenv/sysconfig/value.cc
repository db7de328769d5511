/*
 * Builds values, names their kinds and renders them as plain text, recursing through lists and
 * tables; report keys come out in the map's byte order.
 */
#include "commons/pkg/sysenv/sysconfig/value.h"

#include "commons/pkg/core/strconv.h"

namespace ov::sysconfig {

// Each text becomes its own string element, so {"a","b"} is a two-element list, not one string.
Value::Value(const std::vector<std::string>& texts) {
  List list;
  list.reserve(texts.size());
  for (const std::string& t : texts) list.emplace_back(t);
  v_ = std::move(list);
}

std::string_view Value::KindName() const {
  static constexpr std::string_view kNames[] = {"nil",    "bool", "int64", "float64",
                                                "string", "list", "map"};
  // Indexed by the variant's alternative index, so this order must match the order of v_'s types.
  return kNames[v_.index()];
}

void AppendPlainText(std::string& out, const Value& value, bool list_as_brackets) {
  if (const std::string* s = value.AsString()) {
    out.append(*s);
  } else if (const bool* b = value.AsBool()) {
    out.append(*b ? "true" : "false");
  } else if (const int64_t* i = value.AsInt()) {
    out.append(std::to_string(*i));
  } else if (const double* d = value.AsFloat()) {
    out.append(FormatFloatV(*d));
  } else if (const Value::List* list = value.AsList()) {
    if (list_as_brackets) out.push_back('[');
    for (std::size_t n = 0; n < list->size(); ++n) {
      // Example: a list of a and b gives "a,b", or "[a b]" with brackets.
      if (n > 0) out.push_back(list_as_brackets ? ' ' : ',');
      AppendPlainText(out, (*list)[n], list_as_brackets);
    }
    if (list_as_brackets) out.push_back(']');
  } else if (const Value::Table* table = value.AsTable()) {
    out.append("map[");
    bool first = true;
    for (const auto& [k, v] : *table) {
      if (!first) out.push_back(' ');
      first = false;
      out.append(k).push_back(':');
      // Table entries always use brackets, so a table {x: [a b]} renders as "map[x:[a b]]"
      // whatever the caller asked.
      AppendPlainText(out, v, true);
    }
    out.push_back(']');
  } else {
    out.append("<nil>");
  }
}

std::string PlainText(const Value& value, bool list_as_brackets) {
  // A string is returned directly, without building a buffer.
  if (const std::string* s = value.AsString()) return *s;
  std::string out;
  AppendPlainText(out, value, list_as_brackets);
  return out;
}

std::vector<std::string> ResolveReport::KeysSorted() const {
  std::vector<std::string> keys;
  keys.reserve(values.size());
  for (const auto& [k, v] : values) keys.push_back(k);
  return keys;  // std::map over std::string orders by bytes already
}

}  // namespace ov::sysconfig
