// Go-notation formatting: ov::Sprintf and ov::Errorf.
//
// Message texts of this system are written as printf-style formats in Go's notation,
// and peers and files expect Go's output exactly. Sprintf implements Go's fmt verbs and
// flags over type-erased arguments:
//   %v %+v %#v  default form (records with field names under %+v)
//   %s %q %x %X strings (%q quoted as strconv.Quote, %+q ASCII-only, %#q backquoted)
//   %d %b %o %O %x %X %c %q %U integers      %e %E %f %F %g %G floats
//   %t booleans   %T the Go name of the argument's type   %w an error's text   %% a percent
// Flags '+', '-', '#', ' ', '0'; widths and precisions ("%-30.30v", "%5s", "%05d",
// "%.2f", "%*d", explicit argument indexes "%[2]d") count code points of UTF-8 text.
// Mistakes print as Go prints them: "%!d(string=x)", "%!v(MISSING)",
// "%!(EXTRA string=x)", "%!(NOVERB)", "%!v(BADINDEX)".
//
// Arguments and their %v forms:
//   strings (std::string, std::string_view, const char*)   integers, floats, bool
//   ov::Error and ov::Status (its message; an OK Status is "<nil>")
//   std::chrono durations ("1m30s"; %d gives nanoseconds)
//   system_clock time points (Go's Time.String in UTC, see timefmt.h)
//   std::optional (the value, or "<nil>"), pointers and smart pointers (nullptr is
//   "<nil>"; a pointer to a record or container prints "&{...}" at the top level)
//   ranges such as std::vector ("[a b c]"), maps ("map[k:v]", keys sorted)
//   user types through one of these customization points:
//     - a member `String() const` returning text: used for %v %s %q %x %X (Go's Stringer);
//     - `void GoFormat(ov::GoPrinter& p, const T& v)` found by argument-dependent lookup,
//       typically `p.Record().Field("Name", v.name).Field("Port", v.port);` for Go's
//       struct form "{x 8080}" / "{Name:x Port:8080}" under %+v;
//     - `std::string GoFormat(const T& v, bool plus)` found by argument-dependent
//       lookup: the text for %v (plus for %+v), treated as a Stringer.
//   nlohmann-json values print as their compact JSON text (a Stringer).
// %T names: string, bool, int (C++ int), int64 (long, long long), uint, uint64, int8,
// int16, uint8 (char, unsigned char), uint16, int32 (char32_t), float32, float64,
// time.Duration, time.Time, *errors.errorString (an Error) or *fmt.wrapError (an Error
// that wraps another), []T, map[K]V, *T (pointers and std::optional). Other types give
// `ov::GoTypeName<T>::Append`, which a type can specialise or feed through a member
// `static constexpr std::string_view kGoTypeName`; the default is the C++ name as
// "namespace.Type".
//
// Not supported: Go-syntax %#v beyond quoted strings, 0x-hex unsigned integers and typed
// records; %b/%x/%X of floats; complex numbers.
//
// All functions are thread-safe; arguments are only read during the call.
#pragma once

#include <array>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>

#include "commons/pkg/core/error.h"

namespace ov {

class GoPrinter;
class GoRecord;

namespace fmt_internal {

class PrinterState;

enum class Kind : uint8_t {
  kNil,  // nullptr, an OK Status; with a type name: a null pointer or empty optional
  kBool,
  kInt,
  kUint,
  kFloat,
  kString,
  kBytes,  // contiguous bytes ([]byte)
  kError,
  kDuration,  // nanoseconds in i
  kTime,      // nanoseconds since 1970 in i; INT64_MIN is the zero time
  kValue,     // anything else: printed by `print`
};

// What the printer must know about a kValue argument.
inline constexpr uint8_t kStringer = 1;   // prints as text for %v %s %q %x %X
inline constexpr uint8_t kComposite = 2;  // record, slice or map ("&" before it through a pointer)

using TypeNameFn = void (*)(std::string& out);
using PrintFn = void (*)(GoPrinter& p, const void* obj);

struct StringRef {
  const char* data;
  size_t size;
};

struct Arg {
  Kind kind = Kind::kNil;
  uint8_t float_bits = 64;
  uint8_t traits = 0;
  union {
    bool b;
    int64_t i;
    uint64_t u;
    double f;
    StringRef s;
    const Error* err;
    const void* obj;
  };
  PrintFn print = nullptr;
  TypeNameFn type_name = nullptr;  // nullptr for untyped nil

