# Judges one soak run (scripts/soak.sh) and prints its figures; exits 1 when a check fails.
#
# Input: the run's records merged in time order, one a line, "TIME SOURCE ...":
#   TIME phase start|clear N METER FAULT BOUND   a fault put on / taken off a meter
#   TIME mark schedule|end                       the fault schedule begins / the load ends
#   TIME client EVENT ...                        the load client's events (bench/soak); a
#                                                "misplaced" one fails the run whatever the fault
#   TIME out LINE / TIME err LINE                the exporter's standard output / error
#   TIME proc RSS_KIB FDS THREADS                the exporter's /proc figures, every 0.37 s
#   TIME mark hostile begin|end|settled          a stretch of hostile clients begins / its last
#                                                attack ends / the exporter has had time to settle
#   TIME mark attack start|done KIND             one attack of the stretch
#   TIME hostile KIND key=value ...              an attack's figures (bench/soak, hostile.cpp)
#   TIME hostile-fail KIND REASON                an answer the attack was not owed
#   TIME mark cost before|after                  a measure of the scrape's cost begins, before
#                                                a stretch of hostile clients or once it settled
#   TIME cost us_per_scrape=US ...               its figures (bench/soak, cost.hpp)
#   TIME cost-fail REASON                        a measure that could not be made
# Variables: idle (idle connections asked for), rss_bound_kib, alive (1 when the same process
# still runs at the end), pid, seconds (length of the run); for the hostile clients
# hostile_after_kib (resident memory once they are gone, above the figure before them),
# hostile_peak_kib (the same while they run), sendq_bound_kib (the largest send queue the
# exporter may let one never-reading client pin), scrape_bound_ms (the slowest scrape on a
# connection of its own while other clients stream endless bodies), fds_kept (descriptors that
# may stay open once scrapes have overlapped: the process collector keeps the /proc files it
# opened for each concurrent scrape, up to a fixed number of sets), cost_ratio_bound (the CPU
# per scrape after a stretch over the CPU per scrape before it).
#
# The scrape's cost is the exporter's own CPU time over the scrapes it served, so the machine's
# other work hardly moves it; of the measures before a stretch and of those after it, the least
# of each counts: the one least disturbed, while a lasting slowdown shows in every one.
#
# An error line belongs to the newest fault whose window holds it: from the fault's start until
# half a second after its meter's values were seen correct again. Outside every window, after
# the first scrape that showed both meters correct, an error line is a failure.

function fail(msg) {
  failures++
  if (failures <= 40) print "FAIL: " msg
}

function owner(t,    p) {
  for (p = phases; p >= 1; p--) {
    if (start[p] <= t && (closeAt[p] == "" || t <= closeAt[p])) return p
  }
  return 0
}

function exceptionText(code) {
  return "modbus: exception '" code "' (" (code in exname ? exname[code] : "unknown") ")"
}

# Whether a cause may be seen while FAULT is on (or its last answers are still arriving).
function allowed(fault, cause) {
  if (fault == "silent") return cause == "serial: timeout"
  if (fault == "bad-crc") return cause ~ /^modbus: response crc '[0-9a-f]+' does not match expected '[0-9a-f]+'$/
  if (fault == "other-slave") return cause == "modbus: response slave id '1' does not match request '126'"
  if (fault == "bad-count") return cause == "modbus: response data size '4' does not match count '2'"
  if (fault ~ /^exception:/) return cause == exceptionText(substr(fault, 11))
  if (fault == "unplug") {  # a read under way when the line goes finds its end of file
    return cause == "input/output error" || cause == "no such file or directory" || cause == "serial: device has gone away"
  }
  if (fault == "pieces") return 0
  if (fault == "slow-late") return cause == "serial: timeout" || cause ~ /^modbus: /
  if (fault == "late-answers") return cause == "serial: timeout"  # each waited out, none spoils the next
  return cause ~ /^modbus: /  # garbage, other-function, wrong-quantity: the rest of an answer
}                             # can spoil the next one too

# Whether a cause is the one that proves FAULT was seen.
function telling(fault, cause) {
  if (fault == "garbage") return cause ~ /^modbus: unknown function code  [0-9a-f]+$/
  if (fault == "other-function") return cause == "modbus: unknown function code  3"
  if (fault == "wrong-quantity") return cause ~ /^modbus: /
  if (fault == "slow-late") return cause == "serial: timeout"
  return allowed(fault, cause)
}

