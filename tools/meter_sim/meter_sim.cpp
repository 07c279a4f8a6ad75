/*
 * Plays the slave end of a Modbus RTU line on a pseudo-terminal and answers each request correctly
 * or wrongly in a chosen way. Once started, one thread runs the loop in Run: bytes are cut into
 * requests, Answer picks a behaviour and builds the frame, Schedule queues it with a due time and
 * SendDue writes it. Readings, behaviours and the request log are shared with callers under mu_.
 * The descriptors, input buffer and output queue have no lock and belong to the loop, so Unplug
 * and Replug hand their work to it. The destructor joins the thread before it touches them.
 */
#include "meter_sim/meter_sim.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <span>

namespace meter_sim {
namespace {

using Clock = std::chrono::steady_clock;

// Bytes of a frame that stop coming for this long are a torn frame, not the start of the next.
constexpr auto kFrameSilence = std::chrono::milliseconds(50);
constexpr std::uint8_t kReadInputRegisters = 0x04;
// Put in front of a correct answer in garbage mode and sent singly in chatter mode, where `index %
// 4` depends on there being four entries.
constexpr std::uint8_t kGarbage[] = {0x00, 0xFF, 0xA5, 0x5A};

struct ModeName {
  Mode mode;
  std::string_view name;
};

// Read in both directions, by ParseBehaviour and by Name. A mode without an entry could not be
// chosen by text and would be shown as "?".
constexpr ModeName kModeNames[] = {
    {Mode::Prompt, "prompt"},
    {Mode::Silent, "silent"},
    {Mode::Exception, "exception"},
    {Mode::OtherSlave, "other-slave"},
    {Mode::OtherFunction, "other-function"},
    {Mode::BadCrc, "bad-crc"},
    {Mode::BadCount, "bad-count"},
    {Mode::WrongQuantity, "wrong-quantity"},
    {Mode::Late, "late"},
    {Mode::Pieces, "pieces"},
    {Mode::Garbage, "garbage"},
    {Mode::Vanish, "vanish"},
    {Mode::Echo, "echo"},
    {Mode::DropThenLate, "drop-late"},
    {Mode::Chatter, "chatter"},
};

// Written here once more rather than shared with the exporter, so that a wrong CRC on either
// side shows up as a failed exchange.
std::uint16_t Crc(std::span<const std::uint8_t> bytes) {
  // The Modbus CRC-16, computed bit by bit with the lowest bit first. The bytes 01 04 00 00 00 01
  // give 0xCA31.
  std::uint16_t crc = 0xFFFF;
  for (const std::uint8_t b : bytes) {
    crc ^= b;
    for (int i = 0; i < 8; ++i) {
      crc = (crc & 1U) != 0 ? static_cast<std::uint16_t>((crc >> 1U) ^ 0xA001U)
                            : static_cast<std::uint16_t>(crc >> 1U);
    }
  }
  return crc;
}

void AppendCrc(std::vector<std::uint8_t>& frame) {
  const std::uint16_t crc = Crc(frame);
  // Modbus RTU sends the CRC low byte first, unlike the register data: 0xCA31 goes out as 31 CA.
  frame.push_back(static_cast<std::uint8_t>(crc & 0xFFU));
  frame.push_back(static_cast<std::uint8_t>(crc >> 8U));
}

// Drops the old CRC, lets `change` edit the frame and seals it again.
template <class F>
void Reseal(std::vector<std::uint8_t>& frame, F change) {
  // The frame must already end in a CRC. `change` sees it without those two bytes, so anything it
  // appends lands before the new CRC, and the receiver finds only the intended field wrong.
  frame.resize(frame.size() - 2);
  change(frame);
  AppendCrc(frame);
}

std::vector<std::uint8_t> ExceptionAnswer(std::uint8_t slave, std::uint8_t function,
                                          std::uint8_t code) {
  // The top bit of the function marks an exception, so 0x04 comes back as 0x84. The finished frame
  // is five bytes long.
  std::vector<std::uint8_t> frame{slave, static_cast<std::uint8_t>(function | 0x80U), code};
  AppendCrc(frame);
  return frame;
}

// A reading is a 32-bit float spread over two registers, high word first. 230.1 is 0x4366199A, so
// its address gives 0x4366 and the next one 0x199A.
std::uint16_t Word(const Values& values, unsigned address) {
  for (std::size_t i = 0; i < kRegisters.size(); ++i) {
    const auto bits = std::bit_cast<std::uint32_t>(values[i]);
    if (address == kRegisters[i].address) return static_cast<std::uint16_t>(bits >> 16U);
    if (address == kRegisters[i].address + 1U) return static_cast<std::uint16_t>(bits & 0xFFFFU);
  }
  // An address between the readings gives 0 and no exception, so a block read across gaps
  // succeeds.
  return 0;
}

// Reads errno, so it has to be called before any other system call can change it.
errors::Error SystemError(std::string_view what) {
  return errors::Error("meter_sim: " + std::string(what) + ": " + errors::Describe(errno));
}

std::optional<std::string> ReadLink(const std::string& path) {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  if (n < 0) return std::nullopt;
  // readlink adds no terminating zero; the length comes from its return value.
  return std::string(buf, static_cast<std::size_t>(n));
}

}  // namespace

Fd& Fd::operator=(Fd&& other) noexcept {
  // Without this test a move onto itself would close the descriptor and lose it.
  if (this != &other) {
    Reset();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void Fd::Reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Values DefaultValues() {
  // In kRegisters order, and consistent with one another: 230.1 V times 5.2 A is about 1196.5 VA,
  // and 0.95 of that is 1136.7 W.
  return {230.1F, 229.8F,  230.4F,  398.7F,  399.5F,  398.9F,  5.2F,    4.8F,
          6.1F,   1196.5F, 1103.0F, 1405.4F, 1136.7F, 1047.9F, 1335.1F, 50.01F};
}

std::optional<std::size_t> FieldIndex(std::string_view name) {
  for (std::size_t i = 0; i < kRegisters.size(); ++i) {
    if (kRegisters[i].name == name) return i;
  }
  return std::nullopt;
}

namespace {

// "+MS" at the end of a behaviour's text: its own delay.
std::optional<std::chrono::milliseconds> ParseDelay(std::string_view text) {
  unsigned ms = 0;
  // The caller cuts the text at a '+', so there is at least that one character to step over.
  // Parsing as unsigned refuses "+-5".
  const auto [end, ec] = std::from_chars(text.data() + 1, text.data() + text.size(), ms);
  if (text.size() < 2 || text[0] != '+' || ec != std::errc() || end != text.data() + text.size() ||
      ms > 60000) {
    return std::nullopt;
  }
  return std::chrono::milliseconds(ms);
}

}  // namespace

std::optional<Behaviour> ParseBehaviour(std::string_view text) {
  Behaviour b;
  // The delay is cut off first, leaving only the mode and its argument. "drop-late 2 +1200"
  // becomes a delay of 1200 and the text "drop-late 2", which then gives a count of 2.
  if (const auto plus = text.rfind(" +"); plus != std::string_view::npos) {
    const auto delay = ParseDelay(text.substr(plus + 1));
    if (!delay) return std::nullopt;
    b.delay = *delay;
    text = text.substr(0, plus);
  }
  const auto space = text.find(' ');
  const std::string_view word = text.substr(0, space);
  const auto* known = std::find_if(std::begin(kModeNames), std::end(kModeNames),
                                   [&](const ModeName& m) { return m.name == word; });
  if (known == std::end(kModeNames)) return std::nullopt;
  b.mode = known->mode;
  // A mode given without an argument keeps the defaults Behaviour has for exception and dropped.
  if (space == std::string_view::npos) return b;
  // Only these two modes take an argument, so "late 5" is refused instead of having its number
  // ignored.
  if (b.mode != Mode::Exception && b.mode != Mode::DropThenLate) return std::nullopt;
  const std::string_view arg = text.substr(space + 1);
  unsigned code = 0;
  const auto [end, ec] = std::from_chars(arg.data(), arg.data() + arg.size(), code);
  if (ec != std::errc() || end != arg.data() + arg.size() || code > 255) return std::nullopt;
  if (b.mode == Mode::Exception) {
    b.exception = static_cast<std::uint8_t>(code);
  } else {
    // Dropping none would answer every request, which is prompt under another name.
    if (code == 0) return std::nullopt;
    b.dropped = static_cast<std::uint8_t>(code);
  }
  return b;
}

// Writes the form ParseBehaviour reads, such as "exception 2 +500", so a reported mode can be
// given back as a command.
std::string Name(Behaviour behaviour) {
  for (const auto& m : kModeNames) {
    if (m.mode != behaviour.mode) continue;
    std::string name(m.name);
    if (m.mode == Mode::Exception) name += " " + std::to_string(behaviour.exception);
    if (m.mode == Mode::DropThenLate) name += " " + std::to_string(behaviour.dropped);
    if (behaviour.delay.count() > 0) name += " +" + std::to_string(behaviour.delay.count());
    return name;
  }
  return "?";
}

// Builds what a well-behaved meter would send. An empty result means no answer; otherwise the
// frame has at least five bytes. A request for 2 registers gives 3 header bytes, 4 data bytes and
// 2 of CRC.
std::vector<std::uint8_t> CorrectAnswer(std::uint8_t slave, const Values& values,
                                        const Request& request) {
  if (request.slave != slave) return {};  // another meter's frame: a bus slave keeps quiet
  if (request.function != kReadInputRegisters) {
    return ExceptionAnswer(slave, request.function, 1);
  }
  // 125 registers are 250 bytes of data, which still fits the single count byte.
  if (request.quantity < 1 || request.quantity > 125) {
    return ExceptionAnswer(slave, request.function, 3);
  }
  // Added as unsigned, so the sum cannot wrap at 16 bits. Address 0xFFFF with quantity 1 is the
  // last valid read; with quantity 2 it gives exception 2.
  if (unsigned{request.address} + request.quantity > 0x10000U) {
    return ExceptionAnswer(slave, request.function, 2);
  }
  std::vector<std::uint8_t> frame{slave, kReadInputRegisters,
                                  static_cast<std::uint8_t>(2U * request.quantity)};
  for (unsigned r = request.address; r < unsigned{request.address} + request.quantity; ++r) {
    const std::uint16_t word = Word(values, r);
    frame.push_back(static_cast<std::uint8_t>(word >> 8U));
    frame.push_back(static_cast<std::uint8_t>(word & 0xFFU));
  }
  AppendCrc(frame);
  return frame;
}

errors::Result<std::unique_ptr<Meter>> Meter::Start(Options options) {
  // On each failure below, the unique_ptr destroys the meter, and its destructor closes what was
  // opened and takes back the link.
  std::unique_ptr<Meter> meter(new Meter(std::move(options)));
  meter->wake_ = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!meter->wake_.Valid()) return std::unexpected(SystemError("eventfd"));
  if (auto opened = meter->OpenTerminal(); !opened) return std::unexpected(opened.error());
  if (auto linked = meter->PublishLink(); !linked) return std::unexpected(linked.error());
  // Started last, so the loop finds the terminal open and needs no lock for state that was set up
  // before it.
  meter->thread_ = std::thread(&Meter::Run, meter.get());
  return meter;
}

Meter::~Meter() {
  if (thread_.joinable()) {
    {
      std::lock_guard lock(mu_);
      // Set under the lock so that a caller waiting in RunInLoop cannot miss it between its check
      // and its sleep. Wake is needed as well, because the loop may be sleeping in poll with no
      // time limit.
      stopping_ = true;
    }
    changed_.notify_all();
    Wake();
    thread_.join();
  }
  // After the join nothing else uses the descriptors or queues, so this thread may clear them.
  CloseTerminal();
  WithdrawLink();
}

errors::Status Meter::OpenTerminal() {
  // Held in locals until every step has worked, so a failure closes both ends and leaves the
  // members as they were.
  Fd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master.Valid()) return std::unexpected(SystemError("opening a pseudo-terminal"));
  char name[128];
  if (::grantpt(master.Get()) != 0 || ::unlockpt(master.Get()) != 0 ||
      ::ptsname_r(master.Get(), name, sizeof name) != 0) {
    return std::unexpected(SystemError("unlocking the pseudo-terminal"));
  }
  // The loop must not stall on a read with no data or on a write into a full terminal.
  if (::fcntl(master.Get(), F_SETFL, O_NONBLOCK) != 0) {
    return std::unexpected(SystemError("fcntl"));
  }
  // Kept open as long as the terminal lives. With no slave end open the master would report a
  // hang-up after each client left, and poll would return at once again and again.
  Fd hold(::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!hold.Valid()) return std::unexpected(SystemError(std::string("opening ") + name));
  // Raw until a master sets the line up, so that nothing is echoed back meanwhile.
  termios raw{};
  if (::tcgetattr(hold.Get(), &raw) == 0) {
    ::cfmakeraw(&raw);
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 0;
    ::tcsetattr(hold.Get(), TCSANOW, &raw);
  }
  master_ = std::move(master);
  hold_ = std::move(hold);
  // Other threads read path_ through DevicePath and Plugged, while the two descriptors are used by
  // the loop alone.
  std::lock_guard lock(mu_);
  path_ = name;
  return {};
}

void Meter::CloseTerminal() {
  master_.Reset();  // hangs up the line under whoever still has it open
  hold_.Reset();
  // Half a request or an answer still waiting must not turn up on the next terminal.
  input_.clear();
  outputs_.clear();
  std::lock_guard lock(mu_);
  path_.clear();
}

errors::Status Meter::PublishLink() {
  const std::string& link = options_.link;
  if (link.empty()) return {};
  // The terminal has to be open by now, since the link points to its path.
  const std::string target = DevicePath();
  struct stat st{};
  // lstat looks at the link itself and so also finds one whose target is gone.
  if (::lstat(link.c_str(), &st) == 0) {
    if (!S_ISLNK(st.st_mode)) {
      return errors::Fail("meter_sim: refusing to replace " + link + ": not a symbolic link");
    }
    const auto current = ReadLink(link).value_or("");
    // A link left behind by an earlier run is taken over only when it leads nowhere.
    const bool leftover = linkTarget_.empty() && current.starts_with("/dev/pts/") &&
                          ::stat(link.c_str(), &st) != 0 && errno == ENOENT;
    // Accepts a link that still names the target last published here, or a dead one below
    // /dev/pts. A link to a living terminal may belong to another running simulator and is
    // refused.
    if (current != linkTarget_ && !leftover) {
      return errors::Fail("meter_sim: refusing to replace " + link + ": not our link (-> " +
                          current + ")");
    }
  } else if (errno != ENOENT) {
    return std::unexpected(SystemError("lstat " + link));
  }
  // Made under a name of its own and then renamed over the link, which replaces it in one step. A
  // client that opens the path meets the old link or the new one, never a gap.
  const std::string fresh = link + ".new" + std::to_string(::getpid());
  ::unlink(fresh.c_str());
  if (::symlink(target.c_str(), fresh.c_str()) != 0) {
    return std::unexpected(SystemError("symlink " + fresh));
  }
  if (::rename(fresh.c_str(), link.c_str()) != 0) {
    // The message is built before the unlink, which could change errno.
    const auto failed = SystemError("rename " + fresh);
    ::unlink(fresh.c_str());
    return std::unexpected(failed);
  }
  // Recorded only once the link is in place, so WithdrawLink never removes one that was not
  // published here.
  linkTarget_ = target;
  return {};
}

void Meter::WithdrawLink() {
  if (linkTarget_.empty()) return;
  // Someone may have pointed the link elsewhere since, and then it is left alone.
  if (ReadLink(options_.link) == linkTarget_) ::unlink(options_.link.c_str());
  linkTarget_.clear();
}

std::string Meter::DevicePath() const {
  std::lock_guard lock(mu_);
  return path_;
}

bool Meter::Plugged() const {
  std::lock_guard lock(mu_);
  return !path_.empty();
}

void Meter::SetValue(std::size_t index, float value) {
  std::lock_guard lock(mu_);
  values_.at(index) = value;
}

void Meter::SetValues(const Values& values) {
  std::lock_guard lock(mu_);
  // Replaced as a whole under the lock. Answer copies under the same lock, so one answer never
  // mixes two sets of readings.
  values_ = values;
}

Values Meter::GetValues() const {
  std::lock_guard lock(mu_);
  return values_;
}

void Meter::SetBehaviour(Behaviour behaviour) {
  std::lock_guard lock(mu_);
  // Takes effect with the next request that finds the queue empty; answers already scheduled go
  // out as planned.
  standing_ = behaviour;
}

void Meter::QueueBehaviour(Behaviour behaviour, std::size_t count) {
  std::lock_guard lock(mu_);
  // One entry per request. Each request to this slave takes one, and after the last the standing
  // behaviour applies again.
  queued_.insert(queued_.end(), count, behaviour);
}

Behaviour Meter::StandingBehaviour() const {
  std::lock_guard lock(mu_);
  return standing_;
}

void Meter::SetReplyDelay(std::chrono::milliseconds delay) {
  std::lock_guard lock(mu_);
  replyDelay_ = delay;
}

void Meter::Unplug() {
  RunInLoop([this] {
    CloseTerminal();
    WithdrawLink();
  });
}

errors::Result<std::string> Meter::Replug() {
  errors::Status done;
  RunInLoop([this, &done] {
    // Still plugged in: `done` keeps its initial success and the caller gets the current path.
    if (master_.Valid()) return;
    done = OpenTerminal();
    if (done) done = PublishLink();
  });
  if (!done) return std::unexpected(done.error());
  return DevicePath();
}

std::vector<Request> Meter::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void Meter::ClearRequests() {
  std::lock_guard lock(mu_);
  requests_.clear();
}

bool Meter::WaitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // Counts all recorded requests since the last ClearRequests, not just new ones, and returns
  // false when the time runs out first.
  return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

void Meter::Wake() const {
  const std::uint64_t one = 1;
  // The eventfd keeps its count until it is read, so a wake sent before the loop reaches poll is
  // not lost.
  [[maybe_unused]] const auto n = ::write(wake_.Get(), &one, sizeof one);
}

// Runs the task on the meter's thread and waits for it, which is why it may use references to the
// caller's locals. It must not be called from that thread, for instance from options.report, as it
// would wait for itself.
void Meter::RunInLoop(std::function<void()> task) {
  bool done = false;
  std::unique_lock lock(mu_);
  tasks_.emplace_back([this, &task, &done] {
    task();
    std::lock_guard inner(mu_);
    done = true;
    changed_.notify_all();
  });
  Wake();
  // Waiting releases mu_, which the loop needs to fetch the task. stopping_ ends the wait when the
  // meter is being destroyed.
  changed_.wait(lock, [&] { return done || stopping_; });
}

void Meter::Run() {
  for (;;) {
    std::deque<std::function<void()>> tasks;
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
      // Taken out under the lock but run without it, because tasks such as OpenTerminal lock mu_
      // themselves.
      tasks.swap(tasks_);
    }
    for (auto& task : tasks) task();
    SendDue(Clock::now());
    // Filled in anew on each pass, since a task or a vanish may have closed or replaced the
    // master.
    pollfd watch[2] = {{wake_.Get(), POLLIN, 0}, {master_.Get(), POLLIN, 0}};
    const nfds_t count = master_.Valid() ? 2 : 1;
    // Zero means an answer has come due, and the next pass sends it. An interrupted poll simply
    // goes round again.
    if (::poll(watch, count, PollTimeout(Clock::now())) <= 0) continue;
    if (watch[0].revents != 0) {
      std::uint64_t drained = 0;
      // Resets the count to zero; without this poll would return at once on every pass.
      [[maybe_unused]] const auto n = ::read(wake_.Get(), &drained, sizeof drained);
    }
    if (count == 2 && watch[1].revents != 0) ReadRequests();
  }
}

