// meter_sim: a simulated PAC3100 on a pseudo-terminal, driven line by line from standard input
// or a FIFO. Run with --help for the commands.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bitset>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <numbers>
#include <string>
#include <string_view>
#include <vector>

#include "meter_sim/meter_sim.hpp"

namespace {

// Ends in a newline so that main can print it as it stands; --help cuts that newline off because
// Say adds its own.
constexpr std::string_view kUsage =
    "usage: meter_sim [options]\n"
    "Simulated Siemens PAC3100 (Modbus RTU slave) on a pseudo-terminal.\n"
    "\n"
    "options:\n"
    "  --link PATH        publish the device as a symbolic link at PATH; an existing\n"
    "                     file there is never replaced unless it is our own link\n"
    "  --live             readings move slowly around a 230/400 V, 50 Hz supply\n"
    "  --set FIELD=VALUE  fix one reading (VoltageAN ... Frequency); repeatable\n"
    "  --mode MODE        misbehaviour from the start (see below)\n"
    "  --slave N          slave address (default 126)\n"
    "  --late-ms N        delay of a late answer (default 1100)\n"
    "  --delay-ms N       every answer this long after its request (default 0)\n"
    "  --gap-ms N         gap between the pieces of an answer (default 40)\n"
    "  --echo-ms N        gap between an answer and its copy in echo mode (default 12)\n"
    "  --jitter-ms N      every answer up to N ms later still, at random (default 0)\n"
    "  --address-values   every register answers with its own address as its value\n"
    "  --control FIFO     also read commands from FIFO (created when missing)\n"
    "  --verbose          print every request received\n"
    "  --help             this text\n"
    "\n"
    "commands (one a line, on standard input or the FIFO; each is acknowledged with\n"
    "a line starting \"ok\" or \"error\", the last line the command causes):\n"
    "  mode MODE          answer every request this way from now on\n"
    "  once [N] MODE      answer only the next request (or the next N) this way\n"
    "  set FIELD VALUE    fix one reading (nan and inf are accepted)\n"
    "  delay MS           every answer MS milliseconds after its request from now on\n"
    "  unplug             close the pseudo-terminal, as pulling the adapter does\n"
    "  replug             a new pseudo-terminal, under the same link\n"
    "  status             mode, device and number of requests so far\n"
    "  quit               end the simulator\n"
    "\n"
    "modes: prompt, silent, exception N, other-slave, other-function, bad-crc,\n"
    "       bad-count, wrong-quantity, late, pieces, garbage, vanish, echo (the\n"
    "       answer and its copy), drop-late N (N requests unanswered, then one\n"
    "       answered, and so on), chatter (a stray byte every 10 ms, no answer); any\n"
    "       of them followed by +MS answers MS milliseconds later still\n"
    "       (\"mode prompt +1200\", \"mode drop-late 2 +1200\")\n";

// Shared by the main thread and the meter's thread, which calls Say through options.report when
// the device vanishes.
std::mutex sayMutex;

void Say(std::string line) {
  // The newline joins the text before the write, so a line and its end leave in a single call with
  // no stdio buffer in between. A script reading through a pipe gets each line at once.
  line.push_back('\n');
  std::lock_guard lock(sayMutex);
  [[maybe_unused]] const auto n = ::write(STDOUT_FILENO, line.data(), line.size());
}

struct Args {
  meter_sim::Options options;
  // One bit per reading, set by --set and by the set command. Tick leaves these readings alone in
  // live mode.
  std::bitset<meter_sim::kRegisters.size()> fixed;
  // Empty when --mode was not given, in which case main leaves the meter's initial behaviour in
  // place.
  std::optional<meter_sim::Behaviour> mode;
  std::string control;
  bool live = false;
  bool verbose = false;
};

std::optional<float> ParseFloat(std::string_view text) {
  float value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be the number: "230.5" passes, while "230V", "" and " 230" do not.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Both bounds are inclusive. A number too large for long is refused through ec, just like trailing
// characters.
std::optional<long> ParseNumber(std::string_view text, long lo, long hi) {
  long value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < lo || value > hi) {
    return std::nullopt;
  }
  return value;
}

// "FIELD=VALUE" or "FIELD VALUE".
bool SetField(std::string_view assignment, char sep, meter_sim::Values& values,
              std::bitset<meter_sim::kRegisters.size()>& fixed) {
  // Splits at the first separator, so "VoltageAN=230.5" gives the name "VoltageAN" and the text
  // "230.5".
  const auto at = assignment.find(sep);
  if (at == std::string_view::npos) return false;
  const auto index = meter_sim::FieldIndex(assignment.substr(0, at));
  const auto value = ParseFloat(assignment.substr(at + 1));
  // Nothing is written until both halves are known to be good, so a failed call leaves values and
  // fixed as they were.
  if (!index || !value) return false;
  values[*index] = *value;
  fixed.set(*index);
  return true;
}

// Returns nothing for an unknown option, a missing value or a value out of range; main answers all
// three with the usage text and exit code 2.
std::optional<Args> ParseArgs(int argc, char** argv) {
  Args args;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const bool hasValue = i + 1 < argc;
    const std::string_view value = hasValue ? argv[i + 1] : "";
    // Must stand after the name test in each condition, because it steps i over the value. When
    // the option is the last argument it returns false, and the chain runs on to the final else.
    auto take = [&] { return hasValue ? (++i, true) : false; };
    if (arg == "--help") {
      Say(std::string(kUsage.substr(0, kUsage.size() - 1)));
      std::exit(0);
    } else if (arg == "--live") {
      args.live = true;
    } else if (arg == "--verbose") {
      args.verbose = true;
    } else if (arg == "--address-values") {
      args.options.addressValues = true;
    } else if (arg == "--link" && take()) {
      args.options.link = value;
    } else if (arg == "--control" && take()) {
      args.control = value;
    } else if (arg == "--set" && take()) {
      if (!SetField(value, '=', args.options.values, args.fixed)) return std::nullopt;
    } else if (arg == "--mode" && take()) {
      args.mode = meter_sim::ParseBehaviour(value);
      if (!args.mode) return std::nullopt;
    } else if (arg == "--slave" && take()) {
      // 1 to 247 are the addresses Modbus gives to single slaves; 0 is broadcast.
      const auto n = ParseNumber(value, 1, 247);
      if (!n) return std::nullopt;
      args.options.slave = static_cast<std::uint8_t>(*n);
    } else if ((arg == "--late-ms" || arg == "--gap-ms" || arg == "--delay-ms" ||
                arg == "--echo-ms" || arg == "--jitter-ms") &&
               take()) {
      const auto n = ParseNumber(value, 0, 60000);
      if (!n) return std::nullopt;
      // The condition above admits five names and four are tested here, so the last branch is
      // --delay-ms. A new delay option has to be added in both places.
      auto& delay = arg == "--late-ms"     ? args.options.lateDelay
                    : arg == "--gap-ms"    ? args.options.pieceGap
                    : arg == "--echo-ms"   ? args.options.echoGap
                    : arg == "--jitter-ms" ? args.options.jitter
                                           : args.options.replyDelay;
      delay = std::chrono::milliseconds(*n);
    } else {
      return std::nullopt;
    }
  }
  return args;
}

