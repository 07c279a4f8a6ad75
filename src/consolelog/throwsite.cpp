// The program's own __cxa_throw, in front of the C++ runtime's: the linker sends every call of
// __cxa_throw in the program here (--wrap, from this library's link options), which holds whether
// the runtime is linked in or shared. Only throws made inside a shared libstdc++ itself pass by:
// the shipped programs link it in, tests and debug builds do not. Nothing else lives here: this
// file must see no declaration of __cxa_throw as a function that never returns, for the compiler
// then keeps a frame of its own on the stack that every unwinding has to cross.
#include "throwsite.hpp"

#include <execinfo.h>

#include <typeinfo>

// The runtime's own, under the name the linker gives it beside the wrapper.
extern "C" void __real___cxa_throw(void* object, std::type_info* type, void (*destroy)(void*));

namespace consolelog::detail {

constinit thread_local ThrowSite t_throw_site;

}  // namespace consolelog::detail

// Every throw of the program comes here first. Under a ThrowSites the thread keeps the frames
// it is thrown from (the one cost of a throw there: one walk of the stack, no name look-up);
// elsewhere it costs a store. Then a jump, not a call, to the runtime's, which raises the
// exception as ever.
extern "C" void __wrap___cxa_throw(void* object, std::type_info* type, void (*destroy)(void*)) {
  consolelog::detail::ThrowSite& site = consolelog::detail::t_throw_site;
  site.object = nullptr;
  if (site.recording > 0) {
    site.depth = ::backtrace(site.frames, consolelog::detail::kMaxFrames);
    site.object = object;
  }
  __real___cxa_throw(object, type, destroy);
}
