# frozen_string_literal: true

require_relative "clock"
require_relative "schedstat"
require_relative "text"

module CallWithoutGvl
  module Support
    # The process's other Ruby threads, and how long they ran meanwhile.
    # Where a figure is read off the wall clock (there are no thread events),
    # another thread that runs Ruby code takes the lock from the threads we
    # measure, and its time cannot be told from the measured call's: a
    # verdict it could have changed says so instead.
    class Others
      # A thread counts as running if it ran for this share of the time, and
      # at least MIN seconds.
      BUSY = 0.05
      MIN = 0.002

      # What the other threads did: +threads+, each with the seconds it ran,
      # over +seconds+ of wall time.
      Seen = Struct.new(:threads, :seconds) do
        def running = threads.select { |_, ran| ran >= [BUSY * seconds, MIN].max }

        def running? = running.any?

        def to_s
          names = running.map { |thread, ran| format("%s for %.3f s", Others.describe(thread), ran) }
          "#{Text.count(running.size, 'other thread')} #{running.size == 1 ? 'was' : 'were'} running (#{names.join('; ')})"
        end
      end

      # A thread as a message names it: by its name, or else where it was
      # made, which tells an unnamed one apart.
      def self.describe(thread)
        made = thread.inspect[/\A#<Thread:0x\h+(?:@\S+)? (\S+:\d+) /, 1] unless thread.name
        "#{thread.inspect[/\A#<Thread:0x\h+/]} #{made ? "made at #{made}" : thread.name.inspect}>"
      end

      # Starts watching the threads there are, and those that start later.
      def initialize
        @started = Clock.now
        @ran = ran_so_far
      end

      # What the threads but +ours+ (and the one that asks) did since the
      # start.
      def seen(ours = [])
        ran = ran_so_far.except(Thread.current, *ours)
        Seen.new(ran.to_h { |thread, seconds| [thread, seconds - @ran.fetch(thread, 0.0)] }, Clock.now - @started)
      end

      private

      def ran_so_far
        Thread.list.each_with_object({}) do |thread, ran|
          tid = thread.native_thread_id
          seconds = tid && Schedstat.read(tid)&.first
          ran[thread] = seconds if seconds
        end
      end
    end
  end
end
