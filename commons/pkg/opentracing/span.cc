/*
 * Implements trace and span ids, the header text form, spans, the tracer that makes them and the
 * process-wide tracer slot. Parse turns header text into a SpanContext through ParseHex, and
 * String writes it back through Hex16, so a parsed context prints in padded lower-case form.
 * StartSpan takes every new id from NewSpanId, whose generator is per thread. A span travels with
 * a request as a Context value under kSpanKey, and the global tracer is read and replaced only
 * under GlobalMutex.
 */
#include "commons/pkg/opentracing/span.h"

#include <array>
#include <cinttypes>
#include <cstdio>
#include <mutex>
#include <span>

#include "commons/pkg/core/format.h"
#include "commons/pkg/core/ids.h"

namespace ov::opentracing {

namespace {

// The one key under which a request context carries its span; SpanFromContext and ContextWithSpan
// both go through it.
inline const ContextKey<std::shared_ptr<Span>> kSpanKey{"opentracing.span"};

// Parses up to `max_digits` hex digits (at least one) into high:low.
bool ParseHex(std::string_view text, std::size_t max_digits, std::uint64_t& high,
              std::uint64_t& low) {
  // The length check bounds the result: 32 hex digits exactly fill high:low, so no bit is shifted
  // out.
  if (text.empty() || text.size() > max_digits) return false;
  high = 0;
  low = 0;
  for (char c : text) {
    int v;
    if (c >= '0' && c <= '9') {
      v = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      v = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      v = c - 'A' + 10;
    } else {
      return false;
    }
    // Shifts the 128-bit pair left by one hex digit, moving the top four bits of low into high;
    // for "1234567890abcdef1234567890abcdef" the first 16 digits end in high and the last 16 in
    // low.
    high = (high << 4) | (low >> 60);
    low = (low << 4) | std::uint64_t(v);
  }
  return true;
}

std::string Hex16(std::uint64_t v) {
  char buf[17];
  // Always 16 digits with leading zeros, e.g. 0xabc gives "0000000000000abc"; the extra buffer
  // byte takes snprintf's terminator, which the returned string leaves out.
  std::snprintf(buf, sizeof buf, "%016" PRIx64, v);
  return std::string(buf, 16);
}

// splitmix64: a small, fast generator; ids need to be unique, not secret.
class IdGenerator {
 public:
  IdGenerator() {
    std::array<std::uint8_t, 8> seed{};
    FillRandom(seed);
    // Packs the eight random bytes into the state, first byte highest.
    for (auto b : seed) state_ = (state_ << 8) | b;
  }
  std::uint64_t Next() {
    std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }

