// The program's own __cxa_throw, in front of the C++ runtime's. Nothing else lives here: this
// file must see no declaration of __cxa_throw as a function that never returns, for the
// compiler then keeps a frame of its own on the stack that every unwinding has to cross.
#include "throwsite.hpp"

#include <dlfcn.h>
#include <execinfo.h>

#include <bit>
#include <cstdlib>
#include <typeinfo>

namespace consolelog::detail {

constinit thread_local ThrowSite t_throw_site;

namespace {

using ThrowFunction = void (*)(void*, std::type_info*, void (*)(void*));

ThrowFunction RuntimeThrow() {
  static const ThrowFunction next = std::bit_cast<ThrowFunction>(::dlsym(RTLD_NEXT, "__cxa_throw"));
  if (next == nullptr) std::abort();
  return next;
}

}  // namespace
}  // namespace consolelog::detail

// Every throw of the program comes here first. Under a ThrowSites the thread keeps the frames
// it is thrown from (the one cost of a throw there: one walk of the stack, no name look-up);
// elsewhere it costs a store. Then a jump, not a call, to the runtime's, which raises the
// exception as ever.
extern "C" void __cxa_throw(void* object, std::type_info* type, void (*destroy)(void*)) {
  consolelog::detail::ThrowSite& site = consolelog::detail::t_throw_site;
  site.object = nullptr;
  if (site.recording > 0) {
    site.depth = ::backtrace(site.frames, consolelog::detail::kMaxFrames);
    site.object = object;
  }
  consolelog::detail::RuntimeThrow()(object, type, destroy);
}