// Readings of a plausible supply at `t` seconds: voltages wander by a few volts, currents
// and powers over minutes, the frequency by some hundredths of a hertz.
meter_sim::Values LiveValues(double t) {
  // The indices below must keep the order of kRegisters, since Tick copies by index. At t = 0 the
  // first phase has 230 V and 8 A, which gives 1840 VA and, at a factor of 0.92, 1692.8 W.
  constexpr double kTau = 2 * std::numbers::pi;
  meter_sim::Values v{};
  double phase[3];
  for (int k = 0; k < 3; ++k) {
    // Swings between 227 and 233 V every 97 seconds. The 2.1 radians between phases are about a
    // third of a turn, so the three do not move together.
    phase[k] = 230.0 + 3.0 * std::sin(kTau * t / 97.0 + 2.1 * k);
    const double current =
        8.0 + 4.0 * std::sin(kTau * t / 300.0 + 1.3 * k) + 0.5 * std::sin(kTau * t / 17.0 + k);
    const double apparent = phase[k] * current;
    // Stays between 0.87 and 0.97, so active power never exceeds apparent power.
    const double factor = 0.92 + 0.05 * std::sin(kTau * t / 600.0 + k);
    v[static_cast<std::size_t>(k)] = static_cast<float>(phase[k]);
    v[static_cast<std::size_t>(6 + k)] = static_cast<float>(current);
    v[static_cast<std::size_t>(9 + k)] = static_cast<float>(apparent);
    v[static_cast<std::size_t>(12 + k)] = static_cast<float>(apparent * factor);
  }
  for (int k = 0; k < 3; ++k) {
    // Pairs the phases 0-1, 1-2 and 2-0. Two phases at 230 V give about 398.4 V between them.
    const double pair = (phase[k] + phase[(k + 1) % 3]) / 2.0;
    v[static_cast<std::size_t>(3 + k)] = static_cast<float>(std::numbers::sqrt3 * pair);
  }
  v[15] = static_cast<float>(50.0 + 0.03 * std::sin(kTau * t / 45.0));
  return v;
}

