// Names of enumeration values of the schemas, as the system prints them: the value's
// name when the enumeration has one for the number, otherwise the number in decimal
// (EndpointProtocol 3 prints "3"). Proto3 enumerations are open, so any 32-bit number
// can arrive on the wire.
//
// Thread-safety: stateless; callable from any thread.
#pragma once

#include <google/protobuf/generated_enum_reflection.h>

#include <string>

namespace google::protobuf {
class EnumDescriptor;
}  // namespace google::protobuf

namespace ov::apischemas {

// The name of `number` in `descriptor`, or `number` in decimal when it has none.
// A null descriptor also yields the decimal form.
std::string EnumName(const google::protobuf::EnumDescriptor* descriptor, int number);

// The same for a generated enumeration type, e.g. EnumName(EndpointProtocol(3)) == "3".
template <class E>
  requires google::protobuf::is_proto_enum<E>::value
std::string EnumName(E value) {
  return EnumName(google::protobuf::GetEnumDescriptor<E>(), static_cast<int>(value));
}

}  // namespace ov::apischemas
