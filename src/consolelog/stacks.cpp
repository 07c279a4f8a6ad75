// Stack dumps. A thread's frames are taken by that thread itself: the calling thread's where
// its exception was thrown (kept by the throw in throwsite.cpp), every other thread's in a
// signal handler that only records its return addresses. Names are looked up afterwards, by
// the dumping thread.
#include <dirent.h>
#include <execinfo.h>
#include <semaphore.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "consolelog/output.hpp"
#include "throwsite.hpp"

namespace consolelog {
namespace {

using detail::kMaxFrames;
using detail::t_throw_site;
constexpr std::size_t kMaxThreads = 64;  // more would not fit in any dump anyway

// Long enough for a thread asleep in a system call, or run by an emulator, to answer; a thread
// that blocks the signal costs a dump this much, once for all such threads.
constexpr long kAnswerWaitNs = 200'000'000;

pid_t ThisThread() {
  return static_cast<pid_t>(::syscall(SYS_gettid));
}

// One line a frame, as backtrace_symbols gives it but with the module's base name only: the
// directory tells the reader nothing and would take a third of a small dump.
void AppendFrames(std::string& out, void* const* frames, int depth, std::size_t limit) {
  if (depth <= 0) return;
  const std::unique_ptr<char*, decltype(&std::free)> names(::backtrace_symbols(frames, depth),
                                                           &std::free);
  for (int i = 0; i < depth && out.size() < limit; ++i) {
    std::string_view name = names ? names.get()[i] : "?";
    const auto slash = name.rfind('/', name.find_first_of("( "));
    if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
    out.append("  ").append(name).push_back('\n');
  }
}

// ---- the failing thread: its frames at the throw ----

// The object of the exception this thread is handling, as __cxa_throw was given it: what
// libstdc++'s exception_ptr holds, and all it holds.
const void* HandledObject() {
  const std::exception_ptr current = std::current_exception();
  static_assert(sizeof current == sizeof(void*));
  const void* object = nullptr;
  std::memcpy(&object, static_cast<const void*>(&current), sizeof object);
  return object;
}

void AppendCallingThread(std::string& out, std::size_t limit) {
  out.append("thread ").append(std::to_string(ThisThread())).append(" [running]:\n");
  const detail::ThrowSite& site = t_throw_site;
  if (site.object != nullptr && site.object == HandledObject()) {
    AppendFrames(out, site.frames + 1, site.depth - 1, limit);
    return;
  }
  void* frames[kMaxFrames];
  AppendFrames(out, frames, ::backtrace(frames, kMaxFrames), limit);
}

// ---- the other threads: each records its own frames when signalled ----

// A slot's word is the asked thread's id shifted past the state (ids fit in 22 bits), so
// that a late signal finds only a slot asked of its own thread.
enum : std::uint32_t { kFree = 0, kAsked = 1, kTaking = 2, kTaken = 3 };
constexpr int kStateBits = 2;
constexpr std::uint32_t kStateMask = (1u << kStateBits) - 1;

std::uint32_t Word(pid_t tid, std::uint32_t state) {
  return static_cast<std::uint32_t>(tid) << kStateBits | state;
}

struct Slot {
  std::atomic<std::uint32_t> word{kFree};
  int depth = 0;
  void* frames[kMaxFrames] = {};
};

// Shared with the signal handler, so it lives as long as the process: a signal may arrive
// after the dump that sent it has given up waiting.
struct Board {
  Slot slots[kMaxThreads];
  sem_t answered;
  std::mutex dumping;  // one dump at a time owns the slots
};
std::atomic<Board*> g_board{nullptr};

int DumpSignal() {
  return SIGRTMIN + 4;
}

// Async-signal-safe apart from backtrace, whose one unsafe part (loading the unwinder) is done
// before the handler is installed.
void TakeStack(int) {
  const int saved = errno;
  Board* board = g_board.load(std::memory_order_acquire);
  const pid_t self = ThisThread();
  for (Slot& slot : board->slots) {
    std::uint32_t asked = Word(self, kAsked);
    if (slot.word.compare_exchange_strong(asked, Word(self, kTaking), std::memory_order_acquire)) {
      slot.depth = ::backtrace(slot.frames, kMaxFrames);
      slot.word.store(Word(self, kTaken), std::memory_order_release);
      ::sem_post(&board->answered);
      break;
    }
  }
  errno = saved;
}

Board* Install() {
  static Board* const board = []() -> Board* {
    void* warm[1];
    ::backtrace(warm, 1);
    auto* b = new Board;
    if (::sem_init(&b->answered, 0, 0) != 0) return nullptr;
    g_board.store(b, std::memory_order_release);
    struct sigaction action{};
    action.sa_handler = TakeStack;
    sigemptyset(&action.sa_mask);
    // A blocking read, write, accept or lock wait goes on by itself; the waits that end with
    // EINTR whatever the flags (poll, epoll_wait, clock_nanosleep) are restarted by their
    // callers.
    action.sa_flags = SA_RESTART;
    return ::sigaction(DumpSignal(), &action, nullptr) == 0 ? b : nullptr;
  }();
  return board;
}

std::vector<pid_t> OtherThreads() {
  std::vector<pid_t> tids;
  struct CloseDir {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  const std::unique_ptr<DIR, CloseDir> dir(::opendir("/proc/self/task"));
  if (!dir) return tids;
  const pid_t self = ThisThread();
  while (const dirent* entry = ::readdir(dir.get())) {
    char* end = nullptr;
    const long tid = std::strtol(entry->d_name, &end, 10);
    if (end != entry->d_name && *end == '\0' && tid != self) {
      tids.push_back(static_cast<pid_t>(tid));
    }
  }
  std::sort(tids.begin(), tids.end());
  return tids;
}

// What a dump before this one left to threads that answered too late is free again once they
// are done; one still taking its frames keeps its slot.
void FreeAnsweredLate(Board& board) {
  for (Slot& slot : board.slots) {
    std::uint32_t word = slot.word.load(std::memory_order_acquire);
    if ((word & kStateMask) == kTaken) slot.word.compare_exchange_strong(word, kFree);
  }
}

Slot* ClaimSlot(Board& board, pid_t tid) {
  for (Slot& slot : board.slots) {
    std::uint32_t free = kFree;
    if (slot.word.compare_exchange_strong(free, Word(tid, kAsked), std::memory_order_acq_rel)) {
      return &slot;
    }
  }
  return nullptr;
}

struct Asked {
  pid_t tid;
  Slot* slot;
};

bool AllAnswered(const std::vector<Asked>& asked) {
  return std::all_of(asked.begin(), asked.end(), [](const Asked& a) {
    return (a.slot->word.load(std::memory_order_acquire) & kStateMask) == kTaken;
  });
}

void AwaitAnswers(Board& board, const std::vector<Asked>& asked) {
  timespec deadline{};
  ::clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_nsec += kAnswerWaitNs;
  deadline.tv_sec += deadline.tv_nsec / 1'000'000'000;
  deadline.tv_nsec %= 1'000'000'000;
  while (!AllAnswered(asked)) {
    if (::sem_clockwait(&board.answered, CLOCK_MONOTONIC, &deadline) != 0 && errno != EINTR) {
      return;  // the time is up
    }
  }
}

void AppendOtherThreads(Board& board, std::string& out, std::size_t limit) {
  const std::lock_guard lock(board.dumping);
  FreeAnsweredLate(board);
  std::vector<Asked> asked;
  for (const pid_t tid : OtherThreads()) {
    if (asked.size() == kMaxThreads) break;
    Slot* slot = ClaimSlot(board, tid);
    if (slot == nullptr) continue;
    if (::syscall(SYS_tgkill, ::getpid(), tid, DumpSignal()) != 0) {
      slot->word.store(kFree, std::memory_order_release);  // it has ended meanwhile
      continue;
    }
    asked.push_back({tid, slot});
  }
  AwaitAnswers(board, asked);
  for (const Asked& a : asked) {
    std::uint32_t asked_word = Word(a.tid, kAsked);
    const bool answered =
        !a.slot->word.compare_exchange_strong(asked_word, kFree, std::memory_order_acq_rel) &&
        (asked_word & kStateMask) == kTaken;
    if (out.size() < limit) {
      out.append("\nthread ").append(std::to_string(a.tid));
      out.append(answered ? " [interrupted]:\n" : " [no answer]:\n");
      // frames[0] is the handler's own
      if (answered) AppendFrames(out, a.slot->frames + 1, a.slot->depth - 1, limit);
    }
    if (answered) a.slot->word.store(kFree, std::memory_order_release);
  }
}

}  // namespace

ThrowSites::ThrowSites() {
  ++t_throw_site.recording;
}

ThrowSites::~ThrowSites() {
  if (--t_throw_site.recording == 0) t_throw_site.object = nullptr;
}

std::string StackTrace(std::size_t limit) {
  void* frames[kMaxFrames];
  const int depth = ::backtrace(frames, kMaxFrames);
  std::string out = "thread " + std::to_string(ThisThread()) + " [running]:\n";
  AppendFrames(out, frames, depth, limit);
  if (out.size() > limit) out.resize(limit);
  return out;
}

std::string AllStacks(std::size_t limit) {
  std::string out;
  AppendCallingThread(out, limit);
  if (out.size() < limit) {
    if (Board* board = Install()) AppendOtherThreads(*board, out, limit);
  }
  if (out.size() > limit) out.resize(limit);
  return out;
}

}  // namespace consolelog
