/*
 * Reads and writes the tenant id in a Context: an ID stored under the tenant-id key wins, else the
 * id of a stored TenantContext, else the empty ID.
 */
#include "commons/pkg/core/tenant.h"

namespace ov::multitenant {

// Built once on first call; every caller gets the same object.
const Error& ErrMissingTenantId() {
  static const Error err("the tenant ID is mandatory, but missing",
                         ErrorKind::kMissingTenantId);
  return err;
}

std::shared_ptr<const TenantContext> TenantContextFromContext(const Context& ctx) {
  const std::any* value = ctx.Value(kTenantContextKey);
  if (value == nullptr) return nullptr;
  // any_cast matches only the exact stored type, so the const and non-const pointer forms are
  // tried in turn.
  if (const auto* tc = std::any_cast<std::shared_ptr<const TenantContext>>(value)) return *tc;
  if (const auto* tc = std::any_cast<std::shared_ptr<TenantContext>>(value)) return *tc;
  return nullptr;
}

ID TenantIdFromContext(const Context& ctx) {
  if (const ID* id = ctx.ValueAs<ID>(kTenantIdKey)) return *id;
  if (auto tc = TenantContextFromContext(ctx)) return ID(tc->GetId());
  return ID();
}

Context ContextWithTenantId(const Context& ctx, std::string_view tenant_id) {
  if (tenant_id.empty()) return ctx;
  return WithValue(ctx, std::string(kTenantIdKey), ID(std::string(tenant_id)));
}

}  // namespace ov::multitenant
