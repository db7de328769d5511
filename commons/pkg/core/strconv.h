// Conversions between numbers, booleans and text in the notation of Go's strconv
// package, which the files and peers of this system read and write.
//
// Floats print with the shortest digits that read back to the same value. Parse errors
// carry Go's texts (`strconv.ParseInt: parsing "x": invalid syntax`) and the kind
// kInvalidArgument. Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "commons/pkg/core/error.h"

namespace ov {

// Go's strconv.FormatFloat: fmt is 'e', 'E', 'f', 'F', 'g' or 'G'; prec -1 asks for the
// shortest digits that round-trip; bit_size 32 rounds as a float first. Infinities and
// NaN print "+Inf", "-Inf", "NaN".
std::string FormatFloat(double f, char fmt, int prec, int bit_size = 64);
void AppendFloat(std::string& out, double f, char fmt, int prec, int bit_size = 64);

// The %v form of a float: shortest digits, exponent notation when the decimal exponent
// is below -4 or at least 6 ("1e-05", "123456", "1e+06", "1.2345675e+06").
std::string FormatFloatV(double f);

// The form of encoding/json: plain decimal digits unless |f| < 1e-6 or |f| >= 1e21, then
// exponent notation without padding of the exponent ("1e-7", "1e+21"); 1.0 prints "1".
std::string FormatFloatJSON(double f, int bit_size = 64);
void AppendFloatJSON(std::string& out, double f, int bit_size = 64);

// Go's strconv.Quote: a double-quoted literal with \a \b \f \n \r \t \v \\ \" escapes,
// \xNN for other control bytes and for bytes of invalid UTF-8, \uNNNN / \UNNNNNNNN for
// non-printable runes; printable Unicode is kept as it is.
std::string Quote(std::string_view s);
// As Quote, but every non-ASCII rune is escaped (Go's QuoteToASCII, the %+q form).
std::string QuoteToASCII(std::string_view s);
void AppendQuote(std::string& out, std::string_view s, bool ascii_only = false);

// The quoting of Go's time package in its error texts: printable ASCII kept (with \" and
// \\ escaped), every other byte as \xNN.
std::string QuoteTimeText(std::string_view s);

// Go's strconv.QuoteRune: a single-quoted character literal ('a', '\n', '☺').
std::string QuoteRune(char32_t r, bool ascii_only = false);

// True when s can be written as a Go raw (backquoted) string without change.
bool CanBackquote(std::string_view s);

// Go's unicode.IsPrint: letters, marks, numbers, punctuation, symbols and the ASCII
// space (Unicode 15.0).
bool IsPrint(char32_t r);

// Go's strconv.ParseBool: "1", "t", "T", "TRUE", "true", "True" and the matching false
// forms; anything else is `strconv.ParseBool: parsing "x": invalid syntax`.
Result<bool> ParseBool(std::string_view s);

// Go's strconv.ParseInt / ParseUint. base 0 reads the prefixes 0x, 0o, 0b and a leading
// 0 (octal), and allows underscores between digits; bit_size 0 means 64.
Result<int64_t> ParseInt(std::string_view s, int base, int bit_size);
Result<uint64_t> ParseUint(std::string_view s, int base, int bit_size);

// Go's strconv.Atoi: ParseInt(s, 10, 64) with the error naming Atoi. Go's int has 64
// bits, so the result is int64_t.
Result<int64_t> Atoi(std::string_view s);

// Go's strconv.ParseFloat for decimal forms, "inf", "infinity" and "nan" (any case,
// optional sign) and hexadecimal forms with a 'p' exponent ("0x1.8p1").
Result<double> ParseFloat(std::string_view s, int bit_size = 64);

}  // namespace ov
