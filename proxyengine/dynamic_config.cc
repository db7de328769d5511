/*
 * Qualifies names with their provider, merges all providers' configurations into one, and writes a
 * configuration as TOML. MergeConfigurations walks the providers in map order. It rewrites each
 * HTTP name, and each reference without "@", to name@provider. TLS certificates are concatenated,
 * while TLS options and stores keep their plain names.
 */
#include "proxyengine/dynamic_config.h"

#include <sstream>

#include "proxyengine/internal/fields.h"

namespace ov::proxyengine {

// Any "@" leaves the name unchanged: "web" with provider "file" gives "web@file", while
// "web@docker" stays as it is, which lets a reference point into another provider.
std::string QualifyName(std::string_view name, std::string_view provider) {
  if (name.find('@') != std::string_view::npos) return std::string(name);
  std::string out(name);
  out += '@';
  out += provider;
  return out;
}

std::string_view ProviderOf(std::string_view qualified) {
  // Splits at the last "@", so "a@b@c" gives "c"; a name without "@" gives an empty view.
  auto at = qualified.rfind('@');
  return at == std::string_view::npos ? std::string_view() : qualified.substr(at + 1);
}

Configuration MergeConfigurations(const Configurations& configurations,
                                  const std::vector<std::string>& default_entry_points) {
  Configuration merged;
  // Both parts are engaged in every result, even when no provider sent HTTP or TLS settings.
  merged.http.emplace();
  merged.tls.emplace();
  auto& http = *merged.http;
  auto& tls = *merged.tls;
  for (const auto& [provider, config] : configurations) {
    if (config.http) {
      for (const auto& [name, router] : config.http->routers) {
        Router r = router;
        if (!r.service.empty()) r.service = QualifyName(r.service, provider);
        for (auto& m : r.middlewares) m = QualifyName(m, provider);
        // Default entry points are filled in per router, and only for routers that list none.
        if (r.entry_points.empty()) r.entry_points = default_entry_points;
        // insert_or_assign lets a later provider replace an earlier one's entry when both produce
        // the same qualified name, as happens with names that already carry "@".
        http.routers.insert_or_assign(QualifyName(name, provider), std::move(r));
      }
      for (const auto& [name, service] : config.http->services) {
        Service s = service;
        if (s.load_balancer && !s.load_balancer->servers_transport.empty()) {
          s.load_balancer->servers_transport =
              QualifyName(s.load_balancer->servers_transport, provider);
        }
        http.services.insert_or_assign(QualifyName(name, provider), std::move(s));
      }
      for (const auto& [name, mw] : config.http->middlewares) {
        http.middlewares.insert_or_assign(QualifyName(name, provider), mw);
      }
      for (const auto& [name, st] : config.http->servers_transports) {
        http.servers_transports.insert_or_assign(QualifyName(name, provider), st);
      }
    }
    if (config.tls) {
      for (const auto& c : config.tls->certificates) tls.certificates.push_back(c);
      // emplace keeps the first entry for a name, so with providers visited in name order the
      // earliest provider's TLS options and stores win.
      for (const auto& [name, o] : config.tls->options) tls.options.emplace(name, o);
      for (const auto& [name, s] : config.tls->stores) tls.stores.emplace(name, s);
    }
  }
  return merged;
}

std::string EncodeDynamicToml(const Configuration& config) {
  toml::table t = fields::TomlWriter::Table(config);
  std::ostringstream out;
  out << t;
  return out.str();
}

}  // namespace ov::proxyengine
