// The JSON line writers of the console: with the format "json" the application and
// request lines are also written to standard output as one JSON object per line.
//
//   application: {"log_name":…,"app":{"datetime":…,"service":…,"loglevel":…,"span.id":…,
//                 "trace.id":…,"traceid":…,"class":…,"line":…,"thread":…,"tenantid":…,
//                 "message":…}}
//   request:     {"log_name":…,"request":{…},"response":{…}}, the members taken by
//                position from the "|"-separated request line of the message.
//
// Texts are escaped as the platform's other JSON producers do ("<", ">", "&" as \u003c
// \u003e \u0026, U+2028/U+2029 escaped, invalid UTF-8 as U+FFFD). A record that cannot
// be encoded is reported on standard error, never written into the JSON stream.
//
// Thread-safety: immutable after construction; Write may be called from any thread.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <utility>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "commons/pkg/log/event.h"
#include "commons/pkg/log/sink.h"

namespace ov::log {

// Appends the compact JSON text of a record to the buffer, or fails.
using JsonEncoder = std::function<Status(const nlohmann::ordered_json& record, std::string& out)>;

// How the JSON writers encode and where they report encoding failures. The defaults
// (ov::json::AppendMarshal and standard error) are what services use; tests replace them.
struct JsonLineOptions {
  JsonEncoder encoder;           // empty: ov::json::AppendMarshal
  std::shared_ptr<Sink> errors;  // null: standard error
};

// Encodes `record` into `buf` (which must be empty), appends a line feed and writes it to
// `out` in one write. An encoding failure writes "Error: <message>" and a line end to
// the options' error sink and nothing to `out`, and is returned.
Status WriteJsonToStdOut(const nlohmann::ordered_json& record, Sink& out, std::string& buf,
                         const JsonLineOptions& options = {});

// The application line writer.
class JsonLogWriter final : public EventWriter {
 public:
  JsonLogWriter(std::shared_ptr<Sink> out, std::string log_name, JsonLineOptions options = {})
      : out_(std::move(out)), log_name_(std::move(log_name)), options_(std::move(options)) {}

  Status Write(const Event& event) override;
  Status Close() override { return out_->Close(); }

 private:
  const std::shared_ptr<Sink> out_;
  const std::string log_name_;
  const JsonLineOptions options_;
};

// "class" and "line" of a caller: the file name without its directory and the line
// number ("http2server.cc", "87": digits in the file name stay in "class" and never leak
// into "line"); without a caller both are ".".
std::pair<std::string, std::string> SplitCaller(const std::optional<CallSite>& caller);

// The request line writer.
class JsonReqLogWriter final : public EventWriter {
 public:
  // `keys` names the "|"-separated parts of the request line by position; `req_order`
  // and `res_order` are the keys written into "request" and "response", in order;
  // a line needs at least `min_keys` parts (0: as many as there are keys).
  JsonReqLogWriter(std::shared_ptr<Sink> out, std::string log_name,
                   const std::vector<std::string>& keys, std::vector<std::string> req_order,
                   std::vector<std::string> res_order, int min_keys,
                   JsonLineOptions options = {});

  Status Write(const Event& event) override;
  Status Close() override { return out_->Close(); }

 private:
  const std::shared_ptr<Sink> out_;
  const std::string log_name_;
  std::map<std::string, size_t, std::less<>> key_map_;
  std::vector<std::string> req_keys_order_;
  std::vector<std::string> res_keys_order_;
  size_t min_keys_;
  const JsonLineOptions options_;
};

// The writer of incoming-request lines: parts "datetime", "traceid", "client", "user",
// "method", "path", "status", "reqLength", "resLength", "duration", "useragent",
// "span.id", "trace.id", at least 11 of them.
std::shared_ptr<EventWriter> NewStandardJsonReqLogWriter(std::shared_ptr<Sink> out,
                                                         std::string log_name);
// The writer of outgoing-request lines: parts "datetime", "traceid", "path", "method",
// "status", "resLength", "reqLength", "duration", all 8 required.
std::shared_ptr<EventWriter> NewStandardJsonReqOutLogWriter(std::shared_ptr<Sink> out,
                                                            std::string log_name);

}  // namespace ov::log
