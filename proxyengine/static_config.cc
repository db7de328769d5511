/*
 * Turns TOML text into a StaticConfiguration, writes one back as TOML, merges layers and fills
 * engine defaults. ParseStaticToml parses first, then walks every field of the model through a
 * fields::TomlReader with Visit. EncodeStaticToml and Merge use the same field walk.
 * SetEffectiveConfiguration runs after merging; a zero duration or count, or an empty string,
 * counts as unset there.
 */
#include "proxyengine/static_config.h"

#include <sstream>

#include "proxyengine/internal/fields.h"

namespace ov::proxyengine {

Result<StaticConfiguration> ParseStaticToml(std::string_view text) {
  toml::table table;
  // A syntax error arrives as a toml::parse_error; it is turned into a validation error with the
  // line and column where it begins.
  try {
    table = toml::parse(text);
  } catch (const toml::parse_error& e) {
    std::ostringstream msg;
    msg << e.description() << " (line " << e.source().begin.line << ", column "
        << e.source().begin.column << ")";
    return Unexpected(Error(msg.str(), ErrorKind::kValidation));
  }
  StaticConfiguration config;
  std::optional<Error> error;
  fields::TomlReader reader(table, "", error);
  // A wrong-typed value is left in `error` by the reader, so it is checked only once the whole
  // walk has finished.
  config.Visit(reader);
  if (error) return Unexpected(*error);
  return config;
}

std::string EncodeStaticToml(const StaticConfiguration& config) {
  toml::table t = fields::TomlWriter::Table(config);
  std::ostringstream out;
  out << t;
  return out.str();
}

void Merge(StaticConfiguration& into, const StaticConfiguration& other) {
  fields::FillValue(into, other);
}

void SetEffectiveConfiguration(StaticConfiguration& c) {
  using std::chrono::seconds;
  for (auto& [name, ep] : c.entry_points) {
    auto& lc = ep.transport.life_cycle;
    if (lc.grace_time_out.count() == 0) lc.grace_time_out = seconds(10);
    auto& rt = ep.transport.responding_timeouts;
    if (rt.idle_timeout.count() == 0) rt.idle_timeout = seconds(180);
    if (ep.http2.max_concurrent_streams == 0) ep.http2.max_concurrent_streams = 250;
  }
  // Providers and the servers transport are created when absent, so both always carry defaults
  // afterwards. The TCP transport, ping, access log and tracing are completed only if already
  // present.
  if (!c.providers) c.providers.emplace();
  if (c.providers->providers_throttle_duration.count() == 0) {
    c.providers->providers_throttle_duration = seconds(2);
  }
  if (!c.servers_transport) c.servers_transport.emplace();
  auto& st = *c.servers_transport;
  if (st.max_idle_conns_per_host == 0) st.max_idle_conns_per_host = 200;
  // Created here so the two dial and idle-connection defaults below have a section to go into.
  if (!st.forwarding_timeouts) st.forwarding_timeouts.emplace();
  if (st.forwarding_timeouts->dial_timeout.count() == 0) {
    st.forwarding_timeouts->dial_timeout = seconds(30);
  }
  if (st.forwarding_timeouts->idle_conn_timeout.count() == 0) {
    st.forwarding_timeouts->idle_conn_timeout = seconds(90);
  }
  if (c.tcp_servers_transport) {
    if (c.tcp_servers_transport->dial_timeout.count() == 0) {
      c.tcp_servers_transport->dial_timeout = seconds(30);
    }
  }
  if (c.ping) {
    if (c.ping->terminating_status_code == 0) c.ping->terminating_status_code = 503;
  }
  if (c.access_log) {
    auto& al = *c.access_log;
    if (al.format.empty()) al.format = "common";
    if (!al.fields) al.fields.emplace();
    if (al.fields->default_mode.empty()) al.fields->default_mode = "keep";
    if (!al.fields->headers) al.fields->headers.emplace();
    if (al.fields->headers->default_mode.empty()) al.fields->headers->default_mode = "drop";
  }
  if (c.tracing) {
    if (c.tracing->service_name.empty()) c.tracing->service_name = "proxen";
  }
}

}  // namespace ov::proxyengine
