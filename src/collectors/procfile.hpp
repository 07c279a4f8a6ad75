// Small file reads from the proc file system, without heap allocation for ordinary sizes.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "procfs.hpp"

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

// A proc file opened at its first read and read from its start on every later one: the kernel
// makes it anew for each read from offset 0, which saves an open and a close per scrape. One
// reader at a time: the kernel serialises every read of one open proc file, so readers that
// must not wait on one another each need their own. Until the file can be opened, each read
// tries the path again.
class ProcFile {
 public:
  explicit ProcFile(std::string path);
  std::optional<std::string_view> Read(FileContents& into, std::size_t limit);

 private:
  std::string path_;
  FileDescriptor fd_;
};

// Number of entries in the directory, "." and ".." not counted; the descriptor used to read it
// counts when the directory lists the reader's own descriptors.
std::optional<std::size_t> CountDirectoryEntries(const char* path);

// A directory opened at its first count and listed from its start on every later one, by one
// reader at a time; the held descriptor counts among the entries of a process's own "fd"
// directory, as the one used for reading it would. Until it can be opened, each call tries the
// path again. A process's "fd" directory on a kernel that gives its number of entries as its
// size is counted by that one call instead: a listing costs more with every connection held
// open.
class ProcDirectory {
 public:
  explicit ProcDirectory(std::string path);
  std::optional<std::size_t> CountEntries();

 private:
  std::string path_;
  FileDescriptor fd_;
  bool on_proc_ = false;
};

// What the process collector reads in one collection, through descriptors of its own.
struct ProcessFiles {
  ProcFile stat;
  ProcFile limits;
  ProcDirectory fds;
  ProcLimitsParser limits_parser;
};

// Lends each collection a ProcessFiles that no concurrent collection uses, so that scrapes on
// different threads never queue behind one another in the kernel; a thread goes back to the set
// it had last, so that threads busy at once do not contend for the same one. Sets are kept for
// reuse up to a few more than gatherings ever run at once here; a collection that finds them all
// taken reads through descriptors opened for it alone.
class ProcessFilesPool {
 public:
  // The files of the process directory dir ("/proc/<pid>").
  explicit ProcessFilesPool(std::string dir);

  // Gives its set back when it goes.
  class Lease {
   public:
    ~Lease();
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&&) = delete;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;

    ProcessFiles& operator*() const { return *files_; }
    ProcessFiles* operator->() const { return files_; }

   private:
    friend class ProcessFilesPool;
    Lease(ProcessFiles* files, std::atomic<bool>* busy) : files_(files), busy_(busy) {}
    explicit Lease(std::unique_ptr<ProcessFiles> own) : files_(own.get()), own_(std::move(own)) {}

    ProcessFiles* files_;
    std::atomic<bool>* busy_ = nullptr;
    std::unique_ptr<ProcessFiles> own_;
  };

  Lease Acquire();

 private:
  static constexpr std::size_t kKept = 8;
  // A line of its own each, as scrapes on several threads take and give back theirs at once.
  struct alignas(64) Slot {
    std::atomic<bool> busy{false};
    std::optional<ProcessFiles> files;
  };

  ProcessFiles Make() const;

  std::string dir_;
  std::array<Slot, kKept> slots_;
};

}  // namespace collectors
