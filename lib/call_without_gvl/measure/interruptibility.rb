# frozen_string_literal: true

require "timeout"
require_relative "others"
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
    # Then it runs again, and is interrupted while it waits, early in its own
    # time, at POINTS of it. A call's length may vary from run to run: an
    # interrupt counts only if the call then ended sooner than any run of it
    # ends by itself (FLOOR of its shortest run alone), and within +within+
    # of the interrupt. Every interrupt must count.
    #
    # Times are the thread's own where there are events: the time it spent
    # waiting for the lock behind other threads is theirs, and when the
    # interrupt came is when it was delivered, not when it was meant to be
    # (the interrupter waits for the lock too). Without events they are the
    # wall clock's, and a verdict that another running thread could have
    # changed says so instead.
    class Interruptibility
      include Resources

      BY = %i[raise kill wakeup timeout].freeze
      ALONE = 0.5 # seconds the block runs alone before it counts as waiting for good
      RUNS = 3 # the most times a call that returns is timed alone
      SHORTEST = 0.05 # seconds: shorter calls cannot be told from their interrupt
      POINTS = [0.05, 0.15].freeze # shares of the call's own time, once it waits, when the interrupts come
      TRIES = 3 # interrupts at a point, when one comes too late in the call to judge
      # A run may take this share of the shortest run alone, and no less: a
      # call that ends sooner was ended by its interrupt. Below a half, so
      # that a call whose length falls by half from run to run is caught.
      FLOOR = 0.4
      # Seconds, beyond +within+, that a thread out of its call may take to
      # end: it takes the lock back, perhaps behind other threads.
      SETTLE = 0.5
      GRACE = 10 # seconds, in all, that an instance waits for calls no interrupt ended to end by themselves

      # Raised into the block's thread by :raise.
      class Raised < StandardError; end

      # What :timeout's Timeout raises into the block: told apart from a
      # Timeout::Error of the block's own.
      class TimedOut < Timeout::Error; end

      # The interrupts that come from another thread (Timeout's come from its
      # own thread, at its limit).
      SENT = { raise: ->(t) { t.raise(Raised) }, kill: lambda(&:kill), wakeup: lambda(&:wakeup) }.freeze

      # What people call each.
      LABELS = { raise: "Thread#raise", kill: "Thread#kill", wakeup: "Thread#wakeup", timeout: "Timeout" }.freeze

      # One run of the block in a thread of its own, which keeps the time and,
      # where there are events, its own meter. All but the block itself runs
      # with interrupts deferred: one that comes once the block is over is
      # kept in +late+, never raised into whoever joins the thread. The
      # block's errors, and the interrupts', end it quietly and are kept in
      # +error+.
      class Run
        include Clock

        attr_reader :thread, :started, :returned, :ended, :error, :late, :meter, :delivered, :delivered_error

        def initialize(block, name, limit: nil)
          @thread = Thread.new do
            Thread.current.report_on_exception = false
            Thread.current.name = name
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

          @waited_then = waited
          @delivered_error = error
          @delivered = now
        end

        # Whether it ended by +deadline+ (a time on Clock#now).
        def ended_by?(deadline)
          @thread.join([deadline - now, 0].max)
          !@thread.alive?
        end

        # Seconds of its own that the call took, up to its end or now: the
        # wall clock's, less the time it waited for the lock.
        def seconds = (@ended || now) - @started - waited

        # Seconds of its own into the call at which the interrupt came.
        def at = @delivered && (@delivered - @started - @waited_then)

        # Seconds of its own from the interrupt to the end of the call.
        def latency = seconds - at

        # Seconds it waited for the lock since the interrupt (nil without
        # events).
        def waited_since_delivery = @meter && (waited - @waited_then)

        # Whether its thread waits outside the lock now.
        def waiting?
          if @meter
            @meter.phase.first == :released
          else
            @thread.status == "sleep"
          end
        end

        # Seconds of its own into the call at which it last went outside the
        # lock (from the events), or now.
        def waiting_since
          since = @meter&.phase&.last
          since ? since - @started - waited : seconds
        end

        # The share of its time that it held the lock (nil without events).
        def held = @meter && (1 - ThreadEvents.read(@meter).released_share)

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

        def waited = @meter ? ThreadEvents.read(@meter).waiting : 0.0

        def measure(block, limit)
          @meter = ThreadEvents.start if ThreadEvents.available?
          @limit = limit
          @started = now
          Thread.handle_interrupt(Object => :immediate) { limit ? with_timeout(block, limit) : block.call }
          @returned = now
        rescue Exception => e # the block's own, or the interrupt's
          @error = e
        ensure
          @ended = now
          @meter&.stop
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

      # What the block does alone: +seconds+ of its own that its shortest run
      # took, or, if none returned (+returns+ false), how long it was
      # watched, the least it takes; whether it +waits+ outside the lock,
      # +after+ how long, and the share of its time it +held+ the lock (nil
      # without events).
      Alone = Struct.new(:seconds, :returns, :waits, :after, :held, keyword_init: true) do
        # The soonest a run of the call may end by itself: FLOOR of its
        # shortest run alone.
        def floor = seconds * FLOOR

        def to_h = super.transform_keys(&:to_s)

        def to_s = returns ? format("%.3f ms", seconds * 1000) : format("longer than %g s", seconds)
      end

      # One interrupt: when it came (+at+, seconds of its own into the call)
      # and when it was meant to (+meant+), what came of it (+outcome+), how
      # long after it the thread was out of the call (+latency+, of its own)
      # and how long it then waited for the lock behind other threads
      # (+waited+), how long the call ran in all (+ran+), whether the block
      # +returned+ as if nothing had happened or what it +raised+ as it ended
      # (not the interrupt's own), the stuck thread's description, the other
      # threads that ran (+others+, where that matters) and what Timeout
      # raised instead (+failure+).
      Trial = Struct.new(:at, :meant, :outcome, :latency, :waited, :ran, :returned, :raised, :stuck, :others, :failure,
                         keyword_init: true) do
        def to_h
          errors = { "raised" => raised, "failure" => failure }.transform_values { _1 && Trial.error(_1) }
          seen = others&.running? ? others.to_s : nil
          super.transform_keys(&:to_s).merge("outcome" => outcome.to_s, "others" => seen, **errors)
        end

        def self.error(error) = "#{error.class}: #{error.message.lines.first&.chomp}"
      end

      # What can come of interrupting a block: whether a block with that
      # outcome can be judged, and if it can, whether it is interruptible.
      OUTCOMES = {
        ended: :interruptible,
        kept_lock: :not_interruptible, ended_by_itself: :not_interruptible, went_back: :not_interruptible,
        rescued: :not_interruptible, stuck: :not_interruptible,
        too_short: :cannot_tell, never_blocked: :cannot_tell, too_late: :cannot_tell, within_too_short: :cannot_tell,
        timeout_failed: :cannot_tell, other_threads: :cannot_tell
      }.freeze

      # What the interrupts +by+ did to the block, an outcome of OUTCOMES:
      # :ended when every one counted, else that of the interrupt that did not.
      Verdict = Struct.new(:by, :within, :alone, :trials, :outcome, :timeout, keyword_init: true) do
        def interruptible? = OUTCOMES.fetch(outcome) == :interruptible

        def cannot_tell? = OUTCOMES.fetch(outcome) == :cannot_tell

        def not_interruptible? = OUTCOMES.fetch(outcome) == :not_interruptible

        def latency = trials.filter_map(&:latency).max

        def to_h
          { "by" => by.to_s, "within" => within, "outcome" => outcome.to_s, "reason" => to_s, "latency" => latency,
            "alone" => alone.to_h, "trials" => trials.map(&:to_h) }
        end

        def to_s = send(:"#{outcome}_reason", LABELS.fetch(by), trials.last)

        private

        def ended_reason(name, _)
          waited = trials.filter_map(&:waited).max || 0
          behind = format("; its thread then waited up to %.3f ms for the lock, behind other threads", waited * 1000)
          raised = trials.filter_map(&:raised).first
          format("%s ended the block %.3f ms after the interrupt at most (%s), where the call alone takes %s%s%s", name,
                 latency * 1000, Text.count(trials.size, "interrupt"), alone, waited >= 0.001 ? behind : "",
                 raised ? "; the block raised #{Trial.error(raised)} as it ended" : "")
        end

        def never_blocked_reason(*)
          format("the block never blocked: nothing to interrupt (it returned after %.3f ms alone)", alone.seconds * 1000)
        end

        def too_short_reason(*)
          format("the call is too short to tell an interrupt from its own end: it takes %s alone, and judging needs at " \
                 "least %g ms", alone, SHORTEST * 1000)
        end

        def too_late_reason(name, last)
          unless last.ran
            return format("the Timeout's limit of %g s comes too late to tell its interrupt from the call's own end: a run " \
                          "may end by itself after %.3f ms, %g of the %s it takes alone", timeout, alone.floor * 1000,
                          FLOOR, alone)
          end
          unless last.at
            return format("%s did not interrupt the call before it ended by itself, %.3f ms into it%s", name, last.ran * 1000,
                          timeout ? format(", within the Timeout's limit of %g s", timeout) : "")
          end
          if last.ran < last.at
            return format("the interrupt arrived after the call had returned by itself, %.3f ms into it, before the " \
                          "%s at %.3f ms (%s)", last.ran * 1000, name, last.at * 1000, Text.count(TRIES, "try", "tries"))
          end
          why = if timeout
                  format("the Timeout's limit is %g s", timeout)
                elsif last.others&.running?
                  last.others.to_s
                else
                  format("it was meant for %.3f ms, and waited for the lock behind other threads", last.meant * 1000)
                end
          format("%s came %.3f ms into the call, too late to tell from its own end: a run may end by itself after %.3f ms, " \
                 "%g of the %s it takes alone (%s)", name, last.at * 1000, alone.floor * 1000, FLOOR, alone, why)
        end

        def within_too_short_reason(name, last)
          format("cannot tell: within: %g s is shorter than the %.3f ms that %s took to get the thread out of the call " \
                 "(sooner than it ends by itself)", within, last.latency * 1000, name)
        end

        def timeout_failed_reason(_, last)
          format("Timeout.timeout(%g) fails at once: it raises %s (%s) instead of interrupting the call", timeout || last.at,
                 last.failure.class, last.failure.message.lines.first&.chomp)
        end

        def other_threads_reason(name, last)
          format("cannot tell whether %s got the block out: it ended %.3f ms after the interrupt, but %s, and without " \
                 "thread events their time with the lock cannot be told from the call's (%s)",
                 name, last.latency * 1000, last.others, ThreadEvents::REASON)
        end

        def kept_lock_reason(*)
          kept = if alone.held
                   "kept the lock for #{Text.percent(alone.held, 1 - ThreadEvents::RELEASES)} of"
                 else
                   "was never seen waiting outside the lock in"
                 end
          format("the block %s the %s it takes alone: an interrupt cannot get a thread out of a call that holds the lock " \
                 "until the call returns", kept, alone)
        end

        def ended_by_itself_reason(name, last)
          if last.returned
            return format("%s did not get the block out: the call returned by itself %.3f ms after the interrupt, which " \
                          "took effect only once it had (it ran %.3f ms, %s alone)", name, last.latency * 1000,
                          last.ran * 1000, alone)
          end
          matches = alone.returns && (last.ran - alone.seconds).abs <= (alone.seconds * 0.25) + 0.02
          late = last.latency > within ? format("it did not end within %g s, and", within) : "it"
          like = if matches
                   "which matches its own duration (#{alone} alone)"
                 else
                   format("having run %.3f ms (%s alone)", last.ran * 1000, alone)
                 end
          format("%s did not get the block out: %s ended by itself %.3f ms after the interrupt, %s. An interrupt cannot " \
                 "take down a thread in native code without a working unblocking function (or one whose library waits " \
                 "again)", name, late, last.latency * 1000, like)
        end

        def went_back_reason(name, _)
          format("%s did not end the block within %g s: the thread went back to waiting after it (Thread#kill then ended it)",
                 name, within)
        end

        def rescued_reason(name, _)
          format("%s did not end the block within %g s: the block rescued the interrupt and went on (Thread#kill then " \
                 "ended it)", name, within)
        end

        def stuck_reason(name, last)
          format("%s did not end the block within %g s, and it is still in native code %.0f s after the interrupt: %s. An " \
                 "interrupt cannot take down a thread there; it is left to end when its call returns",
                 name, within, last.latency, last.stuck)
        end
      end

      # +by+, +within+ and +timeout+ as given to the assertions, checked.
      def self.settings!(by, within, timeout)
        raise ArgumentError, "by: must be one of #{BY.map(&:inspect).join(', ')}, not #{by.inspect}" unless BY.include?(by)

        raise ArgumentError, "within: must be a positive number of seconds, not #{within.inspect}" unless Stats.positive?(within)
        return if timeout.nil? || Stats.positive?(timeout)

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

      def initialize
        @grace = GRACE
        @left = [] # threads of ours that an interrupt did not take down
      end

      # The verdict on interrupts +by+ of the block. +timeout+ is the limit of
      # the Timeout that :timeout runs each call in (default: the interrupt
      # points). An error that the block raises of its own is raised here.
      def judge(by: :raise, within: 1.0, timeout: nil, &block)
        judge_each([by], within: within, timeout: timeout, &block).fetch(by)
      end

      # Verdicts for several kinds of interrupt, from one look at the block
      # alone.
      def judge_each(kinds, within: 1.0, timeout: nil, &block)
        kinds.each { |by| self.class.settings!(by, within, timeout) }
        refused = Interruptibility.sleep_refuses(timeout) if timeout && kinds.include?(:timeout)
        # A Timeout's limit must come well before a run may end by itself: a
        # call that waits for good is watched alone for long enough to tell,
        # within reason.
        limit = timeout && !refused && kinds.include?(:timeout) ? (timeout * 1.5 / FLOOR).clamp(ALONE, ALONE * 4) : ALONE
        alone = learn(limit, &block)
        kinds.to_h do |by|
          outcome = judged_alone(alone)
          trials = []
          if by == :timeout && timeout && !outcome
            outcome = :timeout_failed if refused
            outcome = :too_late if !refused && timeout >= alone.floor
            trials << Trial.new(outcome: outcome, meant: timeout, failure: refused) if outcome
          end
          unless outcome
            POINTS.each do |point|
              trials << trial(by, within, timeout, alone, point, &block)
              break unless trials.last.outcome == :ended
            end
            outcome = trials.last.outcome
          end
          [by, Verdict.new(by: by, within: within, alone: alone, trials: trials, outcome: outcome, timeout: timeout)]
        end
      ensure
        settle_left
      end

      private

      def judged_alone(alone)
        if alone.returns && alone.seconds < SHORTEST
          alone.waits ? :too_short : :never_blocked
        elsif !alone.waits
          :kept_lock
        end
      end

      # Runs the block alone, RUNS times or until its runs have taken ALONE
      # seconds; a run that takes longer than +limit+ is taken down.
      def learn(limit, &block)
        durations = []
        held = []
        after = nil
        waits = false
        RUNS.times do
          run = Run.new(block, "call_without_gvl: the block alone")
          seen = watch(run, run.started + limit)
          after ||= seen
          # With events, waiting means being outside the lock for most of the
          # call; without, being seen asleep.
          if run.meter
            held << run.held
            waits = held.min < 1 - ThreadEvents::RELEASES
          else
            waits ||= !seen.nil?
          end
          # A call that returned just as the time was up may still be on its way out.
          unless run.ended_by?(now + 0.05)
            take_down(run)
            return Alone.new(seconds: limit, returns: false, waits: waits, after: after || 0.0, held: held.min)
          end
          raise run.error if run.error

          durations << run.seconds
          break if durations.sum >= ALONE
        end
        Alone.new(seconds: durations.min, returns: true, waits: waits, after: after || 0.0, held: held.min)
      end

      # Watches +run+ until it ends or +deadline+ passes; the seconds of its
      # own into the call at which it was first seen waiting outside the lock
      # (exactly, from the events), or nil.
      def watch(run, deadline)
        seen = false
        seen ||= run.waiting? && run.waiting_since until run.ended_by?([now + 0.001, deadline].min) || now >= deadline
        seen || nil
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
        at = alone.after + (point * (alone.seconds - alone.after))
        limit = timeout || at if by == :timeout
        run = Run.new(block, "call_without_gvl: interrupted by #{LABELS.fetch(by)}", limit: limit)
        others = Others.new unless run.meter
        unless limit
          # Not before it waits, nor before the point in its own time.
          sleep 0.0005 until run.waiting? || !run.thread.alive? || run.seconds > alone.seconds
          sleep([run.started + at - now, 0].max)
          run.delivered!
          SENT.fetch(by).call(run.thread)
        end
        outcome(run, by, within, alone, limit, others, at)
      ensure
        take_down(run) if run
      end

      # What came of the interrupt of +run+: how it ended, once it has.
      def outcome(run, by, within, alone, limit, others, meant)
        ended = run.ended_by?((run.delivered || (run.started + limit)) + within + SETTLE)
        trial = lambda do |outcome, **more|
          Trial.new(at: run.at, meant: meant, outcome: outcome, ran: run.seconds, raised: run.reaction, **more)
        end
        return trial.call(:timeout_failed, failure: run.error) if ended && run.timeout_failed?
        raise run.own_error if ended && run.own_error
        return trial.call(:too_late) unless run.delivered
        if run.delivered_error && !run.delivered_error.is_a?(TimedOut)
          return trial.call(:timeout_failed, failure: run.delivered_error)
        end
        return ended_outcome(run, by, within, alone, others, trial) if ended

        unless by == :kill # a second kill would do nothing that the first did not
          run.thread.kill
          if run.ended_by?(now + TAKE_DOWN)
            raise run.own_error if run.own_error
            return judged_end(run, within, alone, others, trial, late: true) if run.error
            return trial.call(:ended_by_itself, latency: run.latency, returned: true) if run.returned

            return trial.call(%i[raise timeout].include?(by) ? :rescued : :went_back)
          end
        end
        # In native code that no interrupt ends: until it ends by itself.
        if ended_in_grace?(run, alone.returns ? run.started + (alone.seconds * 2) + 1 : Float::INFINITY)
          return trial.call(:ended_by_itself, latency: run.latency)
        end

        @left << run
        trial.call(:stuck, latency: now - run.delivered, stuck: Stuck.describe(run.thread))
      end

      # The outcome of a run that ended once its interrupt had come.
      def ended_outcome(run, by, within, alone, others, trial)
        return trial.call(:too_late) if run.returned && run.returned < run.delivered
        # It returned as if nothing had happened, and the interrupt's
        # exception (or the kill) took effect only after the block.
        if run.returned && by != :wakeup && (run.late || by == :kill)
          return trial.call(:ended_by_itself, latency: run.latency, returned: true)
        end

        judged_end(run, within, alone, others, trial)
      end

      # Whether the interrupt got the thread out of the call: the call ended
      # sooner than a run of it can end by itself, within +within+ of the
      # interrupt. One that ended later did so by itself, if the interrupt
      # came early enough for a prompt end to show; else there is no telling.
      # +late+: it took a second interrupt to end the thread.
      def judged_end(run, within, alone, others, trial, late: false)
        seen = others&.seen([run.thread])
        more = { latency: run.latency, waited: run.waited_since_delivery, others: seen }
        outcome = if run.seconds < alone.floor
                    late || run.latency > within ? :within_too_short : :ended
                  elsif run.at <= alone.floor / 2
                    :ended_by_itself
                  else
                    :too_late
                  end
        # Without events, another thread that ran could have held this one up.
        held_up = %i[ended_by_itself within_too_short].include?(outcome) && seen&.running?
        return trial.call(:other_threads, **more) if held_up

        trial.call(outcome, **more)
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
