# frozen_string_literal: true

require_relative "../support/text"

module CallWithoutGvl
  module Lock
    # What the lock's sources find, as values: each says whether the block
    # releases the lock or keeps it (release verdicts), or how long it holds
    # it at a stretch (hold verdicts), or that it cannot tell, and why; each
    # has its own messages, and comes back from its #to_h with
    # Verdicts.from_h.
    module Verdicts
      Text = Support::Text

      # The least share of its time outside the lock of a thread that
      # releases it, and the share under which it keeps it: see
      # EventsRelease.
      RELEASES = 0.5
      KEEPS = 0.01

      # Whether a block releases the lock, from its thread's own events.
      #
      # Calls that wait outside the lock spend 95 % and more of their time
      # there, calls a hundred times shorter than the window included: a block
      # releases the lock when its thread is outside it for at least +bar+
      # (RELEASES) of the time it held it or was outside it (how long it then
      # waits to get it back is the scheduler's business). A Ruby loop, or a
      # native call that holds the lock, releases it 0 times: a block keeps
      # the lock when it is outside it for less than +keep_bar+ (KEEPS) of
      # that time. Anything between is neither, and the figures say so.
      # +figures+ are Events::Figures; +cut+: a call was still under way
      # when the window closed.
      #
      # A thread that got less than half the window of its own time, and
      # waited longer than that for the lock behind other threads, gives too
      # little to judge: a call that releases the lock in short stretches,
      # and takes it back each time, may spend most of what it got with it.
      # Nor can a share between the bars be read when the thread waited for
      # the lock longer than it was outside it: handing the lock to another
      # thread on a busy machine, a Ruby loop may be taken off the processor
      # before it asks for the lock back, for a few per cent of its time.
      EventsRelease = Struct.new(:figures, :calls, :bar, :keep_bar, :cut, keyword_init: true) do
        def initialize(bar: nil, keep_bar: nil, **rest) = super(bar: bar || RELEASES, keep_bar: keep_bar || KEEPS, **rest)

        def self.from_h(hash)
          new(figures: Events::Figures.new(**hash["figures"].except("available").transform_keys(&:to_sym)),
              calls: hash["calls"], bar: hash["bar"], keep_bar: hash["keeps_below"], cut: hash["cut"])
        end

        def share = figures.released_share

        def releases? = !cannot_tell? && share >= bar

        def keeps? = !cannot_tell? && share < keep_bar

        def cannot_tell? = !doubt.nil?

        # Why the figures cannot be read, or nil.
        def doubt
          f = figures
          if f.spent < Events::WINDOW / 2 && f.waiting > f.spent
            format("that is too little of its own time to judge, beside the %.3f s it waited for the lock behind other " \
                   "threads", f.waiting)
          elsif share >= keep_bar && share < bar && f.waiting > f.released
            format("it waited %.3f s for the lock behind other threads, longer than it was outside it, and a thread that " \
                   "hands the lock over may be taken off the processor before it asks for it back: that time reads as " \
                   "time outside the lock", f.waiting)
          end
        end

        def to_h
          { "basis" => "thread events", "figures" => figures.to_h, "share_released" => share, "bar" => bar,
            "keeps_below" => keep_bar, "calls" => calls, "cut" => cut, "releases" => releases?, "keeps" => keeps?,
            "cannot_tell" => cannot_tell? }
        end

        def to_s
          f = figures
          waited = f.waiting >= 0.0005 ? format(", and waited %.3f s to get it back", f.waiting) : ""
          cut_short = format("; a call still under way after %g s is judged on what it did until then", Events::LONGEST)
          seen = format("the block's thread held the GVL for %s of %.3f s and released it %s, for %s of that time%s (%s " \
                        "of the block%s)", Text.percent(1 - share, 1 - bar, 1 - keep_bar), f.spent,
                        Text.count(f.releases, "time"), Text.percent(share, bar, keep_bar), waited,
                        Text.count(calls, "return"), cut ? cut_short : "")
          doubt ? "cannot tell: #{seen}; #{doubt}" : seen
        end

        # What was expected, for a message: +question+ is :releases or :keeps.
        def expectation(question)
          if question == :releases
            "the block to release the GVL: #{self}; releasing it means being outside it for at least " \
              "#{Text.percent(bar)} of that time"
          else
            "the block to keep the GVL: #{self}; keeping it means being outside it for under #{Text.percent(keep_bar)} " \
              "of that time"
          end
        end
      end

      # The fallback where there are no thread events: a CPU-bound counter
      # thread's rate while the block runs (+calls+ returns of it a round, the
      # median), with nothing else running and beside a Ruby loop, as medians
      # over the rounds; +ratio+ and +loop_ratio+ are the medians of each
      # round's share of the time the counter was free to run (Counter#rate)
      # against its share with nothing else running.
      #
      # The counter hands the lock over every millisecond, so beside a block
      # that keeps the lock it is free for next to nothing of the time under
      # the 1:1 scheduler, idle or loaded, and beside one that releases it
      # most of it; the Ruby loop shows where the first lies on this machine.
      # On a loaded machine the share runs high by up to a tenth: while the
      # block's thread waits for a processor to take the lock back, the lock
      # is free.
      # The bar to release it (+bound+, or else) is a third of the way from
      # the loop's share to 1, where that gap is widest; the bar to keep it
      # (+keep_bound+, or else) a sixth of the way. (Under M:N the loop's
      # share is far higher and the gap far thinner; there are thread events
      # there, and this is only a second opinion.)
      #
      # Another thread of the process that runs meanwhile (+others+, a
      # Support::Others::Seen) shares the lock with the counter and the block
      # alike: the rates then say nothing of the block.
      CounterRelease = Struct.new(:rates, :ratio, :loop_ratio, :calls, :bound, :keep_bound, :others, keyword_init: true) do
        def self.from_h(hash)
          fields = hash.slice(*members.map(&:to_s)).except("others").transform_keys(&:to_sym)
          new(**fields, others: OthersText.from_h(hash["others"]))
        end

        def bar = bound || (loop_ratio + ((1 - loop_ratio) / 3))

        def keep_bar = keep_bound || (loop_ratio + ((1 - loop_ratio) / 6))

        def cannot_tell? = others&.running? || false

        def releases? = !cannot_tell? && ratio >= bar

        def keeps? = !cannot_tell? && ratio < keep_bar

        def to_h
          { "basis" => "counter", "rates" => rates, "ratio" => ratio, "loop_ratio" => loop_ratio, "calls" => calls,
            "bound" => bound, "keep_bound" => keep_bound, "bar" => bar, "keeps_below" => keep_bar,
            "others" => cannot_tell? ? others.to_s : nil, "releases" => releases?, "keeps" => keeps?,
            "cannot_tell" => cannot_tell? }
        end

        def to_s
          seen = format("a counter thread was free to run for %s of the time it had alone while the block ran (%s of " \
                        "it a round), against %.2f beside a Ruby loop, which keeps the lock", Text.ratio(ratio, bar, keep_bar),
                        Text.count(calls, "return"), loop_ratio)
          return seen unless cannot_tell?

          "cannot tell: #{others}, and shared the lock with the counter and the block alike (#{seen}; #{Counter.reason})"
        end

        def expectation(question)
          if question == :releases
            "the block to release the GVL: #{self}; releasing it means at least #{Text.ratio(bar)}"
          else
            "the block to keep the GVL: #{self}; keeping it means under #{Text.ratio(keep_bar)}"
          end
        end
      end

      # What a hold verdict says to a bound, whatever its source.
      module Hold
        # Whether it held the lock for longer than +seconds+ even without what
        # may not be the call's.
        def beyond?(seconds) = !within?(seconds) && !doubt?(seconds)

        # What was expected, for a message: +question+ is :within or :beyond
        # +seconds+.
        def expectation(question, seconds)
          shown = doubt?(seconds) ? "cannot tell: #{self}" : to_s
          "the block to hold the GVL for #{question == :within ? 'at most' : 'more than'} " \
            "#{format('%g', seconds * 1000)} ms at a stretch: #{shown}"
        end
      end

      # The longest stretch for which the block's thread held the lock while
      # another thread wanted it, from the thread's own events, and how much
      # of that call's time its thread spent off the processor while it could
      # have run (+off+: the machine's doing, not the call's).
      EventsHold = Struct.new(:longest, :off, :calls, keyword_init: true) do
        include Hold

        def self.from_h(hash) = new(**hash.slice(*members.map(&:to_s)).transform_keys(&:to_sym))

        def within?(seconds) = longest <= seconds

        # Whether the stretch beyond +seconds+ was so only because the machine
        # took the thread off its processor.
        def doubt?(seconds) = !within?(seconds) && !off.nil? && longest - off <= seconds

        def to_h = { "basis" => "thread events", **super.transform_keys(&:to_s) }

        def to_s
          off_text = if off && off >= 0.0001
                       format(", of which %.3f ms off the processor while it could have run (the machine's doing, not " \
                              "the call's)", off * 1000)
                     end
          format("the block's thread held the GVL for up to %.3f ms at a stretch while another thread wanted it%s (%s of " \
                 "the block)", longest * 1000, off_text, Text.count(calls, "return"))
        end
      end

      # Where there are no events: the longest a counter thread that wanted
      # the lock was kept from running, beside the block (+longest+) and with
      # nothing else running (+machine+, what the machine itself adds, which
      # a bound then carries), and the other threads that ran meanwhile
      # (+others+).
      CounterHold = Struct.new(:longest, :machine, :calls, :others, keyword_init: true) do
        include Hold

        def self.from_h(hash)
          fields = hash.slice(*members.map(&:to_s)).except("others").transform_keys(&:to_sym)
          new(**fields, others: OthersText.from_h(hash["others"]))
        end

        # Other threads add to the machine's figure too, and so earn it no
        # allowance.
        def within?(seconds) = longest <= seconds + (others&.running? ? 0 : machine)

        def doubt?(seconds) = !within?(seconds) && (others&.running? || false)

        def to_h = { "basis" => "counter", **super.transform_keys(&:to_s), "others" => others&.running? ? others.to_s : nil }

        def to_s
          format("a counter thread that wanted the GVL was kept from it for up to %.3f ms at a stretch beside the block " \
                 "(%s of it a round), against %.3f ms with nothing else running: inferred, since %s%s", longest * 1000,
                 Text.count(calls, "return"), machine * 1000, Counter.reason, others&.running? ? "; #{others}" : "")
        end
      end

      # Other threads that ran, as a message said them: enough to say it again.
      OthersText = Struct.new(:text) do
        def self.from_h(text) = text && new(text)

        def running? = true

        def to_s = text
      end

      module_function

      # The verdict that +hash+ (from #to_h, through JSON) stands for.
      def from_h(hash)
        kinds = hash.key?("longest") ? [EventsHold, CounterHold] : [EventsRelease, CounterRelease]
        kinds[hash["basis"] == "counter" ? 1 : 0].from_h(hash)
      end
    end
  end
end
