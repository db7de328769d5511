/*
 * Answers keys from an ordered list of resolvers that share one reader-writer lock. A read takes
 * the lock for reading and asks every resolver but the defaults for the key, then the same
 * resolvers for its shared form, then the defaults for both. The text is copied out, and
 * decryption happens after the lock is released. The master key is read through the same lookups
 * and cached once it decodes. AllKeys merges every resolver's keys ignoring case, ResolveAll
 * resolves each one, and Unmarshal folds the results into a table nested by dotted segments before
 * decoding it into the record.
 */
#include "commons/pkg/sysenv/sysconfig/holder_impl.h"

#include <algorithm>
#include <mutex>
#include <unordered_map>

#include "commons/pkg/core/format.h"
#include "commons/pkg/crypto/value_encryption.h"
#include "commons/pkg/sysenv/home/home.h"
#include "commons/pkg/sysenv/sysconfig/errors.h"
#include "commons/pkg/sysenv/sysconfig/fileio.h"
#include "commons/pkg/sysenv/sysconfig/strings.h"
#include "commons/pkg/utils/osutil.h"

namespace ov::sysconfig {
namespace {

constexpr std::string_view kRouterPortKey = "router.entrypoints.internalPort";
constexpr std::string_view kDefaultRouterPort = "8046";

// A key's shared form: "shared" and the key from its first "."; none for a key without
// a ".", with a leading ".", or already shared.
bool HasSharedForm(std::string_view key) {
  // "router.entrypoints.internalPort" has its dot at 6 and has a shared form; ".x" (dot at 0), "x"
  // (no dot) and "shared.a" have none.
  const std::size_t dot = key.find('.');
  return dot != std::string_view::npos && dot > 0 && !key.starts_with("shared.");
}

std::string SharedForm(std::string_view key) {
  // The caller has checked HasSharedForm, so find never returns npos here:
  // "router.entrypoints.internalPort" keeps ".entrypoints.internalPort" and becomes
  // "shared.entrypoints.internalPort".
  return "shared" + std::string(key.substr(key.find('.')));
}

bool IsAllLower(std::string_view s) {
  // Only the ASCII letters A to Z count as upper case.
  return std::none_of(s.begin(), s.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

}  // namespace

// A relative path is taken below the product var directory.
Result<std::string> ResolveFilePath(std::string_view text) {
  // Only a leading "/" marks a path as absolute; "etc/security/master.key" is joined below the var
  // directory.
  if (text.starts_with("/")) return std::string(text);
  auto var_dir = home::ResolveProductVarDir();
  if (!var_dir) {
    return Unexpected(Error(
        Sprintf("could not resolve path for relative file '%s': %s", text, var_dir.error()),
        var_dir.error()));
  }
  return osutil::JoinPath(*var_dir, text);
}

// The holder starts with the NoopFileHandler, so FileHandler hands out a handler whose writes fail
// until SetFileHandler installs the loaded system file.
ConfigHolder::ConfigHolder(std::shared_ptr<log::Logger> logger, KeyMatcherFunc is_secret,
                           std::vector<UpdateListenersFunc> listeners,
                           osutil::AtomicWriteHooks hooks)
    : logger_(std::move(logger)),
      is_secret_(std::move(is_secret)),
      listeners_(std::move(listeners)),
      file_handler_(std::make_shared<NoopFileHandler>()),
      write_hooks_(std::move(hooks)) {}

ConfigHolder::~ConfigHolder() {
  // The shared watch context is cancelled first, so each watcher loop sees it as done after its
  // current sleep and returns; only then can the joins finish.
  stop_watchers_();
  for (std::thread& t : watchers_) t.join();
}

void ConfigHolder::AddResolver(std::shared_ptr<ValueResolver> resolver) {
  // Only the first resolver whose source is the default source is remembered; Resolve skips it in
  // the first passes and asks it last, wherever it was added.
  if (defaults_ == nullptr && resolver->Source() == kSourceDefault) defaults_ = resolver.get();
  resolvers_.push_back(std::move(resolver));
}

void ConfigHolder::AddFileResolver(std::shared_ptr<ConfigFileResolver> resolver) {
  // The file resolvers are kept a second time so that the watcher can find the live tree of a
  // changed path.
  files_.push_back(resolver);
  AddResolver(std::move(resolver));
}

void ConfigHolder::SetFileHandler(std::shared_ptr<sysconfig::FileHandler> handler) {
  // This takes the lock for writing because FileHandler copies the pointer under the same lock
  // held for reading.
  std::unique_lock lock(*lock_);
  file_handler_ = std::move(handler);
}

std::shared_ptr<FileHandler> ConfigHolder::FileHandler() const {
  std::shared_lock lock(*lock_);
  return file_handler_;
}

// --- Lookup ---

Answer ConfigHolder::ResolveNonDefault(std::string_view key, ConfigValue& scratch) const {
  for (const auto& resolver : resolvers_) {
    // The defaults are skipped here, so a default of the key never outranks a shared form set in a
    // file or the environment.
    if (resolver.get() == defaults_) continue;
    Answer a = resolver->Lookup(key, scratch);
    // An answer that another resolver marks as a default is passed over as well, so that only
    // explicit values end this pass.
    if (a.value != nullptr && a.value->source != kSourceDefault) return a;
  }
  return {};
}

Answer ConfigHolder::Resolve(std::string_view key, ConfigValue& scratch) const {
  // For "router.entrypoints.internalPort" the order is: environment and files for the key, the
  // same for "shared.entrypoints.internalPort", the default of the key, and then the default of
  // the shared form.
  if (Answer a = ResolveNonDefault(key, scratch); a.value != nullptr) return a;
  std::string shared;
  if (HasSharedForm(key)) {
    shared = SharedForm(key);
    if (Answer a = ResolveNonDefault(shared, scratch); a.value != nullptr) return a;
  }
  // Without a defaults resolver, a key that no other resolver has is simply not found.
  if (defaults_ != nullptr) {
    if (Answer a = defaults_->Lookup(key, scratch); a.value != nullptr) return a;
    if (!shared.empty() && shared != key) {
      if (Answer a = defaults_->Lookup(shared, scratch); a.value != nullptr) return a;
    }
  }
  return {};
}

Result<ConfigHolder::Text> ConfigHolder::ReadText(std::string_view key) const {
  // A resolver may build its answer in scratch, and a.value may point into it, so scratch must
  // outlive every use of the answer.
  ConfigValue scratch;
  std::shared_lock lock(*lock_);
  Answer a = Resolve(key, scratch);
  // The key's absence and a present null are kept apart: StringFromPropertyOrFile falls back to
  // the "<key>File" setting only on absence.
  if (a.value == nullptr) return Unexpected(ConfigKeyNotFoundError(key));
  if (a.value->value.IsAbsent()) return Unexpected(ConfigNilValueError(key));
  // The text is copied while the lock is held, because a.value may point into a resolver's table
  // that a writer rebuilds once the lock is released.
  return Text{PlainText(a.value->value), a.form};
}

Result<std::string> ConfigHolder::GetRawString(std::string_view key) const {
  OV_ASSIGN_OR_RETURN(Text t, ReadText(key));
  return std::move(t.text);
}

Result<std::string> ConfigHolder::GetString(std::string_view key) const {
  OV_ASSIGN_OR_RETURN(Text t, ReadText(key));
  // ReadText has already released the lock, and DecryptIfNeeded may read the master key, which
  // takes the lock itself.
  return DecryptIfNeeded(key, std::move(t.text), t.form);
}

std::string ConfigHolder::GetStringOrDefault(std::string_view key,
                                             std::string_view fallback) const {
  auto v = GetString(key);
  // Any error, whether the key is missing, null or unreadable, gives the fallback.
  return v ? std::move(*v) : std::string(fallback);
}

std::string ConfigHolder::DecryptIfNeeded(std::string_view key, std::string text, TextForm form,
                                          const crypto::SecretKey* master) const {
  // Callers that pass TextForm{} have the form classified from the text itself.
  if (!form.known) form = ClassifyText(text);
  if (!form.current && !form.legacy) return text;
  // The older forms carry weak or no integrity checks: only values of secret keys are
  // read in them, so that a plain text that looks like one is never turned into garbage.
  const bool secret = is_secret_(key);
  // Text in an older form only is returned as it stands for a key that is not secret.
  if (!form.current && !secret) return text;
  crypto::SecretKeyPtr owned;
  if (master == nullptr) {
    auto k = GetMasterKey();
    // Without a master key the text is returned unchanged, so a read never fails for want of a
    // key.
    if (!k) return text;
    owned = std::move(*k);
    master = owned.get();
  }
  // The older forms are accepted only for secret keys, in line with the check above.
  auto plain = crypto::Decrypt(
      text, *master, secret ? crypto::LegacyForms::kAccept : crypto::LegacyForms::kReject);
  // A text that does not decrypt, for example plain text that only looks encrypted, is returned
  // unchanged.
  return plain ? std::move(*plain) : text;
}

// --- Paths and keys ---

Result<std::string> ConfigHolder::GetPath(std::string_view key) const {
  return GetPathFor(key, key);
}

Result<std::string> ConfigHolder::GetPathFor(std::string_view path_key,
                                             std::string_view report_key) const {
  // The path is taken from the raw text, so it is never decrypted.
  OV_ASSIGN_OR_RETURN(std::string raw, GetRawString(path_key));
  auto path = ResolveFilePath(raw);
  if (!path) {
    return Unexpected(Error(
        Sprintf("could not resolve file path for key '%s': %s", report_key, path.error()),
        path.error()));
  }
  // A path that resolves but names nothing on disk is reported as the key not being found, under
  // report_key.
  if (!osutil::Exists(*path)) {
    return Unexpected(ConfigKeyNotFoundError(
        report_key,
        Sprintf("failed resolving '%s' key; file does not exist: %s", report_key, *path)));
  }
  return std::move(*path);
}

Result<std::string> ConfigHolder::StringFromPropertyOrFile(std::string_view key) const {
  auto raw = GetRawString(key);
  if (raw) return raw;
  // A key that is present but null stops here; only a missing key goes on to the "<key>File"
  // setting.
  if (IsConfigNilValueError(raw.error())) return raw;
  // For "shared.security.masterKey", which is missing, this reads "shared.security.masterKeyFile",
  // whose default "etc/security/master.key" resolves below the var directory; errors still name
  // the key that was asked for.
  OV_ASSIGN_OR_RETURN(std::string path, GetPathFor(std::string(key) + "File", key));
  auto content = ReadWholeFile(path);
  if (!content) {
    return Unexpected(Error(Sprintf("failed resolving key '%s'; could not read value from file "
                                    "'%s': %s",
                                    key, path, content.error()),
                            content.error()));
  }
  // The file content is returned untrimmed; GetMasterKey and GetJoinKey trim it.
  return content;
}

Result<crypto::SecretKeyPtr> ConfigHolder::GetMasterKey() const {
  {
    std::shared_lock lock(*lock_);
    if (master_key_cache_) return master_key_cache_;
  }
  // The read lock was released above, since the reads below take it themselves and the cache store
  // needs it for writing.
  OV_ASSIGN_OR_RETURN(std::string text, StringFromPropertyOrFile(kMasterKey));
  std::string_view hex = TrimSpace(text);
  // Trimming drops, for example, the trailing line feed of a key file.
  if (hex.empty()) {
    // An empty key is no key: it could neither decrypt nor encrypt anything, and those
    // who wait for the master key must go on waiting.
    logger_->Debugfc(Background(), "Loaded empty master key value");
    return Unexpected(ConfigKeyNotFoundError(
        kMasterKey, Sprintf("failed resolving '%s' key; value is empty", kMasterKey)));
  }
  // A key that fails to decode is not cached, so the next call reads it again.
  OV_ASSIGN_OR_RETURN(crypto::SecretKeyPtr key, crypto::DecodeSecretKeyFromHex(hex));
  std::unique_lock lock(*lock_);
  // Only a decoded key is stored; concurrent first callers may each decode it before one of them
  // stores it.
  master_key_cache_ = key;
  return key;
}

Result<std::string> ConfigHolder::GetJoinKey() const {
  OV_ASSIGN_OR_RETURN(std::string text, StringFromPropertyOrFile(kJoinKey));
  std::string plain = DecryptIfNeeded(kJoinKey, std::move(text), TextForm{});
  return std::string(TrimSpace(plain));
}

std::string ConfigHolder::GetRouterBaseUrl() const {
  return "http://localhost:" + GetStringOrDefault(kRouterPortKey, kDefaultRouterPort);
}

// --- All keys ---

std::vector<std::string> ConfigHolder::AllKeys() const {
  std::vector<std::string> keys;
  // Maps each key in lower case to its position in keys, so spellings that differ only in case
  // share one entry.
  std::unordered_map<std::string, std::size_t> by_folded;
  std::shared_lock lock(*lock_);
  for (const auto& resolver : resolvers_) {
    for (std::string& key : resolver->AllKeys()) {
      // For example, the environment gives "router.entrypoints.internalport" and a file gives
      // "router.entrypoints.internalPort": both fold to the same key.
      auto [it, added] = by_folded.emplace(ToLower(key), keys.size());
      if (added) {
        keys.push_back(std::move(key));
        continue;
      }
      std::string& stored = keys[it->second];
      if (stored == key) continue;
      // An all-lower-case spelling gives way to a mixed-case one; between two different mixed-case
      // spellings the first one met is kept.
      if (IsAllLower(stored)) {
        stored = std::move(key);  // lower case comes from environment names
      } else {
        logger_->Debugfc(Background(),
                         "Key '%s' is ignored since it already exists with different casing: '%s'",
                         key, stored);
      }
    }
  }
  // The keys are sorted by byte value, which gives PrintableEffectiveConfig its line order.
  std::sort(keys.begin(), keys.end());
  return keys;
}

ResolveReport ConfigHolder::ResolveAll() const {
  ResolveReport report;
  for (const std::string& key : AllKeys()) {
    ConfigValue scratch;
    // The lock is taken for each key, so a change between AllKeys and this lookup can make a key
    // vanish, which the warning reports.
    std::shared_lock lock(*lock_);
    Answer a = Resolve(key, scratch);
    if (a.value == nullptr) {
      // The lock is released before logging, as it is for everything outside lookups.
      lock.unlock();
      logger_->Warningfc(Background(),
                         "Could not resolve config value for key '%s', although it was just "
                         "returned as part of all keys... Ignoring.",
                         key);
      continue;
    }
    // The value is copied into the report while the lock is still held.
    report.values.emplace(key, *a.value);
  }
  return report;
}

std::string ConfigHolder::PrintableEffectiveConfig() const {
  ResolveReport report = ResolveAll();
  std::string out;
  for (const auto& [key, cv] : report.values) {
    if (!out.empty()) out.push_back('\n');
    out.append(key).append(" (").append(cv.source);
    // Details are shown only when they add something beyond the key itself.
    if (!cv.source_details.empty() && cv.source_details != key) {
      out.append(": ").append(cv.source_details);
    }
    out.append("): ");
    // Every secret key prints masked, whatever its value, an empty one included.
    if (is_secret_(key)) {
      out.append("*****");
    } else {
      // Lists print in brackets here, unlike the "a,b" form of GetRawString.
      AppendPlainText(out, cv.value, /*list_as_brackets=*/true);
    }
  }
  return out;
}

// --- Unmarshal ---

Status ConfigHolder::Unmarshal(RecordTarget& target) const {
  ResolveReport report = ResolveAll();
  // The master key is read once for all values; without it, text values go in as they were read.
  auto master = GetMasterKey();
  Value::Table root;
  for (const auto& [key, cv] : report.values) {
    std::size_t start = 0;
    Value::Table* table = &root;
    std::string walked;
    // Each segment before the last dot becomes a nested table named in lower case, while the last
    // segment keeps its case: "Router.entrypoints.internalPort" ends up at
    // root["router"]["entrypoints"]["internalPort"].
    for (std::size_t dot = key.find('.'); dot != std::string::npos; dot = key.find('.', start)) {
      std::string segment = ToLower(std::string_view(key).substr(start, dot - start));
      // walked collects the lower-cased path so far ("router", then "router.entrypoints") for the
      // error message.
      if (!walked.empty() || start > 0) walked.push_back('.');
      walked.append(segment);
      auto [it, added] = table->try_emplace(std::move(segment), Value::Table{});
      table = it->second.AsTable();
      // A plain value already at a parent path, such as "a" set to 1 while "a.b" also exists,
      // cannot take children, so decoding stops with an error.
      if (table == nullptr) {
        return Unexpected(Sprintf(
            "invalid configuration. While trying to populate config value for key '%s', found a "
            "value for a parent key '%s': %v",
            key, walked, PlainText(it->second, true)));
      }
      start = dot + 1;
    }
    // A null value leaves its parent tables in place without a leaf; "x.y" set to null leaves
    // root["x"] empty, and the erase below removes it.
    if (cv.value.IsAbsent()) continue;
    Value value = cv.value;
    if (const std::string* text = value.AsString()) {
      // Only text values are decrypted; other values are copied as they are.
      value = Value(master ? DecryptIfNeeded(key, *text, TextForm{}, master->get()) : *text);
    }
    table->insert_or_assign(key.substr(start), std::move(value));
  }
  // Only empty top-level tables are removed; an empty table nested deeper stays in place.
  std::erase_if(root, [](const auto& entry) {
    const Value::Table* t = entry.second.AsTable();
    return t != nullptr && t->empty();
  });
  return target.Decode(root);
}

}  // namespace ov::sysconfig
