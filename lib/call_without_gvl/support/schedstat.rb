# frozen_string_literal: true

module CallWithoutGvl
  module Support
    # What the kernel's scheduler says of this process's native threads.
    module Schedstat
      # The calling thread's time off the processor while it could have run
      # (waiting for one, on a loaded machine), from one look to the next.
      class Delay
        def initialize = look

        # Seconds since the last look, or nil where the kernel keeps no such
        # figure or the thread moved to another native thread meanwhile.
        def since
          before = [@tid, @delay]
          look
          @delay - before.last if before.first == @tid && before.last && @delay
        end

        private

        def look
          @tid = Thread.current.native_thread_id
          @delay = @tid && Schedstat.read(@tid)&.last
        end
      end

      module_function

      # The seconds that native thread +tid+ of this process has run on a
      # processor, and the seconds it has waited for one while it could run;
      # nil once it is gone, or where the kernel keeps no such figures.
      def read(tid)
        run, delay = File.read("/proc/self/task/#{tid}/schedstat").split
        [Integer(run) / 1e9, Integer(delay) / 1e9]
      rescue Errno::ENOENT, Errno::ESRCH, ArgumentError, TypeError
        nil
      end
    end
  end
end
