# frozen_string_literal: true

require_relative "interruptibility"
require_relative "isolation"
require_relative "others"
require_relative "procfs"
require_relative "resources"
require_relative "stats"
require_relative "stuck"
require_relative "text"
require_relative "thread_events"

module CallWithoutGvl
  module Measure
    # Whether a block releases the lock, how long it holds it at a stretch,
    # and whether an interrupt gets a thread out of it: what the assertions
    # and `gvl-probe --call` measure, for any block. Where the interpreter
    # has thread events (Ruby 3.3 and later), the lock figures are exact, the
    # block's thread's own; elsewhere they are inferred from a counter
    # thread's speed. A meter takes down whatever it starts.
    class CallMeter
      include Counter

      WINDOW = 0.1 # seconds of calls that a verdict from thread events covers
      # Seconds from the start of a window that a call still under way at
      # its end is followed for: a long call is judged whole, up to this.
      LONGEST = 0.5
      KEEPS = 0.01 # the share of a block that keeps it stays below this
      COUNTER_WINDOW = 0.2 # seconds of counting per stretch: two time slices
      HOLD_WINDOW = 0.2 # seconds of calls that a longest hold covers
      ROUNDS = 3
      CONTENDER_NAP = 0.001 # how long the thread that wants the lock sleeps between its turns

      # Whether a block releases the lock, from its thread's own events over
      # WINDOW seconds of calls (and the last call whole, for up to LONGEST),
      # with no other thread that wants the lock.
      #
      # Calls that wait outside the lock spend 95 % and more of their time
      # there, calls a hundred times shorter than the window included: a block
      # releases the lock when its thread is outside it for at least +bar+
      # (ThreadEvents::RELEASES) of the time it held it or was outside it (how
      # long it then waits to get it back is the scheduler's business). A Ruby
      # loop, or a native call that holds the lock, releases it 0 times: a
      # block keeps the lock when it is outside it for less than +keep_bar+
      # (KEEPS) of that time. Anything between is neither, and the figures say
      # so.
      LockEvents = Struct.new(:figures, :calls, :bar, :keep_bar, :cut, keyword_init: true) do
        def share = figures.released_share

        def releases? = share >= bar

        def keeps? = share < keep_bar

        def cannot_tell? = false

        def to_h
          { "basis" => "thread events", "share_released" => share, "bar" => bar, "keeps_below" => keep_bar,
            "calls" => calls, "cut" => cut, "releases" => releases?, "keeps" => keeps?, "cannot_tell" => false }
        end

        def to_s
          f = figures
          waited = f.waiting >= 0.0005 ? format(", and waited %.3f s to get it back", f.waiting) : ""
          format("the block's thread held the GVL for %s of %.3f s and released it %s, for %s of that time%s (%s of " \
                 "the block%s)", Text.percent(1 - share, 1 - bar, 1 - keep_bar), f.held + f.released,
                 Text.count(f.releases, "time"), Text.percent(share, bar, keep_bar), waited, Text.count(calls, "return"),
                 cut ? format("; a call still under way after %g s is judged on what it did until then", LONGEST) : "")
        end

        def release_bar = "releasing it means being outside it for at least #{Text.percent(bar)} of that time"

        def keep_bar_text = "keeping it means being outside it for under #{Text.percent(keep_bar)} of that time"
      end

      # The fallback where there are no thread events: a CPU-bound counter
      # thread's rate while the block runs (+calls+ returns of it a round, the
      # median), with nothing else running and beside a Ruby loop, as medians
      # over the rounds; +ratio+ and +loop_ratio+ are the medians of each
      # round's rates against the rate with nothing else running.
      #
      # The counter hands the lock over every few milliseconds, so beside a
      # block that keeps the lock it keeps 0.00 to 0.11 of its rate under the
      # 1:1 scheduler, idle or loaded, and beside one that releases it 0.6 and
      # more; the Ruby loop shows where the first lies on this machine. The
      # bar to release it (+bound+, or else) is a third of the way from the
      # loop's share to 1, where that gap is widest: 0.36 for a loop's 0.04;
      # the bar to keep it (+keep_bound+, or else) a sixth of the way, 0.2.
      # (Under M:N the loop's share is 0.5 to 0.7 and the gap far thinner;
      # there are thread events there, and this is only a second opinion.)
      #
      # Another thread of the process that runs meanwhile (+others+) shares
      # the lock with the counter and the block alike: the rates then say
      # nothing of the block.
      LockCounter = Struct.new(:rates, :ratio, :loop_ratio, :calls, :bound, :keep_bound, :others, keyword_init: true) do
        def bar = bound || (loop_ratio + ((1 - loop_ratio) / 3))

        def keep_bar = keep_bound || (loop_ratio + ((1 - loop_ratio) / 6))

        def cannot_tell? = others&.running? || false

        def releases? = !cannot_tell? && ratio >= bar

        def keeps? = !cannot_tell? && ratio < keep_bar

        def to_h
          { "basis" => "counter", "rates" => rates, "ratio" => ratio, "loop_ratio" => loop_ratio, "calls" => calls,
            "bar" => bar, "keeps_below" => keep_bar, "others" => cannot_tell? ? others.to_s : nil,
            "releases" => releases?, "keeps" => keeps?, "cannot_tell" => cannot_tell? }
        end

        def to_s
          seen = format("a counter thread ran at %s of its own rate while the block ran (%s of it a round), against %.2f " \
                        "beside a Ruby loop, which keeps the lock", Text.ratio(ratio, bar, keep_bar),
                        Text.count(calls, "return"), loop_ratio)
          return seen unless cannot_tell?

          "cannot tell: #{others}, and shared the lock with the counter and the block alike (#{seen}; " \
            "#{ThreadEvents::REASON})"
        end

        def release_bar = "releasing it means at least #{Text.ratio(bar)}"

        def keep_bar_text = "keeping it means under #{Text.ratio(keep_bar)}"
      end

      # The longest stretch for which the block's thread held the lock while
      # another thread wanted it, from the thread's own events, and how much
      # of that call's time its thread spent off the processor while it could
      # have run (+off+: the machine's doing, not the call's); or, where there
      # are no events, the longest a counter thread that wanted it was kept
      # from running, beside the block (+longest+) and with nothing else
      # running (+machine+, what the machine itself adds, which a bound then
      # carries), and the other threads that ran meanwhile (+others+).
      Hold = Struct.new(:longest, :off, :calls, :basis, :machine, :others, keyword_init: true) do
        # Whether it held the lock for at most +seconds+, with what the machine
        # adds (other threads add to the machine's figure too, and so earn it
        # no allowance).
        def within?(seconds) = longest <= seconds + (others&.running? ? 0 : machine || 0)

        # Whether it held the lock for longer than +seconds+ even without the
        # time off the processor, or other threads' time.
        def beyond?(seconds) = !within?(seconds) && !doubt?(seconds)

        # Whether a stretch beyond +seconds+ may not be the call's: the machine
        # took its thread off the processor for long enough, or other threads
        # ran.
        def doubt?(seconds) = !within?(seconds) && (others&.running? || (off && longest - off <= seconds) || false)

        def to_h = super.transform_keys(&:to_s).merge("others" => others&.running? ? others.to_s : nil)

        def to_s
          if machine
            format("a counter thread that wanted the GVL was kept from it for up to %.3f ms at a stretch beside the " \
                   "block (%s of it a round), against %.3f ms with nothing else running: inferred, since %s%s",
                   longest * 1000, Text.count(calls, "return"), machine * 1000, ThreadEvents::REASON,
                   others&.running? ? "; #{others}" : "")
          else
            format("the block's thread held the GVL for up to %.3f ms at a stretch while another thread wanted it%s (%s of " \
                   "the block)", longest * 1000, off_text, Text.count(calls, "return"))
          end
        end

        # The verdict on a bound of +seconds+, as the assertions say it.
        def message(seconds) = doubt?(seconds) ? "cannot tell: #{self}" : to_s

        private

        def off_text
          return "" unless off && off >= 0.0001

          format(", of which %.3f ms off the processor while it could have run (the machine's doing, not the call's)", off * 1000)
        end
      end

      # +ratio+ as a lock verdict's bar (nil: the calibrated one), a share of
      # time outside the lock or of the counter's rate.
      def self.bar(ratio)
        return nil if ratio.nil?
        return ratio.to_f if Stats.positive?(ratio) && ratio <= 1

        raise ArgumentError, "ratio: must be a number above 0 and at most 1, not #{ratio.inspect}"
      end

      # +value+, if it is a positive number of seconds, for +what+.
      def self.seconds!(value, what)
        return value if Stats.positive?(value)

        raise ArgumentError, "#{what} takes a positive number of seconds, not #{value.inspect}"
      end

      # Whether the block releases the lock: from its thread's events where
      # there are any, from the counter elsewhere. +bar+, if given, is the
      # least share that releases it, +keep_bar+ the share under which it
      # keeps it: of its time outside the lock (events), or of the counter's
      # own rate. An error the block raises is raised here.
      def lock_release(bar: nil, keep_bar: nil, &block)
        return lock_counter(bar, keep_bar, &block) unless ThreadEvents.available?

        figures, calls, cut = watched(WINDOW, &block)
        LockEvents.new(figures: figures, calls: calls, bar: bar || ThreadEvents::RELEASES, keep_bar: keep_bar || KEEPS,
                       cut: cut)
      end

      # The counter's rate while the block runs over and over in a thread of
      # its own, beside its rate with nothing else running and beside a Ruby
      # loop, in the same rounds. The block may return at once or block for
      # good: either way the main thread sleeps through the window, then
      # takes the block's thread down.
      def lock_counter(bar = nil, keep_bar = nil, window: COUNTER_WINDOW, rounds: ROUNDS, &block)
        others = Others.new
        samples = { "sleep" => [], "loop" => [], "call" => [] }
        calls = []
        rounds.times do
          samples["sleep"] << counter_rate(window) { sleep window }
          samples["loop"] << beside(-> {}, window).first
          rate, _, made = beside(block, window)
          samples["call"] << rate
          calls << made
        end
        LockCounter.new(rates: samples.transform_values { Stats.median(_1) },
                        ratio: Stats.median_ratio(samples["call"], samples["sleep"]),
                        loop_ratio: Stats.median_ratio(samples["loop"], samples["sleep"]), calls: Stats.median(calls),
                        bound: bar, keep_bound: keep_bar, others: others.seen(resources[:threads]))
      ensure
        release_all(TAKE_DOWN).each { Stuck.add(_1) }
      end

      # How long the block holds the lock at a stretch while another thread
      # wants it: a thread that wakes every millisecond for the lock, so that
      # a thread in Ruby code hands it over at the end of each time slice. A
      # stretch is never more than one call's: back-to-back calls that keep
      # the lock are not one long stretch.
      def longest_hold(window: HOLD_WINDOW, &block)
        return hold_counter(window, &block) unless ThreadEvents.available?

        contender = thread("call_without_gvl: wants the lock") { loop { sleep CONTENDER_NAP } }
        figures, calls, _, stretches = watched(window, split: true, &block)
        # The call of the longest stretch, and how long it was off the
        # processor; a stretch that no call ended (a call cut short) is known
        # only by its length.
        stretch, off = stretches.max_by(&:first)
        off = nil unless stretch && stretch >= figures.longest_hold * 0.99
        Hold.new(longest: figures.longest_hold, off: off && [off, stretch].min, calls: calls, basis: "thread events")
      ensure
        take_down(contender) if contender
      end

      # What `gvl-probe --call` asks of a call: can these get a thread out?
      CALL_INTERRUPTS = %i[raise kill timeout].freeze
      CALL_WITHIN = 1.0
      # The child that measures it: ARGV holds the expression.
      CHILD = "CallWithoutGvl::Measure::CallMeter.measure_here(ARGV.first)"
      CHILD_REQUIRE = "call_without_gvl/measure/call_meter"

      # In the child: measures the Ruby +expression+, evaluated at the top
      # level, and replies with what came of it.
      def self.measure_here(expression)
        result = begin
          block = TOPLEVEL_BINDING.eval("proc do\n#{expression}\nend", "(--call)", 0)
          lock = new.lock_release(&block)
          hold = new.longest_hold(&block)
          # The counter's view, as a second opinion where the events give the verdict.
          counter = lock.is_a?(LockCounter) ? lock : new.lock_counter(nil, &block)
          events = lock.is_a?(LockEvents) ? lock.figures.to_h.merge("longest_hold" => hold.longest) : ThreadEvents.unavailable
          interrupts = Interruptibility.new.judge_each(CALL_INTERRUPTS, within: CALL_WITHIN, &block)
                                       .to_h { |by, verdict| [by.to_s, verdict.to_h] }
          { "lock_release" => lock.to_h, "thread_events" => events, "counter" => counter.to_h,
            "longest_hold" => hold.to_h, "interrupts" => interrupts }
        rescue Exception => e # whatever the expression raised is the answer
          { "error" => "the call raised #{e.class}: #{e.message.lines.first&.chomp}", "raised" => e.class.name }
        end
        Isolation.reply(result)
      end

      private

      # The figures of the block's thread, which runs the block over and over
      # for +window+ seconds of its own, how many times the block returned, and whether
      # a call was cut short: still under way LONGEST seconds into the
      # window. The thread keeps its own meter, and stops it as the window
      # ends: no other thread of ours wants the lock meanwhile, which would
      # make it hand the lock over. Should a call still run by then, the main
      # thread stops the meter itself (the call waits outside the lock, or
      # runs Ruby code that hands it over); whatever runs then is killed.
      # With +split+, each call is a stretch of its own, and the calls'
      # longest stretches come with their time off the processor.
      def watched(window, split: false, &block)
        meter = nil
        failure = nil
        calls = 0
        stretches = []
        worker = thread("call_without_gvl: the block, watched") do
          meter = ThreadEvents.start
          ends = now + window
          last = now + LONGEST
          delay = Procfs::Delay.new if split
          meter.split if split
          loop do
            block.call
            calls += 1
            stretches << [meter.split, delay.since || 0.0] if split
            # A window of the thread's own time: beside other threads that
            # want the lock, it waits its turn for much of the wall clock's.
            break if now >= ends && (ThreadEvents.read(meter).spent >= window || now >= last)
          end
          meter.stop
        rescue Exception => e # rescue sees the block's errors, never the kill
          failure = e
        end
        cut = !worker.join(LONGEST)
        meter&.stop
        raise failure if failure
        raise Failure, "the block's thread did not start within #{LONGEST} s" unless meter

        [ThreadEvents.read(meter), calls, cut, stretches]
      ensure
        meter&.stop
        take_down(worker) if worker
      end

      def hold_counter(window, &block)
        others = Others.new
        alone = []
        beside = []
        calls = []
        ROUNDS.times do
          alone << counter(window) { sleep window }.last
          _, gap, made = beside(block, window, between: -> { Thread.pass })
          beside << gap
          calls << made
        end
        Hold.new(longest: Stats.median(beside), machine: Stats.median(alone), calls: Stats.median(calls), basis: "counter",
                 others: others.seen(resources[:threads]))
      ensure
        release_all(TAKE_DOWN).each { Stuck.add(_1) }
      end

      # The counter's rate and longest gap over +window+ seconds while +body+
      # runs over and over in a thread of its own (+between+ calls too), and
      # how many times +body+ returned meanwhile. The calls begin as the
      # window opens, and none starts once it is over, so that a long call
      # that keeps the lock holds the measurement up by one call at most (some
      # schedulers would let the calls go on and on before the main thread's
      # sleep got the lock back); the counter goes on until that call is
      # over, for LONGEST seconds at most: a call is counted whole. One still
      # waiting then is killed. An error that +body+ raises is raised here.
      def beside(body, window, between: nil)
        made = 0
        failure = nil
        done = false
        gate = Queue.new
        worker = thread("call_without_gvl: the block, beside a counter") do
          stop = gate.pop
          until now >= stop
            body.call
            made += 1
            between&.call
          end
        rescue Exception => e # rescue sees the body's errors, never the kill
          failure = e
        ensure
          done = true
        end
        rate, gap = counter(window, settled: -> { done }, longest: LONGEST) do |ends|
          gate << ends
          sleep window
        end
        raise failure if failure

        [rate, gap, made]
      ensure
        # Killed, not waited for: #lock_counter and #hold_counter take down
        # what is left once all their rounds are done.
        worker&.kill
      end

      # Kills +thread+ and gives it a moment to end; one that does not is
      # stuck in native code, and is left to end when its call returns.
      def take_down(thread)
        thread.kill
        Stuck.add(thread) unless settle(thread, TAKE_DOWN).first
      end
    end
  end
end
