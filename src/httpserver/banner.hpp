// What the server prints on standard output as it starts.
#pragma once

#include <string>
#include <string_view>

namespace httpserver {

// The server component's name: the server logger's prefix and the banner's big letters.
inline constexpr std::string_view kComponentName = "watt";

// Nine lines, the first empty: the name in large letters over four lines ending with the
// version (red when coloured), a description, the web address (blue) and a two-line rule.
std::string Banner(bool colour);

// "⇨ http server started on <address>\n", the address green when coloured.
std::string StartedLine(std::string_view address, bool colour);

}  // namespace httpserver
