# frozen_string_literal: true

require_relative "../support/clock"
require_relative "../support/interpreter"
require_relative "../support/others"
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
  # then to its end, for LIMIT more at most, unless it runs Ruby code all
  # that time) in a non-blocking fiber under a Scheduler in the calling
  # thread, beside a ticker fiber that sleeps TICK at a time. The ticker
  # runs for the time between its ticks, where none is over GAP: a longer
  # one is time it was kept from running (a machine that keeps it off the
  # processor for a while does not make it late by that much). Offloaded,
  # a call leaves the ticker running: Zlib.deflate of 1 MB, handed over in
  # hundreds of operations, let it run for over 90 % of the call's time,
  # where runnable_sleep, never handed over, let it tick once. A call is
  # offloaded when it was handed over and the ticker ran for at least
  # OFFLOADS of its time, and is not when it never was, or the ticker ran
  # for under STARVES of it.
  module Offload
    WINDOW = 0.2
    LIMIT = 1.0
    TICK = 0.001
    GAP = 0.01
    OFFLOADS = 0.5
    STARVES = 0.1
    CUT = 0.5

    # How the judge gets its thread back from a call that keeps it.
    class Cut < Exception; end # rubocop:disable Lint/InheritException -- no rescue of the block's may catch it
    # Why there is nothing to measure here, or nil.
    REASON = if Gem::Version.new(RUBY_VERSION) < Gem::Version.new("3.4")
               "offloading came with Ruby 3.4 (a fiber scheduler's blocking_operation_wait); Ruby #{RUBY_VERSION} " \
                 "has no such hook"
             end

    # What came of it: the blocking operations the scheduler was handed and
    # the seconds they took, the seconds the block ran (+returns+ of it, and
    # whether the last one returned at all), and the ticker's ticks
    # meanwhile and the seconds it ran, the seconds the scheduler's worker
    # held the lock (nil without thread events), and the other threads of
    # the process that ran meanwhile (what Support::Others says of them, or
    # nil); or, with a +doubt+, why it could not be measured.
    Verdict = Struct.new(:operations, :operation_seconds, :seconds, :ticks, :ran, :returns, :returned, :worker_held,
                         :others, :doubt, keyword_init: true) do
      # A report from before +ran+ counted ticks only: each stood for a TICK.
      def self.from_h(hash)
        new(ran: hash.fetch("ticks", 0) * TICK, **hash.slice(*members.map(&:to_s)).transform_keys(&:to_sym))
      end

      # The share of the block's time that the other fibers ran.
      def share = seconds.positive? ? [ran / seconds, 1.0].min : 0.0

      def offloaded? = !cannot_tell? && operations.positive? && share >= OFFLOADS

      def not_offloaded? = !cannot_tell? && (operations.zero? || share < STARVES)

      # Unmeasured, or handed over while the other fibers ran for a share
      # between the two bars, or under the first while something else kept
      # them from running: other threads that ran (a busy Ruby thread
      # leaves them a turn in 100 ms, offloaded or not), or, where the
      # events tell, a worker that held the lock for under half the time.
      def cannot_tell?
        return true if doubt
        return false if operations.zero? || share >= OFFLOADS

        share >= STARVES || !others.nil? || !worker_kept_lock?
      end

      # Whether the worker, the call's, held the lock for most of the
      # block's time: what keeps the fibers from running when the call does.
      # Unknown (true) without thread events.
      def worker_kept_lock? = worker_held.nil? || worker_held >= seconds / 2

      def to_h
        { "available" => true, **super.transform_keys(&:to_s), "share" => share, "offloaded" => offloaded?,
          "cannot_tell" => cannot_tell? }
      end

      def to_s
        return "cannot tell: #{doubt}" if doubt

        ran = format("the scheduler's other fibers ran %s, at most %d ms apart for %s of its time",
                     Support::Text.count(ticks, "time"), GAP * 1000, Support::Text.percent(share, OFFLOADS, STARVES))
        over = format("%s in %.3f s%s", Support::Text.count(operations, "blocking operation"), seconds,
                      returned ? "" : format(", and the call had not returned after %.1f s", seconds))
        if operations.zero?
          "the call was not offloaded: #{over}; #{ran} (a call offloads when it passes RB_NOGVL_OFFLOAD_SAFE to rb_nogvl)"
        elsif offloaded?
          "the call was offloaded: #{over}, and #{ran}"
        elsif not_offloaded?
          "the call was offloaded (#{over}), but #{ran}: it kept them from running"
        elsif share < STARVES
          "cannot tell: the call was offloaded (#{over}), and #{ran}, but #{beside}"
        else
          format("cannot tell: the call was offloaded (%s), and %s, under the %s of an offloaded call but over the %s " \
                 "of one that keeps them from running%s", over, ran, Support::Text.percent(OFFLOADS),
                 Support::Text.percent(STARVES), others ? "; and #{beside}" : "")
        end
      end

      # What else kept the fibers from running.
      def beside
        return "#{others}, whose turns with the lock the fibers wait out too" if others

        format("the call's worker held the lock for %s of it only: something else held it",
               Support::Text.percent(seconds.positive? ? worker_held / seconds : 0.0))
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

      doubt = doubt()
      return unmeasured(doubt) if doubt

      Support::Scope.open do |scope|
        next measure(scope, block) unless Fiber.scheduler

        # The thread's own scheduler stays: ours runs in a thread of its own.
        runner = scope.thread("call_without_gvl: the block, under a fiber scheduler") { measure(scope, block) }
        ended, verdict = Support::Scope.ending(runner, WINDOW + LIMIT + 1)
        raise verdict if verdict.is_a?(Exception)

        if ended
          verdict
        else
          unmeasured(format("the block was still in a call that no interrupt ends after %.1f s; its thread is left " \
                            "to end when the call returns", WINDOW + LIMIT + 1))
        end
      end
    end

    def unmeasured(doubt)
      Verdict.new(operations: 0, operation_seconds: 0.0, seconds: 0.0, ticks: 0, ran: 0.0, returns: 0, returned: false,
                  doubt: doubt)
    end

    # Why no verdict can be had in this thread, or nil. Under the M:N
    # scheduler, a thread other than the main one that switches fibers
    # around offloaded calls crashes the interpreter (Ruby 3.4.11) once any
    # thread has waited outside the lock in a native call, which most
    # processes have: the scheduler may only run in the main thread.
    def doubt
      return unless Support::Interpreter::MN
      return if Thread.current == Thread.main && !Fiber.scheduler

      "under the M:N thread scheduler the interpreter crashes when a thread other than the main one switches fibers " \
        "around offloaded calls: judge from the main thread, with no fiber scheduler of its own"
    end

    # The block's verdict, under a Scheduler in this thread, which has none.
    # Its loop leaves the fibers at the deadline; a call that keeps this
    # thread (one not offloaded that waits, or Ruby code) is cut CUT later by
    # a Cut, which Thread#raise brings it as it does any interrupt.
    def measure(scope, block)
      others = Support::Others.new
      seen = { ticks: 0, ran: 0.0, returns: 0, returned: false }
      scheduler = Scheduler.new(scope, deadline: Support::Clock.now + WINDOW + LIMIT)
      Thread.handle_interrupt(Cut => :never) do
        cut = cutter(scope, WINDOW + LIMIT + CUT)
        begin
          Thread.handle_interrupt(Cut => :immediate) { run(scheduler, block, seen) }
        rescue Cut
          nil # in the loop or the ticker: the block is left where it was
        ensure
          scope.take_down(cut)
        end
        drop(Cut)
      end
      raise seen[:error] if seen[:error]

      ended = seen[:ended] || Support::Clock.now
      ran_beside = others.seen(scope.threads)
      Verdict.new(operations: scheduler.operations, operation_seconds: scheduler.operation_seconds,
                  seconds: ended - seen[:started], ticks: seen[:ticks], ran: seen[:ran], returns: seen[:returns],
                  returned: seen[:returned], worker_held: scheduler.worker_held,
                  others: (ran_beside.to_s if ran_beside.running?))
    end

    # The block's fiber, and the ticker's, under +scheduler+ until they end
    # or its deadline passes.
    def run(scheduler, block, seen)
      Fiber.set_scheduler(scheduler)
      Fiber.schedule { seen[:error] = calls(block, seen) }
      Fiber.schedule { tick(seen) }
    ensure
      Fiber.set_scheduler(nil) # runs the fibers
    end

    # The ticker: how often it ran while the block's fiber did, and for how
    # long, in gaps of at most GAP.
    def tick(seen)
      last = Support::Clock.now
      until seen[:ended]
        seen[:ticks] += 1
        sleep TICK
        now = [Support::Clock.now, seen[:ended] || Float::INFINITY].min
        seen[:ran] += now - last if now - last <= GAP
        last = now
      end
    end

    # Calls +block+ over and over for WINDOW seconds, noting what came of it
    # in +seen+: the error it raised, or nil.
    def calls(block, seen)
      seen[:started] = Support::Clock.now
      loop do
        seen[:returned] = false
        block.call
        seen[:returns] += 1
        seen[:returned] = true
        break if Support::Clock.now - seen[:started] >= WINDOW
      end
      nil
    rescue Cut
      nil # the call had not returned
    rescue Exception => e # the block's own
      e
    ensure
      seen[:ended] = Support::Clock.now
    end

    # A thread that raises Cut in this one +seconds+ from now.
    def cutter(scope, seconds)
      judged = Thread.current
      scope.thread("call_without_gvl: the offload judge's deadline") do
        sleep seconds
        judged.raise(Cut)
      end
    end

    # Takes an interrupt of +kind+ that is still on its way, if any, here,
    # where it is masked.
    def drop(kind)
      Thread.handle_interrupt(kind => :immediate) { Thread.pass } if Thread.pending_interrupt?(kind)
    rescue kind
      nil
    end
  end
end
