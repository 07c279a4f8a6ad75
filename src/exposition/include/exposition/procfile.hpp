// Small file reads from the proc file system, without heap allocation for ordinary sizes.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace exposition {

// An open descriptor, closed when it goes.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor();
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Holds the contents of one file: small files stay in the inline buffer, larger ones (up to the
// limit given to Read) spill to the heap.
class FileContents {
 public:
  static constexpr std::size_t kInline = 4096;

  // Reads at most limit bytes of the file at path; nothing on any error. The view stays valid
  // until the next Read.
  std::optional<std::string_view> Read(const char* path, std::size_t limit);

 private:
  std::array<char, kInline> inline_;
  std::string spill_;
};

// Number of entries in the directory, "." and ".." not counted; the descriptor used to read it
// counts when the directory lists the reader's own descriptors.
std::optional<std::size_t> CountDirectoryEntries(const char* path);

}  // namespace exposition
