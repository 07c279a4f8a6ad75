// Numbers written with a fixed least number of digits, zeros in front, whatever the locale.
#pragma once

#include <cstdint>
#include <string>

namespace text {

// value in decimal, at least width characters with the sign, zeros after the sign, as printf's
// "%0*lld" writes it: (7, 2) gives "07", (2024, 4) "2024", (-5, 3) "-05".
void AppendPadded(std::string& out, std::int64_t value, int width);

enum class HexCase { Lower, Upper };

// value in hexadecimal, at least width digits, zeros in front: (0x1f, 4) gives "001f".
void AppendHex(std::string& out, std::uint32_t value, int width, HexCase letters = HexCase::Lower);

}  // namespace text
