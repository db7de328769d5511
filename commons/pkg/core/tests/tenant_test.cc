/*
 * Checks how a tenant ID is looked up in a context: an explicit ID stored under kTenantIdKey wins
 * over a TenantContext object stored under kTenantContextKey at any nesting depth, and contexts
 * derived by timeouts or by dropping cancellation keep it. A minimal TenantContext that returns a
 * fixed ID is used as the stored object. Further tests cover ID value semantics and the shared
 * missing-tenant error.
 */
#include "commons/pkg/core/tenant.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <unordered_set>

namespace ov::multitenant {
namespace {

class FakeTenantContext final : public TenantContext {
 public:
  explicit FakeTenantContext(std::string id) : id_(std::move(id)) {}
  std::string GetId() const override { return id_; }

 private:
  std::string id_;
};

// Stores the fake as a shared pointer to const under the tenant context key; a non-const pointer
// is also tested below and must be found too.
Context WithTenantContext(const Context& ctx, std::string id) {
  return WithValue(ctx, std::string(kTenantContextKey),
                   std::shared_ptr<const TenantContext>(
                       std::make_shared<FakeTenantContext>(std::move(id))));
}

TEST(TenantIdTest, LookupOrder) {
  Context bg = Background();
  struct Case {
    const char* name;
    Context ctx;
    std::string want;
  };
  // An empty ID passed to ContextWithTenantId stores nothing, so the lookup falls through to the
  // tenant context, but an empty ID put in directly with WithValue is returned as is. A value of
  // the wrong type under the tenant context key is ignored.
  const Case cases[] = {
      {"neither key", bg, ""},
      {"explicit id", ContextWithTenantId(bg, "acme"), "acme"},
      {"tenant context only", WithTenantContext(bg, "globex"), "globex"},
      {"explicit id beats tenant context",
       ContextWithTenantId(WithTenantContext(bg, "globex"), "acme"), "acme"},
      {"explicit id beats inner tenant context",
       WithTenantContext(ContextWithTenantId(bg, "acme"), "globex"), "acme"},
      {"empty id is not stored", ContextWithTenantId(WithTenantContext(bg, "globex"), ""),
       "globex"},
      {"innermost id wins", ContextWithTenantId(ContextWithTenantId(bg, "a"), "b"), "b"},
      {"tenant context of another type is ignored",
       WithValue(bg, std::string(kTenantContextKey), std::string("globex")), ""},
      {"non-const tenant context pointer",
       WithValue(bg, std::string(kTenantContextKey),
                 std::shared_ptr<TenantContext>(std::make_shared<FakeTenantContext>("t"))),
       "t"},
      {"stored empty id is returned without looking further",
       WithValue(WithTenantContext(bg, "globex"), std::string(kTenantIdKey), ID()), ""},
      {"derived contexts keep the id",
       WithoutCancel(WithTimeout(ContextWithTenantId(bg, "acme"), std::chrono::hours(1)).first),
       "acme"},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(TenantIdFromContext(tc.ctx).String(), tc.want) << tc.name;
  }
}

TEST(TenantIdTest, ContextWithTenantIdLeavesItsArgumentAlone) {
  Context a = ContextWithTenantId(Background(), "a");
  Context b = ContextWithTenantId(a, "b");
  // Adding an empty ID returns a context that still yields the parent's ID, and deriving b leaves
  // a unchanged.
  Context same = ContextWithTenantId(a, "");
  EXPECT_EQ(TenantIdFromContext(a), ID("a"));
  EXPECT_EQ(TenantIdFromContext(b), ID("b"));
  EXPECT_EQ(TenantIdFromContext(same), ID("a"));
  // Stored as an ID, not as a plain text.
  ASSERT_NE(b.ValueAs<ID>(kTenantIdKey), nullptr);
  EXPECT_EQ(b.ValueAs<std::string>(kTenantIdKey), nullptr);
  EXPECT_EQ(TenantContextFromContext(b), nullptr);
}

TEST(TenantIdTest, IdAndMissingTenantError) {
  // IDs hash and compare by value, so the duplicate "a" collapses and the set holds "a" and the
  // empty ID.
  std::unordered_set<ID> ids{ID("a"), ID("a"), ID()};
  EXPECT_EQ(ids.size(), 2u);
  EXPECT_TRUE(ID().empty());
  EXPECT_LT(ID("a"), ID("b"));
  const Error& err = ErrMissingTenantId();
  EXPECT_EQ(err.message(), "the tenant ID is mandatory, but missing");
  // Wrapping keeps the error kind, and every call returns the same error object.
  EXPECT_TRUE(Wrap(err, "load cache").Is(ErrorKind::kMissingTenantId));
  EXPECT_EQ(&err, &ErrMissingTenantId());
}

}  // namespace
}  // namespace ov::multitenant
