# frozen_string_literal: true

require_relative "clock"
require_relative "others"

module CallWithoutGvl
  module Support
    # Threads left in native code by interrupts that could not end them. The
    # interpreter's exit waits for every thread, and would wait for these
    # for good (SIGTERM too).
    #
    # So, once a thread is stuck, the exit is watched: a thread of ours waits
    # until the interpreter takes the threads down, which it does once every
    # at_exit hook has run (a test framework's, and so its after_run hooks
    # and its results, included). Then it gives the stuck threads AT_EXIT
    # seconds to end. Should any still be there, it says so, prints the error
    # that ends the process as Ruby would have, and ends the process with the
    # status it would have had: the script's own, or its framework's.
    module Stuck
      AT_EXIT = 5

      @threads = {}

      class << self
        # +thread+, for the message at exit; its description.
        def add(thread)
          @threads[thread] ||= describe(thread)
          return if @watched

          @watched = true
          at_exit { watch_the_exit }
        end

        def threads = @threads.select { |thread, _| thread.alive? }

        # The thread and where it is: its innermost frames outside the probe.
        def describe(thread)
          mine = File.expand_path("..", __dir__)
          where = (thread.backtrace || []).reject { _1.start_with?(mine) }.first(2).join(", ")
          "#{Others.describe(thread)}#{" at #{where}" unless where.empty?}"
        end

        private

        # Run as an at_exit hook: what the process ends with so far, and any
        # exit that a later hook asks for; and the thread that waits for the
        # interpreter to take the threads down.
        def watch_the_exit
          @ending = $!
          @exits = TracePoint.new(:raise) do |point|
            @ending = point.raised_exception if Thread.current == Thread.main && point.raised_exception.is_a?(SystemExit)
          end
          @exits.enable
          watcher = Thread.new do
            sleep
          ensure
            last_word
          end
          # A thread killed before it ran would run no ensure.
          Thread.pass until watcher.status == "sleep"
        end

        # Once the interpreter takes the threads down: the stuck ones get
        # their time, and the process ends if they do not take it.
        def last_word
          # Killed by a hook of someone's before the exit was through: watch
          # on.
          return watch_the_exit if Thread.main.status.is_a?(String)

          @exits.disable
          deadline = Clock.now + AT_EXIT
          @threads.each_key do |thread|
            thread.join([deadline - Clock.now, 0].max)
          rescue Exception # how it ended is no concern here
            nil
          end
          left = threads
          leave(left) unless left.empty?
        end

        def leave(left)
          status = ending_status
          $stdout.flush
          warn "call_without_gvl: #{left.size} #{left.size == 1 ? 'thread is' : 'threads are'} still in native code, " \
               "where an interrupt could not end #{left.size == 1 ? 'it' : 'them'}, #{AT_EXIT} s into the exit: " \
               "#{left.values.join('; ')}. Ending the process with its own status, #{status}, rather than waiting for good."
          # As the interpreter would have printed it, after the threads.
          $stderr.write(@ending.full_message(highlight: $stderr.tty?)) if status == 1 && !@ending.is_a?(SystemExit)
          $stderr.flush
          exit!(status)
        end

        # The status the interpreter would have ended with.
        def ending_status
          case @ending
          when nil then 0
          when SystemExit then @ending.status
          when SignalException then 128 + @ending.signo
          else 1
          end
        end
      end
    end
  end
end