int Meter::PollTimeout(Clock::time_point now) const {
  if (outputs_.empty()) return -1;
  // Rounded up, so 0.4 ms left waits 1 ms; rounding down would give 0 and spin until the answer is
  // due. The first entry is the earliest because Schedule keeps the queue in order.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(outputs_.front().due - now);
  // An overdue answer gives a negative time, which poll would take as no limit, hence the floor of
  // 0.
  return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
}

void Meter::ReadRequests() {
  std::uint8_t buf[512];
  const ssize_t n = ::read(master_.Get(), buf, sizeof buf);
  if (n <= 0) return;  // with our own slave descriptor open the master never sees a hang-up
  const auto now = Clock::now();
  // Five bytes followed by 60 ms of silence are thrown away, and the next bytes start a new frame.
  if (!input_.empty() && now - lastByte_ > kFrameSilence) input_.clear();
  input_.insert(input_.end(), buf, buf + n);
  lastByte_ = now;
  ParseFrames(now);
}

void Meter::ParseFrames(Clock::time_point now) {
  constexpr std::size_t kFrame = 8;
  // The terminal is checked on each turn because Answer may have closed it in vanish mode.
  while (master_.Valid() && input_.size() >= kFrame) {
    const std::span<const std::uint8_t> f(input_.data(), kFrame);
    if ((f[6] | (unsigned{f[7]} << 8U)) != Crc(f.first(6))) {
      input_.erase(input_.begin());  // not a frame start: slide on by one byte
      continue;
    }
    // Copies everything out of the span before the erase below, which moves the bytes it points
    // to.
    Request request{now,
                    {f.begin(), f.end()},
                    f[0],
                    f[1],
                    static_cast<std::uint16_t>((f[2] << 8U) | f[3]),
                    static_cast<std::uint16_t>((f[4] << 8U) | f[5])};
    input_.erase(input_.begin(), input_.begin() + kFrame);
    {
      std::lock_guard lock(mu_);
      // Logged before the slave address is looked at, so the log shows all valid frames on the
      // line.
      requests_.push_back(request);
    }
    changed_.notify_all();
    Answer(request);
  }
}

