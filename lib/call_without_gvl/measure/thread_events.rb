# frozen_string_literal: true

module CallWithoutGvl
  module Measure
    # One thread's time with the GVL, without it and waiting for it, as the
    # interpreter's own thread events tell it (the gvl_events extension),
    # where the interpreter has them: Ruby 3.3 and later.
    module ThreadEvents
      # Why exact accounting is unavailable here, or nil.
      REASON = begin
        require "call_without_gvl/gvl_events"
        GvlEvents::UNAVAILABLE&.then { |why| "exact lock accounting is unavailable on Ruby #{RUBY_VERSION}: #{why}" }
      rescue LoadError
        "exact lock accounting is unavailable: the gvl_events extension is not built (rake compile)"
      end

      # The least share of its time outside the lock (Figures#released_share)
      # of a thread that releases it; CallMeter::LockEvents says why.
      RELEASES = 0.5

      # Seconds held, released and waiting for the lock, the number of
      # releases and the longest stretch held, in seconds.
      Figures = Struct.new(:held, :released, :waiting, :releases, :longest_hold) do
        def total = held + released + waiting

        # The thread's own time: with the lock or outside it, not waiting.
        def spent = held + released

        # The share of its time that the thread spent outside the lock without
        # wanting it, of the time it held it or had released it: how long it
        # then waits to get it back is the scheduler's business.
        def released_share = spent.zero? ? 0.0 : released / spent

        def to_h = { "available" => true, **super.transform_keys(&:to_s) }
      end

      module_function

      def available? = REASON.nil?

      # What the JSON shows where there are no events.
      def unavailable = { "available" => false, "reason" => REASON }

      # A meter that watches the calling thread from now on.
      def start = GvlEvents::Meter.new.start

      # The figures of +meter+ up to now, or up to its stop.
      def read(meter) = Figures.new(*meter.read)
    end
  end
end
