#!/usr/bin/env bash
# The soak's judge (soak_report.awk) on small made-up runs: a sound run passes, and each fault
# the hostile clients and the slow meter are there to find makes it fail with its own line.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

# One run, "KNOB=VALUE ..." changing what a sound exporter would show. Times in seconds from
# 1000: the schedule at 1001, hostile clients 1010-1018 (settled by 1030), a slow meter with
# one late answer on device1 1032-1038, every answer late on device0 1039-1042, the end at 1045.
run() {
  awk -v knobs="$*" '
    function knob(name, fallback) { return name in k ? k[name] : fallback }
    BEGIN {
      n = split(knobs, kv, " ")
      for (i = 1; i <= n; i++) { split(kv[i], p, "="); k[p[1]] = p[2] }
      print "1000.0 out 12:00:00 INF starting"
      print "1000.1 client state device0 correct"
      print "1000.1 client state device1 correct"
      print "1001.0 mark schedule"
      for (t = 1001; t < 1045; t += 0.37) {
        during = t >= 1010 && t <= 1018; after = t > 1018
        rss = during ? knob("rss_during", 9000) : after ? knob("rss_after", 8200) : 8000
        fds = during ? 1020 : after ? knob("fds_after", 20) : 20
        threads = during ? knob("threads_during", 10) : 10
        printf "%.2f proc %d %d %d\n", t, rss, fds, threads
      }
      for (i = 1; i <= 3; i++) {
        print "1009.0 mark cost before"
        printf "1009.1 cost us_per_scrape=%s rounds=7 scrapes=500 each=-\n", i == 2 ? 60.0 : knob("cost_before", 61.5)
      }
      print "1010.0 mark hostile begin"
      print "1010.0 mark attack start idle"
      printf "1014.9 hostile idle count=1000 open=%s answered=1000 fresh_ms=1.0\n", knob("idle_open", 1000)
      print "1015.0 mark attack done idle"
      print "1015.0 mark attack start pipeline"
      printf "1017.9 hostile pipeline count=50 open=50 requests=1000 unfinished=0 sendq_max_kib=%s sendq_total_kib=3200 client_recvq_total_kib=0\n", knob("sendq", 64)
      if ("owed" in k) print "1017.9 hostile-fail malformed transfer_coding_identity: status 405 (want 400)"
      print "1018.0 mark attack done pipeline"
      print "1018.0 mark attack start partial"
      printf "1018.0 hostile partial count=1000 open=%s bytes=3999 sent_kib=3906 failed=0 seen=held:1000\n", knob("partial_open", 1000)
      print "1018.0 mark attack done partial"
      print "1018.0 mark attack start gzip-pipeline"
      printf "1018.0 hostile gzip-pipeline requests=16 answered=%s scrapes=300 scrape_ms_p50=0.3 scrape_ms_p99=1.2 scrape_ms_max=%s\n", knob("gzip_answered", 4000), knob("gzip_scrape_ms", 2.5)
      print "1018.0 mark attack done gzip-pipeline"
      print "1018.0 mark attack start fields"
      printf "1018.0 hostile fields count=16 open=16 unfinished=0 answered=%s closed=16 fresh_ms=2.0\n", knob("fields_answered", 16)
      print "1018.0 mark attack done fields"
      print "1018.0 mark attack start body-chunks"
      printf "1018.0 hostile body-chunks count=4 sent_kib=9000 ended=30 scrapes=70 scrape_ms_max=%s\n", knob("scrape_ms", 3.5)
      print "1018.0 mark attack done body-chunks"
      print "1018.0 mark hostile end"
      print "1030.0 mark hostile settled"
      if (knob("cost_after", 63) != "none") {
        for (i = 1; i <= 3; i++) {
          print "1030.1 mark cost after"
          # A measure disturbed by the machine'"'"'s other work is not the one that counts.
          printf "1030.2 cost us_per_scrape=%s rounds=7 scrapes=500 each=-\n", i == 1 ? 95.0 : knob("cost_after", 63)
        }
      }
      if ("cost_fail" in k) print "1030.3 cost-fail no schedstat for pid 1"
      print "1032.0 phase start 1 1 slow-late 3"
      print "1033.5 out 12:00:33 ERR error=\"reading Current A: serial: timeout\""
      print "1033.6 client state device1 mixed"
      if (knob("shifted", 0) == 0) print "1034.6 client state device1 correct"
      print "1038.0 phase clear 1 1 slow-late 3"
      if ("misplaced" in k) print "1035.2 client misplaced device1 VoltageAB 229.8"
      print "1039.0 phase start 2 0 late-answers 4"
      printf "1040.3 out 12:00:40 ERR error=\"reading Voltage A-N: %s\"\n", knob("late_cause", "serial: timeout")
      print "1040.4 client state device0 mixed"
      print "1042.0 phase clear 2 0 late-answers 4"
      print "1043.5 client state device0 correct"
      print "1045.0 mark end"
      print "1045.5 client summary scrapes=100 failures=0 rate=10 idle_open=3 idle_answered=3"
    }' | sort -s -k1,1n |
    awk -v idle=3 -v rss_bound_kib=4096 -v alive=1 -v pid=1 -v seconds=45 \
      -v hostile_after_kib=1024 -v hostile_peak_kib=65536 -v sendq_bound_kib=512 -v scrape_bound_ms=250 \
      -v cost_ratio_bound=1.1 -v fds_kept=24 -f "$here/soak_report.awk"
}

