// Decoding the configuration into a service's record, driven by a schema.
//
// A service describes its configuration record once, as a table of fields: the name of
// each field in the configuration, the member it fills, and its default. The same table
// decodes the holder's values (Holder::Unmarshal), gives the defaults to Load
// (WithDefaultValues(schema.Defaults("event"))) and prints the record with secrets
// masked:
//
//   struct Security { std::string join_key; std::chrono::nanoseconds read_timeout{}; };
//   struct Config { int64_t port = 0; Security security; std::vector<std::string> hosts; };
//   const RecordSchema<Security> kSecurity = RecordSchema<Security>()
//       .Field("joinKey", &Security::join_key)
//       .Field("readTimeout", &Security::read_timeout, "30s");
//   const RecordSchema<Config> kConfig = RecordSchema<Config>()
//       .Field("port", &Config::port, 8061)
//       .Nested("security", &Config::security, kSecurity)
//       .Field("hosts", &Config::hosts);
//   auto target = Into(config, kConfig, "event");  // the record of the "event" table
//   Status st = holder.Unmarshal(target);
//
// Fields match configuration names ignoring case; a field without a value keeps what it
// holds. Values convert weakly: texts become numbers (0x, 0o, 0b prefixes and a lone
// leading 0 for octal), truth values and durations ("1h30m"); an empty text is 0 or
// false; numbers and truth values become texts ("1"/"0" for truth values); numbers and
// truth values convert into each other; a text goes into a list split at "," with each
// element trimmed; a single value fills a list of one.
//
// A schema is immutable once built and may be shared between threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commons/pkg/core/error.h"
#include "commons/pkg/sysenv/sysconfig/holder.h"
#include "commons/pkg/sysenv/sysconfig/secret_key_matcher.h"
#include "commons/pkg/sysenv/sysconfig/value.h"

namespace ov::sysconfig {

// The weak conversions into each kind of field; `path` names the value in errors.
Status DecodeValue(const Value& v, std::string& out, std::string_view path);
Status DecodeValue(const Value& v, bool& out, std::string_view path);
Status DecodeValue(const Value& v, int64_t& out, std::string_view path);
Status DecodeValue(const Value& v, int& out, std::string_view path);
Status DecodeValue(const Value& v, double& out, std::string_view path);
Status DecodeValue(const Value& v, std::chrono::nanoseconds& out, std::string_view path);
Status DecodeValue(const Value& v, std::vector<std::string>& out, std::string_view path);
Status DecodeValue(const Value& v, std::map<std::string, std::string>& out,
                   std::string_view path);
Status DecodeValue(const Value& v, Value& out, std::string_view path);

// The field's content as a configuration value (for printing): durations as "1m30s".
Value EncodeValue(const std::string& v);
Value EncodeValue(bool v);
Value EncodeValue(int64_t v);
Value EncodeValue(int v);
Value EncodeValue(double v);
Value EncodeValue(std::chrono::nanoseconds v);
Value EncodeValue(const std::vector<std::string>& v);
Value EncodeValue(const std::map<std::string, std::string>& v);
Value EncodeValue(const Value& v);

// The entry of `table` for a field name: the exact name first, then ignoring case.
const Value* FindField(const Value::Table& table, std::string_view name);
// "<path>.<name>", or the name alone at the root.
std::string JoinPath(std::string_view path, std::string_view name);

template <typename R>
class RecordSchema {
 public:
  // A field of kind F (std::string, bool, int64_t, int, double, std::chrono::nanoseconds,
  // std::vector<std::string>, std::map<std::string, std::string>, Value), with an
  // optional default.
  template <typename F>
  RecordSchema& Field(std::string name, F R::*member, std::optional<Value> default_value = {}) {
    FieldSpec spec;
    spec.name = std::move(name);
    spec.default_value = std::move(default_value);
    spec.decode = [member](R& r, const Value& v, std::string_view path) {
      return DecodeValue(v, r.*member, path);
    };
    spec.print = [member](const R& r, std::string_view path, const KeyMatcherFunc& secret,
                          std::string& out) {
      AppendLine(out, path, secret(path) ? Value("*****") : EncodeValue(r.*member));
    };
    fields_.push_back(std::move(spec));
    return *this;
  }

