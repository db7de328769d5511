// Value resolvers: the sources a configuration holder asks, in order, for a key.
//
// The holder asks the process environment ("OV_" variables), additional files, the
// system file, resolvers that a service adds, and a table of defaults. A service that
// adds a resolver implements the five public operations; the holder calls Lookup, whose
// default implementation is GetValue.
//
// Thread-safety: resolvers are called by their holder with the holder's lock held for
// reading (Lookup, AllKeys) and must not change state there; Init runs once, before the
// resolver joins a holder.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "commons/pkg/core/context.h"
#include "commons/pkg/core/error.h"
#include "commons/pkg/sysenv/sysconfig/value.h"

namespace ov::sysconfig {

// Which encrypted forms a text is in; worked out once where a resolver keeps its answers
// ready, so that reading a plain value never tries to decrypt it.
struct TextForm {
  bool known = false;    // false: not worked out (the holder does it when it needs to)
  bool current = false;  // "<key id>.<algorithm>.<payload>"
  bool legacy = false;   // one of the older forms, read for secret keys only
};

// Works out the encrypted forms of a text (no key needed).
TextForm ClassifyText(std::string_view text);

// A resolver's answer to the holder: nullptr when it has none. `value` points into the
// resolver's own storage (valid while the holder's lock is held) or to the scratch value
// the holder passed.
struct Answer {
  const ConfigValue* value = nullptr;
  TextForm form;
};

class ValueResolver {
 public:
  virtual ~ValueResolver() = default;
  // Display name ("File(/path/system.yaml)").
  virtual std::string String() const = 0;
  // Every key the resolver can answer, in any order.
  virtual std::vector<std::string> AllKeys() const = 0;
  // The value of `key`, with source kSourceNone (and a reason as details) when there is
  // none.
  virtual ConfigValue GetValue(std::string_view key) const = 0;
  // Runs once before the resolver joins a holder; an error keeps it out.
  virtual Status Init(const Context& ctx) = 0;
  // The kind of resolver: kSourceEnvironment, kSourceFile, kSourceDefault or a name of
  // the service's own.
  virtual std::string_view Source() const = 0;

  // The holder's lookup: like GetValue, without building the "no value" details.
  virtual Answer Lookup(std::string_view key, ConfigValue& scratch) const;
};

// Answers a key from its "OV_" variable (KeyToEnvVarName), read at every lookup so that
// a change of the environment is seen; a variable set to the empty text is an answer.
class EnvironmentVariableResolver final : public ValueResolver {
 public:
  std::string String() const override { return std::string(kSourceEnvironment); }
  std::vector<std::string> AllKeys() const override;
  ConfigValue GetValue(std::string_view key) const override;
  Status Init(const Context&) override { return Ok(); }
  std::string_view Source() const override { return kSourceEnvironment; }
  Answer Lookup(std::string_view key, ConfigValue& scratch) const override;
};

// Answers a key from a table of built-in defaults (exact key, case counts).
class DefaultValueResolver final : public ValueResolver {
 public:
  explicit DefaultValueResolver(const std::map<std::string, Value, std::less<>>& defaults);
  std::string String() const override { return std::string(kSourceDefault); }
  std::vector<std::string> AllKeys() const override;
  ConfigValue GetValue(std::string_view key) const override;
  Status Init(const Context&) override { return Ok(); }
  std::string_view Source() const override { return kSourceDefault; }
  Answer Lookup(std::string_view key, ConfigValue& scratch) const override;

 private:
  struct Entry {
    ConfigValue value;
    TextForm form;
  };
  std::map<std::string, Entry, std::less<>> values_;
};

}  // namespace ov::sysconfig
