// The process-wide settings, made here and nowhere else: signal dispositions, the descriptor
// limit and the allocator's behaviour. Set once at start-up, before any thread or descriptor of
// the program exists; main only wires them in.
#pragma once

namespace startup {

// Restores the default actions of SIGPIPE and SIGTERM and unblocks both, whatever the parent
// left ignored or blocked: a broken standard output and a stop request end the process. What a
// broken pipe then does to a write is stated at consolelog::WriteAll.
void RestoreDefaultSignals();

// Raises the soft descriptor limit to the hard one: idle connections cost a descriptor each.
// A failure leaves the limit as it was.
void RaiseDescriptorLimit();

// The above, then malloc kept to two arenas (one per thread would each hold freed memory of its
// own): the first thing main does.
void SetProcessPolicy();

// Gives the heap's free memory back to the system. Wired to the server, which calls it after a
// burst of connections or a large request: both leave freed memory malloc would otherwise keep.
void TrimFreedMemory();

}  // namespace startup
