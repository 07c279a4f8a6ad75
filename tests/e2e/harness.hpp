// Runs the real binary with its own /dev and loopback-only network, and talks HTTP to it.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace e2e {

using support::TempDir;

// Why a test cannot run here, or nothing when it can.
std::optional<std::string> WhyNoNamespaces();

struct ExitStatus {
  bool exited = false;  // else killed by a signal
  int code = 0;         // exit code or signal number
};

class ExporterProcess {
 public:
  // devdir holds the ttyUSB0 / ttyUSB1 entries the binary sees under /dev; descriptors, when
  // given, is the limit of open descriptors the binary starts with.
  explicit ExporterProcess(const std::filesystem::path& devdir,
                           std::optional<rlim_t> descriptors = std::nullopt);
  ~ExporterProcess();  // kills what is still running
  ExporterProcess(const ExporterProcess&) = delete;
  ExporterProcess& operator=(const ExporterProcess&) = delete;

  pid_t Pid() const { return pid_; }
  std::string Stdout() const;
  std::string Stderr() const;

  // Waits until the process ends, at most timeout.
  std::optional<ExitStatus> WaitExit(std::chrono::milliseconds timeout);
  void Signal(int sig) const;

  // Waits until port 9555 accepts connections inside the process's network.
  bool WaitListening(std::chrono::milliseconds timeout);
  // A TCP connection to port 9555 inside the process's network, or -1.
  int Connect() const;

  // Runs a command (argv[0] a path) in the process's mount and network namespaces, waits for
  // it and returns its status; its output goes to out and err.
  ExitStatus RunBeside(const std::vector<std::string>& argv, const std::filesystem::path& out,
                       const std::filesystem::path& err) const;

 private:
  TempDir logs_;
  pid_t pid_ = -1;
  std::optional<ExitStatus> status_;
};

struct HttpResponse {
  int status = 0;
  std::string reason;
  std::multimap<std::string, std::string> headers;  // names in lower case
  std::string body;                                 // de-chunked
  bool closed = false;                              // the server closed the connection
  std::string Header(const std::string& lower_name) const;
};

// Sends raw request bytes on fd and reads one answer. HEAD answers carry no body.
std::optional<HttpResponse> RoundTrip(int fd, const std::string& request, bool head = false);
// Reads one answer from fd, waiting at most 5 s for each part of it.
std::optional<HttpResponse> ReadAnswer(int fd, bool head = false);

// One GET on a fresh connection.
std::optional<HttpResponse> Get(const ExporterProcess& p, const std::string& target,
                                const std::string& extra_headers = "");

}  // namespace e2e
