/*
 * Keeps the per-tenant level overrides and the standard logger that consults them. Overrides live
 * in an immutable snapshot that Set and Delete replace under a mutex, bumping a generation counter
 * afterwards. Readers keep a per-thread copy tagged with store id and generation, and take the
 * lock only when that tag is stale. The logger checks its own level first, then the overrides for
 * the context's tenant. For each line it builds one Event from its fixed fields and the context
 * and hands it to its EventWriter, then exits on fatal or throws on panic.
 */
#include "commons/pkg/log/standard_logger.h"

#include "commons/pkg/log/text_writer.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>

namespace ov::log {

// std::less<> lets LetsThrough and Get look a tenant up by string_view without building a string.
struct TenantOverrides::Snapshot {
  std::map<std::string, std::shared_ptr<const LevelOverrides>, std::less<>> tenants;
};

namespace {

// Store ids start at 1, so the zero store_id of an unused cache entry never matches a store.
std::atomic<std::uint64_t> next_store_id{1};

// Matches "all" in any letter case, such as "ALL" or "All", and nothing longer or shorter.
bool IsAll(std::string_view name) {
  if (name.size() != 3) return false;
  for (size_t i = 0; i < 3; ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != "all"[i]) return false;
  }
  return true;
}

// The per-thread copies of the stores' snapshots. A handful of entries is plenty: a
// process normally has one loggers factory.
struct SnapshotCacheEntry {
  std::uint64_t store_id = 0;
  std::uint64_t generation = 0;
  std::shared_ptr<const TenantOverrides::Snapshot> snapshot;
};
// Four slots; when a thread reads more stores than that, next_victim evicts them round-robin.
struct SnapshotCache {
  std::array<SnapshotCacheEntry, 4> entries;
  unsigned next_victim = 0;
};

}  // namespace

// Every store starts with an empty snapshot, so Current and Get never see null.
TenantOverrides::TenantOverrides()
    : id_(next_store_id.fetch_add(1, std::memory_order_relaxed)),
      snapshot_(std::make_shared<const Snapshot>()) {}

TenantOverrides::~TenantOverrides() = default;

void TenantOverrides::Set(const std::string& tenant, LevelOverrides overrides) {
  // An empty map becomes a removal, so a stored entry is never empty.
  if (overrides.empty()) {
    Delete(tenant);
    return;
  }
  auto entry = std::make_shared<const LevelOverrides>(std::move(overrides));
  std::lock_guard lock(mu_);
  // Copy-on-write: a thread still holding the old snapshot keeps a consistent view while the new
  // one is swapped in.
  auto next = std::make_shared<Snapshot>(*snapshot_);
  next->tenants.insert_or_assign(tenant, std::move(entry));
  tenants_.store(next->tenants.size(), std::memory_order_relaxed);
  snapshot_ = std::move(next);
  // Bumped after the swap, so every per-thread cache notices the change on its next read.
  generation_.fetch_add(1, std::memory_order_release);
}

void TenantOverrides::Delete(const std::string& tenant) {
  std::lock_guard lock(mu_);
  // Deleting an absent tenant changes nothing and leaves the generation alone, so caches stay
  // valid.
  if (snapshot_->tenants.find(tenant) == snapshot_->tenants.end()) return;
  auto next = std::make_shared<Snapshot>(*snapshot_);
  next->tenants.erase(tenant);
  tenants_.store(next->tenants.size(), std::memory_order_relaxed);
  snapshot_ = std::move(next);
  generation_.fetch_add(1, std::memory_order_release);
}

// Reads the live snapshot under the lock and bypasses the per-thread cache.
std::shared_ptr<const LevelOverrides> TenantOverrides::Get(std::string_view tenant) const {
  std::lock_guard lock(mu_);
  auto it = snapshot_->tenants.find(tenant);
  return it == snapshot_->tenants.end() ? nullptr : it->second;
}

