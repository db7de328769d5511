/*
 * Builds a ConfigHolder from option closures and keeps the loaded files in step with the disk. The
 * options run over the built-in defaults in order. Resolvers are then added in lookup order:
 * environment, additional files, the system file, defaults, and any optional resolvers that
 * initialize. With a file watch set, each loaded file gets a thread that polls its modification
 * time. When the time is newer, the thread rereads the file into a private resolver, copies only
 * the updatable keys into the live tree, and then runs the update listeners.
 */
#include "commons/pkg/sysenv/sysconfig/load.h"

#include <pthread.h>
#include <sys/stat.h>

#include <cerrno>
#include <set>

#include "commons/pkg/sysenv/sysconfig/holder_impl.h"
#include "commons/pkg/sysenv/sysconfig/secret_key_matcher.h"
#include "commons/pkg/utils/osutil.h"
#include "commons/pkg/utils/panicutil.h"

namespace ov::sysconfig {
namespace {

using namespace std::chrono_literals;
using TimePoint = std::chrono::system_clock::time_point;

// This interval is used when WithFileWatcher is given a zero interval.
constexpr auto kDefaultPollingInterval = 2s;

LoadOpts DefaultLoadOpts() {
  LoadOpts opts;
  // These relative defaults resolve below the product var directory, and they are what the key
  // reads fall back to when the key itself is missing.
  opts.default_values.emplace("shared.security.masterKeyFile", Value("etc/security/master.key"));
  opts.default_values.emplace("shared.security.joinKeyFile", Value("etc/security/join.key"));
  opts.secret_key_matcher = DefaultSecretKeyMatcher;
  opts.logger = log::NewDefaultLogger();
  opts.sleeper = jobutil::RealSleeper();
  return opts;
}

// The modification time of a file; nullopt with `err` set to errno on failure.
std::optional<TimePoint> ModTime(const std::string& path, int& err) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    err = errno;
    return std::nullopt;
  }
  // The nanoseconds are kept, so a rewrite within the same second can still compare as newer where
  // the file system records them.
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

}  // namespace

LoadOption WithDefaultValues(DefaultValues values) {
  return [values = std::move(values)](LoadOpts& o) {
    // A later value for the same key replaces an earlier or built-in one.
    for (const auto& [k, v] : values) o.default_values.insert_or_assign(k, v);
  };
}

LoadOption WithLogger(std::shared_ptr<log::Logger> logger) {
  return [logger = std::move(logger)](LoadOpts& o) { o.logger = logger; };
}

LoadOption WithSecretKeyMatcher(KeyMatcherFunc matcher) {
  return [matcher = std::move(matcher)](LoadOpts& o) { o.secret_key_matcher = matcher; };
}

LoadOption WithUpdateListeners(std::vector<UpdateListenersFunc> listeners) {
  return [listeners = std::move(listeners)](LoadOpts& o) {
    // Listeners are appended, so several options add up rather than replace one another.
    o.update_listeners.insert(o.update_listeners.end(), listeners.begin(), listeners.end());
  };
}

LoadOption WithAdditionalFiles(std::vector<std::string> paths) {
  return [paths = std::move(paths)](LoadOpts& o) {
    o.additional_files.insert(o.additional_files.end(), paths.begin(), paths.end());
  };
}

LoadOption WithFileWatcher(Context ctx, std::vector<std::string> updatable_keys,
                           std::chrono::nanoseconds polling_interval) {
  // A watch without keys, or with a negative interval, is rejected at option time with a panic.
  if (updatable_keys.empty()) {
    panicutil::Panic("config file watch cannot be empty and must contains updatable keys");
  }
  if (polling_interval < std::chrono::nanoseconds::zero()) {
    panicutil::Panic("config file watch polling interval must be positive");
  }
  // Zero means the default interval of two seconds.
  if (polling_interval == std::chrono::nanoseconds::zero()) polling_interval = kDefaultPollingInterval;
  FileWatchConfig config{std::move(ctx), std::move(updatable_keys), polling_interval};
  return [config = std::move(config)](LoadOpts& o) { o.file_watch_config = config; };
}

LoadOption WithOptionalResolver(std::shared_ptr<ValueResolver> resolver) {
  return [resolver = std::move(resolver)](LoadOpts& o) { o.optional_resolvers.push_back(resolver); };
}

LoadOption WithSleeper(std::shared_ptr<const jobutil::Sleeper> sleeper) {
  return [sleeper = std::move(sleeper)](LoadOpts& o) { o.sleeper = sleeper; };
}

LoadOption WithAtomicWriteHooks(osutil::AtomicWriteHooks hooks) {
  return [hooks = std::move(hooks)](LoadOpts& o) { o.atomic_write_hooks = hooks; };
}

// This gives null for a Holder that is not a ConfigHolder.
ConfigFileEncryptor* AsEncryptor(Holder& holder) {
  return dynamic_cast<ConfigFileEncryptor*>(&holder);
}

