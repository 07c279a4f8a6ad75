// Linked into every fuzz target, so that a target run by hand stops at the first finding just
// as under scripts/fuzz.sh. The environment's own *SAN_OPTIONS still take precedence.
extern "C" const char* __ubsan_default_options();
extern "C" const char* __asan_default_options();

extern "C" const char* __ubsan_default_options() {
  return "halt_on_error=1:print_stacktrace=1";
}
extern "C" const char* __asan_default_options() {
  return "abort_on_error=0:detect_leaks=1";
}
