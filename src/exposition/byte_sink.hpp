// Where an encoder puts its bytes: the response body, or a compressor in front of it.
#pragma once

#include <span>

#include "errors/errors.hpp"

namespace exposition {

class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // Fails when the bytes cannot go further (the client has gone); nothing more should follow.
  virtual errors::Status Write(std::span<const char> bytes) = 0;
};

}  // namespace exposition
