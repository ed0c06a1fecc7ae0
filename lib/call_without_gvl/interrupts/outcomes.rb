# frozen_string_literal: true

require_relative "../lock/source"
require_relative "../lock/verdicts"
require_relative "../support/text"
require_relative "kinds"

module CallWithoutGvl
  module Interrupts
    Text = Support::Text

    ALONE = 0.5 # seconds the block runs alone before it counts as waiting for good
    SHORTEST = 0.05 # seconds: shorter calls cannot be told from their interrupt
    TRIES = 3 # interrupts at a point, when one comes too late in the call to judge
    # A run may take this share of the shortest run alone, and no less: a
    # call that ends sooner was ended by its interrupt. Below a half, so that
    # a call whose length falls by half from run to run is caught.
    FLOOR = 0.4

    # What the block does alone: +seconds+ of its own that its shortest run
    # took, or, if none returned (+returns+ false), how long it was watched,
    # the least it takes; whether it +waits+ outside the lock, +after+ how
    # long, and the share of its time it +held+ the lock (nil without
    # events).
    Alone = Struct.new(:seconds, :returns, :waits, :after, :held, keyword_init: true) do
      def self.from_h(hash) = new(**hash.transform_keys(&:to_sym))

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
    # (+waited+), how long the call ran in all (+ran+), whether the call was
    # over before it came (+after_call+), whether the block +returned+ as if
    # nothing had happened or what it +raised+ as it ended
    # (not the interrupt's own), the stuck thread's description, the other
    # threads that ran (+others+, where that matters) and what Timeout
    # raised instead (+failure+). Errors and threads are as messages say
    # them.
    Trial = Struct.new(:at, :meant, :outcome, :latency, :waited, :ran, :returned, :after_call, :raised, :stuck, :others,
                       :failure, keyword_init: true) do
      def self.from_h(hash) = new(**hash.transform_keys(&:to_sym).merge(outcome: hash["outcome"].to_sym))

      # An error as a message says it.
      def self.error(error) = error && "#{error.class} (#{error.message.lines.first&.chomp})"

      def to_h = super.transform_keys(&:to_s).merge("outcome" => outcome.to_s)
    end

    # What can come of interrupting a block: whether a block with that
    # outcome is judged interruptible, not interruptible, or cannot be
    # judged, and why, as the verdict +v+ says it (+name+: the kind's label,
    # +last+: its last trial).
    Outcome = Struct.new(:judged, :reason)

    OUTCOMES = {
      ended: Outcome.new(:interruptible, lambda do |v, name, _|
        waited = v.trials.filter_map(&:waited).max || 0
        behind = format("; its thread then waited up to %.3f ms for the lock, behind other threads", waited * 1000)
        raised = v.trials.filter_map(&:raised).first
        format("%s ended the block %.3f ms after the interrupt at most (%s), where the call alone takes %s%s%s", name,
               v.latency * 1000, Text.count(v.trials.size, "interrupt"), v.alone, waited >= 0.001 ? behind : "",
               raised ? "; the block raised #{raised} as it ended" : "")
      end),
      kept_lock: Outcome.new(:not_interruptible, lambda do |v, _, _|
        kept = if v.alone.held
                 "kept the lock for #{Text.percent(v.alone.held, 1 - Lock::Verdicts::RELEASES)} of"
               else
                 "was never seen waiting outside the lock in"
               end
        format("the block %s the %s it takes alone: an interrupt cannot get a thread out of a call that holds the lock " \
               "until the call returns", kept, v.alone)
      end),
      ended_by_itself: Outcome.new(:not_interruptible, lambda do |v, name, last|
        if last.returned
          next format("%s did not get the block out: the call returned by itself %.3f ms after the interrupt, which took " \
                      "effect only once it had (it ran %.3f ms, %s alone)", name, last.latency * 1000, last.ran * 1000, v.alone)
        end
        matches = v.alone.returns && (last.ran - v.alone.seconds).abs <= (v.alone.seconds * 0.25) + 0.02
        late = last.latency > v.within ? format("it did not end within %g s, and", v.within) : "it"
        like = if matches
                 "which matches its own duration (#{v.alone} alone)"
               else
                 format("having run %.3f ms (%s alone)", last.ran * 1000, v.alone)
               end
        format("%s did not get the block out: %s ended by itself %.3f ms after the interrupt, %s. An interrupt cannot " \
               "take down a thread in native code without a working unblocking function (or one whose library waits " \
               "again)", name, late, last.latency * 1000, like)
      end),
      went_back: Outcome.new(:not_interruptible, lambda do |v, name, _|
        format("%s did not end the block within %g s: the thread went back to waiting after it (Thread#kill then ended it)",
               name, v.within)
      end),
      rescued: Outcome.new(:not_interruptible, lambda do |v, name, _|
        format("%s did not end the block within %g s: the block rescued the interrupt and went on (Thread#kill then " \
               "ended it)", name, v.within)
      end),
      stuck: Outcome.new(:not_interruptible, lambda do |v, name, last|
        format("%s did not end the block within %g s, and it is still in native code %.0f s after the interrupt: %s. An " \
               "interrupt cannot take down a thread there; it is left to end when its call returns",
               name, v.within, last.latency, last.stuck)
      end),
      never_blocked: Outcome.new(:cannot_tell, lambda do |v, _, _|
        format("the block never blocked: nothing to interrupt (it returned after %.3f ms alone)", v.alone.seconds * 1000)
      end),
      too_short: Outcome.new(:cannot_tell, lambda do |v, _, _|
        format("the call is too short to tell an interrupt from its own end: it takes %s alone, and judging needs at " \
               "least %g ms", v.alone, SHORTEST * 1000)
      end),
      too_late: Outcome.new(:cannot_tell, lambda do |v, name, last|
        unless last.ran
          next format("the Timeout's limit of %g s comes too late to tell its interrupt from the call's own end: a run " \
                      "may end by itself after %.3f ms, %g of the %s it takes alone", v.timeout, v.alone.floor * 1000,
                      FLOOR, v.alone)
        end
        unless last.at
          next format("%s did not interrupt the call before it ended by itself, %.3f ms into it%s", name, last.ran * 1000,
                      v.timeout ? format(", within the Timeout's limit of %g s", v.timeout) : "")
        end
        if last.after_call || last.ran < last.at
          next format("the interrupt arrived after the call had returned by itself, %.3f ms into it, before the %s at " \
                      "%.3f ms (%s)", [last.ran, last.at].min * 1000, name, last.at * 1000, Text.count(TRIES, "try", "tries"))
        end
        why = if v.timeout
                format("the Timeout's limit is %g s", v.timeout)
              else
                last.others || format("it was meant for %.3f ms, and waited for the lock behind other threads",
                                      last.meant * 1000)
              end
        format("%s came %.3f ms into the call, too late to tell from its own end: a run may end by itself after %.3f ms, " \
               "%g of the %s it takes alone (%s)", name, last.at * 1000, v.alone.floor * 1000, FLOOR, v.alone, why)
      end),
      within_too_short: Outcome.new(:cannot_tell, lambda do |v, name, last|
        format("cannot tell: within: %g s is shorter than the %.3f ms that %s took to get the thread out of the call " \
               "(sooner than it ends by itself)", v.within, last.latency * 1000, name)
      end),
      timeout_failed: Outcome.new(:cannot_tell, lambda do |v, _, last|
        format("Timeout.timeout(%g) fails at once: it raises %s instead of interrupting the call", v.timeout || last.at,
               last.failure)
      end),
      other_threads: Outcome.new(:cannot_tell, lambda do |_, name, last|
        format("cannot tell whether %s got the block out: it ended %.3f ms after the interrupt, but %s, and without thread " \
               "events their time with the lock cannot be told from the call's, before the interrupt or after it (%s)",
               name, last.latency * 1000, last.others, Lock::Events.reason)
      end)
    }.freeze

    # What the interrupts +by+ did to the block, an outcome of OUTCOMES:
    # :ended when every one counted, else that of the interrupt that did not.
    Verdict = Struct.new(:by, :within, :alone, :trials, :outcome, :timeout, keyword_init: true) do
      def self.from_h(hash)
        new(by: hash["by"].to_sym, within: hash["within"], alone: Alone.from_h(hash["alone"]),
            trials: hash["trials"].map { Trial.from_h(_1) }, outcome: hash["outcome"].to_sym, timeout: hash["timeout"])
      end

      def interruptible? = judged == :interruptible

      def cannot_tell? = judged == :cannot_tell

      def not_interruptible? = judged == :not_interruptible

      def judged = OUTCOMES.fetch(outcome).judged

      def latency = trials.filter_map(&:latency).max

      def to_h
        { "by" => by.to_s, "within" => within, "timeout" => timeout, "outcome" => outcome.to_s, "reason" => to_s,
          "latency" => latency, "alone" => alone.to_h, "trials" => trials.map(&:to_h) }
      end

      def to_s = OUTCOMES.fetch(outcome).reason.call(self, Interrupts.label(by), trials.last)

      # What was expected, for a message: +question+ is :interruptible or
      # :not_interruptible.
      def expectation(question)
        "the block #{question == :interruptible ? 'to be' : 'not to be'} interruptible: #{self}"
      end
    end
  end
end
