// The tenant id in the request context.
//
// In a multi-tenant deployment every request belongs to one tenant. Its id travels
// inside the process as a value of the request Context: ContextWithTenantId stores it
// under "ov.multitenant.tenantId" and TenantIdFromContext reads it back (falling back to
// the id of a TenantContext stored under "ov.multitenant.tenantContext"). In
// single-tenant mode nothing is stored and every lookup yields the empty id.
//
// Thread-safety: all values here are immutable; every function may run on any thread.
#pragma once

#include <compare>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "commons/pkg/core/context.h"
#include "commons/pkg/core/error.h"

namespace ov::multitenant {

// Context key of the tenant id (an ID, never empty).
inline constexpr std::string_view kTenantIdKey = "ov.multitenant.tenantId";
// Context key of a whole tenant context (a std::shared_ptr<const TenantContext>).
inline constexpr std::string_view kTenantContextKey = "ov.multitenant.tenantContext";

// The tenant id: a text of its own type, so that a value stored under the tenant-id key
// can be told from any other text. The empty id means "no tenant".
class ID {
 public:
  ID() = default;
  explicit ID(std::string id) : id_(std::move(id)) {}

  // The id's text, unchanged.
  const std::string& String() const { return id_; }
  bool empty() const { return id_.empty(); }

  friend bool operator==(const ID&, const ID&) = default;
  friend auto operator<=>(const ID&, const ID&) = default;

 private:
  std::string id_;
};

// The settings of one tenant, read-only.
class TenantContext {
 public:
  virtual ~TenantContext() = default;
  // The tenant id.
  virtual std::string GetId() const = 0;
};

// The error that components return when they need a tenant id and the context has
// none: "the tenant ID is mandatory, but missing", of kind kMissingTenantId (callers
// test for it with Is(ErrorKind::kMissingTenantId)).
const Error& ErrMissingTenantId();

// The tenant context stored under kTenantContextKey (as a shared pointer to a const or
// non-const TenantContext), or nullptr when there is none or it holds something else.
std::shared_ptr<const TenantContext> TenantContextFromContext(const Context& ctx);

// The tenant id of the context: the innermost ID under kTenantIdKey; else the GetId()
// of the tenant context under kTenantContextKey; else the empty id. Never fails.
ID TenantIdFromContext(const Context& ctx);

// A child of ctx carrying the id under kTenantIdKey; ctx itself for the empty id.
Context ContextWithTenantId(const Context& ctx, std::string_view tenant_id);

}  // namespace ov::multitenant

template <>
struct std::hash<ov::multitenant::ID> {
  std::size_t operator()(const ov::multitenant::ID& id) const noexcept {
    return std::hash<std::string>()(id.String());
  }
};
