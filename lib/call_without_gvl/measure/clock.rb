# frozen_string_literal: true

module CallWithoutGvl
  module Measure
    # Time on the monotonic clock, and the process's CPU time.
    module Clock
      def now = Process.clock_gettime(Process::CLOCK_MONOTONIC)

      def elapsed
        start = now
        yield
        now - start
      end

      def cpu_time
        clock = Process::CLOCK_PROCESS_CPUTIME_ID
        start = Process.clock_gettime(clock)
        yield
        Process.clock_gettime(clock) - start
      end
    end
  end
end
