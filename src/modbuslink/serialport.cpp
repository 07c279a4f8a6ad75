#include "serialport.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string>
#include <utility>

#include "text/calendar.hpp"

namespace modbuslink {
namespace {

std::optional<speed_t> BaudConstant(int baud) {
  switch (baud) {
    case 1200:
      return B1200;
    case 2400:
      return B2400;
    case 4800:
      return B4800;
    case 9600:
      return B9600;
    case 19200:
      return B19200;
    case 38400:
      return B38400;
    case 57600:
      return B57600;
    case 115200:
      return B115200;
    case 230400:
      return B230400;
    default:
      return std::nullopt;
  }
}

std::optional<tcflag_t> CharacterSize(int dataBits) {
  switch (dataBits) {
    case 5:
      return CS5;
    case 6:
      return CS6;
    case 7:
      return CS7;
    case 8:
      return CS8;
    default:
      return std::nullopt;
  }
}

errors::Result<tcflag_t> ParityFlags(const std::string& parity) {
  if (parity == "N") return tcflag_t{0};
  if (parity == "E") return tcflag_t{PARENB};
  if (parity == "O") return tcflag_t{PARENB | PARODD};
  return errors::Fail("serial: unsupported parity '" + parity + "'");
}

}  // namespace

errors::Result<termios> BuildTermios(const Settings& settings) {
  const auto speed = BaudConstant(settings.BaudRate);
  if (!speed) {
    return errors::Fail("serial: unsupported baud rate '" + std::to_string(settings.BaudRate) +
                        "'");
  }
  const auto size = CharacterSize(settings.DataBits);
  if (!size) {
    return errors::Fail("serial: unsupported data bits '" + std::to_string(settings.DataBits) +
                        "'");
  }
  if (settings.StopBits != 1 && settings.StopBits != 2) {
    return errors::Fail("serial: unsupported stop bits '" + std::to_string(settings.StopBits) +
                        "'");
  }
  const auto parity = ParityFlags(settings.Parity);
  if (!parity) return std::unexpected(parity.error());

  termios t{};  // everything not set below stays zero, VMIN and VTIME included
  t.c_cflag = *speed | *size | *parity | CREAD | CLOCAL;
  if (settings.StopBits == 2) t.c_cflag |= CSTOPB;
  if (*parity != 0) t.c_iflag = INPCK;
  cfsetispeed(&t, *speed);
  cfsetospeed(&t, *speed);
  return t;
}

void WriteDiagnostic(std::string_view text) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::string line;
  text::AppendNumericDate(line, local, '/');
  line.push_back(' ');
  text::AppendTimeOfDay(line, local);
  line.append(" ").append(text).push_back('\n');
  // Nothing sensible is left to do when standard error itself fails.
  [[maybe_unused]] const auto written = ::write(STDERR_FILENO, line.data(), line.size());
}

errors::Result<SerialPort> SerialPort::Open(const Settings& settings) {
  if (settings.RS485) return errors::Fail("serial: RS485 mode is not supported");
  const auto wanted = BuildTermios(settings);
  if (!wanted) return std::unexpected(wanted.error());

  const int fd = ::open(settings.Address.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errors::FromErrno(errno));
  SerialPort port(fd, std::nullopt);

  termios found{};
  if (::tcgetattr(fd, &found) == 0) {
    port.saved_ = found;
  } else {
    WriteDiagnostic("serial: could not get setting: " + errors::Describe(errno));
  }
  if (::tcsetattr(fd, TCSANOW, &*wanted) != 0) {
    return errors::Fail("serial: could not set setting: " + errors::Describe(errno));
  }
  return port;
}

SerialPort::SerialPort(SerialPort&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), saved_(other.saved_) {}

SerialPort& SerialPort::operator=(SerialPort&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    saved_ = other.saved_;
  }
  return *this;
}

SerialPort::~SerialPort() {
  if (fd_ >= 0) ::close(fd_);  // an error of the close is of no use to anyone
}

void SerialPort::RestoreSettings() {
  if (saved_ && ::tcsetattr(fd_, TCSANOW, &*saved_) != 0) {
    WriteDiagnostic("serial: could not restore setting: " + errors::Describe(errno));
  }
}

// An answer carries no register address: bytes left in the input would pass for the answer to
// the next request. A failed discard is left to the write, whose own error (a device gone away
// fails both) is the one reported.
void SerialPort::Flush() {
  ::tcflush(fd_, TCIFLUSH);
}

errors::Status SerialPort::Write(std::span<const std::uint8_t> frame) {
  // A terminal write fails with EINTR when a signal is pending, before it sends anything: that
  // is no failed write, and taking it for one would close a healthy line.
  ssize_t n = 0;
  do {
    n = ::write(fd_, frame.data(), frame.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) return std::unexpected(errors::FromErrno(errno));
  return {};
}

// poll rather than select: a descriptor reopened after an unplug may lie above FD_SETSIZE
// in a process with many connections, where an fd_set would be overrun.
errors::Result<bool> SerialPort::WaitReadableUntil(TimePoint deadline) {
  pollfd watch{fd_, POLLIN, 0};
  for (;;) {
    int wait = -1;
    if (deadline != TimePoint::max()) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      wait = static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
    }
    const int ready = ::poll(&watch, 1, wait);
    if (ready > 0) return true;
    if (ready == 0) return false;
    // A signal only interrupts the wait; it goes on until the same deadline.
    if (errno != EINTR) return errors::Fail("serial: could not select: " + errors::Describe(errno));
  }
}

errors::Result<std::size_t> SerialPort::Read(std::span<std::uint8_t> into) {
  ssize_t n = 0;
  do {
    n = ::read(fd_, into.data(), into.size());
  } while (n < 0 && errno == EINTR);
  if (n >= 0) return static_cast<std::size_t>(n);
  if (errno == EAGAIN) return 0;  // with VMIN = 0 a terminal says 0 instead; same meaning
  return std::unexpected(errors::FromErrno(errno));
}

errors::Result<std::unique_ptr<Port>> OpenSerialPort(const Settings& settings) {
  auto opened = SerialPort::Open(settings);
  if (!opened) return std::unexpected(opened.error());
  return std::make_unique<SerialPort>(std::move(*opened));
}

}  // namespace modbuslink
