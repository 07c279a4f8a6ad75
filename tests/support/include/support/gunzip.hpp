// Inflates what the exporter gzips, for the tests and the soak client alike.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace support {

// The content of data, which must be one whole gzip member and nothing after it; else why not.
std::expected<std::string, std::string> Gunzip(std::string_view data);

}  // namespace support
