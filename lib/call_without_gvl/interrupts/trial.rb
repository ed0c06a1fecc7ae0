# frozen_string_literal: true

require "timeout"
require_relative "../lock/source"
require_relative "../support/clock"
require_relative "kinds"

module CallWithoutGvl
  module Interrupts
    # One run of the block in a thread of its own, which keeps the time and
    # tracks its own lock (Lock::SOURCE.track). All but the block itself runs
    # with interrupts deferred: one that comes once the block is over is kept
    # in +late+, never raised into whoever joins the thread. The block's
    # errors, and the interrupts', end it quietly and are kept in +error+.
    class Run
      attr_reader :thread, :started, :returned, :ended, :error, :late, :tracker, :delivered, :delivered_error, :after_call

      # The thread is +scope+'s; +limit+: the block runs in a Timeout of
      # that many seconds.
      def initialize(scope, block, name, limit: nil)
        @thread = scope.thread(name) do
          Thread.handle_interrupt(Object => :never) { measure(block, limit) }
        rescue Exception => e # an interrupt that came after the block had ended
          @late = e
        end
        Thread.pass until @started || !@thread.alive?
      end

      # The interrupt is delivered now (+error+: what Timeout raised, if not
      # the class it was given).
      def delivered!(error = nil)
        return if @delivered

        @waited_then = @tracker.waited
        # Out of its call already, and waiting for the lock: the call ended
        # by itself, whatever the interrupt then does.
        @after_call = @tracker.wants_lock?
        @delivered_error = error
        @delivered = Support::Clock.now
      end

      # Delivers an interrupt of +kind+ from this thread, now.
      def interrupt(kind)
        delivered!
        kind.deliver.call(@thread)
      end

      # Whether it ended by +deadline+ (a time on Clock.now).
      def ended_by?(deadline)
        @thread.join([deadline - Support::Clock.now, 0].max)
        !@thread.alive?
      end

      # Seconds of its own that the call took, up to its end or now: the
      # wall clock's, less the time it waited for the lock.
      def seconds = (@ended || Support::Clock.now) - @started - @tracker.waited

      # Seconds of its own into the call at which the interrupt came.
      def at = @delivered && (@delivered - @started - @waited_then)

      # Seconds of its own from the interrupt to the end of the call.
      def latency = seconds - at

      # Seconds it waited for the lock since the interrupt (nil where that is
      # not known).
      def waited_since_delivery = Lock::SOURCE.exact? ? @tracker.waited - @waited_then : nil

      # Whether its thread waits outside the lock now.
      def waiting? = @tracker.waiting?

      # Seconds of its own into the call at which it last went outside the
      # lock, if that is known, or now.
      def waiting_since
        since = @tracker.outside_since
        since ? since - @started - @tracker.waited : seconds
      end

      # Whether Timeout failed before the block even began.
      def timeout_failed? = @limit && !@began && @error

      # The block's own error: one it raised before the interrupt came. One
      # raised after came of the interrupt, whatever it is: a library may
      # turn an interrupt into an error of its own.
      def own_error
        @error if @error && !timeout_failed? && (@delivered.nil? || @ended < @delivered)
      end

      # What the block raised as the interrupt ended it, if not the
      # interrupt's own error.
      def reaction
        @error if @error && !own_error && [Raised, TimedOut].none? { @error.is_a?(_1) }
      end

      private

      def measure(block, limit)
        @tracker = Lock::SOURCE.track
        @limit = limit
        @started = Support::Clock.now
        Thread.handle_interrupt(Object => :immediate) { limit ? with_timeout(block, limit) : block.call }
        @returned = Support::Clock.now
      rescue Exception => e # the block's own, or the interrupt's
        @error = e
      ensure
        @ended = Support::Clock.now
        @tracker&.stop
      end

      # Timeout's own thread delivers its interrupt through this thread's
      # #raise: when it does, and with what, is the delivery.
      def with_timeout(block, limit)
        run = self
        Thread.current.define_singleton_method(:raise) do |*args, **options|
          run.delivered!(args.first.is_a?(Exception) ? args.first : nil)
          super(*args, **options)
        end
        Timeout.timeout(limit, TimedOut) do
          @began = true
          block.call
        end
      end
    end
  end
end
