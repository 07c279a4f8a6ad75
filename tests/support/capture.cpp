/*
 * Catches output in an anonymous memory file and points standard error at it for the life of a
 * guard object, which then puts the saved descriptor back.
 */
#include "support/capture.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <sstream>

namespace support {

MemoryFile::MemoryFile() : fd_(::memfd_create("capture", MFD_CLOEXEC)) {}

MemoryFile::~MemoryFile() {
  ::close(fd_);
}

std::string MemoryFile::Text() const {
  std::string out;
  char buf[4096];
  for (off_t at = 0;;) {
    // pread takes its own offset, so reading back never moves the file position that writers
    // share.
    const ssize_t n = ::pread(fd_, buf, sizeof buf, at);
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
    at += n;
  }
}

std::vector<std::string> MemoryFile::Lines() const {
  std::vector<std::string> lines;
  std::istringstream in(Text());
  for (std::string line; std::getline(in, line);) lines.push_back(line + "\n");
  return lines;
}

StderrRedirect::StderrRedirect(const MemoryFile& to) : saved_(::dup(STDERR_FILENO)) {
  ::dup2(to.Fd(), STDERR_FILENO);
}

StderrRedirect::~StderrRedirect() {
  ::dup2(saved_, STDERR_FILENO);
  ::close(saved_);
}

}  // namespace support