std::shared_ptr<const TenantOverrides::Snapshot> TenantOverrides::Current() const {
  thread_local SnapshotCache cache;
  const std::uint64_t generation = generation_.load(std::memory_order_acquire);
  SnapshotCacheEntry* slot = nullptr;
  // A slot for this store holding the current generation is returned without locking.
  for (auto& entry : cache.entries) {
    if (entry.store_id == id_) {
      if (entry.generation == generation) return entry.snapshot;
      slot = &entry;
      break;
    }
  }
  // This store has no slot yet, so the next one round-robin is taken over.
  if (slot == nullptr) {
    slot = &cache.entries[cache.next_victim];
    cache.next_victim = (cache.next_victim + 1) % cache.entries.size();
  }
  std::lock_guard lock(mu_);
  slot->store_id = id_;
  // Re-read under mu_, where Set and Delete change both, so the stored generation matches the
  // snapshot copied with it.
  slot->generation = generation_.load(std::memory_order_relaxed);
  slot->snapshot = snapshot_;
  return slot->snapshot;
}

bool TenantOverrides::LetsThrough(std::string_view tenant, Level level,
                                  std::string_view logger_name) const {
  // Returns early when no tenant has overrides, without touching the cache.
  if (empty()) return false;
  const std::shared_ptr<const Snapshot> snapshot = Current();
  auto it = snapshot->tenants.find(tenant);
  if (it == snapshot->tenants.end()) return false;
  // Entries are scanned in level order, and a line passes when its level is at least the entry's
  // level and the list names this logger or is exactly one "all". With {debug: [jobs]}, an info
  // line from jobs passes but a debug line from api does not. A list like {"all", "db"} matches
  // only loggers named in it.
  for (const auto& [min_level, names] : *it->second) {
    if (level < min_level) continue;
    if (names.size() == 1 && IsAll(names[0])) return true;
    if (std::find(names.begin(), names.end(), logger_name) != names.end()) return true;
  }
  return false;
}

namespace {

class StandardLogger final : public Logger {
 public:
  // Missing parts get defaults: info level and the system clock.
  explicit StandardLogger(StandardLoggerParams p) : p_(std::move(p)) {
    if (p_.level == nullptr) p_.level = std::make_shared<const LevelCell>(Level::kInfo);
    if (p_.clock == nullptr) p_.clock = &SystemClock();
  }

  bool IsLevelEnabled(Level level) const override { return p_.level->Enabled(level); }

  bool ShouldLog(Level level, const Context& ctx) const override {
    // A panic is raised only by a logger whose own level allows it; tenant overrides do
    // not turn a disabled logger into one that throws.
    if (level == Level::kPanic) return p_.level->Get() <= Level::kPanic;
    // Overrides are consulted only for lines the configured level would drop, and only when the
    // context carries a tenant id.
    if (p_.level->Enabled(level)) return true;
    const TenantOverrides* overrides = p_.tenant_overrides.get();
    if (overrides == nullptr || overrides->empty()) return false;
    // The tenant comes from the context directly, not from tenant_id_extractor, so overrides work
    // even when lines have no tenant column.
    multitenant::ID tenant = multitenant::TenantIdFromContext(ctx);
    if (tenant.empty()) return false;
    return overrides->LetsThrough(tenant.String(), level, p_.logger_name);
  }