function errorLine(t, line,    p, name, cause, at, shown) {
  at = index(line, "ERR error=\"reading ")
  line = substr(line, at + 19)
  at = index(line, ": ")
  name = substr(line, 1, at - 1)
  cause = substr(line, at + 2)
  sub(/"$/, "", cause)
  if (!(name in readingIndex)) fail("error line names no reading: " line)
  p = owner(t)
  if (p == 0) {
    if (!warm) { startupErrors++; return }
    fail(sprintf("error line at +%.1f s outside every fault: %s: %s", t - t0, name, cause))
    return
  }
  errors[p]++
  shown = cause  # CRC values differ from frame to frame; counted as one cause
  if (shown ~ /^modbus: response crc /) gsub(/'[0-9a-f]+'/, "'%x'", shown)
  if (!((p, shown) in causes)) causeList[p] = causeList[p] SUBSEP shown
  causes[p, shown]++
  if (!allowed(fault[p], cause)) fail(sprintf("phase %d (%s): unexpected error: %s: %s", p, fault[p], name, cause))
  if (telling(fault[p], cause)) told[p]++
  if (cause == "input/output error" && ioAt[p] == "") ioAt[p] = t
  if (cause == "no such file or directory" && enoentAt[p] == "") enoentAt[p] = t
  # A whole cycle of timeouts: the sixteen readings in register order, one after the other.
  if (cause == "serial: timeout") {
    if (readingIndex[name] == run[p] + 1) run[p]++
    else run[p] = readingIndex[name] == 1 ? 1 : 0
    if (run[p] == 1) runFrom[p] = t
    if (run[p] == 16) { fullCycles[p]++; cycleSeconds[p] = t - runFrom[p]; run[p] = 0 }
  } else {
    run[p] = 0
  }
}

function outLine(t, line) {
  gsub(/\033\[[0-9;]*m/, "", line)
  if (line ~ / INF starting$/) { startings++; return }
  if (index(line, "ERR error=\"")) { errorLine(t, line); return }
  if (line ~ /http server started on /) { listening = 1; return }
  if (listening) fail("unexpected line on standard output: " line)  # before it: the banner
}

function errLine(t, line,    p) {
  p = owner(t)
  if (p && fault[p] == "unplug" && line ~ /^[0-9]+\/[0-9]+\/[0-9]+ [0-9:]+ serial: could not restore setting: /) {
    stderrLines[p]++
    return
  }
  fail("unexpected line on standard error: " line)
}

function stateEvent(t, device, state,    p) {
  now[device] = state
  if (!warm) {
    if (now[0] == "correct" && now[1] == "correct") { warm = 1; warmAt = t }
    return
  }
  p = lastPhase[device]
  if (p && !recovered[p]) {
    if (state != "correct") { affected[p] = 1; return }
    if (clear[p] != "") { recovered[p] = 1; recovery[p] = t - clear[p]; closeAt[p] = t + 0.5 }
    return
  }
  if (state != "correct") fail(sprintf("device%d shows %s values at +%.1f s with no fault on it", device, state, t - t0))
}

function phaseEvent(t, what, p, m, f, b) {
  if (what == "start") {
    phases = p > phases ? p : phases
    start[p] = t; meter[p] = m; fault[p] = f; bound[p] = b
    lastPhase[m] = p
    return
  }
  clear[p] = t
  if (now[m] == "correct") {  # the fault never showed in the values, or was over before it cleared
    recovered[p] = 1; recovery[p] = 0; closeAt[p] = t + 1.5
  }
}

function keyed(text, key,    n, i, kv, parts) {
  n = split(text, parts, " ")
  for (i = 1; i <= n; i++) {
    split(parts[i], kv, "=")
    if (kv[1] == key) return kv[2]
  }
  return ""
}

function clientEvent(t, rest,    kind, f) {
  kind = substr(rest, 1, index(rest " ", " ") - 1)
  if (kind == "state") {
    split(rest, f, " ")
    stateEvent(t, substr(f[2], 7) + 0, f[3])
  } else if (kind == "fail") {
    scrapeFailures++
    fail("scrape: " substr(rest, 6))
  } else if (kind == "misplaced") {  # under any fault, a value is its own or 0
    split(rest, f, " ")
    fail(sprintf("%s %s showed %s at +%.1f s: another reading's value, not its own or 0", f[2], f[3], f[4], t - t0))
  } else if (kind == "restart") {
    fail("process_start_time_seconds changed: " rest)
  } else if (kind == "sample") {
    if (firstFds == "" && schedule) { firstFds = keyed(rest, "open_fds"); firstRss = keyed(rest, "rss") }
    if (!ended) { lastFds = keyed(rest, "open_fds"); lastRss = keyed(rest, "rss") }
  } else if (kind == "summary") {
    summary = rest
  }
}

function procSample(t, rss, fds, threads) {
  if (!schedule || ended) return
  samples++
  timeAt[samples] = t; rssAt[samples] = rss; fdsAt[samples] = fds; threadsAt[samples] = threads
}

# Smallest of the samples of ARR taken from FROM to TO: a poll cycle's two workers and a passing
# connection come and go, what stays is the floor.
function least(arr, from, to,    i, m) {
  m = ""
  for (i = 1; i <= samples; i++) {
    if (timeAt[i] >= from && timeAt[i] <= to && (m == "" || arr[i] + 0 < m + 0)) m = arr[i]
  }
  return m
}

function most(arr,    i, m) {
  m = ""
  for (i = 1; i <= samples; i++) if (m == "" || arr[i] + 0 > m + 0) m = arr[i]
  return m
}

function mib(kib) { return sprintf("%.2f", kib / 1024) }

function mostIn(arr, from, to,    i, m) {
  m = ""
  for (i = 1; i <= samples; i++) {
    if (timeAt[i] >= from && timeAt[i] <= to && (m == "" || arr[i] + 0 > m + 0)) m = arr[i]
  }
  return m
}

function costEvent(us,    k) {
  k = costWhen == "before" ? stretches + 1 : stretches
  if (costWhen == "before") {
    costBeforeN[k]++
    if (!(k in costBefore) || us < costBefore[k]) costBefore[k] = us
  } else {
    costAfterN[k]++
    if (!(k in costAfter) || us < costAfter[k]) costAfter[k] = us
  }
}
# The scrape's cost after stretch K against before it.
function checkCost(k,    ratio) {
  if (!(k in costBefore) || !(k in costAfter)) {
    fail(sprintf("hostile stretch %d: the scrape's cost was not measured before and after it", k))
    costLine[k] = sprintf("| scrape cost, stretch %d | not measured |", k)
    return
  }
  ratio = costBefore[k] > 0 ? costAfter[k] / costBefore[k] : 0
  if (ratio > cost_ratio_bound) fail(sprintf("hostile stretch %d: a scrape costs %.1f us of CPU after it against %.1f us before (%.2fx, bound %.2fx)", k, costAfter[k], costBefore[k], ratio, cost_ratio_bound))
  costLine[k] = sprintf("| scrape cost, stretch %d | %.1f us of CPU a scrape before, %.1f us after: %.2fx (bound %.2fx); the least of %d and of %d measures, each the median of rounds of keep-alive scrapes, the exporter's CPU over every scrape it served |", k, costBefore[k], costAfter[k], ratio, cost_ratio_bound, costBeforeN[k], costAfterN[k])
}
function hostileMark(t, what) {
  if (what == "begin") { stretches++; stretchBegin[stretches] = t }
  if (what == "end") stretchEnd[stretches] = t
  if (what == "settled") stretchSettled[stretches] = t
}

function attackMark(t, what, kind) {
  if (what == "start") { attacks++; attackKind[attacks] = kind; attackStart[attacks] = t; attackStretch[attacks] = stretches }
  if (what == "done") attackDone[attacks] = t
}

# The checks of one stretch of hostile clients, against the figures of the seconds before it.
function checkStretch(k,    b, e, z, base, after, peak, thrBase, thrPeak, fdsBase, fdsAfter) {
  b = stretchBegin[k]; e = stretchEnd[k]; z = stretchSettled[k]
  if (e == "" || z == "") { fail(sprintf("hostile stretch %d did not end", k)); return }
  base = least(rssAt, b - 4, b); after = least(rssAt, z - 4, z); peak = mostIn(rssAt, b, e)
  thrBase = mostIn(threadsAt, b - 8, b); thrPeak = mostIn(threadsAt, b, e)
  fdsBase = least(fdsAt, b - 4, b); fdsAfter = least(fdsAt, z - 4, z)
  stretchBase[k] = base
  if (base == "" || after == "") { fail(sprintf("hostile stretch %d: no /proc samples around it", k)); return }
  if (thrPeak + 0 > thrBase + 0) fail(sprintf("hostile stretch %d: threads rose from %d to %d", k, thrBase, thrPeak))
  if (peak - base > hostile_peak_kib) fail(sprintf("hostile stretch %d: resident memory rose by %d KiB while it ran (bound %d KiB)", k, peak - base, hostile_peak_kib))
  if (after - base > hostile_after_kib) fail(sprintf("hostile stretch %d: resident memory %d KiB above the figure before it once it was over (bound %d KiB)", k, after - base, hostile_after_kib))
  if (fdsAfter - fdsBase > fds_kept) fail(sprintf("hostile stretch %d: open descriptors %d before it, %d after it (%d may stay)", k, fdsBase, fdsAfter, fds_kept))
  stretchLine[k] = sprintf("| hostile clients, stretch %d | resident %s MiB before, %s MiB peak, %s MiB after (%+d KiB; bounds +%d peak, +%d after); threads %s before, %s at most; descriptors %s before, %s at most, %s after |", k, mib(base), mib(peak), mib(after), after - base, hostile_peak_kib, hostile_after_kib, thrBase, thrPeak, fdsBase, mostIn(fdsAt, b, e), fdsAfter)
}

# What one attack's own figures must show.
function checkAttack(a,    kind, f) {
  kind = attackKind[a]; f = figures[a]
  if (attackDone[a] == "") { fail("attack " kind " did not end"); return }
  if (f == "") { fail("attack " kind " wrote no figures"); return }
  sub(/^[^ ]+ /, "", f)
  if ((kind == "idle" || kind == "slow") && !(keyed(f, "open") == keyed(f, "count") && keyed(f, "answered") == keyed(f, "count"))) {
    fail(sprintf("attack %s: %s", kind, f))
  }
  if (kind == "fields" && !(keyed(f, "open") == keyed(f, "count") && keyed(f, "answered") == keyed(f, "count") && keyed(f, "closed") == keyed(f, "count"))) {
    fail(sprintf("attack fields: %s", f))
  }
  if ((kind == "body-length" || kind == "body-chunks") && keyed(f, "scrape_ms_max") + 0 > scrape_bound_ms) {
    fail(sprintf("attack %s: a scrape took %s ms while bodies streamed (bound %d ms)", kind, keyed(f, "scrape_ms_max"), scrape_bound_ms))
  }
  if (kind == "partial" && keyed(f, "open") != keyed(f, "count")) {
    fail(sprintf("attack partial: %s", f))
  }
  if (kind == "gzip-pipeline" && !(keyed(f, "answered") + 0 > 0)) {
    fail(sprintf("attack gzip-pipeline: no pipelined scrape answered: %s", f))
  }
  if (kind == "gzip-pipeline" && keyed(f, "scrape_ms_max") + 0 > scrape_bound_ms) {
    fail(sprintf("attack gzip-pipeline: a scrape took %s ms beside the pipeliner (bound %d ms)", keyed(f, "scrape_ms_max"), scrape_bound_ms))
  }
  if (kind == "pipeline" && keyed(f, "sendq_max_kib") + 0 > sendq_bound_kib) {
    fail(sprintf("attack pipeline: one connection pins %s KiB of send queue (bound %d KiB)", keyed(f, "sendq_max_kib"), sendq_bound_kib))
  }
  attackFigures[a] = f
}

BEGIN {
  split("Voltage A-N|Voltage B-N|Voltage C-N|Voltage A-B|Voltage B-C|Voltage A-C|Current A|Current B|Current C|Apparent Power A|Apparent Power B|Apparent Power C|Active Power A|Active Power B|Active Power C|Freaquency", reading, "|")
  for (i = 1; i <= 16; i++) readingIndex[reading[i]] = i
  split("illegal function|illegal data address|illegal data value|server device failure|acknowledge|server device busy|Negative Acknowledge|memory parity error", names, "|")
  for (i = 1; i <= 8; i++) exname[i] = names[i]
  exname[10] = "gateway path unavailable"
  exname[11] = "gateway target device failed to respond"
}

NR == 1 { t0 = $1 }
{
  t = $1; source = $2
  rest = $0; sub(/^[^ ]+ [^ ]+ ?/, "", rest)
}
source == "phase" { phaseEvent(t, $3, $4 + 0, $5 + 0, $6, $7 + 0); next }
source == "mark" && $3 == "schedule" { schedule = 1; next }
source == "mark" && $3 == "end" { ended = 1; next }
source == "client" { clientEvent(t, rest); next }
source == "out" { outLine(t, rest); next }
source == "err" { errLine(t, rest); next }
source == "proc" { procSample(t, $3, $4, $5); next }
source == "mark" && $3 == "hostile" { hostileMark(t, $4); next }
source == "mark" && $3 == "attack" { attackMark(t, $4, $5); next }
source == "hostile" { figures[attacks] = rest; next }
source == "hostile-fail" { hostileFailures++; fail("hostile " rest); next }
source == "mark" && $3 == "cost" { costWhen = $4; next }
source == "cost" { costEvent(keyed(rest, "us_per_scrape") + 0); next }
source == "cost-fail" { fail("the scrape's cost: " rest); next }

END {
  # ---- the faults
  for (p = 1; p <= phases; p++) {
    f = fault[p]
    if (clear[p] == "") { fail(sprintf("phase %d (%s) never cleared", p, f)); continue }
    if (f != "pieces" && !affected[p]) fail(sprintf("phase %d (%s on device%d): the values never showed it", p, f, meter[p]))
    if (!recovered[p]) fail(sprintf("phase %d (%s on device%d): values not correct again by the end", p, f, meter[p]))
    else if (recovery[p] > bound[p]) fail(sprintf("phase %d (%s on device%d): values correct again only after %.1f s (bound %d s)", p, f, meter[p], recovery[p], bound[p]))
    if (f == "silent" && !fullCycles[p]) fail(sprintf("phase %d (silent): no whole cycle of sixteen timeouts", p))
    if (f == "unplug" && !(ioAt[p] != "" && enoentAt[p] != "" && ioAt[p] <= enoentAt[p])) {
      fail(sprintf("phase %d (unplug): not \"input/output error\" followed by \"no such file or directory\"", p))
    }
    if (f != "pieces" && f != "silent" && f != "unplug" && !told[p]) fail(sprintf("phase %d (%s): no error line naming it", p, f))
  }
  if (startings != 1) fail("\"starting\" written " startings + 0 " times: the process restarted")
  if (!alive) fail("the exporter (pid " pid ") is gone or was replaced")
  if (!warm) fail("the two meters' values were never both correct")

  # ---- the load
  if (summary == "") fail("the load client wrote no summary")
  idleOpen = keyed(summary, "idle_open"); idleAnswered = keyed(summary, "idle_answered")
  if (summary != "" && (idleOpen != idle || idleAnswered != idle)) {
    fail(sprintf("idle connections: %s of %d opened, %s still served at the end", idleOpen, idle, idleAnswered))
  }

  # ---- resources: the first seconds of the schedule against the last ones
  first = timeAt[1]; last = timeAt[samples]
  fdsStart = least(fdsAt, first, first + 4); fdsEnd = least(fdsAt, last - 4, last)
  thrStart = least(threadsAt, first, first + 4); thrEnd = least(threadsAt, last - 4, last)
  rssStart = rssAt[1]; rssEnd = rssAt[samples]; rssPeak = most(rssAt)
  if (samples < 10) fail("fewer than ten /proc samples")
  else {
    if (fdsEnd - fdsStart > fds_kept) fail(sprintf("open descriptors grew from %d to %d (%d may stay)", fdsStart, fdsEnd, fds_kept))
    if (thrEnd + 0 > thrStart + 0) fail(sprintf("threads grew from %d to %d", thrStart, thrEnd))
    if (rssEnd - rssStart > rss_bound_kib) fail(sprintf("resident memory grew by %d KiB (bound %d KiB)", rssEnd - rssStart, rss_bound_kib))
  }

  # ---- the hostile clients
  if (!stretches) fail("no hostile clients were run")
  for (k = 1; k <= stretches; k++) { checkStretch(k); checkCost(k) }
  for (a = 1; a <= attacks; a++) checkAttack(a)

  # ---- figures
  printf "\n## Soak: %d s, %d fault phases, %d hostile stretch(es), exporter pid %s\n\n", seconds, phases, stretches, pid
  print "| figure | value |"
  print "|---|---|"
  printf "| scrapes | %s in all (%s/s), %d failed |\n", keyed(summary, "scrapes"), keyed(summary, "rate"), scrapeFailures
  printf "| keep-alive scrape latency | p50 %s ms, p99 %s ms, max %s ms |\n", keyed(summary, "keepalive_p50_ms"), keyed(summary, "keepalive_p99_ms"), keyed(summary, "keepalive_max_ms")
  printf "| scrape on a new connection | %s of them: p50 %s ms, p99 %s ms, max %s ms |\n", keyed(summary, "churn_count"), keyed(summary, "churn_p50_ms"), keyed(summary, "churn_p99_ms"), keyed(summary, "churn_max_ms")
  printf "| idle keep-alive connections | %s held open, %s still served at the end |\n", idleOpen, idleAnswered
  printf "| meter samples out of their field | %s |\n", keyed(summary, "misplaced") == "" ? "-" : keyed(summary, "misplaced")
  printf "| open descriptors (/proc) | %s at the start, %s at the end, %s at most |\n", fdsStart, fdsEnd, most(fdsAt)
  printf "| process_open_fds (scraped) | %s first, %s last |\n", firstFds, lastFds
  printf "| threads | %s at the start, %s at the end, %s at most |\n", thrStart, thrEnd, most(threadsAt)
  printf "| resident memory (VmRSS) | %s MiB at the start, %s MiB peak, %s MiB at the end: %+d KiB (bound +%d KiB) |\n", mib(rssStart), mib(rssPeak), mib(rssEnd), rssEnd - rssStart, rss_bound_kib
  printf "| restarts | %s (\"starting\" written %d time(s), process_start_time_seconds constant) |\n", (alive && startings == 1) ? "none" : "yes", startings
  printf "| error lines before both meters were first read | %d |\n", startupErrors
  for (k = 1; k <= stretches; k++) { print stretchLine[k]; print costLine[k] }
  printf "| hostile answers not owed | %d |\n", hostileFailures
  print ""
  print "| stretch | attack | s | its figures | resident peak above before, KiB | threads at most | descriptors at most |"
  print "|---|---|---|---|---|---|---|"
  for (a = 1; a <= attacks; a++) {
    k = attackStretch[a]
    # at least one sample: the window reaches to the next one after a short attack
    to = attackDone[a] + 0.4
    printf "| %d | %s | %.1f | %s | %+d | %s | %s |\n", k, attackKind[a], attackDone[a] - attackStart[a], attackFigures[a] == "" ? "-" : attackFigures[a], mostIn(rssAt, attackStart[a], to) - stretchBase[k], mostIn(threadsAt, attackStart[a], to), mostIn(fdsAt, attackStart[a], to)
  }
  print ""
  print "| # | meter | fault | s | error lines | causes (count) | values correct again after s (bound) |"
  print "|---|---|---|---|---|---|---|"
  for (p = 1; p <= phases; p++) {
    n = split(substr(causeList[p], 2), list, SUBSEP)
    text = ""
    for (i = 1; i <= n; i++) text = text (i > 1 ? "; " : "") list[i] " (" causes[p, list[i]] ")"
    if (fullCycles[p]) text = text sprintf("; %d whole timeout cycle(s), %.1f s each", fullCycles[p], cycleSeconds[p])
    if (stderrLines[p]) text = text sprintf("; standard error: %d restore-setting line(s)", stderrLines[p])
    back = !recovered[p] ? "never" : affected[p] ? sprintf("%.2f", recovery[p]) : "stayed correct"
    printf "| %d | device%d | %s | %.0f | %d | %s | %s (%d) |\n", p, meter[p], fault[p], clear[p] - start[p], errors[p], text == "" ? "none" : text, back, bound[p]
  }
  print ""
  if (failures) { printf "soak: %d check(s) failed\n", failures; exit 1 }
  print "soak: every check passed"
}
