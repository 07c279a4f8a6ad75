// The console line: colour marks, level labels, fields and value quoting.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "consolelog/consolelog.hpp"

namespace consolelog {

// The whole console line, line feed included. Fields are taken in the order given here and
// written "error" first, then by name.
std::string RenderLine(std::string_view timestamp, Level level, std::string_view message,
                       std::span<const Field> fields);

// Appends a field value: bare when every byte is printable ASCII other than '"' and '\\',
// otherwise quoted with escapes. Invalid UTF-8 shows as U+FFFD.
void AppendValue(std::string& out, std::string_view value);

}  // namespace consolelog
