// "conf/effective-<name>": each configuration with its secrets masked, written as YAML
// (keys sorted, four-space indentation), TOML or JSON (keys sorted, tab indentation).
#include <nlohmann/json.hpp>
#include <sstream>
#include <toml++/toml.h>

#include "commons/pkg/core/format.h"
#include "commons/pkg/core/json.h"
#include "commons/pkg/core/strconv.h"
#include "commons/pkg/supportbundle/files.h"
#include "commons/pkg/supportbundle/mask.h"
#include "commons/pkg/supportbundle/parts.h"
#include "commons/pkg/utils/osutil.h"
#include "commons/pkg/yaml/encode.h"

namespace ov::supportbundle::parts {

namespace {

yaml::Node ToYaml(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::object: {
      yaml::Node m = yaml::Node::Mapping();
      for (auto it = v.begin(); it != v.end(); ++it) {  // std::map: sorted keys
        m.children.push_back(yaml::Node::Scalar(it.key(), yaml::kStrTag));
        m.children.push_back(ToYaml(it.value()));
      }
      return m;
    }
    case nlohmann::json::value_t::array: {
      yaml::Node s = yaml::Node::Sequence();
      for (const auto& item : v) s.children.push_back(ToYaml(item));
      return s;
    }
    case nlohmann::json::value_t::string:
      return yaml::Node::Scalar(v.get<std::string>(), yaml::kStrTag);
    case nlohmann::json::value_t::boolean:
      return yaml::Node::Scalar(v.get<bool>() ? "true" : "false", yaml::kBoolTag);
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
      return yaml::Node::Scalar(v.dump(), yaml::kIntTag);
    case nlohmann::json::value_t::number_float:
      return yaml::Node::Scalar(FormatFloat(v.get<double>(), 'g', -1), yaml::kFloatTag);
    default:
      return yaml::Node::Scalar("null", yaml::kNullTag);
  }
}

// TOML has no null: null members and null list items are left out.
void AddToml(toml::table& table, const std::string& key, const nlohmann::json& v);
void PushToml(toml::array& array, const nlohmann::json& v);

toml::table TomlTable(const nlohmann::json& object) {
  toml::table t;
  for (auto it = object.begin(); it != object.end(); ++it) AddToml(t, it.key(), it.value());
  return t;
}

toml::array TomlArray(const nlohmann::json& list) {
  toml::array a;
  for (const auto& item : list) PushToml(a, item);
  return a;
}

void AddToml(toml::table& table, const std::string& key, const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::object: table.insert(key, TomlTable(v)); break;
    case nlohmann::json::value_t::array: table.insert(key, TomlArray(v)); break;
    case nlohmann::json::value_t::string: table.insert(key, v.get<std::string>()); break;
    case nlohmann::json::value_t::boolean: table.insert(key, v.get<bool>()); break;
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned: table.insert(key, v.get<std::int64_t>()); break;
    case nlohmann::json::value_t::number_float: table.insert(key, v.get<double>()); break;
    default: break;
  }
}

void PushToml(toml::array& array, const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::object: array.push_back(TomlTable(v)); break;
    case nlohmann::json::value_t::array: array.push_back(TomlArray(v)); break;
    case nlohmann::json::value_t::string: array.push_back(v.get<std::string>()); break;
    case nlohmann::json::value_t::boolean: array.push_back(v.get<bool>()); break;
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned: array.push_back(v.get<std::int64_t>()); break;
    case nlohmann::json::value_t::number_float: array.push_back(v.get<double>()); break;
    default: break;
  }
}

}  // namespace

Result<std::string> SerializeConfig(const ConfigFile& file) {
  nlohmann::json tree = file.effective_config;
  MaskSecrets(tree);
  switch (file.file_type) {
    case ConfigFileType::kYaml:
      return yaml::Encode(ToYaml(tree), 4);
    case ConfigFileType::kToml: {
      if (!tree.is_object() && !tree.is_null()) {
        return Unexpected("a TOML configuration must be a table");
      }
      std::ostringstream out;
      out << TomlTable(tree.is_null() ? nlohmann::json::object() : tree);
      return out.str();
    }
    case ConfigFileType::kJson:
      return json::MarshalIndent(tree, "", "\t");
  }
  return Unexpected(Sprintf("unsupported configuration file type with code: %d", int(file.file_type)));
}

namespace {

class ConfigDescriptor final : public AggregationDescriptor {
 public:
  ConfigDescriptor(ConfigFile file, log::ErrorLogger logger)
      : file_(std::move(file)), logger_(std::move(logger)) {}

  Status WriteToFile(const Context& ctx, const std::string& dir, const Bundle& bundle) override {
    auto failed = [&](const Error& e) {
      logger_.Errorfc(ctx, "Failed writing '%s' config for support bundle id '%s'; error: %+v",
                      file_.file_name, bundle.id, e);
      return Ok();
    };
    auto text = SerializeConfig(file_);
    if (!text) return failed(text.error());
    // The name is the service's own; only its last element is used, so it stays inside.
    std::string name = "effective-" + std::string(std::string_view(file_.file_name).substr(
                                          file_.file_name.rfind('/') + 1));
    if (Status st = WritePrivateFile(osutil::JoinPath(dir, name), *text); !st) {
      return failed(st.error());
    }
    return Ok();
  }

 private:
  ConfigFile file_;
  log::ErrorLogger logger_;
};

class ConfigPart final : public PartAggregator {
 public:
  ConfigPart(std::vector<ConfigFile> files, log::ErrorLogger logger)
      : files_(std::move(files)), logger_(std::move(logger)) {}
  std::string DirName() const override { return "conf"; }
  Result<std::vector<std::unique_ptr<AggregationDescriptor>>> Descriptors() override {
    std::vector<std::unique_ptr<AggregationDescriptor>> out;
    for (const auto& f : files_) out.push_back(std::make_unique<ConfigDescriptor>(f, logger_));
    return out;
  }

 private:
  std::vector<ConfigFile> files_;
  log::ErrorLogger logger_;
};

}  // namespace

std::unique_ptr<PartAggregator> NewConfigPart(std::vector<ConfigFile> files, log::ErrorLogger logger) {
  return std::make_unique<ConfigPart>(std::move(files), std::move(logger));
}

}  // namespace ov::supportbundle::parts
