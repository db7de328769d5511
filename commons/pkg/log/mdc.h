// The MDC (mapped diagnostic context): extra log fields carried by a request context.
//
// WithMdc and WithMdcMultiValues return a child context whose MDC holds the parent's
// fields plus the given ones (a name already present takes the new value). The standard
// logger adds every MDC field of the context it is given to the line. An MDC stored in a
// context is never changed afterwards: every addition makes a new map, so contexts and
// their MDC cross threads without a lock.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "commons/pkg/core/context.h"

namespace ov::log {

// Field name to field value, sorted by name.
using MdcMap = std::map<std::string, std::string, std::less<>>;

// A child of ctx whose MDC holds ctx's MDC (if any) with every pair of `values` added.
Context WithMdcMultiValues(const Context& ctx, const MdcMap& values);
// The same for one name and one value.
Context WithMdc(const Context& ctx, std::string name, std::string value);

// The MDC of ctx, or nullptr when it carries none.
const MdcMap* GetMdc(const Context& ctx);

}  // namespace ov::log
