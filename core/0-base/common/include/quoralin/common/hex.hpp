#pragma once
// Hexadecimal digits by value: lower case, as this program writes hex, and upper case where a
// peer's format asks for it (DTLS fingerprints, percent-encoding).
namespace quoralin {

inline constexpr char kHexDigits[] = "0123456789abcdef";
inline constexpr char kHexDigitsUpper[] = "0123456789ABCDEF";

}  // namespace quoralin
