#include "commons/pkg/log/mdc.h"

#include <utility>

namespace ov::log {
namespace {

// A typed key: only this file can store or read a value under it, so the value found
// is always an MdcMap.
const ContextKey<std::shared_ptr<const MdcMap>> kMdcKey{"ov.log.mdc"};

}  // namespace

const MdcMap* GetMdc(const Context& ctx) {
  const auto* stored = ctx.Value(kMdcKey);
  return stored == nullptr ? nullptr : stored->get();
}

Context WithMdcMultiValues(const Context& ctx, const MdcMap& values) {
  const MdcMap* old = GetMdc(ctx);
  auto merged = old == nullptr ? std::make_shared<MdcMap>() : std::make_shared<MdcMap>(*old);
  for (const auto& [name, value] : values) (*merged)[name] = value;
  return WithValue(ctx, kMdcKey, std::shared_ptr<const MdcMap>(std::move(merged)));
}

Context WithMdc(const Context& ctx, std::string name, std::string value) {
  MdcMap one;
  one.emplace(std::move(name), std::move(value));
  return WithMdcMultiValues(ctx, one);
}

}  // namespace ov::log
