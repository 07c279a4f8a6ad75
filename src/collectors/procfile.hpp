// Small file reads from the proc file system, without heap allocation for ordinary sizes.
#pragma once

#include <array>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace collectors {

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
  // The same for an open file, read from its start whatever its offset.
  std::optional<std::string_view> ReadFrom(int fd, std::size_t limit);

 private:
  std::array<char, kInline> inline_;
  std::string spill_;
};

// A proc file opened once and read from its start on every call. A proc file is made anew by
// each read from offset 0, and pread shares no offset between concurrent scrapes, so one
// descriptor serves them all and saves an open and a close per scrape. When the file could not
// be opened ahead, each read tries the path again.
class ProcFile {
 public:
  explicit ProcFile(std::string path);
  std::optional<std::string_view> Read(FileContents& into, std::size_t limit) const;

 private:
  std::string path_;
  FileDescriptor fd_;
};

// Number of entries in the directory, "." and ".." not counted; the descriptor used to read it
// counts when the directory lists the reader's own descriptors.
std::optional<std::size_t> CountDirectoryEntries(const char* path);

}  // namespace collectors

namespace collectors {

// A directory kept open and listed from its start on every call, one lister at a time; the
// held descriptor counts among the entries of a process's own "fd" directory, as the one used
// for reading it would. When it could not be opened ahead, each call tries the path again.
// A process's "fd" directory on a kernel that gives its number of entries as its size is
// counted by that one call instead: a listing costs more with every connection held open.
class ProcDirectory {
 public:
  explicit ProcDirectory(std::string path);
  std::optional<std::size_t> CountEntries() const;

 private:
  std::string path_;
  FileDescriptor fd_;
  bool on_proc_ = false;
  mutable std::mutex mu_;
};

}  // namespace collectors
