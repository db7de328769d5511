/*
 * Renders events as one-line JSON objects. JsonLogWriter maps an application event to a fixed
 * "app" object. JsonReqLogWriter splits a '|'-separated request message into "request" and
 * "response" objects by key position. Both writers finish through WriteJsonToStdOut, which encodes
 * into a pooled buffer, appends a line feed and writes the line in one call, or reports an
 * encoding error beside the stream. The two factory functions at the end fix the key layouts of
 * the standard incoming and outgoing request lines.
 */
#include "commons/pkg/log/json_writer.h"

#include <exception>
#include <nlohmann/json.hpp>

#include "commons/pkg/core/format.h"
#include "commons/pkg/core/json.h"
#include "commons/pkg/core/timefmt.h"

namespace ov::log {
namespace {

using ordered_json = nlohmann::ordered_json;

// Any std::exception thrown while marshalling becomes an error Status instead of escaping the
// writer.
Status DefaultEncode(const ordered_json& record, std::string& out) {
  try {
    json::AppendMarshal(out, record);
    return Ok();
  } catch (const std::exception& e) {
    return Unexpected(e.what());
  }
}

// "/a/b/c.cc" gives "c.cc"; a path without '/' is returned whole, and a trailing '/' gives an
// empty name.
std::string BaseName(std::string_view path) {
  if (size_t slash = path.rfind('/'); slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return std::string(path);
}

std::string UpperAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// The stack goes inside the message string, so JSON escapes its line feed and the record stays on
// one line.
std::string MessageWithStack(const Event& event) {
  std::string message(event.message);
  if (!event.stack.empty()) {
    message.push_back('\n');
    message.append(event.stack);
  }
  return message;
}

}  // namespace

Status WriteJsonToStdOut(const ordered_json& record, Sink& out, std::string& buf,
                         const JsonLineOptions& options) {
  // The encoder appends to `buf`, so `buf` must be empty on entry, as a fresh pooled buffer is.
  Status encoded = options.encoder ? options.encoder(record, buf) : DefaultEncode(record, buf);
  if (!encoded) {
    // Reported beside the stream, never inside it: a consumer of the JSON lines must not
    // meet a line that is not an object.
    Sink& errors = options.errors != nullptr ? *options.errors : *StderrSink();
    (void)errors.Write("Error: " + encoded.error().message() + "\n");
    // Cleared so that no part of a failed record reaches the stream.
    buf.clear();
    return encoded;
  }
  buf.push_back('\n');
  return out.Write(buf);
}

std::pair<std::string, std::string> SplitCaller(const std::optional<CallSite>& caller) {
  // Without a call site both fields are "."; otherwise the line is a decimal string, for example
  // 42 gives "42".
  if (!caller) return {".", "."};
  std::string name = BaseName(caller->file);
  if (name.empty()) name = ".";
  return {name, std::to_string(caller->line)};
}

Status JsonLogWriter::Write(const Event& event) {
  // ordered_json keeps insertion order, so the keys appear in the order they are set here.
  // "trace.id" comes from span_trace_id and "traceid" from trace_id. A missing level, as in
  // usage-metrics events, gives an empty loglevel.
  ordered_json app = ordered_json::object();
  app["datetime"] = FormatRFC3339Milli(event.time);
  app["service"] = std::string(event.application.value_or(""));
  app["loglevel"] = event.level ? UpperAscii(LevelName(*event.level)) : std::string();
  app["span.id"] = std::string(event.span_id);
  app["trace.id"] = std::string(event.span_trace_id);
  app["traceid"] = std::string(event.trace_id);
  auto [class_name, line] = SplitCaller(event.caller);
  app["class"] = std::move(class_name);
  app["line"] = std::move(line);
  app["thread"] = std::string(event.threadid.value_or(""));
  app["tenantid"] = std::string(event.tenant_id.value_or(""));
  app["message"] = MessageWithStack(event);

  ordered_json record = ordered_json::object();
  record["log_name"] = log_name_;
  record["app"] = std::move(app);
  PooledBuffer buf;
  return WriteJsonToStdOut(record, *out_, *buf, options_);
}

JsonReqLogWriter::JsonReqLogWriter(std::shared_ptr<Sink> out, std::string log_name,
                                   const std::vector<std::string>& keys,
                                   std::vector<std::string> req_order,
                                   std::vector<std::string> res_order, int min_keys,
                                   JsonLineOptions options)
    : out_(std::move(out)),
      log_name_(std::move(log_name)),
      req_keys_order_(std::move(req_order)),
      res_keys_order_(std::move(res_order)),
      min_keys_(min_keys > 0 ? static_cast<size_t>(min_keys) : keys.size()),
      options_(std::move(options)) {
  // emplace does not overwrite, so a repeated key keeps its first position.
  for (size_t i = 0; i < keys.size(); ++i) key_map_.emplace(keys[i], i);
}

Status JsonReqLogWriter::Write(const Event& event) {
  // The standard logger leaves an empty message out of the event.
  if (event.message.empty()) {
    return Unexpected("request message not in expected format, expected string");
  }
  std::vector<std::string_view> parts;
  std::string_view rest = event.message;
  // "a|b|c" gives three parts, and a trailing '|' adds an empty last part.
  for (;;) {
    size_t bar = rest.find('|');
    parts.push_back(rest.substr(0, bar));
    if (bar == std::string_view::npos) break;
    rest.remove_prefix(bar + 1);
  }
  if (parts.size() < min_keys_) {
    return Unexpected(Sprintf("request message not in expected format, parts length is not at least %d",
                              min_keys_));
  }
  auto fill = [&](const std::vector<std::string>& order) {
    static const std::string kLength = "length";
    ordered_json object = ordered_json::object();
    for (const auto& key : order) {
      auto it = key_map_.find(key);
      // Keys absent from the layout, or beyond the parts present, are left out. reqLength and
      // resLength both become "length", which cannot clash because they go to separate objects.
      if (it == key_map_.end() || it->second >= parts.size()) continue;
      const std::string& name = (key == "reqLength" || key == "resLength") ? kLength : key;
      object[name] = std::string(parts[it->second]);
    }
    return object;
  };
  ordered_json request = fill(req_keys_order_);
  ordered_json response = fill(res_keys_order_);
  // tenantid is added last in the request object whenever the event has a tenant id, even an empty
  // one.
  if (event.tenant_id) request["tenantid"] = std::string(*event.tenant_id);

  ordered_json record = ordered_json::object();
  record["log_name"] = log_name_;
  record["request"] = std::move(request);
  record["response"] = std::move(response);
  PooledBuffer buf;
  return WriteJsonToStdOut(record, *out_, *buf, options_);
}

std::shared_ptr<EventWriter> NewStandardJsonReqLogWriter(std::shared_ptr<Sink> out,
                                                         std::string log_name) {
  // Thirteen keys with a minimum of 11, so only the last two, span.id and trace.id, may be
  // missing.
  return std::make_shared<JsonReqLogWriter>(
      std::move(out), std::move(log_name),
      std::vector<std::string>{"datetime", "traceid", "client", "user", "method", "path", "status",
                               "reqLength", "resLength", "duration", "useragent", "span.id",
                               "trace.id"},
      std::vector<std::string>{"traceid", "client", "user", "method", "path", "reqLength",
                               "useragent", "span.id", "trace.id"},
      std::vector<std::string>{"datetime", "resLength", "status", "duration"}, 11);
}

std::shared_ptr<EventWriter> NewStandardJsonReqOutLogWriter(std::shared_ptr<Sink> out,
                                                            std::string log_name) {
  // Eight keys with a minimum of 8, so every part is required.
  return std::make_shared<JsonReqLogWriter>(
      std::move(out), std::move(log_name),
      std::vector<std::string>{"datetime", "traceid", "path", "method", "status", "resLength",
                               "reqLength", "duration"},
      std::vector<std::string>{"traceid", "path", "method", "reqLength"},
      std::vector<std::string>{"datetime", "status", "resLength", "duration"}, 8);
}

}  // namespace ov::log
