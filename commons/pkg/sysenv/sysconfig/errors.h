// The lookup errors of the configuration that callers branch on, and the name of a key's
// environment variable.
//
//   ConfigKeyNotFoundError  no resolver has the key (nor its shared form, nor a default);
//                           "config key not found: <key>" or a message of its own;
//   ConfigNilValueError     a resolver has the key with no value (a YAML null):
//                           "cannot process unexpected nil value: <key>".
//
// Both are ov::Error values (kinds kNotFound and kInvalidArgument) that carry their key,
// which ConfigErrorKey reads back, also through wrappers. Pure functions; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "commons/pkg/core/error.h"

namespace ov::sysconfig {

inline constexpr std::string_view kMasterKey = "shared.security.masterKey";
inline constexpr std::string_view kJoinKey = "shared.security.joinKey";

// Not found; the text is `message` when it is not empty, else "config key not found: <key>".
Error ConfigKeyNotFoundError(std::string_view key, std::string_view message = {});
// "cannot process unexpected nil value: <key>".
Error ConfigNilValueError(std::string_view key);

bool IsConfigKeyNotFoundError(const Error& err);
bool IsConfigNilValueError(const Error& err);
// The key of the ConfigKeyNotFoundError in `err`'s chain, if any.
std::optional<std::string> NotFoundKey(const Error& err);
// `err` is a ConfigKeyNotFoundError whose key equals `key` ignoring case.
bool IsKeyNotFoundError(const Error& err, std::string_view key);
bool IsMasterKeyNotFoundError(const Error& err);
bool IsJoinKeyNotFoundError(const Error& err);

// "OV_" and the key with every "." replaced by "_", upper case:
// "shared.security.joinKey" gives "OV_SHARED_SECURITY_JOINKEY".
std::string KeyToEnvVarName(std::string_view key);
// The key listed for a variable name that begins with "OV_": the rest of the name with
// "_" replaced by ".", lower case (OV_SHARED_NODE_ID gives "shared.node.id").
std::string EnvVarNameToKey(std::string_view name);

}  // namespace ov::sysconfig