  Arg() : i(0) {}
};

// Appends Go's "pkg.Type" form of a C++ type name.
void AppendDemangledTypeName(std::string& out, const std::type_info& type);

// Formats into out; when wrapped is not null, it receives the first error consumed by %w.
void Format(std::string& out, std::string_view format, const Arg* args, size_t count,
            const Error** wrapped);

template <typename T>
concept HasStringMethod = requires(const T& v) {
  { v.String() } -> std::convertible_to<std::string_view>;
};
template <typename T>
concept HasGoFormatPrinter = requires(GoPrinter& p, const T& v) {
  GoFormat(p, v);
};
template <typename T>
concept HasGoFormatText = requires(const T& v) {
  { GoFormat(v, true) } -> std::convertible_to<std::string_view>;
};
// nlohmann-json values convert implicitly to any type, strings included; they print
// as their JSON text instead.
template <typename T>
concept JsonValue = requires(const T& v) {
  { v.dump() } -> std::convertible_to<std::string>;
  v.is_discarded();
};
template <typename T>
concept UserFormatted =
    HasStringMethod<T> || HasGoFormatPrinter<T> || HasGoFormatText<T> || JsonValue<T>;

template <typename T>
concept StringLike = std::is_convertible_v<const T&, std::string_view>;

template <typename T>
struct IsDuration : std::false_type {};
template <typename R, typename P>
struct IsDuration<std::chrono::duration<R, P>> : std::true_type {};

template <typename T>
struct IsSystemTime : std::false_type {};
template <typename D>
struct IsSystemTime<std::chrono::time_point<std::chrono::system_clock, D>> : std::true_type {};

template <typename T>
concept ExpectedLike = requires(const T& v) {
  typename T::error_type;
  typename T::value_type;
  v.has_value();
  v.error();
};
template <typename T>
concept OptionalLike = !ExpectedLike<T> && requires(const T& v) {
  typename T::value_type;
  v.has_value();
  *v;
};
template <typename T>
concept SmartPointer = requires(const T& v) {
  typename T::element_type;
  v.get();
  *v;
};
template <typename T>
concept RangeLike = requires(const T& v) {
  v.begin();
  v.end();
};
template <typename T>
concept MapLike = RangeLike<T> && requires {
  typename T::key_type;
  typename T::mapped_type;
};
template <typename T>
concept Unordered = requires {
  typename T::hasher;
};
template <typename T>
concept ByteLike = std::is_same_v<T, char> || std::is_same_v<T, unsigned char> ||
    std::is_same_v<T, signed char> || std::is_same_v<T, std::byte>;
template <typename T>
concept ContiguousBytes = requires(const T& v) {
  { v.data() } -> std::convertible_to<const void*>;
  { v.size() } -> std::convertible_to<size_t>;
  requires ByteLike<std::remove_cvref_t<decltype(*v.data())>>;
};

template <typename T>
void AppendTypeName(std::string& out);

template <typename T>
Arg MakeArg(const T& v);

template <typename T>
struct Element {
  using type = std::remove_cvref_t<decltype(*std::declval<const T&>().begin())>;
};

}  // namespace fmt_internal

// Type name for %T of user types. Specialise `Append`, or give the type a member
// `static constexpr std::string_view kGoTypeName = "pkg.Type";`.
template <typename T>
struct GoTypeName {
  static void Append(std::string& out) {
    if constexpr (requires { T::kGoTypeName; }) {
      out.append(T::kGoTypeName);
    } else {
      fmt_internal::AppendDemangledTypeName(out, typeid(T));
    }
  }
};

// Handle that customization points use to print a value while a format is applied.
// Nested values print with the verb, flags, width and precision in force, as Go does
// for fields and elements.
class GoPrinter {
 public:
  GoPrinter(const GoPrinter&) = delete;
  GoPrinter& operator=(const GoPrinter&) = delete;

  // The verb being applied ('v', 's', 'd', ...).
  char32_t verb() const;
  // True under %+v (field names in records).
  bool plus() const;
  // True under %#v.
  bool sharp() const;
  // True for the verbs that print a Stringer's text: v s q x X.
  bool StringVerb() const;

