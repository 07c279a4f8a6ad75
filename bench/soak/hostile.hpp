// The soak's hostile clients: `soak_client hostile KIND [options]`, one bounded attack a run.
//
//   idle --count N [--hold S]                 keep-alive connections held idle
//   slow --count N [--seconds S]              heads sent a byte a second
//   heads --count N --bytes B [--hold S]      unfinished heads of B bytes held at once
//   partial --count N --bytes B [--hold S]    the same of whole field lines, in two pieces each
//   gzip-pipeline --requests M [--seconds S]  one client pipelining gzip scrapes M at a time,
//                                             a plain scrape beside it timed
//   pipeline --count N --requests M [--hold S]  requests pipelined, answers never read
//   trailer|chunk-ext --bytes B [--seconds S] a trailer or chunk-size line that never ends
//   malformed                                 a table of bad requests, each owed 400 or 431
//   fields --count N [--hold S]               complete 1 MiB heads of tiny fields held at once
//   body-length|body-chunks --count N [--seconds S]  endless bodies streamed, scrapes timed
// Every attack also takes --port N (9555) and --deadline S (60), past which it gives up.
#pragma once

namespace soak {

// Runs the attack named by argv[2]; 2 when the command line is wrong.
int Hostile(int argc, char** argv);

}  // namespace soak
