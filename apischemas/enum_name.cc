/*
 * Returns the name that the enumeration's descriptor gives the number, or the number in decimal
 * when the descriptor is null or has no such value.
 */
#include "apischemas/enum_name.h"

#include <google/protobuf/descriptor.h>

namespace ov::apischemas {

std::string EnumName(const google::protobuf::EnumDescriptor* descriptor, int number) {
  if (descriptor != nullptr) {
    if (const auto* value = descriptor->FindValueByNumber(number); value != nullptr) {
      return value->name();
    }
  }
  return std::to_string(number);
}

}  // namespace ov::apischemas