  // Writes text as it is.
  void Write(std::string_view text);
  // Prints a nested value (a field or an element).
  template <typename T>
  void Print(const T& value) {
    PrintNested(fmt_internal::MakeArg(value));
  }
  // Prints text as a string argument would print with the verb in force.
  void PrintString(std::string_view text);
  // Prints a number as the value itself (for enumerations and counters).
  void PrintInteger(int64_t value);
  void PrintUnsigned(uint64_t value);
  // Go's struct form: "{a b}", "{Name:a Other:b}" under %+v.
  GoRecord Record();
  // Prints Go's "%!verb(type=value)" for a verb that the value does not take.
  void BadVerb();

  // Used by the printing of pointers and containers.
  void PrintNested(const fmt_internal::Arg& arg);
  void PrintPointer(const void* address, const fmt_internal::Arg& pointee);
  void WriteTypeName();

 private:
  friend class fmt_internal::PrinterState;
  explicit GoPrinter(fmt_internal::PrinterState* state) : state_(state) {}
  fmt_internal::PrinterState* state_;
};

// Writes a record field by field; the closing brace is written when it is destroyed
// (at the end of the statement that made it).
class GoRecord {
 public:
  explicit GoRecord(GoPrinter& p);
  ~GoRecord();
  GoRecord(const GoRecord&) = delete;
  GoRecord& operator=(const GoRecord&) = delete;

  template <typename T>
  GoRecord& Field(std::string_view name, const T& value) {
    BeginField(name);
    p_.Print(value);
    return *this;
  }

 private:
  void BeginField(std::string_view name);
  GoPrinter& p_;
  bool first_ = true;
};

inline GoRecord GoPrinter::Record() { return GoRecord(*this); }

// Go's fmt.Sprintf.
template <typename... Args>
std::string Sprintf(std::string_view format, const Args&... args);

// Appends Go's fmt.Sprintf output to out (for callers that reuse buffers).
template <typename... Args>
void AppendSprintf(std::string& out, std::string_view format, const Args&... args) {
  const std::array<fmt_internal::Arg, sizeof...(Args)> list{fmt_internal::MakeArg(args)...};
  fmt_internal::Format(out, format, list.data(), list.size(), nullptr);
}

template <typename... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  std::string out;
  AppendSprintf(out, format, args...);
  return out;
}

// Go's fmt.Errorf: an error whose text is what Sprintf makes. When an Error argument is
// consumed by %w, the result wraps it: it becomes the cause, and the result keeps its
// kind (and its code, through the chain). With several %w, the first error is wrapped.
template <typename... Args>
Error Errorf(std::string_view format, const Args&... args) {
  const std::array<fmt_internal::Arg, sizeof...(Args)> list{fmt_internal::MakeArg(args)...};
  std::string text;
  const Error* wrapped = nullptr;
  fmt_internal::Format(text, format, list.data(), list.size(), &wrapped);
  if (wrapped != nullptr) return Error(std::move(text), *wrapped, wrapped->kind());
  return Error(std::move(text));
}

// ---------------------------------------------------------------------------------
// Implementation of the argument capture.

