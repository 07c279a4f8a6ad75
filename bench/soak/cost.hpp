// The exporter's CPU per scrape, for the soak's judge: `soak_client cost --pid PID [options]`.
//
//   cost --pid PID [--port N] [--scrapes N] [--rounds N]
//       rounds (7) of keep-alive scrapes (500 each) on one connection; for each round the CPU
//       time of every thread of the process PID (from schedstat, in nanoseconds) over the scrapes
//       it served meanwhile, its own counter of them read from the round's first and last
//       answers, so the steady load's scrapes count too. Writes one stamped event:
//         cost us_per_scrape=MEDIAN rounds=N scrapes=N each=US,US,...
#pragma once

namespace soak {

// Measures as above; 2 when the command line is wrong, 1 when the exporter cannot be measured.
int Cost(int argc, char** argv);

}  // namespace soak
