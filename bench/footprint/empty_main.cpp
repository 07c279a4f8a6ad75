// An empty program for footprint comparisons: linked as the exporter is, it shows what its
// libraries cost a process before any code of ours runs.
#include <unistd.h>

int main() {
  for (;;) ::pause();
}
