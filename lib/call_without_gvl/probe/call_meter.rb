# frozen_string_literal: true

require_relative "harness"
require_relative "stats"
require_relative "isolation"

module CallWithoutGvl
  module Probe
    # Whether a block releases the lock, and whether an interrupt gets a
    # thread out of it: what the assertions and `gvl-probe --call` measure,
    # for any block. A meter takes down whatever it starts.
    class CallMeter
      include Harness

      # The least share of its Kernel#sleep rate that a counter thread must
      # keep while a block runs for the block to count as releasing the lock.
      # Blocks that release it, even calls a hundred times shorter than the
      # window, leave the counter 0.8 to 1.2 of that rate. Blocks that keep it
      # leave it under 0.15 with the 1:1 scheduler (the counter hands the lock
      # over every few milliseconds, see Harness#counter_rate), but up to 0.6
      # under M:N, which shares the lock out its own way: a Ruby loop beside
      # the counter leaves it 0.5 to 0.7 there. So the bar is halfway between a
      # Ruby loop's share, measured in the same call, and 1, but no lower than
      # RATIO and no higher than CAP. (A tight loop of calls that wait no time
      # at all, runnable_sleep(0) say, holds the lock for much of its time,
      # and may fall either side of it.)
      RATIO = 0.6
      CAP = 0.75
      WINDOW = 0.3 # seconds of counting per stretch: three time slices
      ROUNDS = 3
      BLOCK_WAIT = 5 # how long a block may take to block
      GRACE = 10 # how long an interrupted call may take to end by itself
      TIMEOUT_LIMIT = 0.5 # the limit of the Timeout that :timeout runs the block in

      BY = %i[raise kill wakeup timeout].freeze

      # The counter's rate while the block ran (+calls+ returns of it a round,
      # the median), with nothing else running and beside a Ruby loop, as
      # medians over the rounds; +ratio+ and +loop_ratio+ are the medians of
      # each round's rates against the rate with nothing else running.
      LockRelease = Struct.new(:rates, :ratio, :loop_ratio, :calls, :bound, keyword_init: true) do
        # The loop shows, in the same call, what keeping the lock between
        # time slices looks like with this interpreter on this machine.
        def bar = [[(1 + loop_ratio) / 2, CAP].min, bound].max

        def releases? = ratio >= bar

        def to_h = super.transform_keys(&:to_s).merge("bar" => bar, "releases" => releases?)

        def to_s
          format("a counter thread ran at %.2f of its own rate while the block ran (%d returns of it a round), " \
                 "against %.2f beside a Ruby loop, which keeps the lock; releasing it means at least %.2f",
                 ratio, calls, loop_ratio, bar)
        end
      end

      # How an interrupt +by+ fared: "ended" within +within+ seconds
      # (+latency+), "never_blocked", "late" (the call ended by itself, +latency+
      # after the interrupt) or "stuck" (still running GRACE seconds after).
      Interruption = Struct.new(:by, :within, :outcome, :latency, keyword_init: true) do
        def ended? = outcome == "ended"

        def to_h = super.transform_keys(&:to_s).merge("by" => by.to_s)

        def to_s
          name = CallMeter.interrupt_label(by)
          case outcome
          when "ended" then format("%s ended the block after %.3f ms", name, latency * 1000)
          when "never_blocked" then "the block never blocked: nothing to interrupt"
          when "late"
            format("%s did not end the block within %g s; the call ended by itself %.3f s after it. An interrupt " \
                   "cannot take down a thread in native code whose call has no unblocking function", name, within, latency)
          else
            format("%s did not end the block within %g s, and it is still in native code %d s later: an interrupt " \
                   "cannot take down a thread there. It has been killed, and ends when the call returns", name, within, GRACE)
          end
        end
      end

      def self.interrupt_label(by) = Probe.label(by.to_s)

      # What `gvl-probe --call` asks of a call: can these get a thread out?
      CALL_INTERRUPTS = %i[raise kill timeout].freeze
      CALL_WITHIN = 1.0
      # The child that measures it: ARGV holds the expression.
      CHILD = "CallWithoutGvl::Probe::CallMeter.measure_here(ARGV.first)"
      CHILD_REQUIRE = "call_without_gvl/probe/call_meter"

      # In the child: measures the Ruby +expression+, evaluated at the top
      # level, and replies with what came of it.
      def self.measure_here(expression)
        result = begin
          block = TOPLEVEL_BINDING.eval("proc do\n#{expression}\nend", "(--call)", 0)
          lock = new.lock_release(&block)
          interrupts = CALL_INTERRUPTS.to_h do |by|
            [by.to_s, new.interruption(by: by, within: CALL_WITHIN, &block).to_h]
          end
          { "lock_release" => lock.to_h, "interrupts" => interrupts }
        rescue Exception => e # whatever the expression raised is the answer
          { "error" => "the call raised #{e.class}: #{e.message.lines.first&.chomp}" }
        end
        Isolation.reply(result)
      end

      # The counter's rate while the block runs over and over in a thread of
      # its own, beside its rate with nothing else running and beside a Ruby
      # loop, in the same rounds. The block may return at once or block for
      # good: either way the main thread sleeps through the window, then
      # takes the block's thread down. An error the block raises is raised
      # here.
      def lock_release(ratio: RATIO, window: WINDOW, rounds: ROUNDS, &block)
        samples = { "sleep" => [], "loop" => [], "call" => [] }
        calls = []
        rounds.times do
          samples["sleep"] << counter_rate(window) { sleep window }
          samples["loop"] << beside(-> { nil }, window).first
          rate, made = beside(block, window)
          samples["call"] << rate
          calls << made
        end
        versus_sleep = lambda do |name|
          Stats.median(samples[name].zip(samples["sleep"]).map { |rate, ref| Stats.ratio(rate, ref) || 0.0 })
        end
        LockRelease.new(rates: samples.transform_values { Stats.median(_1) }, ratio: versus_sleep["call"],
                        loop_ratio: versus_sleep["loop"], calls: Stats.median(calls), bound: ratio)
      ensure
        release_all
      end

      # Runs the block in a thread of its own, waits until it blocks, then
      # interrupts it +by+ :raise, :kill, :wakeup or :timeout and waits up to
      # +within+ seconds for the thread to end.
      def interruption(by: :raise, within: 1.0, &block)
        raise ArgumentError, "by: must be one of #{BY.map(&:inspect).join(', ')}, not #{by.inspect}" unless BY.include?(by)

        # Over and over, so that a call shorter than the limit is cut short too.
        body = by == :timeout ? -> { Timeout.timeout(TIMEOUT_LIMIT) { loop(&block) } } : block
        started = now
        waiting = thread(&body)
        return outcome(by, within, "never_blocked") unless wait_until_asleep(waiting, BLOCK_WAIT)

        if by == :timeout
          interrupted = started + TIMEOUT_LIMIT
        else
          interrupted = now
          INTERRUPTS.fetch(by.to_s).call(waiting)
        end
        ended_at = ->(limit) { now if settle(waiting, [interrupted + limit - now, 0].max) }
        if (ended = ended_at.call(within))
          # Gone before its Timeout fired: the block raised, it never waited.
          return outcome(by, within, "never_blocked") if ended < interrupted

          return outcome(by, within, "ended", ended - interrupted)
        end

        waiting.kill # so that it ends, rather than runs on, when the call returns
        ended = ended_at.call(within + GRACE)
        ended ? outcome(by, within, "late", ended - interrupted) : outcome(by, within, "stuck")
      ensure
        waiting&.kill
        release_all(0) unless waiting&.alive?
      end

      private

      def outcome(by, within, outcome, latency = nil) = Interruption.new(by: by, within: within, outcome: outcome, latency: latency)

      # The counter's rate over +window+ seconds while +body+ runs over and
      # over in a thread of its own, and how many times +body+ returned
      # meanwhile. No call starts once the window is over, so that a long
      # call that keeps the lock holds the measurement up by one call at most
      # (some schedulers would let the calls go on and on before the main
      # thread's sleep got the lock back); one still waiting then is killed.
      # An error that +body+ raises is raised here.
      def beside(body, window)
        made = 0
        failure = nil
        stop = nil
        worker = thread do
          until stop && now >= stop
            body.call
            made += 1
          end
        rescue Exception => e # rescue sees the body's errors, never the kill
          failure = e
        end
        rate = counter_rate(window) do |ends|
          stop = ends
          sleep window
        end
        raise failure if failure

        [rate, made]
      ensure
        worker&.kill
        settle(worker, GRACE) if worker
      end

      # Whether +thread+ ends within +seconds+, however it ends.
      def settle(thread, seconds)
        thread.join(seconds)
      rescue Exception # the interrupt's own exception, or the block's
        true
      end
    end
  end
end