// Bytes read from one descriptor but not yet ended by a newline wait in pending. An fd of -1 marks
// a source that has ended or was never opened, and poll skips negative descriptors.
struct LineSource {
  int fd = -1;
  std::string pending;
};

// Turns command lines into calls on the meter it owns. Handle and Tick both run on the main
// thread, so args_ and printed_ need no lock; what the meter's thread shares is locked inside
// Meter.
class Simulator {
 public:
  // The offset into the curves comes from the process id: 1000 gives 37000 % 3593, or 1070
  // seconds.
  Simulator(Args args, std::unique_ptr<meter_sim::Meter> meter)
      : args_(std::move(args)),
        meter_(std::move(meter)),
        // Each simulator starts at its own point of the curves, so two side by side differ.
        start_(std::chrono::steady_clock::now() - std::chrono::seconds(::getpid() * 37 % 3593)) {}

  // Returns false on quit.
  bool Handle(std::string_view line);
  void Tick();
  bool Live() const { return args_.live; }

 private:
  Args args_;
  std::unique_ptr<meter_sim::Meter> meter_;
  std::chrono::steady_clock::time_point start_;
  // Index of the first request not yet printed. It stays valid because the meter appends to its
  // list and nothing in this file calls ClearRequests.
  std::size_t printed_ = 0;
};

void Simulator::Tick() {
  if (args_.live) {
    const double t =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    const auto moving = LiveValues(t);
    // Starts from the current readings so that fixed ones pass through unchanged. No set command
    // can fall between this read and SetValues, as both run on this thread.
    auto values = meter_->GetValues();
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (!args_.fixed.test(i)) values[i] = moving[i];
    }
    meter_->SetValues(values);
  }
  if (args_.verbose) {
    // Includes frames meant for other slaves, because the meter records a request before it looks
    // at the address.
    const auto requests = meter_->Requests();
    for (; printed_ < requests.size(); ++printed_) {
      const auto& r = requests[printed_];
      Say("request slave " + std::to_string(r.slave) + " function " + std::to_string(r.function) +
          " address " + std::to_string(r.address) + " quantity " + std::to_string(r.quantity));
    }
  }
}

