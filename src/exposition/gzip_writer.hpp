// A gzip stream (RFC 1952) at the default compression level, written through to a sink.
#pragma once

#include <array>
#include <cstddef>
#include <memory>

#include "byte_sink.hpp"
#include "errors/errors.hpp"

namespace exposition {

// The compressor is set up once and reset for every stream, so a pooled writer costs no
// allocation per body.
class GzipWriter final : public ByteSink {
 public:
  static constexpr std::size_t kOutputChunk = 8192;

  GzipWriter();
  ~GzipWriter() override;
  GzipWriter(const GzipWriter&) = delete;
  GzipWriter& operator=(const GzipWriter&) = delete;

  // Starts a new stream into downstream, forgetting any unfinished one.
  void Reset(ByteSink& downstream);

  errors::Status Write(std::span<const char> bytes) override;
  // Ends the stream: the rest of the compressed data and the gzip trailer.
  errors::Status Finish();

 private:
  errors::Status Deflate(std::span<const char> bytes, int flush);

  struct Stream;
  std::unique_ptr<Stream> stream_;
  std::array<char, kOutputChunk> out_;
  ByteSink* downstream_ = nullptr;
};

}  // namespace exposition
