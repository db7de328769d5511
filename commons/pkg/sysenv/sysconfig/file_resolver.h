// The resolver of one configuration file ("system.yaml" or an additional file), which is
// also the system file's FileHandler.
//
// The file is read into a YAML node tree that keeps its comments; nested mappings spell
// the dotted keys ("shared.node.id" is the entry id in the mapping node in the top
// mapping's entry shared). Scalars read by their core-schema tag (!!bool, !!int with
// decimal digits only, !!float, !!null as no value, anything else as text), sequences as
// lists. SetValue and Delete change the tree; Save writes it back through the atomic
// writer when its text differs from the file's.
//
// Reads of the holder go to a flat table of every answer the tree gives, made again after
// each change, so that a read costs one hash lookup.
//
// Thread-safety: the resolver locks its holder's lock (a resolver made for a reload has
// one of its own): GetValue and Save for reading, SetValue and Delete for writing; the
// holder calls Lookup and AllKeys with the lock held for reading.
#pragma once

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "commons/pkg/log/logger.h"
#include "commons/pkg/sysenv/sysconfig/holder.h"
#include "commons/pkg/sysenv/sysconfig/resolver.h"
#include "commons/pkg/utils/atomic_write.h"
#include "commons/pkg/yaml/node.h"

namespace ov::sysconfig {

class ConfigFileResolver final : public FileHandler, public ValueResolver {
 public:
  // `hooks` replace steps of the atomic writer in tests.
  ConfigFileResolver(std::shared_ptr<std::shared_mutex> lock, std::string path,
                     std::shared_ptr<log::Logger> logger, osutil::AtomicWriteHooks hooks = {});
  ~ConfigFileResolver() override;

  // ValueResolver.
  std::string String() const override { return "File(" + path_ + ")"; }
  // Every key that names a scalar or a sequence, in no particular order.
  std::vector<std::string> AllKeys() const override;
  // Loads the file: a missing file is the empty document (and an info line); a file
  // that cannot be read or is not valid YAML is an error.
  Status Init(const Context& ctx) override;
  std::string_view Source() const override { return kSourceFile; }
  Answer Lookup(std::string_view key, ConfigValue& scratch) const override;

  // FileHandler and ValueResolver: the answer of the tree, without taking the lock when
  // called through ValueResolver by the holder (which holds it).
  ConfigValue GetValue(std::string_view key) const override;

  // FileHandler.
  bool Exists() const override { return true; }
  Status Save(const Context& ctx) override;
  Status SetValue(std::string_view key, const Value& value) override;

  // Removes `key` and the mappings it leaves empty; a missing key is no change.
  Status Delete(std::string_view key);

  const std::string& path() const { return path_; }
  // The value of `key` read from the tree itself (what the flat table is made from).
  ConfigValue GetValueLocked(std::string_view key) const;

 private:
  struct Entry {
    ConfigValue value;
    TextForm form;
  };
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };

  Status SetValueLocked(std::string_view key, const Value& value);
  void RebuildIndex();

  std::shared_ptr<std::shared_mutex> lock_;
  std::string path_;
  std::shared_ptr<log::Logger> logger_;
  osutil::AtomicWriteHooks hooks_;
  std::optional<yaml::Node> root_;
  std::unordered_map<std::string, Entry, Hash, std::equal_to<>> index_;
};

// The stand-in for a system file that failed to load: reads answer nothing, writes fail
// with "file does not exist".
class NoopFileHandler final : public FileHandler {
 public:
  bool Exists() const override { return false; }
  ConfigValue GetValue(std::string_view key) const override;
  Status Save(const Context& ctx) override;
  Status SetValue(std::string_view key, const Value& value) override;
};

}  // namespace ov::sysconfig
