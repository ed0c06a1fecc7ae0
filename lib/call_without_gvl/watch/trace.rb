# frozen_string_literal: true

require "json"

module CallWithoutGvl
  module Watch
    # A session as Chrome's trace-event JSON, which Perfetto
    # (ui.perfetto.dev) and chrome://tracing open: a track per thread with
    # its spans held, released and waiting for the lock, and the stalls on
    # the holder's track, with where they were made in their args. Times are
    # microseconds from the session's start.
    module Trace
      module_function

      def to_h(session)
        origin = session.started
        tids = {}
        tid = ->(key) { tids[key] ||= tids.size + 1 }
        us = ->(seconds) { ((seconds - origin) * 1e6).round(3) }
        names = {}
        spans = session.each_span.map do |label, key, phase, from, to|
          names[key] = label
          { "name" => phase, "cat" => "gvl", "ph" => "X", "pid" => Process.pid, "tid" => tid.call(key),
            "ts" => us.call(from), "dur" => ((to - from) * 1e6).round(3) }
        end
        stalls = session.stalls.map { stall(_1, tid.call(_1.key), us) }
        session.stalls.each { names[_1.key] ||= _1.holder }
        threads = tids.map do |key, id|
          { "name" => "thread_name", "ph" => "M", "pid" => Process.pid, "tid" => id, "args" => { "name" => names[key] } }
        end
        { "traceEvents" => threads + spans + stalls, "displayTimeUnit" => "ms",
          "otherData" => { "threshold" => session.threshold, "dropped_spans" => session.dropped[:dropped_spans] } }
      end

      def stall(stall, tid, micros)
        { "name" => "stall", "cat" => "stall", "ph" => "X", "pid" => Process.pid, "tid" => tid,
          "ts" => micros.call(stall.start), "dur" => (stall.held * 1e6).round(3),
          "args" => { "location" => Report.location(stall.frames), "unknown" => Report.unknown(stall),
                      "kind" => stall.kind, "in_call" => in_call(stall), "frames" => stall.frames,
                      "waiters" => stall.waiters, "waited" => stall.waited.round(6), "test" => stall.test } }
      end

      # A call's own part of its stretch; nil for Ruby code.
      def in_call(stall)
        stall.in_call.round(6) if stall.kind == "call"
      end

      def write(session, path)
        File.write(path, JSON.generate(to_h(session)))
      end
    end
  end
end
