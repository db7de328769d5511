// Binary-to-text encodings: Base64 (standard and URL-safe alphabets, each with and
// without padding), Base58 (the Bitcoin alphabet) and lower-case hexadecimal.
//
// Decoders reject malformed input with an error that names the offending byte and never
// return partial output. All functions are pure and thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "commons/pkg/core/error.h"

namespace ov {

// The four Base64 forms of RFC 4648.
enum class Base64Encoding {
  kStd,     // "+/" with "=" padding
  kRawStd,  // "+/" without padding
  kUrl,     // "-_" with "=" padding
  kRawUrl,  // "-_" without padding
};

std::string Base64Encode(std::string_view data, Base64Encoding encoding = Base64Encoding::kStd);

// Decodes Base64 text. Carriage returns and line feeds anywhere are skipped. The padded
// forms require padding to a multiple of 4 characters; the unpadded forms reject "=".
// Unused bits of the last character are not checked. Error (kValidation):
// "illegal base64 data at input byte N", N counted from 0 in `text`.
Result<std::string> Base64Decode(std::string_view text,
                                 Base64Encoding encoding = Base64Encoding::kStd);

// Bitcoin Base58: each leading zero byte is written as "1".
std::string Base58Encode(std::string_view data);
// Error (kValidation) on a character outside the alphabet: "invalid base58 digit ('0')".
Result<std::string> Base58Decode(std::string_view text);

// Lower-case hexadecimal.
std::string HexEncode(std::string_view data);
// Accepts both cases. Errors (kValidation): "encoding/hex: invalid byte: U+0067 'g'",
// "encoding/hex: odd length hex string".
Result<std::string> HexDecode(std::string_view text);

}  // namespace ov