bool Simulator::Handle(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
  // Without a space, find returns npos and the verb is the whole line.
  const auto space = line.find(' ');
  const std::string_view verb = line.substr(0, space);
  const std::string_view rest = space == std::string_view::npos ? "" : line.substr(space + 1);
  // A blank line, or one that starts with a space, has an empty verb and is skipped without an
  // acknowledgement.
  if (verb.empty()) return true;
  if (verb == "mode" || verb == "once") {
    // "once N MODE": the next N requests
    std::string_view text = rest;
    std::optional<long> count;
    if (verb == "once") {
      const auto gap = text.find(' ');
      // "once 3 late" gives count 3 and leaves "late". In "once exception 2" the first word is no
      // number, so the text stays whole and the count falls back to 1. "once 3" leaves an empty
      // text, which is reported as an unknown mode.
      count = ParseNumber(text.substr(0, gap), 1, 100000);
      if (count) text = gap == std::string_view::npos ? "" : text.substr(gap + 1);
    }
    const auto b = meter_sim::ParseBehaviour(text);
    if (!b) {
      Say("error unknown mode: " + std::string(text));
    } else if (verb == "mode") {
      meter_->SetBehaviour(*b);
      Say("ok mode " + meter_sim::Name(*b));
    } else {
      meter_->QueueBehaviour(*b, static_cast<std::size_t>(count.value_or(1)));
      Say("ok once " + (count ? std::to_string(*count) + " " : "") + meter_sim::Name(*b));
    }
  } else if (verb == "set") {
    // Works on a copy, so the meter sees the new reading only when both field and value were
    // understood. SetField also marks the field as fixed, which holds it still in live mode.
    auto values = meter_->GetValues();
    if (SetField(rest, ' ', values, args_.fixed)) {
      meter_->SetValues(values);
      Say("ok set " + std::string(rest));
    } else {
      Say("error usage: set FIELD VALUE");
    }
  } else if (verb == "delay") {
    if (const auto ms = ParseNumber(rest, 0, 60000)) {
      meter_->SetReplyDelay(std::chrono::milliseconds(*ms));
      Say("ok delay " + std::to_string(*ms));
    } else {
      Say("error usage: delay MS");
    }
  } else if (verb == "unplug") {
    // Comes back once the meter's thread has closed the device, so the acknowledgement follows the
    // fact.
    meter_->Unplug();
    Say("ok unplugged");
  } else if (verb == "replug") {
    // With the device still plugged in this changes nothing and gives the current path.
    const auto path = meter_->Replug();
    if (path) {
      // Printed ahead of the "ok" line because the acknowledgement has to be the last line a
      // command causes.
      if (!meter_->LinkPath().empty()) Say("link " + meter_->LinkPath() + " -> " + *path);
      Say("ok replugged " + *path);
    } else {
      Say("error " + path.error().Text());
    }
  } else if (verb == "status") {
    Say("ok status mode " + meter_sim::Name(meter_->StandingBehaviour()) + " device " +
        (meter_->Plugged() ? meter_->DevicePath() : "unplugged") + " requests " +
        std::to_string(meter_->Requests().size()));
  } else if (verb == "quit") {
    Say("ok quit");
    return false;
  } else {
    Say("error unknown command: " + std::string(line));
  }
  return true;
}

// Feeds complete lines to the simulator; false once a quit was read.
bool Drain(LineSource& source, Simulator& sim) {
  char buf[1024];
  // One read per call is enough, since poll reports the descriptor again while data is left.
  const ssize_t n = ::read(source.fd, buf, sizeof buf);
  if (n == 0) {
    source.fd = -1;  // standard input closed: keep running, driven by the FIFO or signals
    return true;
  }
  if (n < 0) return true;
  source.pending.append(buf, static_cast<std::size_t>(n));
  // One read may hold several commands or part of one: "mode late\nsta" runs the first and keeps
  // "sta" for the next call.
  for (auto at = source.pending.find('\n'); at != std::string::npos;
       at = source.pending.find('\n')) {
    const std::string line = source.pending.substr(0, at);
    source.pending.erase(0, at + 1);
    // Commands that came after a quit in the same read are not carried out.
    if (!sim.Handle(line)) return false;
  }
  if (source.pending.size() > 4096) source.pending.clear();  // no line is that long
  return true;
}

