# frozen_string_literal: true

require_relative "clock"

module CallWithoutGvl
  module Measure
    # Threads left in native code by interrupts that could not end them. The
    # interpreter's exit waits for every thread, and would wait for these
    # for good (SIGTERM too): once the rest of the exit is done (a test
    # framework has printed its results), the process waits AT_EXIT seconds
    # for them, then says so and ends with status 1.
    module Stuck
      AT_EXIT = 5

      @threads = {}

      class << self
        include Clock

        # +thread+, for the message at exit; its description.
        def add(thread)
          @threads[thread] ||= describe(thread)
          return if @at_exit

          @at_exit = true
          at_exit { leave }
        end

        def threads = @threads.select { |thread, _| thread.alive? }

        # The thread and where it is: its innermost frames outside the probe.
        def describe(thread)
          mine = File.expand_path("..", __dir__)
          where = (thread.backtrace || []).reject { _1.start_with?(mine) }.first(2).join(", ")
          "#{thread.inspect[/\A#<Thread:0x\h+/]} #{thread.name.inspect}>#{" at #{where}" unless where.empty?}"
        end

        private

        def leave
          deadline = now + AT_EXIT
          @threads.each_key do |thread|
            thread.join([deadline - now, 0].max)
          rescue Exception # how it ended is no concern here
            nil
          end
          left = threads
          return if left.empty?

          $stdout.flush
          warn "call_without_gvl: #{left.size} #{left.size == 1 ? 'thread is' : 'threads are'} still in native code, " \
               "where an interrupt could not end #{left.size == 1 ? 'it' : 'them'}, #{AT_EXIT} s into the exit: " \
               "#{left.values.join('; ')}. Ending the process with status 1 rather than waiting for good."
          $stderr.flush
          exit!(1)
        end
      end
    end
  end
end