std::shared_ptr<Holder> Load(std::string_view config_file_path,
                             const std::vector<LoadOption>& options) {
  LoadOpts opts = DefaultLoadOpts();
  // Options run in the order given, and a later one overrides an earlier one; the config path is
  // set afterwards, so no option can change it.
  for (const LoadOption& option : options) option(opts);
  opts.config_file_path = std::string(config_file_path);

  const bool watch = opts.file_watch_config.has_value();
  // Listeners are kept only when watching, since only the watcher runs them.
  auto holder = std::make_shared<ConfigHolder>(
      opts.logger, opts.secret_key_matcher,
      watch ? std::move(opts.update_listeners) : std::vector<UpdateListenersFunc>{},
      opts.atomic_write_hooks);
  // The environment resolver is added first, so OV_ variables override every file.
  holder->AddResolver(std::make_shared<EnvironmentVariableResolver>());

  const Context init_ctx = Background();
  for (const std::string& path : opts.additional_files) {
    auto file = std::make_shared<ConfigFileResolver>(holder->lock(), path, opts.logger,
                                                     opts.atomic_write_hooks);
    // A file that cannot be read or parsed is skipped with a warning; a missing file loads as an
    // empty document and still joins the holder.
    if (Status st = file->Init(init_ctx); !st) {
      opts.logger->Warningfc(init_ctx, "Additional config file %q loading error: %v", path,
                             st.error());
      continue;
    }
    // Additional files join before the system file, so their values outrank it.
    holder->AddFileResolver(file);
    if (watch) holder->Watch(file, *opts.file_watch_config, opts.sleeper);
  }

  auto system_file =
      std::make_shared<ConfigFileResolver>(
      holder->lock(), opts.config_file_path, opts.logger, opts.atomic_write_hooks);
  // On a failed load the system file is neither asked nor watched, and the holder keeps its
  // NoopFileHandler.
  if (Status st = system_file->Init(init_ctx); !st) {
    opts.logger->Warningfc(init_ctx, "Ignoring config file: %v", st.error());
  } else {
    holder->AddFileResolver(system_file);
    if (watch) holder->Watch(system_file, *opts.file_watch_config, opts.sleeper);
    holder->SetFileHandler(system_file);
  }

  // The holder recognizes this resolver by its source and asks it last, even though optional
  // resolvers are added after it.
  holder->AddResolver(std::make_shared<DefaultValueResolver>(opts.default_values));

  for (const auto& resolver : opts.optional_resolvers) {
    // A failing optional resolver is left out with only a debug line.
    if (Status st = resolver->Init(Background()); !st) {
      opts.logger->Debugfc(init_ctx, "Adding optional resolver failed: %+v", st.error());
      continue;
    }
    holder->AddResolver(resolver);
  }
  return holder;
}

// --- The file watcher ---

void ConfigHolder::Watch(std::shared_ptr<ConfigFileResolver> file, const FileWatchConfig& config,
                         std::shared_ptr<const jobutil::Sleeper> sleeper) {
  // Only the first Watch call makes the cancellable scope; later calls reuse it, so one cancel in
  // the destructor stops every watcher.
  if (!watch_ctx_made_) {
    // One scope for every watcher: it ends with the service's context or with the holder.
    auto [ctx, cancel] = WithCancel(config.context);
    watch_ctx_ = ctx;
    stop_watchers_ = cancel;
    watch_ctx_made_ = true;
  }
  FileWatchConfig own = config;
  // Each watcher runs under the shared scope instead of the caller's context, so the holder's
  // destructor can end it.
  own.context = watch_ctx_;
  watchers_.emplace_back([this, file = std::move(file), own = std::move(own),
                          sleeper = std::move(sleeper)]() mutable {
    // The name stays within the 15 characters that Linux allows for a thread name.
    pthread_setname_np(pthread_self(), "ov-cfg-watch");
    WatchLoop(std::move(file), std::move(own), std::move(sleeper));
  });
}