# KNOBS|what the verdict must say (empty: the run passes)
cases=(
  "|"
  "threads_during=1010|FAIL: hostile stretch 1: threads rose from 10 to 1010"
  "rss_during=120000|FAIL: hostile stretch 1: resident memory rose by 112000 KiB while it ran"
  "rss_after=40000|FAIL: hostile stretch 1: resident memory 32000 KiB above the figure before it"
  "fds_after=44|"
  "fds_after=45|FAIL: hostile stretch 1: open descriptors 20 before it, 45 after it (24 may stay)"
  "sendq=3842|FAIL: attack pipeline: one connection pins 3842 KiB of send queue"
  "idle_open=705|FAIL: attack idle: count=1000 open=705"
  "fields_answered=11|FAIL: attack fields: count=16 open=16 unfinished=0 answered=11"
  "scrape_ms=760.2|FAIL: attack body-chunks: a scrape took 760.2 ms while bodies streamed"
  "partial_open=980|FAIL: attack partial: count=1000 open=980"
  "gzip_answered=0|FAIL: attack gzip-pipeline: no pipelined scrape answered"
  "gzip_scrape_ms=310.5|FAIL: attack gzip-pipeline: a scrape took 310.5 ms beside the pipeliner"
  "cost_after=66|"
  "cost_after=66.1|FAIL: hostile stretch 1: a scrape costs 66.1 us of CPU after it against 60.0 us before (1.10x"
  "cost_after=none|FAIL: hostile stretch 1: the scrape's cost was not measured before and after it"
  "cost_fail=1|FAIL: the scrape's cost: no schedstat for pid 1"
  "owed=1|FAIL: hostile malformed transfer_coding_identity: status 405 (want 400)"
  "shifted=1|FAIL: phase 1 (slow-late on device1): values not correct again by the end"
  "misplaced=1|FAIL: device1 VoltageAB showed 229.8 at +35.2 s: another reading's value"
  "late_cause=modbus:_response_crc|FAIL: phase 2 (late-answers): unexpected error"
)
failed=0
for case in "${cases[@]}"; do
  knobs=${case%%|*} want=${case#*|}
  status=0
  out=$(run "$knobs") || status=$?
  if [ -z "$want" ]; then
    [ $status -eq 0 ] || { echo "a sound run fails:"; echo "$out"; failed=1; }
  elif [ $status -eq 0 ] || ! grep -qF -- "$want" <<<"$out"; then
    echo "with $knobs: want \"$want\" and a failing verdict (status $status), got:"
    grep '^FAIL' <<<"$out" || echo "(no FAIL line)"
    failed=1
  fi
done
[ $failed -eq 0 ] && echo "the soak's judge finds every fault of the table"
exit $failed
