# frozen_string_literal: true

require_relative "../support/clock"
require_relative "../support/others"
require_relative "../support/schedstat"
require_relative "../support/stats"
require_relative "events"
require_relative "verdicts"

module CallWithoutGvl
  module Lock
    # The lock figures inferred from a CPU-bound counter thread, where there
    # are no thread events to read them from (Ruby 3.1 and 3.2): beside a
    # block that keeps the lock the counter is free to run for next to none
    # of the time, beside one that waits outside it, for all of it.
    #
    # The counter keeps the time itself, now and then as it counts: a count
    # read from the main thread once the block is over would come only when
    # the main thread has the lock back, which it may wait a whole time slice
    # for while the counter runs alone. And every millisecond it hands the
    # lock to any thread that waits for it: so beside a thread that keeps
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
      # Where the kernel keeps no count of a thread's time, a stretch between
      # two looks at the clock longer than this is taken as one the counter
      # was kept from running: 1024 counts take some 50 µs.
      RAN = 0.001
      PASS = 0.001 # how often the counter hands the lock to a thread that waits for it

      # What a counter did over a window: its rate per second, the longest
      # stretch between two of its looks at the clock, and the share of the
      # window that it was free to run.
      Counted = Struct.new(:rate, :gap, :share)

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

      # What a CPU-bound counter in another thread did over the +window+
      # seconds that start as the block does (a Counted): its rate; the
      # longest stretch between two of its looks at the clock, the longest
      # it was kept from running, by a thread that held the lock or by the
      # machine; and the share of the window it was free to run: on a
      # processor or waiting for one, as the kernel counts its thread's time
      # (else its stretches between two looks within RAN). That share, unlike
      # the rate, does not move with the speed the machine gives the counter.
      # The block is given the time the window ends, and should last that
      # long. With +settled+, the window goes on past +window+ until
      # +settled+ says so, for +longest+ seconds in all at most: the calls
      # begun in it are counted whole.
      def rate(window, settled: nil, longest: window)
        count = 0
        opened = ends = nil
        reached = nil # the count, the time, and the time run, at the counter's last look at the clock
        gap = ran = 0.0
        tid = finish = nil
        counter = @scope.thread("call_without_gvl: a counter") do
          tid = Thread.current.native_thread_id
          looked = passed = Support::Clock.now
          count = 1
          Thread.pass # hand the lock straight back, rather than keep it a whole time slice
          loop do
            count += 1
            next unless (count & 1023).zero?

            # It looks before the window too: a stretch it is kept from
            # running that began before the window counts from its last look.
            t = Support::Clock.now
            if t - passed >= PASS
              Thread.pass
              passed = Support::Clock.now # a millisecond from when it has the lock back
            end
            if ends
              gap = t - looked if t - looked > gap
              ran += t - looked if t - looked <= RAN
            end
            looked = t
            next unless ends

            reached = [count, t, ran]
            break if t >= ends && (settled.nil? || t >= opened + longest || settled.call)
          end
          # Once its window is over, a read that lets the lock go costs it
          # nothing: the time it waits for the lock back is not counted. (Under
          # M:N it may have moved to another native thread.)
          finish = Support::Schedstat.read(tid) if Thread.current.native_thread_id == tid
        end
        Thread.pass until count.positive?
        # Read here, not by the counter: a read lets the lock go, which the
        # block's thread may then keep a whole time slice and more.
        kernel = [Support::Clock.now, Support::Schedstat.read(tid)]
        before = count
        opened = Support::Clock.now
        reached = [count, opened, 0.0]
        ends = opened + window
        yield ends
        # Its last look, once whatever keeps it from running lets it: a
        # stretch that ends after the window counts whole.
        counter.join
        counted, last, run = reached
        return Counted.new(0.0, gap, 0.0) unless last > opened

        free = share(*kernel, finish, last)
        Counted.new((counted - before) / (last - opened), gap, free || (run / (last - opened)))
      ensure
        counter&.kill&.join
      end

      # The share of its time that the counter was free to run while the
      # block runs over and over in a thread of its own, beside its share with
      # nothing else running and beside a Ruby loop, in the same rounds (and
      # its rates).
      # The block may return at once or block for good: either way the main
      # thread sleeps through the window, then takes the block's thread down.
      def release(bar: nil, keep_bar: nil, window: WINDOW, rounds: ROUNDS, &block)
        others = Support::Others.new
        samples = { "sleep" => [], "loop" => [], "call" => [] }
        calls = []
        rounds.times do
          samples["sleep"] << rate(window) { sleep window }
          samples["loop"] << counted_beside(-> {}, window).first
          counted, made = counted_beside(block, window)
          samples["call"] << counted
          calls << made
        end
        shares = samples.transform_values { _1.map(&:share) }
        Verdicts::CounterRelease.new(
          rates: samples.transform_values { |counted| Support::Stats.median(counted.map(&:rate)) },
          calls: Support::Stats.median(calls),
          ratio: Support::Stats.median_ratio(shares["call"], shares["sleep"]),
          loop_ratio: Support::Stats.median_ratio(shares["loop"], shares["sleep"]),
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
          alone << rate(window) { sleep window }.gap
          counted, made = counted_beside(block, window, between: -> { Thread.pass })
          beside << counted.gap
          calls << made
        end
        Verdicts::CounterHold.new(longest: Support::Stats.median(beside), machine: Support::Stats.median(alone),
                                  calls: Support::Stats.median(calls), others: others.seen(@scope.threads))
      end

      private

      # The share of the time from +first+ to +last+ that the counter's
      # thread ran or waited for a processor, from the kernel's figures of it
      # then (Support::Schedstat.read): the rest it waited for the lock. Nil
      # where the kernel keeps none.
      def share(first, (run, delay), (run_after, delay_after), last)
        return unless run && run_after && last > first

        (run_after - run + delay_after - delay) / (last - first)
      end

      # What the counter did over +window+ seconds (a Counted) while +body+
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
        counted = rate(window, settled: -> { done }, longest: Events::LONGEST) do |ends|
          gate << ends
          sleep window
        end
        raise failure if failure

        [counted, made]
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