namespace fmt_internal {

template <typename T>
void PrintUser(GoPrinter& p, const void* obj) {
  const T& v = *static_cast<const T*>(obj);
  if constexpr (JsonValue<T>) {
    if (p.StringVerb()) {
      p.PrintString(v.dump());
      return;
    }
  } else if constexpr (HasStringMethod<T>) {
    if (p.StringVerb()) {
      const auto& text = v.String();
      p.PrintString(text);
      return;
    }
  } else if constexpr (HasGoFormatText<T>) {
    if (p.StringVerb()) {
      const auto& text = GoFormat(v, p.plus());
      p.PrintString(text);
      return;
    }
  }
  if constexpr (HasGoFormatPrinter<T>) {
    GoFormat(p, v);
  } else if constexpr (std::is_enum_v<T>) {
    using U = std::underlying_type_t<T>;
    if constexpr (std::is_signed_v<U>) {
      p.PrintInteger(static_cast<int64_t>(v));
    } else {
      p.PrintUnsigned(static_cast<uint64_t>(v));
    }
  } else {
    p.BadVerb();
  }
}

void PrintAddress(GoPrinter& p, const void* obj);

template <typename P>
void PrintPointee(GoPrinter& p, const void* obj) {
  using T = std::remove_cvref_t<decltype(*std::declval<const P&>())>;
  const T& v = *static_cast<const T*>(obj);
  p.PrintPointer(obj, MakeArg(v));
}

template <typename R>
void PrintRange(GoPrinter& p, const void* obj) {
  const R& r = *static_cast<const R*>(obj);
  p.Write("[");
  bool first = true;
  for (const auto& e : r) {
    if (!first) p.Write(" ");
    first = false;
    p.Print(e);
  }
  p.Write("]");
}

template <typename M>
void PrintMap(GoPrinter& p, const void* obj) {
  const M& m = *static_cast<const M*>(obj);
  p.Write("map[");
  auto entry = [&p](bool first, const auto& kv) {
    if (!first) p.Write(" ");
    p.Print(kv.first);
    p.Write(":");
    p.Print(kv.second);
  };
  if constexpr (Unordered<M>) {
    // Go prints maps with sorted keys.
    using Entry = const typename M::value_type*;
    Entry small[16];
    size_t n = 0;
    for (const auto& kv : m) {
      (void)kv;
      ++n;
    }
    auto sort_print = [&](Entry* list) {
      size_t k = 0;
      for (const auto& kv : m) list[k++] = &kv;
      // Insertion sort keeps this header free of <algorithm>; maps in messages are small.
      for (size_t i = 1; i < n; ++i) {
        for (size_t j = i; j > 0 && list[j]->first < list[j - 1]->first; --j) {
          Entry t = list[j];
          list[j] = list[j - 1];
          list[j - 1] = t;
        }
      }
      for (size_t i = 0; i < n; ++i) entry(i == 0, *list[i]);
    };
    if (n <= 16) {
      sort_print(small);
    } else {
      auto heap = std::make_unique<Entry[]>(n);
      sort_print(heap.get());
    }
  } else {
    bool first = true;
    for (const auto& kv : m) {
      entry(first, kv);
      first = false;
    }
  }
  p.Write("]");
}

template <typename T>
void AppendTypeName(std::string& out) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, bool>) {
    out.append("bool");
  } else if constexpr (std::is_same_v<U, char> || std::is_same_v<U, unsigned char> ||
                       std::is_same_v<U, std::byte>) {
    out.append("uint8");
  } else if constexpr (std::is_same_v<U, signed char>) {
    out.append("int8");
  } else if constexpr (std::is_same_v<U, char32_t> || std::is_same_v<U, wchar_t>) {
    out.append("int32");
  } else if constexpr (std::is_same_v<U, char16_t>) {
    out.append("uint16");
  } else if constexpr (std::is_integral_v<U>) {
    if constexpr (std::is_same_v<U, int>) {
      out.append("int");
    } else if constexpr (std::is_same_v<U, unsigned>) {
      out.append("uint");
    } else {
      out.append(std::is_signed_v<U> ? "int" : "uint");
      out.append(sizeof(U) == 2 ? "16" : sizeof(U) == 4 ? "32" : "64");
    }
  } else if constexpr (std::is_same_v<U, float>) {
    out.append("float32");
  } else if constexpr (std::is_floating_point_v<U>) {
    out.append("float64");
  } else if constexpr (std::is_same_v<U, Error>) {
    out.append("*errors.errorString");
  } else if constexpr (std::is_same_v<U, std::nullptr_t>) {
    out.append("<nil>");
  } else if constexpr (std::is_enum_v<U> || UserFormatted<U>) {
    GoTypeName<U>::Append(out);
  } else if constexpr (StringLike<U>) {
    out.append("string");
  } else if constexpr (IsDuration<U>::value) {
    out.append("time.Duration");
  } else if constexpr (IsSystemTime<U>::value) {
    out.append("time.Time");
  } else if constexpr (ExpectedLike<U>) {
    out.append("error");
  } else if constexpr (OptionalLike<U>) {
    out.push_back('*');
    AppendTypeName<typename U::value_type>(out);
  } else if constexpr (SmartPointer<U>) {
    out.push_back('*');
    AppendTypeName<typename U::element_type>(out);
  } else if constexpr (std::is_pointer_v<U> && std::is_void_v<std::remove_pointer_t<U>>) {
    out.append("unsafe.Pointer");
  } else if constexpr (std::is_pointer_v<U>) {
    out.push_back('*');
    AppendTypeName<std::remove_pointer_t<U>>(out);
  } else if constexpr (MapLike<U>) {
    out.append("map[");
    AppendTypeName<typename U::key_type>(out);
    out.push_back(']');
    AppendTypeName<typename U::mapped_type>(out);
  } else if constexpr (RangeLike<U>) {
    out.append("[]");
    AppendTypeName<typename Element<U>::type>(out);
  } else {
    GoTypeName<U>::Append(out);
  }
}

