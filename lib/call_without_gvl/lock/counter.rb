# frozen_string_literal: true

require_relative "../support/clock"
require_relative "../support/others"
require_relative "../support/stats"
require_relative "events"
require_relative "verdicts"

module CallWithoutGvl
  module Lock
    # The lock figures inferred from a CPU-bound counter thread's speed, where
    # there are no thread events to read them from (Ruby 3.1 and 3.2): beside
    # a block that keeps the lock the counter gets next to nothing, beside
    # one that waits outside it, its full rate.
    #
    # The counter keeps the time itself, now and then as it counts: a count
    # read from the main thread once the block is over would come only when
    # the main thread has the lock back, which it may wait a whole time slice
    # for while the counter runs alone. And every few milliseconds it hands
    # the lock to any thread that waits for it: so beside a thread that keeps
    # the lock it gets next to nothing, not its share of the interpreter's
    # time slices, which differs from one scheduler and machine to the next;
    # beside one that waits outside the lock it runs at its full rate, even
    # if that thread comes back for the lock often.
    #
    # Other threads of the process that run meanwhile share the lock with the
    # counter and the block alike: a verdict they could have changed says so.
    class Counter
      WINDOW = 0.2 # seconds of counting per stretch: two time slices
      ROUNDS = 3

      # One thread's lock, as an interrupt's judge watches it without events:
      # its status, on the wall clock, and the other threads that ran, which
      # could have held it up.
      class Tracker
        def initialize
          @thread = Thread.current
          @others = Support::Others.new
        end

        # Whether the thread shows the status of one that waits outside the
        # lock.
        def waiting? = @thread.status == "sleep"

        # Not known: a thread out of its call that waits for the lock looks
        # as one that runs.
        def wants_lock? = false

        def outside_since = nil

        def waited = 0.0

        def held = nil

        def stop = nil

        # What the other threads but ours did since the start.
        def others = @others.seen([@thread])
      end

      class << self
        def reason = Events::REASON

        def exact? = false

        def track = Tracker.new
      end

      # The threads it starts are +scope+'s.
      def initialize(scope)
        @scope = scope
      end

      # The rate, per second, of a CPU-bound counter in another thread over
      # the +window+ seconds that start as the block does, and the longest
      # stretch between two of its looks at the clock: the longest it was
      # kept from running, by a thread that held the lock or by the machine.
      # The block is given the time the window ends, and should last that
      # long. With +settled+, the window goes on past +window+ until
      # +settled+ says so, for +longest+ seconds in all at most: the calls
      # begun in it are counted whole.
      def rate(window, settled: nil, longest: window)
        count = 0
        opened = ends = nil
        reached = nil # the count, and the time, at the counter's last look at the clock
        gap = 0.0
        counter = @scope.thread("call_without_gvl: a counter") do
          looked = Support::Clock.now
          count = 1
          Thread.pass # hand the lock straight back, rather than keep it a whole time slice
          loop do
            count += 1
            next unless (count & 1023).zero?

            Thread.pass if (count & 0xffff).zero? # every few milliseconds
            # It looks before the window too: a stretch it is kept from
            # running that began before the window counts from its last look.
            t = Support::Clock.now
            gap = t - looked if ends && t - looked > gap
            looked = t
            next unless ends

            reached = [count, t]
            break if t >= ends && (settled.nil? || t >= opened + longest || settled.call)
          end
        end
        Thread.pass until count.positive?
        before = count
        opened = Support::Clock.now
        reached = [count, opened]
        ends = opened + window
        yield ends
        # Its last look, once whatever keeps it from running lets it: a
        # stretch that ends after the window counts whole.
        counter.join
        counted, last = reached
        [last > opened ? (counted - before) / (last - opened) : 0.0, gap]
      ensure
        counter&.kill&.join
      end

      # The counter's rate while the block runs over and over in a thread of
      # its own, beside its rate with nothing else running and beside a Ruby
      # loop, in the same rounds. The block may return at once or block for
      # good: either way the main thread sleeps through the window, then
      # takes the block's thread down.
      def release(bar: nil, keep_bar: nil, window: WINDOW, rounds: ROUNDS, &block)
        others = Support::Others.new
        samples = { "sleep" => [], "loop" => [], "call" => [] }
        calls = []
        rounds.times do
          samples["sleep"] << rate(window) { sleep window }.first
          samples["loop"] << counted_beside(-> {}, window).first
          counted, _, made = counted_beside(block, window)
          samples["call"] << counted
          calls << made
        end
        Verdicts::CounterRelease.new(
          rates: samples.transform_values { Support::Stats.median(_1) }, calls: Support::Stats.median(calls),
          ratio: Support::Stats.median_ratio(samples["call"], samples["sleep"]),
          loop_ratio: Support::Stats.median_ratio(samples["loop"], samples["sleep"]),
          bound: bar, keep_bound: keep_bar, others: others.seen(@scope.threads)
        )
      end

      # The longest a counter thread that wanted the lock was kept from
      # running beside the block, against the same with nothing else
      # running: what the machine itself adds, which a bound then carries.
      def hold(window: WINDOW, &block)
        others = Support::Others.new
        alone = []
        beside = []
        calls = []
        ROUNDS.times do
          alone << rate(window) { sleep window }.last
          _, gap, made = counted_beside(block, window, between: -> { Thread.pass })
          beside << gap
          calls << made
        end
        Verdicts::CounterHold.new(longest: Support::Stats.median(beside), machine: Support::Stats.median(alone),
                                  calls: Support::Stats.median(calls), others: others.seen(@scope.threads))
      end

      private

      # The counter's rate and longest gap over +window+ seconds while +body+
      # runs over and over in a thread of its own (+between+ calls too), and
      # how many times +body+ returned meanwhile. The calls begin as the
      # window opens, and none starts once it is over, so that a long call
      # that keeps the lock holds the measurement up by one call at most (some
      # schedulers would let the calls go on and on before the main thread's
      # sleep got the lock back); the counter goes on until that call is
      # over, for Events::LONGEST seconds at most: a call is counted whole.
      # An error that +body+ raises is raised here.
      def counted_beside(body, window, between: nil)
        made = 0
        failure = nil
        done = false
        gate = Queue.new
        worker = @scope.thread("call_without_gvl: the block, beside a counter") do
          stop = gate.pop
          until Support::Clock.now >= stop
            body.call
            made += 1
            between&.call
          end
        rescue Exception => e # rescue sees the body's errors, never the kill
          failure = e
        ensure
          done = true
        end
        counted, gap = rate(window, settled: -> { done }, longest: Events::LONGEST) do |ends|
          gate << ends
          sleep window
        end
        raise failure if failure

        [counted, gap, made]
      ensure
        # Killed, and waited for a moment: a call that keeps the lock ends
        # before this thread gets it back, and dies at once, rather than
        # hold the lock into the next round. One that waits outside the lock
        # for good is the scope's to take down once all the rounds are done.
        worker&.kill&.join(0.05)
      end
    end
  end
end