// Returns -1 with errno set, which main prints. `created` is set only when the FIFO is made here,
// so that main removes its own and leaves an existing one in place.
int OpenControl(const std::string& path, bool& created) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    if (::mkfifo(path.c_str(), 0600) != 0) return -1;
    created = true;
  } else if (!S_ISFIFO(st.st_mode)) {
    // stat succeeded, so errno has to be set by hand for main's message.
    errno = EEXIST;
    return -1;
  }
  // Opened for writing too, so that a writer going away is no end of file.
  return ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
}

// Turns the three ending signals into a readable descriptor, so that the main loop ends in the
// ordinary way and the link and the FIFO are tidied up.
int BlockEndSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  // An unblocked signal would take its default action and kill the process instead of waiting on
  // the descriptor.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return ::signalfd(-1, &set, SFD_CLOEXEC);
}

}  // namespace

int main(int argc, char** argv) {
  auto args = ParseArgs(argc, argv);
  if (!args) {
    std::fputs(kUsage.data(), stderr);
    return 2;
  }
  // Before the meter's thread starts, so that it inherits the mask.
  meter_sim::Fd signals(BlockEndSignals());
  args->options.report = [](std::string_view what) { Say(std::string(what)); };
  // Passes a copy of the options, as args is still read below for the link and the control path.
  auto meter = meter_sim::Meter::Start(args->options);
  if (!meter) {
    std::fprintf(stderr, "%s\n", meter.error().Text().c_str());
    return 1;
  }
  if (args->mode) (*meter)->SetBehaviour(*args->mode);
  bool createdFifo = false;
  meter_sim::Fd control;
  if (!args->control.empty()) {
    control = meter_sim::Fd(OpenControl(args->control, createdFifo));
    if (!control.Valid()) {
      std::fprintf(stderr, "meter_sim: control %s: %s\n", args->control.c_str(),
                   errors::Describe(errno).c_str());
      return 1;
    }
  }
  const auto standing = (*meter)->StandingBehaviour();
  Say("pty " + (*meter)->DevicePath());
  if (!args->options.link.empty())
    Say("link " + args->options.link + " -> " + (*meter)->DevicePath());
  Say("mode " + meter_sim::Name(standing));
  if (!args->control.empty()) Say("control " + args->control);
  const bool poll = args->live || args->verbose;
  // Copied now because the next line moves args away, and the path is needed for the unlink at the
  // end.
  const std::string controlPath = args->control;
  Simulator sim(std::move(*args), std::move(*meter));
  // Puts the first moving values in place before "ready" is announced.
  sim.Tick();
  Say("ready");

  LineSource input{STDIN_FILENO, {}};
  LineSource fifo{control.Get(), {}};
  for (bool running = true; running;) {
    pollfd watch[3] = {{signals.Get(), POLLIN, 0}, {input.fd, POLLIN, 0}, {fifo.fd, POLLIN, 0}};
    // Live readings and the request log need a turn every 200 ms, as the meter's thread does not
    // wake this loop. Otherwise it sleeps until there is input or a signal.
    const int ready = ::poll(watch, 3, poll ? 200 : -1);
    // After an interrupted poll the revents are still zero from the initialiser, so the pass only
    // ticks.
    if (ready < 0 && errno != EINTR) break;
    if (watch[0].revents != 0) {
      Say("signal, quitting");
      break;
    }
    // Tests for any event and not just POLLIN, so that a hang-up also reaches Drain, whose read of
    // 0 retires the source.
    if (watch[1].revents != 0) running = Drain(input, sim);
    if (running && watch[2].revents != 0) running = Drain(fifo, sim);
    sim.Tick();
  }
  // The link goes afterwards: sim is destroyed on return, and the meter's destructor withdraws it.
  if (createdFifo) ::unlink(controlPath.c_str());
  return 0;
}
