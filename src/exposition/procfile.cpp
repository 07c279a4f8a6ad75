/*
 * Reads small files and counts directory entries through raw descriptors, retrying calls that a
 * signal interrupts. Each function holds its descriptor in a FileDescriptor, so early error
 * returns close it too.
 */
#include "exposition/procfile.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>

namespace exposition {
namespace {

int Open(const char* path, int flags) {
  int fd;
  do {
    fd = ::open(path, flags | O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Reads until end of file or until buf is full; the count read, or -1.
long ReadFull(int fd, char* buf, std::size_t size) {
  // A single read may return less than asked, so reads are repeated. A result below size therefore
  // means end of file, which Read relies on.
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::read(fd, buf + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return static_cast<long>(got);
}

}  // namespace

FileDescriptor::~FileDescriptor() {
  if (fd_ >= 0) ::close(fd_);
}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

std::optional<std::string_view> FileContents::Read(const char* path, std::size_t limit) {
  const FileDescriptor fd(Open(path, 0));
  if (!fd.Valid()) return std::nullopt;
  const long n = ReadFull(fd.Get(), inline_.data(), std::min(limit, inline_.size()));
  if (n < 0) return std::nullopt;
  const auto got = static_cast<std::size_t>(n);
  // Going on needs a full inline buffer and a limit above it. A file of exactly 4096 bytes also
  // goes on, since its end has not been seen yet.
  if (got < inline_.size() || got == limit) return std::string_view(inline_.data(), got);

  // Rare: the file is larger than the inline buffer.
  spill_.assign(inline_.data(), got);
  std::size_t total = got;
  while (total < limit) {
    // The size doubles up to the limit: with a limit of 10000 it goes 4096, 8192, 10000. The bytes
    // already read are kept.
    spill_.resize(std::min(limit, total * 2));
    const long more = ReadFull(fd.Get(), spill_.data() + total, spill_.size() - total);
    if (more < 0) return std::nullopt;
    total += static_cast<std::size_t>(more);
    if (total < spill_.size()) break;
  }
  // Cuts off the zero bytes that resize added beyond the end of the file.
  spill_.resize(total);
  return std::string_view(spill_);
}

std::optional<std::size_t> CountDirectoryEntries(const char* path) {
  const FileDescriptor fd(Open(path, O_DIRECTORY));
  if (!fd.Valid()) return std::nullopt;
  alignas(dirent64) char buf[4096];
  std::size_t count = 0;
  for (;;) {
    const long n = ::syscall(SYS_getdents64, fd.Get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return count;
    for (long off = 0; off < n;) {
      dirent64 entry;
      // Records vary in length, so just the fixed part before the name is copied; the name is read
      // in place.
      std::memcpy(&entry, buf + off, offsetof(dirent64, d_name));
      // A zero length would leave off where it is and loop forever.
      if (entry.d_reclen == 0) return std::nullopt;
      const char* entry_name = buf + off + offsetof(dirent64, d_name);
      if (std::strcmp(entry_name, ".") != 0 && std::strcmp(entry_name, "..") != 0) ++count;
      off += entry.d_reclen;
    }
  }
}

}  // namespace exposition