  void WriteLine(Level level, const Context& ctx, const CallSite& site,
                 std::string_view message) const override {
    Event event;
    event.level = level;
    event.time = p_.clock->Now();
    event.application = p_.base.application;
    event.threadid = p_.base.threadid;
    event.logger = p_.base.logger;

    // The trace id, span and stack are kept in locals that outlive the Write call below.
    std::string trace_id = p_.trace_id_extractor ? p_.trace_id_extractor(ctx) : std::string();
    event.trace_id = trace_id;
    std::pair<std::string, std::string> span;
    if (p_.span_trace_extractor) {
      span = p_.span_trace_extractor(ctx);
      // Span fields are set only when both ids are present.
      if (!span.first.empty() && !span.second.empty()) {
        event.span_id = span.first;
        event.span_trace_id = span.second;
      }
    }
    multitenant::ID tenant = p_.tenant_id_extractor ? p_.tenant_id_extractor(ctx) : multitenant::ID();
    event.tenant_id = tenant.String();
    event.mdc = GetMdc(ctx);
    if (p_.base.caller) event.caller = site;
    event.message = message;

    std::string stack;
    if (level == Level::kPanic) {
      stack = CurrentStackTrace();
      event.stack = stack;
    }

    // A failed write is reported and the call goes on, so fatal and panic still take effect.
    if (Status st = p_.base.output->Write(event); !st) {
      ReportProblem("could not write log event: " + st.error().message());
    }

    if (level == Level::kFatal) {
      (void)p_.base.output->Close();
      std::fflush(nullptr);
      std::_Exit(1);
    }
    if (level == Level::kPanic) {
      // Throws with the raw message and the stack captured above.
      throw panicutil::PanicError(std::string(message), std::move(stack));
    }
  }

 private:
  StandardLoggerParams p_;
};

}  // namespace

std::shared_ptr<Logger> NewStandardLogger(StandardLoggerParams params) {
  return std::make_shared<StandardLogger>(std::move(params));
}

ConsoleOption WithServiceColor(std::string color) {
  return [color = std::move(color)](DefaultLoggerConf& c) { c.service_log_color = color; };
}
ConsoleOption WithTraceIdExtractor(StringFromContext extractor) {
  return [extractor = std::move(extractor)](DefaultLoggerConf& c) { c.trace_id_extractor = extractor; };
}
ConsoleOption WithLogLevel(config::LoggerLevel level) {
  return [level = std::move(level)](DefaultLoggerConf& c) { c.log_level = level; };
}
ConsoleOption WithOutput(std::shared_ptr<Sink> writer) {
  return [writer = std::move(writer)](DefaultLoggerConf& c) { c.writer = writer; };
}
ConsoleOption WithColor(bool enable) {
  return [enable](DefaultLoggerConf& c) { c.enable_color = enable; };
}
// Keeps only the clock's address, so the clock must outlive every logger built with it.
ConsoleOption WithClock(const Clock& clock) {
  return [&clock](DefaultLoggerConf& c) { c.clock = &clock; };
}
ConsoleOption WithConsoleTenantIdExtractor(TenantIdExtractor extractor) {
  return [extractor = std::move(extractor)](DefaultLoggerConf& c) { c.tenant_id_extractor = extractor; };
}

std::shared_ptr<Logger> NewDefaultStandardConsoleLogger(std::string service_name,
                                                        const std::vector<ConsoleOption>& options) {
  DefaultLoggerConf conf;
  // Options run in order, so a later option wins for the same field.
  for (const auto& option : options) option(conf);
  std::shared_ptr<Sink> out = conf.writer != nullptr ? conf.writer : StdoutSink();
  // Setting a tenant extractor is what turns the tenant column on.
  const bool tenant_column = static_cast<bool>(conf.tenant_id_extractor);

  StandardLoggerParams params;
  // The level is "trace" unless WithLogLevel changed it.
  params.level = std::make_shared<const LevelCell>(ParseLevel(conf.log_level));
  // The text writer gets the colour settings, the tenant-column flag and the single sink. No
  // logger name or overrides are set, so only the level decides.
  params.base.output = GetWriterWithServiceColor(conf.service_log_color, conf.enable_color,
                                                 tenant_column, {out});
  params.base.application = std::move(service_name);
  params.base.threadid = "main";
  params.base.caller = true;
  params.trace_id_extractor = std::move(conf.trace_id_extractor);
  params.tenant_id_extractor = std::move(conf.tenant_id_extractor);
  params.clock = conf.clock;
  return NewStandardLogger(std::move(params));
}

}  // namespace ov::log
