# frozen_string_literal: true

require_relative "../lock/source"
require_relative "../support/clock"
require_relative "../support/scope"
require_relative "../support/stats"
require_relative "kinds"
require_relative "outcomes"
require_relative "trial"

module CallWithoutGvl
  module Interrupts
    # Whether an interrupt gets a thread out of a block, told apart from the
    # block ending by itself: what assert_interruptible, refute_interruptible
    # and `gvl-probe --call` ask.
    #
    # First the block runs alone, uninterrupted, a few times or for ALONE
    # seconds: how long it takes, and whether it waits outside the lock.
    # Then it runs again, and is interrupted while it waits, early in its own
    # time, at POINTS of it. A call's length may vary from run to run: an
    # interrupt counts only if the call then ended sooner than any run of it
    # ends by itself (FLOOR of its shortest run alone), and within +within+
    # of the interrupt. Every interrupt must count. What came of each is an
    # outcome of OUTCOMES.
    #
    # Times are the thread's own where the lock's source knows them (thread
    # events): the time it spent waiting for the lock behind other threads
    # is theirs, and when the interrupt came is when it was delivered, not
    # when it was meant to be (the interrupter waits for the lock too).
    # Elsewhere they are the wall clock's, and a verdict that another running
    # thread could have changed says so instead.
    class Judge
      RUNS = 3 # the most times a call that returns is timed alone
      POINTS = [0.05, 0.15].freeze # shares of the call's own time, once it waits, when the interrupts come
      # Seconds, beyond +within+, that a thread out of its call may take to
      # end: it takes the lock back, perhaps behind other threads.
      SETTLE = 0.5
      GRACE = 10 # seconds, in all, that a judge waits for calls no interrupt ended to end by themselves

      # +by+, +within+ and +timeout+ as given to the assertions, checked.
      def self.settings!(by, within, timeout)
        kinds = KINDS.keys.map(&:inspect).join(", ")
        raise ArgumentError, "by: must be one of #{kinds}, not #{by.inspect}" unless KINDS.key?(by)
        unless Support::Stats.positive?(within)
          raise ArgumentError, "within: must be a positive number of seconds, not #{within.inspect}"
        end
        return if timeout.nil? || Support::Stats.positive?(timeout)

        raise ArgumentError, "timeout: must be a positive number of seconds, not #{timeout.inspect}"
      end

      # The error that Kernel#sleep raises at once for +seconds+, or nil:
      # Timeout's own thread sleeps until the limit, and one it cannot sleep
      # for fails it (and may take that thread down).
      def self.sleep_refuses(seconds)
        refused = nil
        sleeper = Thread.new do
          sleep(seconds)
        rescue StandardError => e
          refused = e
        end
        Thread.pass until sleeper.status == "sleep" || !sleeper.alive?
        sleeper.kill.join
        refused
      end

      # The verdict on interrupts +by+ of the block. +timeout+ is the limit of
      # the Timeout that :timeout runs each call in (default: the interrupt
      # points). An error that the block raises of its own is raised here.
      def judge(by: :raise, within: 1.0, timeout: nil, &block)
        judge_each([by], within: within, timeout: timeout, &block).fetch(by)
      end

      # Verdicts for several kinds of interrupt, from one look at the block
      # alone. Threads of its that no interrupt ended get what is left of
      # GRACE to end by themselves; the rest are stuck, and Stuck watches
      # the exit for them.
      def judge_each(kinds, within: 1.0, timeout: nil, &block)
        kinds.each { |by| Judge.settings!(by, within, timeout) }
        @scope = Support::Scope.new
        @grace = GRACE
        refused = Judge.sleep_refuses(timeout) if timeout && kinds.include?(:timeout)
        # A Timeout's limit must come well before a run may end by itself: a
        # call that waits for good is watched alone for long enough to tell,
        # within reason.
        limit = timeout && !refused && kinds.include?(:timeout) ? (timeout * 1.5 / FLOOR).clamp(ALONE, ALONE * 4) : ALONE
        alone = run_alone(limit, &block)
        kinds.to_h { |by| [by, verdict(by, within, timeout, refused, alone, &block)] }
      ensure
        @scope&.close(@grace)
      end

      private

      def verdict(by, within, timeout, refused, alone, &)
        outcome = judged_alone(alone)
        trials = []
        if by == :timeout && timeout && !outcome
          outcome = :timeout_failed if refused
          outcome = :too_late if !refused && timeout >= alone.floor
          trials << Trial.new(outcome: outcome, meant: timeout, failure: Trial.error(refused)) if outcome
        end
        unless outcome
          POINTS.each do |point|
            trials << trial(by, within, timeout, alone, point, &)
            break unless trials.last.outcome == :ended
          end
          outcome = trials.last.outcome
        end
        Verdict.new(by: by, within: within, alone: alone, trials: trials, outcome: outcome, timeout: timeout)
      end

      def judged_alone(alone)
        if alone.returns && alone.seconds < SHORTEST
          alone.waits ? :too_short : :never_blocked
        elsif !alone.waits
          :kept_lock
        end
      end

      # Runs the block alone, RUNS times or until its runs have taken ALONE
      # seconds; a run that takes longer than +limit+ is taken down.
      def run_alone(limit, &block)
        durations = []
        held = []
        after = nil
        waits = false
        RUNS.times do
          run = Run.new(@scope, block, "call_without_gvl: the block alone")
          seen = watch(run, run.started + limit)
          after ||= seen
          # Waiting means being outside the lock for most of the call where
          # that is known; elsewhere, being seen asleep.
          if (share = run.tracker.held)
            held << share
            waits = held.min < 1 - Lock::Verdicts::RELEASES
          else
            waits ||= !seen.nil?
          end
          # A call that returned just as the time was up may still be on its way out.
          unless run.ended_by?(Support::Clock.now + 0.05)
            @scope.take_down(run.thread)
            return Alone.new(seconds: limit, returns: false, waits: waits, after: after || 0.0, held: held.min)
          end
          raise run.error if run.error

          durations << run.seconds
          break if durations.sum >= ALONE
        end
        Alone.new(seconds: durations.min, returns: true, waits: waits, after: after || 0.0, held: held.min)
      end

      # Watches +run+ until it ends or +deadline+ passes; the seconds of its
      # own into the call at which it was first seen waiting outside the lock,
      # or nil.
      def watch(run, deadline)
        seen = nil
        loop do
          seen ||= run.waiting_since if run.waiting?
          break if run.ended_by?([Support::Clock.now + 0.001, deadline].min) || Support::Clock.now >= deadline
        end
        seen
      end

      # Interrupts the block +by+ at +point+ of its own time; again, up to
      # TRIES times, when the interrupt comes too late in the call to judge.
      def trial(by, within, timeout, alone, point, &)
        return attempt(by, within, timeout, alone, point, &) if by == :timeout && timeout

        tried = nil
        TRIES.times do
          tried = attempt(by, within, timeout, alone, point, &)
          break unless tried.outcome == :too_late
        end
        tried
      end

      def attempt(by, within, timeout, alone, point, &block)
        kind = Interrupts.kind(by)
        at = alone.after + (point * (alone.seconds - alone.after))
        limit = timeout || at unless kind.deliver
        run = Run.new(@scope, block, "call_without_gvl: interrupted by #{kind.label}", limit: limit)
        if kind.deliver
          # Not before it waits, nor before the point in its own time.
          sleep 0.0005 until run.waiting? || !run.thread.alive? || run.seconds > alone.seconds
          sleep([run.started + at - Support::Clock.now, 0].max)
          run.interrupt(kind)
        end
        outcome(run, kind, within, alone, limit, at)
      ensure
        @scope.take_down(run.thread) if run&.thread&.alive?
      end

      # What came of the interrupt of +run+: how it ended, once it has.
      def outcome(run, kind, within, alone, limit, meant)
        ended = run.ended_by?((run.delivered || (run.started + limit)) + within + SETTLE)
        trial = lambda do |outcome, **more|
          Trial.new(at: run.at, meant: meant, outcome: outcome, ran: run.seconds, raised: Trial.error(run.reaction), **more)
        end
        return trial.call(:timeout_failed, failure: Trial.error(run.error)) if ended && run.timeout_failed?
        raise run.own_error if ended && run.own_error
        return trial.call(:too_late) unless run.delivered
        if run.delivered_error && !run.delivered_error.is_a?(TimedOut)
          return trial.call(:timeout_failed, failure: Trial.error(run.delivered_error))
        end
        return ended_outcome(run, kind, within, alone, trial) if ended

        # A second kill would do nothing that the first, or an interrupt that
        # ends the thread and cannot be rescued, did not.
        if kind.rescuable || !kind.ends
          run.thread.kill
          if run.ended_by?(Support::Clock.now + Support::Scope::TAKE_DOWN)
            raise run.own_error if run.own_error
            return judged_end(run, within, alone, trial, late: true) if run.error
            return trial.call(:ended_by_itself, latency: run.latency, returned: true) if run.returned

            return trial.call(kind.rescuable ? :rescued : :went_back)
          end
        end
        # In native code that no interrupt ends: until it ends by itself.
        if ended_in_grace?(run, alone.returns ? run.started + (alone.seconds * 2) + 1 : Float::INFINITY)
          return trial.call(:ended_by_itself, latency: run.latency)
        end

        trial.call(:stuck, latency: Support::Clock.now - run.delivered, stuck: Support::Stuck.describe(run.thread))
      end

      # The outcome of a run that ended once its interrupt had come.
      def ended_outcome(run, kind, within, alone, trial)
        return trial.call(:too_late) if run.returned && run.returned < run.delivered
        return trial.call(:too_late, after_call: true) if run.after_call
        # It returned as if nothing had happened, and the interrupt's
        # exception (or the kill) took effect only after the block.
        if run.returned && kind.ends && (run.late || !kind.rescuable)
          return trial.call(:ended_by_itself, latency: run.latency, returned: true)
        end

        judged_end(run, within, alone, trial)
      end

      # Whether the interrupt got the thread out of the call: the call ended
      # sooner than a run of it can end by itself, within +within+ of the
      # interrupt. One that ended later did so by itself, if the interrupt
      # came early enough for a prompt end to show; else there is no telling.
      # +late+: it took a second interrupt to end the thread.
      def judged_end(run, within, alone, trial, late: false)
        seen = run.tracker.others
        more = { latency: run.latency, waited: run.waited_since_delivery, others: seen&.running? ? seen.to_s : nil }
        outcome = if run.seconds < alone.floor
                    late || run.latency > within ? :within_too_short : :ended
                  elsif run.at <= alone.floor / 2
                    :ended_by_itself
                  else
                    :too_late
                  end
        # Without its own time, another thread that ran could have held this
        # one up: at its end, or, once its call had returned by itself, until
        # the interrupt came.
        return trial.call(:other_threads, **more) if outcome != :too_late && seen&.running?

        trial.call(outcome, **more)
      end

      # Whether +run+ ends by +deadline+, waiting no longer than what is left
      # of the grace, which the wait uses up.
      def ended_in_grace?(run, deadline = Float::INFINITY)
        waited = Support::Clock.now
        run.ended_by?([deadline, Support::Clock.now + @grace].min)
      ensure
        @grace -= Support::Clock.now - waited
      end
    end
  end
end
