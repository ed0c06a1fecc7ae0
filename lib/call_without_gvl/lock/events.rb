# frozen_string_literal: true

require_relative "../support/extension"
require_relative "../support/schedstat"
require_relative "../support/clock"
require_relative "../support/failure"
require_relative "verdicts"

module CallWithoutGvl
  module Lock
    # The lock figures from the interpreter's own thread events (the
    # gvl_events extension), where it has them: Ruby 3.3 and later. A meter
    # watches one thread and sorts its time into held, released and waiting
    # for the lock, exactly.
    class Events
      # Why they are unavailable here, or nil.
      REASON = Support::Extension.events_unavailable&.then do |why|
        "exact lock accounting is unavailable on Ruby #{RUBY_VERSION}: #{why}"
      end

      WINDOW = 0.1 # seconds of the thread's own time that a release verdict covers
      HOLD_WINDOW = 0.2 # seconds of calls that a longest hold covers
      # Seconds from the start of a window that a call still under way at
      # its end is followed for: a long call is judged whole, up to this.
      LONGEST = 0.5
      CONTENDER_NAP = 0.001 # how long the thread that wants the lock sleeps between its turns

      # Seconds held, released and waiting for the lock, the number of
      # releases and the longest stretch held, in seconds.
      Figures = Struct.new(:held, :released, :waiting, :releases, :longest_hold, keyword_init: true) do
        def total = held + released + waiting

        # The thread's own time: with the lock or outside it, not waiting.
        def spent = held + released

        # The share of its time that the thread spent outside the lock without
        # wanting it, of the time it held it or had released it: how long it
        # then waits to get it back is the scheduler's business.
        def released_share = spent.zero? ? 0.0 : released / spent

        def to_h = { "available" => true, **super.transform_keys(&:to_s) }
      end

      # One thread's lock, as an interrupt's judge watches it: the thread that
      # creates it, from then on.
      class Tracker
        def initialize
          @meter = Events.start
        end

        # Whether the thread waits outside the lock now.
        def waiting? = @meter.phase[:phase] == :released

        # Whether it wants the lock back now: it is out of its call.
        def wants_lock? = @meter.phase[:phase] == :waiting

        # When it last went outside the lock, on Clock.now, if it is outside
        # it now; nil otherwise.
        def outside_since = waiting? ? @meter.phase[:since] : nil

        # Seconds it has waited for the lock so far: another thread's time.
        def waited = figures.waiting

        # The share of its time that it held the lock.
        def held = 1 - figures.released_share

        def stop = @meter.stop

        # Other threads that ran meanwhile, where they could change a verdict:
        # never, where the thread's own time is known.
        def others = nil

        private

        def figures = Events.read(@meter)
      end

      class << self
        def reason = REASON

        def exact? = true

        # A meter that watches the calling thread from now on.
        def start = GvlEvents::Meter.new.start

        # The figures of +meter+ up to now, or up to its stop.
        def read(meter) = Figures.new(**meter.read)

        # What the JSON shows where there are no events.
        def unavailable = { "available" => false, "reason" => REASON }

        # A Tracker for the calling thread.
        def track = Tracker.new
      end

      # The threads it starts are +scope+'s.
      def initialize(scope)
        @scope = scope
      end

      # Whether the block releases the lock, from its thread's own events over
      # WINDOW seconds of its own time (and the last call whole, for up to
      # LONGEST), with no other thread of ours that wants the lock.
      def release(bar:, keep_bar:, &block)
        figures, calls, cut = watched(WINDOW, &block)
        Verdicts::EventsRelease.new(figures: figures, calls: calls, bar: bar, keep_bar: keep_bar, cut: cut)
      end

      # How long the block holds the lock at a stretch while another thread
      # wants it: a thread that wakes every millisecond for the lock, so that
      # a thread in Ruby code hands it over at the end of each time slice. A
      # stretch is never more than one call's: back-to-back calls that keep
      # the lock are not one long stretch.
      def hold(&)
        @scope.thread("call_without_gvl: wants the lock") { loop { sleep CONTENDER_NAP } }
        figures, calls, _, stretches = watched(HOLD_WINDOW, split: true, &)
        # The call of the longest stretch, and how long it was off the
        # processor; a stretch that no call ended (a call cut short) is known
        # only by its length.
        stretch, off = stretches.max_by(&:first)
        off = nil unless stretch && stretch >= figures.longest_hold * 0.99
        Verdicts::EventsHold.new(longest: figures.longest_hold, off: off && [off, stretch].min, calls: calls)
      end

      private

      # The figures of the block's thread, which runs the block over and over
      # for +window+ seconds of its own, how many times the block returned,
      # and whether a call was cut short: still under way LONGEST seconds
      # into the window. The thread keeps its own meter, and stops it as the
      # window ends: no other thread of ours wants the lock meanwhile, which
      # would make it hand the lock over. Should a call still run by then,
      # the main thread stops the meter itself (the call waits outside the
      # lock, or runs Ruby code that hands it over); the scope kills whatever
      # runs then. With +split+, each call is a stretch of its own, and the
      # calls' longest stretches come with their time off the processor.
      def watched(window, split: false, &block)
        meter = nil
        failure = nil
        calls = 0
        stretches = []
        worker = @scope.thread("call_without_gvl: the block, watched") do
          meter = Events.start
          ends = Support::Clock.now + window
          last = Support::Clock.now + LONGEST
          delay = Support::Schedstat::Delay.new if split
          meter.split if split
          loop do
            block.call
            calls += 1
            stretches << [meter.split, delay.since || 0.0] if split
            # A window of the thread's own time: beside other threads that
            # want the lock, it waits its turn for much of the wall clock's.
            now = Support::Clock.now
            break if now >= ends && (Events.read(meter).spent >= window || now >= last)
          end
          meter.stop
        rescue Exception => e # rescue sees the block's errors, never the kill
          failure = e
        end
        cut = !worker.join(LONGEST)
        meter&.stop
        raise failure if failure
        raise Failure, "the block's thread did not start within #{LONGEST} s" unless meter

        [Events.read(meter), calls, cut, stretches]
      ensure
        meter&.stop
      end
    end
  end
end
