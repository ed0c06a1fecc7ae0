# frozen_string_literal: true

require "rbconfig"
require_relative "../support/clock"
require_relative "../support/extension"
require_relative "report"

module CallWithoutGvl
  # The stretches that one thread held the lock for while others waited:
  # found in a whole program, with the line that made each.
  module Watch
    # Why the watch cannot run here, or nil.
    REASON = Support::Extension.events_unavailable&.then { |why| "unavailable on Ruby #{RUBY_VERSION}: #{why}" }

    THRESHOLD = 0.005 # seconds held, while another thread waits, that make a stall
    CONTENDER_NAP = 0.001 # the contender's sleep between its turns for the lock
    DRAIN_EVERY = 0.02 # seconds between the contender's reads of the rings
    SPANS = 1_000_000 # kept for a trace, beyond which they are counted as dropped
    SPAN_BYTES = 5 * 8 # a span's packed words
    PHASES = [nil, "held", "released", "waiting"].freeze
    CONTENDER = "call_without_gvl watch"

    # A stretch held past the threshold while another thread waited: who
    # held, from when (CLOCK_MONOTONIC seconds) and how long, how much of
    # that was the call (to within a threshold: from where the holder was
    # last seen in Ruby code), who waited and the longest wait, where the
    # holder was when the interpreter next checked for interrupts (frames
    # as Ruby prints them, innermost first; empty if it handed the lock over
    # first), how long it took to get there after it was asked (nil if
    # never), whether it was asked and the job never ran in it (the
    # interpreter ran it in another thread), and the test that ran.
    Stall = Struct.new(:holder, :key, :start, :held, :in_call, :waiters, :waited, :frames, :answered_after,
                       :unanswered, :test, keyword_init: true) do
      # A holder that answered at once was running Ruby code, which checks
      # for interrupts all the time: it kept its time slice. One that
      # answered late, or not at all, was in a call that does not check.
      def kind = answered_after && answered_after < Watch::PROMPT ? "ruby" : "call"

      # What the stall is charged with: a call's own part of the stretch,
      # or all of a stretch of Ruby code.
      def seconds = kind == "call" ? in_call : held
    end
    PROMPT = 0.001 # seconds within which a holder in Ruby code answers
    ANSWERS = 10_000 # kept for stretches that have not ended

    # One watch of every thread of the process, from #start to #stop: the
    # stalls (see Stall), and with +trace+ every thread's phases as spans.
    # The contender, a thread of its own, wants the lock every millisecond,
    # so that a stretch held is a stall even with no other thread of the
    # program's waiting, and reads the native watch's rings as it goes.
    class Session
      attr_reader :threshold, :stalls, :dropped, :started, :stopped

      def initialize(threshold: THRESHOLD, trace: false)
        raise NotImplementedError, "the watch is #{REASON}" if REASON
        unless threshold.is_a?(Numeric) && threshold.positive?
          raise ArgumentError, "the threshold must be a positive number of seconds"
        end

        @threshold = threshold
        @trace = trace
        @stalls = []
        @spans = [] # [packed, origin, scale] a drain
        @span_count = 0
        @dropped = Hash.new(0)
        @seen = {} # [slot, generation] => thread, named when asked (it may be named later)
        @slots = {} # slot => its latest [slot, generation]
        @marks = [] # [time, thread, label or nil]
        @answers = [] # of stretches not yet ended
        @lock = Mutex.new
        @pid = Process.pid
      end

      def trace? = @trace

      def recording? = !@native.nil? && @native.recording?

      # Whether a watch of this process records: one at a time (a second
      # start raises a RuntimeError that says so).
      def self.running? = !REASON && !GvlEvents::Watch.recording.nil?

      def start
        @native = GvlEvents::Watch.new
        @started = Support::Clock.now
        @native.start(@threshold, @trace)
        # Back once the contender contends: from then on, a stall shows
        # even in a program without other threads.
        ready = Thread::Queue.new
        @contender = Thread.new { contend(ready) }
        @contender.name = CONTENDER
        ready.pop
        self
      end

      # The test that +thread+ runs from now, or none (nil).
      def test(label, thread: Thread.current)
        @lock.synchronize { @marks << [Support::Clock.now, thread, label] }
      end

      # Stops the watch, and reads the last of it; again, nothing. In a
      # process forked from the one that started it, only stops.
      def stop
        return self if @stopped

        @stopped = Support::Clock.now
        @contender&.kill&.join
        @native&.stop
        drain if Process.pid == @pid
        self
      end

      def forked? = Process.pid != @pid

      def report = Report.new(self)

      # The threads seen, by label, the contender's own aside.
      def threads = @seen.values.uniq.reject { _1 == @contender }.map { Watch.label(_1) }

      def contender_cpu = @contender_cpu || 0.0

      # Each span kept: its thread's label and [slot, generation], its
      # phase, and its start and end on CLOCK_MONOTONIC.
      def each_span
        return enum_for(__method__) unless block_given?

        @spans.each do |packed, origin, scale|
          packed.unpack("Q*").each_slice(5) do |slot, gen, phase, from, to|
            yield name(slot, gen), [slot, gen], PHASES[phase], origin + (from * scale), origin + (to * scale)
          end
        end
      end

      private

      # The contender: each turn it learns the threads that have come since
      # the last (one that ends before then goes unnamed), and every
      # DRAIN_EVERY seconds it reads the rings.
      def contend(ready)
        begin
          @native.contend(CONTENDER_NAP)
        ensure
          ready.close
        end
        claims = nil
        drained = Support::Clock.now
        loop do
          if claims != (now = @native.claims)
            claims = now
            @lock.synchronize { learn_threads }
          end
          sleep CONTENDER_NAP
          next if Support::Clock.now - drained < DRAIN_EVERY || GC.stress

          drain
          drained = Support::Clock.now
          @contender_cpu = Process.clock_gettime(Process::CLOCK_THREAD_CPUTIME_ID)
        end
      end

      def drain
        @lock.synchronize do
          learn_threads
          taken = @native.drain
          scale = taken[:scale]
          origin = taken[:origin]
          at = ->(ticks) { origin + (ticks * scale) }
          @answers.concat(taken[:answers].map do |slot, gen, start, asked, answered, thread, frames|
            learn(slot, gen, thread) # a thread that ends between drains is named here
            [[slot, gen, start], at.call(asked), at.call(answered), frames]
          end)
          answers = @answers.group_by(&:first)
          taken[:stalls].unpack("Q*").each_slice(8) { |fields| @stalls << stall(fields, answers, at, scale) }
          # What is left answered for stretches still held, or that ended
          # without a waiter; the oldest go.
          @answers = answers.values.flatten(1).last(ANSWERS)
          keep_spans(taken[:spans], origin, scale) if @trace
          %i[dropped_stalls dropped_spans].each { @dropped[_1] += taken[_1] }
          @dropped[:full] = taken[:full]
          @dropped[:unanswered] = taken[:unanswered]
        end
      end

      def learn_threads
        @native.threads.each { |slot, gen, thread| learn(slot, gen, thread) }
      end

      def learn(slot, gen, thread)
        @seen[[slot, gen]] ||= thread
        @slots[slot] = [slot, gen]
      end

      def name(slot, gen) = named(@seen[[slot, gen]])

      def named(thread)
        return "a thread that ended unseen" unless thread

        thread == @contender ? CONTENDER : Watch.label(thread)
      end

      # A stall from its ring entry and the answers of its stretch: where
      # the holder was each time it was asked, in Ruby code at once or
      # after a call. The one that took longest names the call, and what it
      # held since the answer before (or the stretch's start) is the call's.
      def stall(fields, answers, at, scale)
        slot, gen, start, length, waiters, waited, first, unanswered = fields
        holder = name(slot, gen)
        began = at.call(start)
        asked = (answers.delete([slot, gen, start]) || []).sort_by { |_, _, answered| answered }
        since = [began, *asked.map { |_, _, answered| answered }]
        index = asked.each_index.max_by { asked[_1][2] - asked[_1][1] }
        _, ask, answer, frames = asked[index] if index
        Stall.new(holder: holder, key: [slot, gen], start: began, held: length * scale,
                  in_call: index ? answer - since[index] : length * scale,
                  waiters: waiter_names(first, waiters), waited: waited * scale,
                  frames: frames ? Watch.locations(frames) : [], answered_after: index && (answer - ask),
                  unanswered: unanswered == 1,
                  test: test_at(holder, index ? answer : began + (length * scale)))
      end

      # The first three waiters by name, then how many more.
      def waiter_names(first, count)
        names = [32, 16, 0].map { (first >> _1) & 0xffff }.reject { _1 == 0xffff }
                           .map { named(@seen[@slots[_1]]) }
        names << "#{count - names.size} more" if count > names.size
        names
      end

      # The test that the thread named +holder+ ran at +time+ (the call's
      # end); for a thread that ran none, the one test that ran then, if
      # one did: the holder is a thread that test started.
      def test_at(holder, time)
        now = {}
        @marks.each do |at, thread, label|
          break if at > time

          now[Watch.label(thread)] = label
        end
        return now[holder] if now[holder]

        running = now.values.compact.uniq
        running.first if running.size == 1
      end

      # Spans stay packed, with their clock, until a trace reads them.
      def keep_spans(packed, origin, scale)
        count = packed.bytesize / SPAN_BYTES
        room = [SPANS - @span_count, 0].max
        @dropped[:dropped_spans] += [count - room, 0].max
        @span_count += [count, room].min
        @spans << [packed.byteslice(0, [count, room].min * SPAN_BYTES), origin, scale] if room.positive?
      end
    end

    module_function

    # A thread as the report names it: its name, or main, or where it was
    # made.
    def label(thread)
      return "main" if thread == Thread.main
      return thread.name if thread.name

      made = thread.inspect[/\A#<Thread:0x\h+(?:@\S+)? (\S+:\d+) /, 1]
      made ? "a thread made at #{made}" : thread.inspect[/\A#<(Thread:0x\h+)/, 1]
    end

    LIBRARY = RbConfig::CONFIG["rubylibdir"]
    QUOTES = RUBY_VERSION >= "3.4" ? %w[' '] : %w[` '] # Ruby prints labels so from 3.4 on

    # Frames as rb_profile_frames gives them ([path or nil, line, label],
    # innermost first) as Ruby prints them: a C method's takes its
    # caller's path and line.
    def locations(frames)
      frames.each_index.filter_map do |i|
        path, line, label = frames[i]
        next unless label

        path, line = frames[i..].find(&:first)&.first(2) unless path
        "#{path || '?'}:#{line || 0}:in #{QUOTES[0]}#{label}#{QUOTES[1]}"
      end
    end
  end
end