 private:
  std::uint64_t state_ = 0;
};

// Function-local statics are built on first use, so the lock and the slot exist whenever
// GlobalTracer or SetGlobalTracer first runs.
std::mutex& GlobalMutex() {
  static std::mutex mu;
  return mu;
}
std::shared_ptr<InnerTracer>& GlobalSlot() {
  static std::shared_ptr<InnerTracer> tracer;
  return tracer;
}

}  // namespace

std::string TraceId::String() const {
  if (high == 0) return Hex16(low);
  return Hex16(high) + Hex16(low);
}

std::string SpanContext::String() const {
  return Sprintf("%s:%s:%s:%x", trace_id.String(), Hex16(span_id), Hex16(parent_id),
                 unsigned(flags));
}

Result<SpanContext> SpanContext::Parse(std::string_view header) {
  std::string text(header);
  // Each URL-encoded separator becomes ':' before splitting; the search starts again from the
  // front after every replacement.
  for (std::size_t pos; (pos = text.find("%3A")) != std::string::npos ||
                        (pos = text.find("%3a")) != std::string::npos;) {
    text.replace(pos, 3, ":");
  }
  std::array<std::string_view, 4> parts;
  std::string_view rest(text);
  for (std::size_t i = 0; i < 4; ++i) {
    std::size_t colon = rest.find(':');
    // The first three parts must end at a colon and the fourth must not: "1:2:3" fails at the
    // third part, "1:2:3:4:5" at the fourth, and an empty header at the first.
    if ((i < 3) != (colon != std::string_view::npos)) {
      return Unexpected(Errorf("invalid trace header %q: expected 4 parts", header).message(),
                        ErrorKind::kInvalidArgument);
    }
    parts[i] = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
  }
  SpanContext sc;
  std::uint64_t ignored = 0;
  std::uint64_t flags = 0;
  // The other ids take at most 16 digits, so their high half lands in the unused variable; flags
  // take at most 2 digits, which always fit the byte.
  if (!ParseHex(parts[0], 32, sc.trace_id.high, sc.trace_id.low) ||
      !ParseHex(parts[1], 16, ignored, sc.span_id) ||
      !ParseHex(parts[2], 16, ignored, sc.parent_id) || !ParseHex(parts[3], 2, ignored, flags)) {
    return Unexpected(Errorf("invalid trace header %q", header).message(),
                      ErrorKind::kInvalidArgument);
  }
  sc.flags = std::uint8_t(flags);
  // Syntax alone allows all-zero ids such as "0:1:0:1", which are refused here.
  if (!sc.trace_id.IsValid() || sc.span_id == 0) {
    return Unexpected(Errorf("invalid trace header %q: zero trace or span id", header).message(),
                      ErrorKind::kInvalidArgument);
  }
  return sc;
}

Span::Span(std::string operation_name, SpanContext context,
           std::chrono::steady_clock::time_point start)
    : operation_name_(std::move(operation_name)), context_(context), start_(start) {}

void Span::Finish() { finished_.store(true, std::memory_order_release); }

InnerTracer::InnerTracer(std::string service_name, bool sampled)
    : service_name_(std::move(service_name)),
      sampled_(sampled),
      tags_{{"sampler.type", "const"}, {"sampler.param", sampled ? "true" : "false"}} {}

std::shared_ptr<Span> InnerTracer::StartSpan(std::string_view operation_name,
                                             const std::optional<SpanContext>& parent) const {
  SpanContext sc;
  sc.span_id = NewSpanId();
  // Only a valid parent is continued; an invalid one starts a new trace as if none were given.
  if (parent && parent->IsValid()) {
    sc.trace_id = parent->trace_id;
    sc.parent_id = parent->span_id;
    sc.flags = parent->flags;
  } else {
    // A root trace id fills only the low 64 bits, so it prints as 16 digits.
    sc.trace_id.low = NewSpanId();
    sc.flags = sampled_ ? kFlagSampled : 0;
  }
  return std::make_shared<Span>(std::string(operation_name), sc, std::chrono::steady_clock::now());
}

Status InnerTracer::Close() {
  // Only marks the tracer closed; StartSpan does not read the flag.
  closed_.store(true);
  return Ok();
}

std::uint64_t NewSpanId() {
  // One generator per thread, so ids are drawn without a lock.
  thread_local IdGenerator generator;
  std::uint64_t id;
  // Zero means a missing id in SpanContext, so a zero draw is repeated.
  do {
    id = generator.Next();
  } while (id == 0);
  return id;
}

std::shared_ptr<Span> SpanFromContext(const Context& ctx) {
  const auto* span = ctx.Value(kSpanKey);
  return span == nullptr ? nullptr : *span;
}

Context ContextWithSpan(const Context& ctx, std::shared_ptr<Span> span) {
  return WithValue(ctx, kSpanKey, std::move(span));
}

std::shared_ptr<InnerTracer> GlobalTracer() {
  std::lock_guard lock(GlobalMutex());
  return GlobalSlot();
}

void SetGlobalTracer(std::shared_ptr<InnerTracer> tracer) {
  std::lock_guard lock(GlobalMutex());
  GlobalSlot() = std::move(tracer);
}

}  // namespace ov::opentracing
