-- Prints one machine-readable summary line when a wrk run ends; bench/run reads it.
-- Only `done` is defined here, so wrk keeps its fast path (no per-response Lua calls).
function done(summary, latency, requests)
  local e = summary.errors
  io.write(string.format(
    "BENCH requests=%d duration_us=%d p99_us=%.0f connect=%d read=%d write=%d timeout=%d non2xx=%d\n",
    summary.requests, summary.duration, latency:percentile(99.0),
    e.connect, e.read, e.write, e.timeout, e.status))
end