void Meter::Answer(const Request& request) {
  // A request for another slave uses up no queued behaviour and does not count in answered_.
  if (request.slave != options_.slave) return;
  Behaviour b;
  Values values;
  std::chrono::milliseconds delay{};
  std::size_t index = 0;
  {
    // Everything shared is copied in one go and the lock is dropped, since CloseTerminal in vanish
    // mode takes mu_ again.
    std::lock_guard lock(mu_);
    if (!queued_.empty()) {
      b = queued_.front();
      queued_.pop_front();
    } else {
      b = standing_;
    }
    values = values_;
    delay = replyDelay_;
    index = answered_++;
    if (options_.jitter.count() > 0) {
      random_ = random_ * 1664525U + 1013904223U;  // plenty for a turnaround that varies
      // The low bits of such a generator repeat quickly, so they are shifted out. The + 1 makes
      // the limit reachable: a jitter of 10 adds 0 to 10 ms.
      delay += std::chrono::milliseconds((random_ >> 8U) % (options_.jitter.count() + 1));
    }
  }
  if (options_.addressValues) {
    for (std::size_t i = 0; i < kRegisters.size(); ++i) {
      values[i] = static_cast<float>(kRegisters[i].address);
    }
  }
  const auto now = Clock::now();
  const auto reply = now + delay + b.delay;
  // One line, one sender: a late answer still pending goes out before anything new.
  for (auto& o : outputs_) {
    // min only brings an answer forward; one already due keeps its time.
    if (o.untilNextRequest) o.due = std::min(o.due, now);
  }
  // The slave matches here, so the frame is never empty and the edits below stay within its at
  // least five bytes.
  auto frame = CorrectAnswer(options_.slave, values, request);
  switch (b.mode) {
    case Mode::Prompt:
      break;
    case Mode::Silent:
      return;
    case Mode::Exception:
      frame = ExceptionAnswer(options_.slave, request.function, b.exception);
      break;
    case Mode::OtherSlave:
      // Picks 1 or 2, whichever is not this meter's own address.
      Reseal(frame, [&](auto& f) { f[0] = options_.slave == 1 ? 2 : 1; });
      break;
    case Mode::OtherFunction:
      Reseal(frame, [](auto& f) { f[1] = 0x03; });
      break;
    case Mode::BadCrc:
      // Both bytes are inverted, so the result cannot match the right CRC.
      frame[frame.size() - 1] ^= 0xFFU;
      frame[frame.size() - 2] ^= 0xFFU;
      break;
    case Mode::BadCount:
      // For 2 registers the count says 2 while four data bytes still follow.
      Reseal(frame, [](auto& f) { f[2] = static_cast<std::uint8_t>(f[2] / 2); });
      break;
    case Mode::WrongQuantity:
      // For 2 registers the count becomes 6 and two zero bytes are added, giving a well-formed
      // answer for 3 registers that nobody asked for.
      Reseal(frame, [](auto& f) {
        f[2] = static_cast<std::uint8_t>(f[2] + 2);
        f.insert(f.end(), {0, 0});
      });
      break;
    case Mode::Late:
      // Uses lateDelay in place of the general delay and jitter. The flag lets the next request to
      // this slave bring the answer forward.
      Schedule(std::move(frame), now + options_.lateDelay + b.delay, true);
      return;
    case Mode::Pieces: {
      // A 9-byte answer leaves as 2, 3 and 4 bytes, one pieceGap apart. A 5-byte exception has an
      // empty last piece.
      const std::size_t cut1 = std::min<std::size_t>(2, frame.size());
      const std::size_t cut2 = std::min<std::size_t>(5, frame.size());
      Schedule({frame.begin(), frame.begin() + static_cast<long>(cut1)}, reply);
      Schedule({frame.begin() + static_cast<long>(cut1), frame.begin() + static_cast<long>(cut2)},
               reply + options_.pieceGap);
      Schedule({frame.begin() + static_cast<long>(cut2), frame.end()},
               reply + 2 * options_.pieceGap);
      return;
    }
    case Mode::Garbage:
      frame.insert(frame.begin(), std::begin(kGarbage), std::end(kGarbage));
      break;
    case Mode::Vanish:
      // Called directly and not through RunInLoop, as this already is the meter's thread.
      CloseTerminal();
      WithdrawLink();
      if (options_.report) options_.report("vanished");
      return;
    case Mode::Echo:
      Schedule(frame, reply);
      Schedule(std::move(frame), reply + options_.echoGap);
      return;
    case Mode::DropThenLate:
      // With dropped at 2, requests 0 and 1 stay unanswered and 2 is answered. The index counts
      // from the start of the meter and not from the change of mode, so a new mode may begin
      // partway through a round.
      if (index % (b.dropped + 1U) != b.dropped) return;
      break;
    case Mode::Chatter:
      // Kept a second ahead of the requests, however often they come.
      for (auto at = outputs_.empty() ? now : outputs_.back().due;
           at < now + std::chrono::seconds(1);) {
        // From an empty queue this adds 100 bytes, one second's worth. Later requests only top it
        // up, and with none the chatter runs out.
        at += std::chrono::milliseconds(10);
        Schedule({kGarbage[index % 4]}, at);
      }
      return;
  }
  Schedule(std::move(frame), reply);
}

