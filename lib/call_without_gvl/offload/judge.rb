# frozen_string_literal: true

require_relative "../support/clock"
require_relative "../support/scope"
require_relative "../support/text"
require_relative "scheduler"

module CallWithoutGvl
  # Whether a call is offloaded under a fiber scheduler: handed to the
  # scheduler's blocking_operation_wait (Ruby 3.4 and later, for a native
  # call that passes RB_NOGVL_OFFLOAD_SAFE to rb_nogvl), while the
  # scheduler's other fibers keep running. What assert_offloaded,
  # refute_offloaded and `gvl-probe --call` ask.
  #
  # The block runs over and over for WINDOW seconds (and a call under way
  # then to its end, for LIMIT more at most) in a non-blocking fiber under a
  # Scheduler, in a thread of its own, beside a ticker fiber that sleeps
  # TICK at a time. Offloaded, a call leaves the ticker running: Zlib.deflate
  # of 20 MB, handed over in 1227 operations, let it run for about 80 % of
  # the call's time, where runnable_sleep, never handed over, let it tick
  # once. A call is offloaded when it was handed over and the ticker ran for
  # at least OFFLOADS of its time, and is not when it never was, or the
  # ticker ran for under STARVES of it.
  module Offload
    WINDOW = 0.2
    LIMIT = 1.0
    TICK = 0.001
    OFFLOADS = 0.5
    STARVES = 0.1
    # Why there is nothing to measure here, or nil.
    REASON = if Gem::Version.new(RUBY_VERSION) < Gem::Version.new("3.4")
               "offloading came with Ruby 3.4 (a fiber scheduler's blocking_operation_wait); Ruby #{RUBY_VERSION} " \
                 "has no such hook"
             end

    # What came of it: the blocking operations the scheduler was handed and
    # the seconds they took, the seconds the block ran (+returns+ of it, and
    # whether the last one returned at all), and the ticker's ticks
    # meanwhile.
    Verdict = Struct.new(:operations, :operation_seconds, :seconds, :ticks, :returns, :returned, keyword_init: true) do
      def self.from_h(hash) = new(**hash.slice(*members.map(&:to_s)).transform_keys(&:to_sym))

      # The share of the block's time that the other fibers ran.
      def share = seconds.positive? ? [ticks * TICK / seconds, 1.0].min : 0.0

      def offloaded? = operations.positive? && share >= OFFLOADS

      def not_offloaded? = operations.zero? || share < STARVES

      def to_h = { "available" => true, **super.transform_keys(&:to_s), "share" => share, "offloaded" => offloaded? }

      def to_s
        ran = format("the scheduler's other fibers ran %s, for %s of its time", Support::Text.count(ticks, "time"),
                     Support::Text.percent(share, OFFLOADS, STARVES))
        over = format("%s in %.3f s%s", Support::Text.count(operations, "blocking operation"), seconds,
                      returned ? "" : format(", and the call had not returned after %.1f s", seconds))
        if operations.zero?
          "the call was not offloaded: #{over}; #{ran} (a call offloads when it passes RB_NOGVL_OFFLOAD_SAFE to rb_nogvl)"
        elsif offloaded?
          "the call was offloaded: #{over}, and #{ran}"
        else
          "the call was offloaded (#{over}), but #{ran}: it kept them from running"
        end
      end

      # What was expected, for a message: +question+ is :offloaded or
      # :not_offloaded.
      def expectation(question) = "the block #{question == :offloaded ? 'to be' : 'not to be'} offloaded: #{self}"
    end

    module_function

    def available? = REASON.nil?

    # What the JSON shows where there is nothing to measure.
    def unavailable = { "available" => false, "reason" => REASON }

    # The verdict on the block; an error it raises is raised here.
    def judge(&block)
      raise NotImplementedError, REASON unless available?

      Support::Scope.open { |scope| measure(scope, block) }
    end

    def measure(scope, block)
      seen = { ticks: 0, returns: 0, returned: false }
      scheduler = nil
      runner = scope.thread("call_without_gvl: the block, under a fiber scheduler") do
        scheduler = Scheduler.new(scope)
        Fiber.set_scheduler(scheduler)
        done = false
        Fiber.schedule do
          until done
            seen[:ticks] += 1 if seen[:started]
            sleep TICK
          end
        end
        Fiber.schedule do
          seen[:started] = Support::Clock.now
          loop do
            seen[:returned] = false
            block.call
            seen[:returns] += 1
            seen[:returned] = true
            break if Support::Clock.now - seen[:started] >= WINDOW
          end
        rescue Exception => e # the block's own
          seen[:error] = e
        ensure
          seen[:ended] = Support::Clock.now
          done = true
        end
        Fiber.set_scheduler(nil)
      end
      runner.join(WINDOW + LIMIT + 1)
      raise seen[:error] if seen[:error]

      ended = seen[:ended] || Support::Clock.now
      Verdict.new(operations: scheduler&.operations || 0, operation_seconds: scheduler&.operation_seconds || 0.0,
                  seconds: seen[:started] ? ended - seen[:started] : 0.0, ticks: seen[:ticks], returns: seen[:returns],
                  returned: seen[:returned])
    end
  end
end
