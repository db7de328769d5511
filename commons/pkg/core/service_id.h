// ServiceId: a service's identity on the platform, written "<service type>@<instance id>",
// for example "ovevt@01hqz5k4y3c2x1w0v9t8s7r6q5".
//
// Both parts are one or more of "a"-"z", "A"-"Z", "0"-"9", "_" and "-". Parsing keeps
// the text as it is (no trimming, no case change). A ServiceId is a plain value.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "commons/pkg/core/clock.h"
#include "commons/pkg/core/error.h"

namespace ov {

// Service types of the platform.
inline constexpr std::string_view kServiceTypeRouter = "ovrou";
inline constexpr std::string_view kServiceTypeMetadata = "ovmd";
inline constexpr std::string_view kServiceTypeEvent = "ovevt";
inline constexpr std::string_view kServiceTypeObservability = "ovob";
inline constexpr std::string_view kServiceTypeAccess = "ovac";
inline constexpr std::string_view kServiceTypeArtifactRepository = "ovsw";
inline constexpr std::string_view kServiceTypeSecurityScanner = "ovsc";
inline constexpr std::string_view kServiceTypeFrontEnd = "ovfe";
inline constexpr std::string_view kServiceTypeTopology = "ovtpl";

class ServiceId {
 public:
  ServiceId() = default;
  // Takes the parts as given; use Parse or Validate for text from outside.
  ServiceId(std::string service_type, std::string instance_id)
      : service_type_(std::move(service_type)), instance_id_(std::move(instance_id)) {}

  // Parses "<type>@<instance>". Errors (kValidation), the first failing check wins:
  //   "invalid service id format: '<text>'"       unless the text has exactly one "@"
  //   "invalid service type: '<type>'"            type part empty or with other characters
  //   "invalid service instance id: '<instance>'" the same for the instance part
  static Result<ServiceId> Parse(std::string_view text);

  // The part checks of Parse on their own, for ids built from parts.
  static Status Validate(std::string_view service_type, std::string_view instance_id);

  const std::string& GetServiceType() const { return service_type_; }
  const std::string& GetInstanceId() const { return instance_id_; }
  // The text form "<type>@<instance>".
  std::string GetFormatName() const { return service_type_ + "@" + instance_id_; }
  std::string String() const { return GetFormatName(); }

  friend bool operator==(const ServiceId&, const ServiceId&) = default;

 private:
  std::string service_type_;
  std::string instance_id_;
};

// A new instance id: a lower-case ULID of the clock's current time.
std::string NewInstanceId(const Clock& clock);

}  // namespace ov
