# frozen_string_literal: true

module CallWithoutGvl
  module Support
    # Time on the monotonic clock, the one every figure is read on.
    module Clock
      module_function

      def now = Process.clock_gettime(Process::CLOCK_MONOTONIC)

      # Seconds the block took.
      def elapsed
        start = now
        yield
        now - start
      end
    end
  end
end
