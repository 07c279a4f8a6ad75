// Output caught in memory: a descriptor to hand to a writer, and standard error redirected to
// one for as long as a test needs.
#pragma once

#include <string>
#include <vector>

namespace support {

// A file in memory, read back whole at any time.
class MemoryFile {
 public:
  MemoryFile();
  ~MemoryFile();
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;

  int Fd() const { return fd_; }
  std::string Text() const;
  // The lines written so far, each with its line feed.
  std::vector<std::string> Lines() const;

 private:
  int fd_;
};

// Standard error goes to the file while this lives, and back where it went before after.
class StderrRedirect {
 public:
  explicit StderrRedirect(const MemoryFile& to);
  ~StderrRedirect();
  StderrRedirect(const StderrRedirect&) = delete;
  StderrRedirect& operator=(const StderrRedirect&) = delete;

 private:
  int saved_;
};

// Standard error into a memory file of its own while this lives.
class StderrCapture {
 public:
  std::string Text() const { return file_.Text(); }

 private:
  MemoryFile file_;
  StderrRedirect redirect_{file_};
};

}  // namespace support
