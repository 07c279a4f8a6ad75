// An empty program for footprint comparisons: linked against the exporter's shared libraries,
// it shows what those libraries cost a process before any code of ours runs.
#include <unistd.h>

int main() {
  for (;;) ::pause();
}
