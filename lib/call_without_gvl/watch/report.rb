# frozen_string_literal: true

module CallWithoutGvl
  module Watch
    # A session's stalls grouped by where they were made, worst first, as
    # text for stderr and as data for JSON. Calls come first; Ruby code that
    # kept its time slice while another thread waited (which the scheduler
    # ends by itself) is summed up in a line of its own.
    class Report
      OURS = File.expand_path("../..", __dir__) # this gem's own lib/
      CONTEXT = 5 # frames kept with a location
      LISTED = 3 # places of Ruby code named in the text

      # The stalls made at one location (or, where that is unknown, why):
      # how many, the longest and their total, in seconds, and the threads
      # and tests that made them.
      Place = Struct.new(:location, :unknown, :kind, :stalls, :longest, :total, :threads, :tests, :frames) do
        def self.of(location, unknown, kind, stalls)
          new(location, unknown, kind, stalls.size, stalls.map(&:seconds).max, stalls.sum(&:seconds),
              stalls.map(&:holder).uniq, stalls.filter_map(&:test).uniq, stalls.max_by(&:seconds).frames.first(CONTEXT))
        end

        def to_h
          { "location" => location, "unknown" => unknown, "kind" => kind, "stalls" => stalls,
            "longest" => longest.round(6), "total" => total.round(6), "threads" => threads, "tests" => tests,
            "frames" => frames }
        end
      end

      UNASKED = "the holder gave the lock up before it could be asked"
      # The interpreter runs the job in the thread that it takes for the
      # running one, which a thread that starts beside another, and takes
      # the lock after it, may never become. The watch has such a thread
      # ask for the job itself; this is what is left, seen now and then in
      # a whole test suite.
      ELSEWHERE = "the holder was asked, but the interpreter ran the job in another thread"

      # The first frame outside the interpreter's library (and its
      # built-in Ruby code) and this gem's own: the line of the program
      # that made the call. nil if the holder gave the lock up before it
      # could be asked where it was, or if its job ran elsewhere.
      def self.location(frames)
        return if frames.empty?

        frames.find { |frame| !frame.start_with?(Watch::LIBRARY, OURS, "<internal:") } || frames.first
      end

      # Why a stall has no location; nil if it has one.
      def self.unknown(stall)
        return unless stall.frames.empty?

        stall.unanswered ? ELSEWHERE : UNASKED
      end

      attr_reader :places

      def initialize(session)
        @session = session
        grouped = session.stalls.group_by { [Report.location(_1.frames), Report.unknown(_1), _1.kind] }
        @places = grouped.map { |(location, unknown, kind), stalls| Place.of(location, unknown, kind, stalls) }
                         .sort_by { [-_1.total, _1.location.to_s] }
      end

      def to_h
        s = @session
        { "threshold" => s.threshold, "seconds" => ((s.stopped || Support::Clock.now) - s.started).round(6),
          "stalls" => s.stalls.size, "places" => @places.map(&:to_h), "threads" => s.threads,
          "dropped_stalls" => s.dropped[:dropped_stalls], "dropped_spans" => s.dropped[:dropped_spans],
          "slots_full" => s.dropped[:full], "unanswered_under_gc_stress" => s.dropped[:unanswered],
          "contender_cpu" => s.contender_cpu.round(6) }
      end

      def to_s
        data = to_h
        calls, ruby = @places.partition { _1.kind == "call" }
        lines = [format("call_without_gvl watch: %<n>d call%<s>s held the GVL past %<ms>s ms while another thread " \
                        "waited, in %<sec>.1f s", n: calls.sum(&:stalls), s: calls.sum(&:stalls) == 1 ? "" : "s",
                                                  ms: ms(data["threshold"]), sec: data["seconds"])]
        stressed = data["unanswered_under_gc_stress"].positive?
        calls.each { lines.push(*place(_1, stressed)) }
        lines << slices(ruby) unless ruby.empty?
        lines << totals(data)
        lines.join("\n")
      end

      private

      def ms(seconds) = format("%.3f", seconds * 1000)

      UNDER_STRESS = ", or GC.stress was on, under which the watch's job stays silent"
      LOST = { "dropped_stalls" => "dropped stalls", "dropped_spans" => "dropped spans", "slots_full" => "slots full",
               "unanswered_under_gc_stress" => "asks unanswered under GC.stress" }.freeze

      def place(place, stressed)
        where = place.location || "(where unknown: #{place.unknown}#{UNDER_STRESS if stressed && place.unknown == UNASKED})"
        [format("  %<n>4d  longest %<long>9s ms  total %<total>9s ms  %<where>s",
                n: place.stalls, long: ms(place.longest), total: ms(place.total), where: where),
         "        by #{(place.tests.empty? ? place.threads : place.tests).join(', ')}"]
      end

      def slices(ruby)
        named = ruby.first(LISTED).map(&:location).compact
        format("  and %<n>d stretch%<es>s of Ruby code that kept its time slice, %<total>s ms in all (the most at " \
               "%<where>s; all in the JSON)", n: ruby.sum(&:stalls), es: ruby.sum(&:stalls) == 1 ? "" : "es",
                                              total: ms(ruby.sum(&:total)), where: named.join(", "))
      end

      def totals(data)
        lost = LOST.reject { |key, _| data[key].zero? }.map { |key, label| "#{label} #{data[key]}" }
        format("  threads seen: %<n>d, besides the watch's own, which used %<cpu>.3f s of CPU%<lost>s",
               n: data["threads"].size, cpu: data["contender_cpu"], lost: lost.empty? ? "" : "; #{lost.join(', ')}")
      end
    end
  end
end