  // A nested record, decoded from the nested table of its name. The schema is copied.
  template <typename S>
  RecordSchema& Nested(std::string name, S R::*member, const RecordSchema<S>& schema) {
    FieldSpec spec;
    spec.name = std::move(name);
    auto sub = std::make_shared<const RecordSchema<S>>(schema);
    spec.decode = [member, sub](R& r, const Value& v, std::string_view path) -> Status {
      const Value::Table* table = v.AsTable();
      if (table == nullptr) {
        return Unexpected("'" + std::string(path) + "' expected a map, got '" +
                          std::string(v.KindName()) + "'");
      }
      return sub->Decode(*table, r.*member, path);
    };
    spec.print = [member, sub](const R& r, std::string_view path, const KeyMatcherFunc& secret,
                               std::string& out) { sub->AppendPrintable(r.*member, path, secret, out); };
    spec.defaults = [sub](std::string_view path, DefaultTable& out) { sub->AddDefaults(path, out); };
    fields_.push_back(std::move(spec));
    return *this;
  }

  // Fills `out` from `table`; `path` is the table's key (empty at the root).
  Status Decode(const Value::Table& table, R& out, std::string_view path = {}) const {
    for (const FieldSpec& f : fields_) {
      const Value* v = FindField(table, f.name);
      if (v == nullptr || v->IsAbsent()) continue;
      OV_RETURN_IF_ERROR(f.decode(out, *v, JoinPath(path, f.name)));
    }
    return Ok();
  }

  using DefaultTable = std::map<std::string, Value, std::less<>>;

  // Every default under its full key ("<prefix>.<name>"), for WithDefaultValues.
  DefaultTable Defaults(std::string_view prefix = {}) const {
    DefaultTable out;
    AddDefaults(prefix, out);
    return out;
  }
  void AddDefaults(std::string_view prefix, DefaultTable& out) const {
    for (const FieldSpec& f : fields_) {
      std::string key = JoinPath(prefix, f.name);
      if (f.defaults) f.defaults(key, out);
      if (f.default_value) out.insert_or_assign(std::move(key), *f.default_value);
    }
  }

  // One line per field, "<prefix>.<name>: <value>" in schema order, secrets as "*****",
  // without a line feed after the last line.
  std::string Printable(const R& record, std::string_view prefix = {},
                        const KeyMatcherFunc& is_secret = DefaultSecretKeyMatcher) const {
    std::string out;
    AppendPrintable(record, prefix, is_secret, out);
    return out;
  }
  void AppendPrintable(const R& record, std::string_view prefix, const KeyMatcherFunc& is_secret,
                       std::string& out) const {
    for (const FieldSpec& f : fields_) f.print(record, JoinPath(prefix, f.name), is_secret, out);
  }

 private:
  struct FieldSpec {
    std::string name;
    std::optional<Value> default_value;
    std::function<Status(R&, const Value&, std::string_view)> decode;
    std::function<void(const R&, std::string_view, const KeyMatcherFunc&, std::string&)> print;
    std::function<void(std::string_view, DefaultTable&)> defaults;  // nested records only
  };

  static void AppendLine(std::string& out, std::string_view path, const Value& v) {
    if (!out.empty()) out.push_back('\n');
    out.append(path).append(": ");
    AppendPlainText(out, v, /*list_as_brackets=*/true);
  }

  std::vector<FieldSpec> fields_;
};

// A record bound to its schema, for Holder::Unmarshal. `key`, when given, decodes the
// record from that key's table ("event") instead of the root.
template <typename R>
class BoundRecord final : public RecordTarget {
 public:
  BoundRecord(R& record, const RecordSchema<R>& schema, std::string key)
      : record_(record), schema_(schema), key_(std::move(key)) {}
  Status Decode(const Value::Table& table) override {
    if (key_.empty()) return schema_.Decode(table, record_);
    const Value* v = FindField(table, key_);
    if (v == nullptr) return Ok();
    const Value::Table* sub = v->AsTable();
    if (sub == nullptr) {
      return Unexpected("'" + key_ + "' expected a map, got '" + std::string(v->KindName()) + "'");
    }
    return schema_.Decode(*sub, record_, key_);
  }

 private:
  R& record_;
  const RecordSchema<R>& schema_;
  std::string key_;
};

template <typename R>
BoundRecord<R> Into(R& record, const RecordSchema<R>& schema, std::string key = {}) {
  return BoundRecord<R>(record, schema, std::move(key));
}

}  // namespace ov::sysconfig
