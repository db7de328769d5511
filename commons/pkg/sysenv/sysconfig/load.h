// Load: builds a service's configuration holder.
//
// The holder asks, in this order: the environment, the additional files in the order
// given, the system file, the defaults (asked last by the lookup rules), the service's
// own resolvers. None of this fails: a missing system file reads as empty (and is read
// once it appears, when watched); an unreadable or invalid one is skipped with a warning,
// and its FileHandler then refuses writes.
//
// With WithFileWatcher, one thread per file polls its modification time; when it moves
// forward the file is read afresh, the values of the updatable keys are copied into the
// live tree (an exact key, or a prefix pattern ending in "*"), and the update listeners
// run in order. Other changes of the file take effect at the next start. The threads end
// with the watch Context, or with the holder.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commons/pkg/core/context.h"
#include "commons/pkg/log/logger.h"
#include "commons/pkg/sysenv/sysconfig/encrypt.h"
#include "commons/pkg/sysenv/sysconfig/holder.h"
#include "commons/pkg/sysenv/sysconfig/resolver.h"
#include "commons/pkg/utils/atomic_write.h"
#include "commons/pkg/utils/jobutil/sleeper.h"

namespace ov::sysconfig {

using DefaultValues = std::map<std::string, Value, std::less<>>;

struct FileWatchConfig {
  // Ends every watcher thread; also the context of their log lines.
  Context context;
  // Exact keys, or prefixes ending in "*" ("event.logging.application.packages.*").
  std::vector<std::string> updatable_keys;
  // Time between two checks of a file.
  std::chrono::nanoseconds polling_interval{};
};

// The options collected before the holder is built.
struct LoadOpts {
  // Always starts with "shared.security.masterKeyFile" = "etc/security/master.key" and
  // "shared.security.joinKeyFile" = "etc/security/join.key" (below the var directory).
  DefaultValues default_values;
  std::string config_file_path;
  KeyMatcherFunc secret_key_matcher;
  std::shared_ptr<log::Logger> logger;
  std::vector<std::shared_ptr<ValueResolver>> optional_resolvers;
  std::optional<FileWatchConfig> file_watch_config;
  std::vector<UpdateListenersFunc> update_listeners;
  std::vector<std::string> additional_files;
  // The clock of the watchers (tests pass a jobutil::FakeSleeper).
  std::shared_ptr<const jobutil::Sleeper> sleeper;
  // Steps of the atomic file writer replaced in tests (failures of a save).
  osutil::AtomicWriteHooks atomic_write_hooks;
};

using LoadOption = std::function<void(LoadOpts&)>;

// Copies every entry into the defaults; a key given again replaces the earlier value.
LoadOption WithDefaultValues(DefaultValues values);
LoadOption WithLogger(std::shared_ptr<log::Logger> logger);
LoadOption WithSecretKeyMatcher(KeyMatcherFunc matcher);
LoadOption WithUpdateListeners(std::vector<UpdateListenersFunc> listeners);
LoadOption WithAdditionalFiles(std::vector<std::string> paths);
// Watches the files. An empty key list is a programming error (panics with "config file
// watch cannot be empty and must contains updatable keys"); an interval of zero means
// 2 s, a negative one is a programming error.
LoadOption WithFileWatcher(Context ctx, std::vector<std::string> updatable_keys,
                           std::chrono::nanoseconds polling_interval);
// Adds a resolver of the service's own, asked after the system file.
LoadOption WithOptionalResolver(std::shared_ptr<ValueResolver> resolver);
// The clock of the file watchers.
LoadOption WithSleeper(std::shared_ptr<const jobutil::Sleeper> sleeper);
// Steps of the atomic writer that tests replace to make saves fail.
LoadOption WithAtomicWriteHooks(osutil::AtomicWriteHooks hooks);

// Builds the holder over the system file at `config_file_path`.
std::shared_ptr<Holder> Load(std::string_view config_file_path,
                             const std::vector<LoadOption>& options = {});

// The encryption of plain secrets that a holder made by Load offers (nullptr for other
// holders).
ConfigFileEncryptor* AsEncryptor(Holder& holder);

}  // namespace ov::sysconfig
