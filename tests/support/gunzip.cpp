/*
 * Inflates one gzip member from memory through a fixed buffer and turns truncated, malformed or
 * trailing input into an error text.
 */
#include "support/gunzip.hpp"

#include <zlib.h>

namespace support {

std::expected<std::string, std::string> Gunzip(std::string_view data) {
  z_stream z{};
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return std::unexpected("inflateInit2 failed");
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  std::string out;
  int rc = Z_OK;
  char buf[16384];
  // Truncated input also ends the loop: once inflate can make no progress it returns Z_BUF_ERROR,
  // not Z_OK.
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  }
  const bool ended = rc == Z_STREAM_END;
  const uInt after = z.avail_in;
  inflateEnd(&z);
  if (!ended) return std::unexpected("gzip stream cut short or malformed");
  if (after != 0) return std::unexpected(std::to_string(after) + " bytes after the gzip trailer");
  return out;
}

}  // namespace support