void Meter::Schedule(std::vector<std::uint8_t> bytes, Clock::time_point due,
                     bool untilNextRequest) {
  // An answer never overtakes an earlier one. This also keeps the queue sorted by time, which
  // PollTimeout and SendDue rely on.
  if (!outputs_.empty()) due = std::max(due, outputs_.back().due);
  outputs_.push_back({due, std::move(bytes), untilNextRequest});
  // Sends at once what is already due, so an answer without delay does not wait for the next pass
  // of the loop.
  SendDue(Clock::now());
}

void Meter::SendDue(Clock::time_point now) {
  // Everything due leaves in one write, as one burst on the line: a late answer and the one
  // after it reach the master together, however late this thread runs.
  std::vector<std::uint8_t> burst;
  // Entries leave the queue even when the terminal is closed or the write takes only part of them;
  // nothing is sent twice.
  while (!outputs_.empty() && outputs_.front().due <= now) {
    const auto& bytes = outputs_.front().bytes;
    burst.insert(burst.end(), bytes.begin(), bytes.end());
    outputs_.pop_front();
  }
  // A master that stopped reading loses what does not fit; the meter never blocks on it.
  if (master_.Valid() && !burst.empty()) {
    [[maybe_unused]] const auto n = ::write(master_.Get(), burst.data(), burst.size());
  }
}

}  // namespace meter_sim