template <typename T>
Arg MakeArg(const T& v) {
  using U = std::remove_cvref_t<T>;
  Arg a;
  a.type_name = &AppendTypeName<U>;
  if constexpr (std::is_same_v<U, bool>) {
    a.kind = Kind::kBool;
    a.b = v;
  } else if constexpr (std::is_same_v<U, std::byte>) {
    a.kind = Kind::kUint;
    a.u = static_cast<uint64_t>(v);
  } else if constexpr (std::is_integral_v<U>) {
    if constexpr (std::is_signed_v<U> && !std::is_same_v<U, char>) {
      a.kind = Kind::kInt;
      a.i = static_cast<int64_t>(v);
    } else {
      a.kind = Kind::kUint;
      a.u = static_cast<uint64_t>(static_cast<std::make_unsigned_t<U>>(v));
    }
  } else if constexpr (std::is_floating_point_v<U>) {
    a.kind = Kind::kFloat;
    a.f = static_cast<double>(v);
    a.float_bits = std::is_same_v<U, float> ? 32 : 64;
  } else if constexpr (std::is_same_v<U, std::nullptr_t>) {
    a.type_name = nullptr;
  } else if constexpr (std::is_same_v<U, Error>) {
    a.kind = Kind::kError;
    a.err = &v;
  } else if constexpr (std::is_enum_v<U> && !UserFormatted<U>) {
    using B = std::underlying_type_t<U>;
    if constexpr (std::is_signed_v<B>) {
      a.kind = Kind::kInt;
      a.i = static_cast<int64_t>(v);
    } else {
      a.kind = Kind::kUint;
      a.u = static_cast<uint64_t>(v);
    }
  } else if constexpr (UserFormatted<U>) {
    a.kind = Kind::kValue;
    a.obj = &v;
    a.print = &PrintUser<U>;
    a.traits = (HasStringMethod<U> || HasGoFormatText<U> || JsonValue<U> ? kStringer : 0) |
               (HasGoFormatPrinter<U> ? kComposite : 0);
  } else if constexpr (StringLike<U>) {
    if constexpr (std::is_pointer_v<U>) {
      if (v == nullptr) {
        a.type_name = nullptr;
        return a;
      }
    }
    std::string_view s = v;
    a.kind = Kind::kString;
    a.s = {s.data(), s.size()};
  } else if constexpr (IsDuration<U>::value) {
    a.kind = Kind::kDuration;
    a.i = std::chrono::duration_cast<std::chrono::nanoseconds>(v).count();
  } else if constexpr (IsSystemTime<U>::value) {
    a.kind = Kind::kTime;
    a.i = v == U::min()
              ? INT64_MIN
              : std::chrono::duration_cast<std::chrono::nanoseconds>(v.time_since_epoch()).count();
  } else if constexpr (ExpectedLike<U>) {
    if (!v.has_value()) return MakeArg(v.error());
    if constexpr (std::is_void_v<typename U::value_type>) {
      a.type_name = nullptr;  // an OK status is a nil error
    } else {
      return MakeArg(*v);
    }
  } else if constexpr (OptionalLike<U>) {
    if (v.has_value()) return MakeArg(*v);
  } else if constexpr (std::is_pointer_v<U> && std::is_void_v<std::remove_pointer_t<U>>) {
    if (v == nullptr) return a;  // typed nil
    a.kind = Kind::kValue;
    a.obj = v;
    a.print = &PrintAddress;
  } else if constexpr (std::is_pointer_v<U> || SmartPointer<U>) {
    if (v == nullptr) return a;  // typed nil
    a.kind = Kind::kValue;
    a.obj = &*v;
    a.print = &PrintPointee<U>;
  } else if constexpr (ContiguousBytes<U>) {
    a.kind = Kind::kBytes;
    a.s = {reinterpret_cast<const char*>(v.data()), static_cast<size_t>(v.size())};
    a.traits = kComposite;
  } else if constexpr (MapLike<U>) {
    a.kind = Kind::kValue;
    a.obj = &v;
    a.print = &PrintMap<U>;
    a.traits = kComposite;
  } else if constexpr (RangeLike<U>) {
    a.kind = Kind::kValue;
    a.obj = &v;
    a.print = &PrintRange<U>;
    a.traits = kComposite;
  } else {
    static_assert(sizeof(U) == 0,
                  "ov::Sprintf cannot print this type: give it a String() member or a "
                  "GoFormat(ov::GoPrinter&, const T&) function");
  }
  return a;
}

}  // namespace fmt_internal
}  // namespace ov
