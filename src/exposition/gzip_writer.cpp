#include "gzip_writer.hpp"

#include <zlib.h>

#include <algorithm>
#include <new>
#include <string>

#include "errors/errors.hpp"

namespace exposition {
namespace {

constexpr int kGzipWindowBits = 15 + 16;  // 32 KiB window, gzip wrapper
constexpr int kMemLevel = 8;

}  // namespace

struct GzipWriter::Stream {
  z_stream z{};
};

GzipWriter::GzipWriter() : stream_(std::make_unique<Stream>()) {
  const int rc = deflateInit2(&stream_->z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kGzipWindowBits,
                              kMemLevel, Z_DEFAULT_STRATEGY);
  // Only memory exhaustion or a broken zlib can fail here.
  if (rc == Z_MEM_ERROR) throw std::bad_alloc();
  if (rc != Z_OK) {
    errors::Misuse("gzip: deflateInit2 failed with " + std::to_string(rc));
  }
}

GzipWriter::~GzipWriter() {
  deflateEnd(&stream_->z);
}

void GzipWriter::Reset(ByteSink& downstream) {
  deflateReset(&stream_->z);
  downstream_ = &downstream;
}

errors::Status GzipWriter::Write(std::span<const char> bytes) {
  constexpr std::size_t kMaxChunk = std::size_t{1} << 30;  // avail_in is 32 bits wide
  while (!bytes.empty()) {
    const std::size_t n = std::min(bytes.size(), kMaxChunk);
    if (auto st = Deflate(bytes.first(n), Z_NO_FLUSH); !st) return st;
    bytes = bytes.subspan(n);
  }
  return {};
}

errors::Status GzipWriter::Finish() {
  return Deflate({}, Z_FINISH);
}

errors::Status GzipWriter::Deflate(std::span<const char> bytes, int flush) {
  if (downstream_ == nullptr) return errors::Fail("gzip: no stream started");
  z_stream& z = stream_->z;
  // zlib's interface is not const-correct; it never writes through next_in.
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  for (;;) {
    z.next_out = reinterpret_cast<Bytef*>(out_.data());
    z.avail_out = static_cast<uInt>(out_.size());
    const int rc = deflate(&z, flush);
    if (rc == Z_STREAM_ERROR) return errors::Fail("gzip: stream error");
    const std::size_t produced = out_.size() - z.avail_out;
    if (rc == Z_BUF_ERROR && produced == 0) {
      // No progress with room to spare: all input taken, or input after the end of the stream.
      if (z.avail_in == 0 && flush != Z_FINISH) break;
      return errors::Fail("gzip: stream already finished");
    }
    if (produced > 0) {
      if (auto st = downstream_->Write({out_.data(), produced}); !st) return st;
    }
    if (flush == Z_FINISH ? rc == Z_STREAM_END : (z.avail_in == 0 && z.avail_out != 0)) break;
  }
  return {};
}

}  // namespace exposition