void ConfigHolder::WatchLoop(std::shared_ptr<ConfigFileResolver> file, FileWatchConfig config,
                             std::shared_ptr<const jobutil::Sleeper> sleeper) {
  const Context& ctx = config.context;
  const std::string& path = file->path();
  int err = 0;
  TimePoint last_seen{};
  // A missing file leaves last_seen at the epoch, so a file that appears later counts as changed.
  if (auto mtime = ModTime(path, err)) {
    last_seen = *mtime;
  } else if (err != ENOENT) {
    logger_->Errorfc(ctx, "Failed to read file info, err: %v", osutil::PathError("stat", path, err));
  }
  for (;;) {
    // Each poll sleeps first, so the file is first checked one interval after start.
    sleeper->Sleep(ctx, config.polling_interval);
    if (ctx.IsDone()) {
      logger_->Debugfc(ctx, "Watcher config changes stopped gracefully");
      return;
    }
    try {
      auto mtime = ModTime(path, err);
      if (!mtime) {
        if (err != ENOENT) {
          logger_->Errorfc(ctx, "Failed to read file info, err: %v",
                           osutil::PathError("stat", path, err));
        }
        continue;
      }
      // Only a strictly newer time counts; restoring an older copy of the file is not picked up.
      if (*mtime <= last_seen) continue;
      logger_->Infofc(ctx, "Config file %s has been changed at %v", path, *mtime);
      HandleConfigFileChanges(ctx, path, config);
      // last_seen advances only after handling returns, so an exception thrown during handling
      // makes the next poll try again.
      last_seen = *mtime;
    } catch (const std::exception& e) {
      // A listener that panics must not end the watching of the file.
      logger_->Errorfc(ctx, "Config file watcher recovered from panic: %s", e.what());
    }
  }
}

void ConfigHolder::HandleConfigFileChanges(const Context& ctx, const std::string& path,
                                           const FileWatchConfig& config) {
  // A private resolver with a lock of its own: the live trees are changed key by key.
  ConfigFileResolver fresh(std::make_shared<std::shared_mutex>(), path, logger_);
  // A reload that fails leaves the live trees and listeners untouched. Since the loop still
  // records the new time, the file is read again only after its next change.
  if (Status st = fresh.Init(ctx); !st) {
    logger_->Errorfc(ctx, "Failed to reload resolvers, err: %v", st.error());
    return;
  }
  // Every live resolver loaded from the same path string is updated.
  for (const auto& live : files_) {
    if (live->path() == path) UpdateConfigFileValues(ctx, fresh, *live, config.updatable_keys);
  }
  // Listeners run once, after all keys are applied, without the lock held.
  RunUpdateListeners(ctx);
}

void ConfigHolder::UpdateConfigFileValues(const Context& ctx, const ConfigFileResolver& fresh,
                                          ConfigFileResolver& live,
                                          const std::vector<std::string>& keys) {
  // With no keys nothing is copied, yet HandleConfigFileChanges still runs the listeners.
  if (keys.empty()) {
    logger_->Warningfc(ctx, "Config file modified, no change are watched");
    return;
  }
  for (const std::string& key : keys) {
    // A key ending in '*' is a prefix: "router.*" copies every fresh key that starts with
    // "router." and deletes the live keys under that prefix that the fresh file lacks.
    if (!key.ends_with('*')) {
      ApplyValueChange(ctx, fresh, live, key);
      continue;
    }
    const std::string_view prefix = std::string_view(key).substr(0, key.size() - 1);
    std::set<std::string> taken;
    // The fresh resolver is private, so its keys are read without the holder's lock.
    for (const std::string& k : fresh.AllKeys()) {
      if (!k.starts_with(prefix)) continue;
      ApplyValueChange(ctx, fresh, live, k);
      taken.insert(k);
    }
    std::vector<std::string> live_keys;
    {
      // Reading live.AllKeys needs the lock held for reading, and it is released before the Delete
      // calls, which take it for writing.
      std::shared_lock lock(*lock_);
      live_keys = live.AllKeys();
    }
    for (const std::string& k : live_keys) {
      if (!k.starts_with(prefix) || taken.contains(k)) continue;
      if (Status st = live.Delete(k); !st) {
        logger_->Debugfc(ctx, "Config file parameter %v update failed: %+v", k, st.error());
      }
    }
  }
}

void ConfigHolder::ApplyValueChange(const Context& ctx, const ConfigFileResolver& fresh,
                                    ConfigFileResolver& live, const std::string& key) {
  ConfigValue value = fresh.GetValue(key);
  // A key that the fresh file does not answer is removed from the live tree, together with the
  // mappings it leaves empty.
  if (!value.HasAnswer()) {
    if (Status st = live.Delete(key); !st) {
      logger_->Debugfc(ctx, "Config file parameter %v update failed: %+v", key, st.error());
    }
    return;
  }
  // SetValue takes the write lock for this one key and rebuilds the live table, so readers see the
  // keys change one at a time.
  if (Status st = live.SetValue(key, value.value); !st) {
    logger_->Debugfc(ctx, "Config file parameter %v update from %s failed: %+v", key,
                     fresh.String(), st.error());
    return;
  }
  logger_->Debugfc(ctx, "Config file parameter %v is updated from %s", key, fresh.String());
}

void ConfigHolder::RunUpdateListeners(const Context& ctx) {
  for (const UpdateListenersFunc& listener : listeners_) {
    // A failing listener is logged, and the remaining listeners still run.
    if (Status st = listener(); !st) {
      logger_->Errorfc(ctx, "Failed to execute update listener func, err: %v", st.error());
    }
  }
}

}  // namespace ov::sysconfig
