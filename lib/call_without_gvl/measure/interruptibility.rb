# frozen_string_literal: true

require "timeout"
require_relative "resources"
require_relative "stats"
require_relative "stuck"
require_relative "text"
require_relative "thread_events"

module CallWithoutGvl
  module Measure
    # Whether an interrupt gets a thread out of a block, told apart from the
    # block ending by itself: what assert_interruptible, refute_interruptible
    # and `gvl-probe --call` ask.
    #
    # First the block runs alone, uninterrupted, a few times or for ALONE
    # seconds: how long it takes, and whether it waits outside the lock (from
    # its thread's events where there are any, from its status elsewhere).
    # Then it runs again, and is interrupted while it waits, with most of its
    # own time still ahead, at POINTS of it. An interrupt counts only if the
    # thread is gone within +within+ of it and well before the call would
    # have ended by itself: in the first half of the time it had left. Every
    # interrupt must count. Whatever else happens has a reason of its own,
    # from what was seen.
    class Interruptibility
      include Resources

      BY = %i[raise kill wakeup timeout].freeze
      ALONE = 0.5 # seconds the block runs alone before it counts as waiting for good
      RUNS = 3 # the most times a call that returns is timed alone
      SHORTEST = 0.05 # seconds: shorter calls cannot be told from their interrupt
      POINTS = [0.1, 0.3].freeze # shares of the call's own time, once it waits, when the interrupts come
      GRACE = 10 # seconds, in all, that an instance waits for calls no interrupt ended to end by themselves

      # Raised into the block's thread by :raise.
      class Raised < StandardError; end

      # The interrupts that come from another thread (Timeout's come from its
      # own limit).
      SENT = { raise: ->(t) { t.raise(Raised) }, kill: ->(t) { t.kill }, wakeup: ->(t) { t.wakeup } }.freeze

      # What people call each.
      LABELS = { raise: "Thread#raise", kill: "Thread#kill", wakeup: "Thread#wakeup", timeout: "Timeout" }.freeze

      # One run of the block in a thread of its own, which keeps the time and,
      # where there are events, its own meter. The block's errors, and the
      # interrupts', end the thread quietly and are kept in +error+.
      class Run
        include Clock

        attr_reader :thread, :started, :ended, :error, :meter

        def initialize(block, name, limit: nil)
          @thread = Thread.new do
            Thread.current.report_on_exception = false
            Thread.current.name = name
            @meter = ThreadEvents.start if ThreadEvents.available?
            @started = now
            limit ? Timeout.timeout(limit) { block.call } : block.call
          rescue Exception => e # the block's own, or the interrupt's
            @error = e
          ensure
            @ended = now
            @meter&.stop
          end
          Thread.pass until @started || !@thread.alive?
        end

        # Whether it ended by +deadline+ (a time on Clock#now).
        def ended_by?(deadline)
          @thread.join([deadline - now, 0].max)
          !@thread.alive?
        end

        def seconds = (@ended || now) - @started

        # Whether its thread waits outside the lock now.
        def waiting?
          if @meter
            @meter.phase.first == :released
          else
            @thread.status == "sleep"
          end
        end
      end

      # What the block does alone: +seconds+ its shortest run took, or, if
      # none returned (+returns+ false), ALONE, the least it takes; whether it
      # +waits+ outside the lock, +after+ how long, and the share of its time
      # it +held+ the lock (nil without events).
      Alone = Struct.new(:seconds, :returns, :waits, :after, :held, keyword_init: true) do
        def to_h = super.transform_keys(&:to_s)

        def to_s = returns ? format("%.3f ms", seconds * 1000) : format("at least %.3f ms", seconds * 1000)
      end

      # One interrupt: when it came (+at+, seconds into the call), what came
      # of it (+outcome+), how long after it the thread was gone (+latency+)
      # and wanted the lock back (+ready+, from the events), how long the call
      # ran in all (+ran+), and the stuck thread's description.
      Trial = Struct.new(:at, :outcome, :latency, :ready, :ran, :stuck, keyword_init: true) do
        def to_h = super.transform_keys(&:to_s)
      end

      # The outcomes that leave nothing to judge.
      CANNOT_TELL = %w[too_short never_blocked].freeze

      # What the interrupts +by+ did to the block: "ended" when every one
      # counted; "too_short" or "never_blocked" when the block gives nothing
      # to judge; else why not: "kept_lock", "ended_by_itself", "went_back",
      # "rescued" or "stuck".
      Verdict = Struct.new(:by, :within, :alone, :trials, :outcome, keyword_init: true) do
        def interruptible? = outcome == "ended"

        def cannot_tell? = CANNOT_TELL.include?(outcome)

        def not_interruptible? = !interruptible? && !cannot_tell?

        def latency = trials.filter_map(&:latency).max

        def to_h
          { "by" => by.to_s, "within" => within, "outcome" => outcome, "reason" => to_s, "latency" => latency,
            "alone" => alone.to_h, "trials" => trials.map(&:to_h) }
        end

        def to_s
          name = LABELS.fetch(by)
          last = trials.last
          case outcome
          when "ended"
            ready = trials.filter_map(&:ready).max
            format("%s ended the block %.3f ms after the interrupt at most (%s), where the call alone takes %s%s",
                   name, latency * 1000, Text.count(trials.size, "interrupt"), alone,
                   ready ? format("; the thread wanted the lock back %.3f ms after it", ready * 1000) : "")
          when "never_blocked"
            format("the block never blocked: nothing to interrupt (it returned after %.3f ms alone)", alone.seconds * 1000)
          when "too_short"
            if last
              format("the call is too short to tell an interrupt from its own end: it ended by itself after %.3f ms, " \
                     "before the interrupt at %.3f ms", last.ran * 1000, last.at * 1000)
            else
              format("the call is too short to tell an interrupt from its own end: it takes %s alone, and judging " \
                     "needs at least %g ms", alone, SHORTEST * 1000)
            end
          when "kept_lock"
            kept = if alone.held
                     "kept the lock for #{Text.percent(alone.held, 1 - ThreadEvents::RELEASES)} of"
                   else
                     "was never seen waiting outside the lock in"
                   end
            format("the block %s the %s it takes alone: an interrupt cannot get a thread out of a call that holds the " \
                   "lock until the call returns", kept, alone)
          when "ended_by_itself"
            matches = alone.returns && (last.ran - alone.seconds).abs <= (alone.seconds * 0.25) + 0.02
            late = last.latency > within ? format("it did not end within %g s, and", within) : "it"
            like = if matches
                     "which matches its own duration (#{alone} alone)"
                   else
                     format("having run %.3f ms (%s alone)", last.ran * 1000, alone)
                   end
            format("%s did not get the block out: %s ended by itself %.3f ms after the interrupt, %s. An interrupt " \
                   "cannot take down a thread in native code without a working unblocking function (or one whose " \
                   "library waits again)", name, late, last.latency * 1000, like)
          when "went_back"
            format("%s did not end the block within %g s: the thread went back to waiting after it (Thread#kill then " \
                   "ended it)", name, within)
          when "rescued"
            format("%s did not end the block within %g s: the block rescued the interrupt and went on (Thread#kill " \
                   "then ended it)", name, within)
          else
            format("%s did not end the block within %g s, and it is still in native code %.0f s after the interrupt: " \
                   "%s. An interrupt cannot take down a thread there; it is left to end when its call returns",
                   name, within, last.latency, last.stuck)
          end
        end
      end

      # +by+, +within+ and +timeout+ as given to the assertions, checked.
      def self.settings!(by, within, timeout)
        raise ArgumentError, "by: must be one of #{BY.map(&:inspect).join(', ')}, not #{by.inspect}" unless BY.include?(by)

        raise ArgumentError, "within: must be a positive number of seconds, not #{within.inspect}" unless Stats.positive?(within)
        return if timeout.nil? || Stats.positive?(timeout)

        raise ArgumentError, "timeout: must be a positive number of seconds, not #{timeout.inspect}"
      end

      def initialize
        @grace = GRACE
        @left = [] # threads of ours that an interrupt did not take down
      end

      # The verdict on interrupts +by+ of the block. +timeout+ is the limit of
      # the Timeout that :timeout runs each call in (default: the interrupt
      # points). An error that the block raises alone is raised here.
      def judge(by: :raise, within: 1.0, timeout: nil, &block)
        judge_each([by], within: within, timeout: timeout, &block).fetch(by)
      end

      # Verdicts for several kinds of interrupt, from one look at the block
      # alone.
      def judge_each(kinds, within: 1.0, timeout: nil, &block)
        kinds.each { |by| self.class.settings!(by, within, timeout) }
        alone = learn(&block)
        judged = judged_alone(alone)
        kinds.to_h do |by|
          outcome = judged
          trials = []
          unless outcome
            POINTS.each do |point|
              trials << trial(by, within, timeout, alone, point, &block)
              break unless trials.last.outcome == "ended"
            end
            outcome = trials.last.outcome
          end
          [by, Verdict.new(by: by, within: within, alone: alone, trials: trials, outcome: outcome)]
        end
      ensure
        settle_left
      end

      private

      def judged_alone(alone)
        if alone.returns && alone.seconds < SHORTEST
          alone.waits ? "too_short" : "never_blocked"
        elsif !alone.waits
          "kept_lock"
        end
      end

      # Runs the block alone, RUNS times or until its runs have taken ALONE
      # seconds; a run that takes longer than that is taken down.
      def learn(&block)
        durations = []
        waits = false
        after = nil
        held = []
        RUNS.times do
          run = Run.new(block, "call_without_gvl: the block alone")
          seen = watch(run, run.started + ALONE)
          after ||= seen
          # With events, waiting means being outside the lock for most of the
          # call; without, being seen asleep.
          if run.meter
            held << (1 - ThreadEvents.read(run.meter).released_share)
            waits = held.min < 1 - ThreadEvents::RELEASES
          else
            waits ||= !seen.nil?
          end
          # A call that returned just as the time was up may still be on its way out.
          unless run.ended_by?(now + 0.05)
            take_down(run)
            return Alone.new(seconds: ALONE, returns: false, waits: waits, after: after || 0.0, held: held.min)
          end
          raise run.error if run.error

          durations << run.seconds
          break if durations.sum >= ALONE
        end
        Alone.new(seconds: durations.min, returns: true, waits: waits, after: after || 0.0, held: held.min)
      end

      # Watches +run+ until it ends or +deadline+ passes; the seconds into the
      # call at which it was first seen waiting outside the lock (exactly,
      # from the events), or nil.
      def watch(run, deadline)
        seen = nil
        until run.ended_by?([now + 0.001, deadline].min) || now >= deadline
          next if seen || !run.waiting?

          seen = (run.meter ? run.meter.phase.last : now) - run.started
        end
        seen
      end

      def trial(by, within, timeout, alone, point, &block)
        at = alone.after + (point * (alone.seconds - alone.after))
        limit = timeout || at if by == :timeout
        run = Run.new(block, "call_without_gvl: interrupted by #{LABELS.fetch(by)}", limit: limit)
        if limit
          readies, = run.meter&.readies
          interrupted = run.started + limit
        else
          # Not before it waits, nor before the point in its own time.
          sleep 0.0005 until run.waiting? || !run.thread.alive? || now > run.started + alone.seconds
          sleep([run.started + at - now, 0].max)
          readies, = run.meter&.readies
          interrupted = now
          SENT.fetch(by).call(run.thread)
        end
        outcome(run, by, within, alone, interrupted, readies)
      ensure
        take_down(run) if run
      end

      def outcome(run, by, within, alone, interrupted, readies_before)
        trial = ->(outcome, **more) { Trial.new(at: interrupted - run.started, outcome: outcome, **more) }
        if run.ended_by?(interrupted + within)
          return trial.call("too_short", ran: run.seconds) if run.ended < interrupted

          own_end = run.started + alone.seconds
          well_before = run.ended <= interrupted + ((own_end - interrupted) / 2)
          return trial.call(well_before ? "ended" : "ended_by_itself", latency: run.ended - interrupted, ran: run.seconds,
                                                                       ready: ready(run, interrupted, readies_before))
        end
        run.thread.kill
        if run.ended_by?(now + TAKE_DOWN)
          return trial.call(%i[raise timeout].include?(by) ? "rescued" : "went_back", ran: run.seconds)
        end

        # In native code that no interrupt ends: until it ends by itself.
        ended = ended_in_grace?(run, alone.returns ? run.started + (alone.seconds * 2) + 1 : Float::INFINITY)
        return trial.call("ended_by_itself", latency: run.ended - interrupted, ran: run.seconds) if ended

        @left << run
        trial.call("stuck", latency: now - interrupted, ran: run.seconds, stuck: Stuck.describe(run.thread))
      end

      # Seconds from the interrupt to the thread's wanting the lock back.
      def ready(run, interrupted, readies_before)
        count, latest = run.meter&.readies
        latest - interrupted if count && count > readies_before.to_i && latest >= interrupted
      end

      # Kills +run+'s thread if it still runs; one that does not end in a
      # moment is stuck in native code, and is left to end by itself.
      def take_down(run)
        return unless run.thread.alive?

        run.thread.kill
        @left << run unless run.ended_by?(now + TAKE_DOWN)
      end

      # What is left of ours, given what is left of the grace; the rest is
      # stuck, and the process will not wait for it at exit for long.
      def settle_left
        @left.uniq.each { |run| Stuck.add(run.thread) unless ended_in_grace?(run) }
        @left.clear
      end

      # Whether +run+ ends by +deadline+, waiting no longer than what is left
      # of the grace, which the wait uses up.
      def ended_in_grace?(run, deadline = Float::INFINITY)
        waited = now
        run.ended_by?([deadline, now + @grace].min)
      ensure
        @grace -= now - waited
      end
    end
  end
end
