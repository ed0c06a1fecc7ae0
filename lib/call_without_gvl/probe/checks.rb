# frozen_string_literal: true

require "etc"
require "timeout"
require_relative "harness"
require_relative "stats"

module CallWithoutGvl
  module Probe
    # Raised into waiting threads by the Thread#raise measurements.
    class Interruption < StandardError; end

    # A measurement that could not be made: a wait that did not start, or
    # did not end.
    class Failure < StandardError; end

    # What one run measures: the quick mode shortens every stretch, and
    # +trials+ is the number of samples per latency distribution.
    Settings = Struct.new(:quick, :trials, keyword_init: true)

    # What each check's verdict holds its measurements to.
    module Bounds
      POLL = 0.010 # ubf_async_safe's pass
      LOCK_RATIO = 0.9
      LATENCY_BOUND = POLL + 0.002
      SIGNAL_BOUND = POLL / 2
      CPU_SHARE_BOUND = 0.01
      SLEEP_RATIO = 1.5

      module_function

      # Counter rates as ratios to the rate during Kernel#sleep.
      def lock_release?(ratios)
        ratios.values_at("runnable_sleep", "ubf_async_safe").all? { |ratio| ratio && ratio >= LOCK_RATIO }
      end

      # Latency summaries by interrupt, then by wait.
      def wakeup_latency?(latency)
        latency.each_value.all? { |by_wait| by_wait["ubf_async_safe"]["p99"] <= LATENCY_BOUND }
      end

      def signal_path?(latency, extra_threads)
        latency["ubf_async_safe"]["p99"] <= SIGNAL_BOUND && extra_threads.zero?
      end

      # CPU seconds per waiting thread per second, by wait.
      def wait_cost?(share)
        share["ubf_async_safe"] < CPU_SHARE_BOUND
      end

      def near_reference?(value, reference) = value <= SLEEP_RATIO * reference

      # Comparisons with "runnable_sleep" and "reference" figures.
      def runnable_sleep?(comparisons)
        comparisons.all? { |c| near_reference?(c["runnable_sleep"], c["reference"]) }
      end
    end

    # The checks. Each returns a Hash of plain values with "holds" (its
    # verdict) and "bound" (what the verdict is against); every figure of the
    # extension is measured in alternation with the interpreter's own wait
    # that it is compared to, so that the machine's drift cancels out.
    class Checks
      include Harness
      include Bounds

      NAMES = %w[interpreter lock_release wakeup_latency signal_path wait_cost runnable_sleep].freeze

      SLEEP_DURATIONS = [0.001, 0.01, 0.1].freeze
      TIMEOUT = 0.02 # for the Timeout measurements, plus up to one pass
      LONG = 60 # a wait that only an interrupt ends
      SOON = 5 # what a wait's start or a child's answer may take, at most

      # Waits that a thread can be interrupted in, given the pipe's write end.
      WAITS = {
        "ubf_async_safe" => ->(writer) { Bug::Thread.ubf_async_safe(writer.fileno) },
        "runnable_sleep" => ->(_) { Bug::Thread.runnable_sleep(LONG) },
        "sleep" => ->(_) { sleep }
      }.freeze

      INTERRUPTS = {
        "wakeup" => ->(t) { t.wakeup },
        "kill" => ->(t) { t.kill },
        "raise" => ->(t) { t.raise(Interruption) },
        "timeout" => nil # raised by Timeout itself, see #interrupt_latency
      }.freeze

      def initialize(settings, progress: nil)
        @quick = settings.quick
        @trials = settings.trials
        @progress = progress
      end

      def run
        NAMES.to_h do |name|
          @progress&.call(name)
          [name, public_send(name)]
        end
      ensure
        release_all
      end

      def interpreter
        mn = ENV["RUBY_MN_THREADS"] == "1" && Gem::Version.new(RUBY_VERSION) >= Gem::Version.new("3.3")
        { "holds" => nil, "version" => RUBY_VERSION, "description" => RUBY_DESCRIPTION, "platform" => RUBY_PLATFORM,
          "scheduler" => mn ? "M:N" : "1:1", "RUBY_MN_THREADS" => ENV.fetch("RUBY_MN_THREADS", nil),
          "processors" => Etc.nprocessors }
      end

      # The rate of a CPU-bound thread while the main thread waits, against
      # its rate while the main thread is in Kernel#sleep in the same round;
      # the medians over the rounds shrug off a round that the machine took.
      def lock_release
        window = @quick ? 0.1 : 0.3
        rounds = @quick ? 5 : 10
        reader, writer = pipe
        stretches = {
          "sleep" => -> { sleep window },
          "runnable_sleep" => -> { Bug::Thread.runnable_sleep(window) },
          "ubf_async_safe" => -> { wait_in_ubf_async_safe(reader, writer, window) },
          "busy" => -> { busy(window) }
        }
        measured = Array.new(rounds) do
          stretches.transform_values { |stretch| counter_progress(&stretch).then { |count, seconds| count / seconds } }
        end
        rates = stretches.keys.to_h { |name| [name, Stats.percentile(measured.map { |round| round[name] }, 50)] }
        ratios = stretches.keys.drop(1).to_h do |name|
          [name, Stats.percentile(measured.map { |round| Stats.ratio(round[name], round["sleep"]) || 0.0 }, 50)]
        end
        { "holds" => lock_release?(ratios),
          "bound" => "median counter rate >= #{LOCK_RATIO} x its rate during Kernel#sleep",
          "window" => window, "rounds" => rounds, "rates" => rates, "ratios" => ratios }
      end

      # From each interrupt to the return of the thread it ends.
      def wakeup_latency
        reader, writer = pipe
        waits = %w[ubf_async_safe sleep]
        samples = INTERRUPTS.keys.product(waits).to_h { |key| [key, []] }
        @trials.times do
          samples.each { |(kind, wait), list| list << interrupt_latency(kind, wait, reader, writer) }
        end
        latency = INTERRUPTS.keys.to_h do |kind|
          [kind, waits.to_h { |wait| [wait, Stats.summary(samples[[kind, wait]])] }]
        end
        { "holds" => wakeup_latency?(latency),
          "bound" => "ubf_async_safe p99 <= #{ms(LATENCY_BOUND)} ms (one pass + 2 ms)",
          "trials" => @trials, "latency" => latency }
      end

      # A lone main thread in a fresh interpreter, woken by a trapped signal
      # from this process; the reference is a blocking read on a pipe that
      # the trap writes to.
      def signal_path
        child = ruby_child(SIGNAL_CHILD, @trials)
        before = Integer(answer(child))
        during = []
        samples = { "ubf_async_safe" => [], "self_pipe_read" => [] }
        @trials.times do
          expect_notification(child)
          during << native_threads(child.pid)
          sleep(rand * POLL)
          samples["ubf_async_safe"] << signal_latency(child)
          raise Failure, "the child did not start its read" unless answer(child) == "read"

          raise Failure, "the child's read did not block" unless wait_until_blocked(child.pid, SOON)
          samples["self_pipe_read"] << signal_latency(child)
        end
        extra = during.max - before
        latency = samples.transform_values { |list| Stats.summary(list) }
        { "holds" => signal_path?(latency, extra),
          "bound" => "ubf_async_safe p99 <= #{ms(SIGNAL_BOUND)} ms, no extra native thread",
          "trials" => @trials, "latency" => latency,
          "native_threads" => { "before" => before, "during" => during.max }, "extra_threads" => extra }
      end

      SIGNAL_CHILD = <<~RUBY
        $stdout.sync = true
        self_reader, self_writer = IO.pipe
        trap("USR1") { self_writer.write_nonblock("x", exception: false) }
        now = -> { Process.clock_gettime(Process::CLOCK_MONOTONIC) }
        puts Dir.children("/proc/self/task").size
        Integer(ARGV.first).times do
          Bug::Thread.ubf_async_safe($stdout.fileno)
          puts now.call
          self_reader.read_nonblock(64, exception: false)
          puts "read"
          self_reader.read(1)
          puts now.call
        end
      RUBY

      # CPU time per waiting thread per second of waiting.
      def wait_cost
        threads = @quick ? 20 : 100
        window = @quick ? 0.5 : 2.0
        rounds = @quick ? 1 : 2
        cpu = { "ubf_async_safe" => 0.0, "sleep" => 0.0 }
        rounds.times do
          cpu.each_key { |wait| cpu[wait] += cpu_while_waiting(wait, threads, window) }
        end
        share = cpu.transform_values { |seconds| seconds / (threads * window * rounds) }
        { "holds" => wait_cost?(share),
          "bound" => "ubf_async_safe < #{(CPU_SHARE_BOUND * 100).round(2)} % of a core per waiting thread",
          "threads" => threads, "window" => window, "rounds" => rounds, "cpu_per_thread_per_second" => share }
      end

      # runnable_sleep's overshoot, interruption and call cost beside the
      # interpreter's own, compared by their medians.
      def runnable_sleep
        reader, writer = pipe
        overshoot = SLEEP_DURATIONS.to_h { |duration| [duration.to_s, overshoot(duration)] }
        interruption = %w[runnable_sleep sleep].to_h { |wait| [wait, []] }
        @trials.times do
          interruption.each { |wait, list| list << interrupt_latency("raise", wait, reader, writer) }
        end
        interruption = interruption.transform_values { |list| Stats.summary(list) }
        cost = call_cost
        medians = overshoot.map { |duration, by| ["overshoot of #{duration} s", by] }
        medians << ["Thread#raise latency", interruption]
        figures = medians.map { |figure, by| [figure, by["runnable_sleep"]["p50"], by["sleep"]["p50"]] }
        figures << ["call cost (IO.select)", cost["runnable_sleep"], cost["io_select"]]
        comparisons = figures.map do |figure, value, reference|
          { "figure" => figure, "runnable_sleep" => value, "reference" => reference,
            "ratio" => Stats.ratio(value, reference), "holds" => near_reference?(value, reference) }
        end
        { "holds" => runnable_sleep?(comparisons),
          "bound" => "medians <= #{SLEEP_RATIO} x the reference",
          "trials" => @trials, "overshoot" => overshoot, "interruption" => interruption, "call_cost" => cost,
          "comparisons" => comparisons }
      end

      private

      def ms(seconds) = (seconds * 1000).round(3)

      def busy(seconds)
        deadline = now + seconds
        nil while now < deadline
      end

      # The main thread waits in ubf_async_safe until a helper wakes it
      # +seconds+ after the notification byte.
      def wait_in_ubf_async_safe(reader, writer, seconds)
        main = Thread.current
        waker = thread do
          expect_notification(reader)
          sleep seconds
          main.wakeup
        end
        Bug::Thread.ubf_async_safe(writer.fileno)
        waker.value
      end

      # Seconds from +kind+ of interrupt to the return of a thread waiting in
      # +wait+. The interrupt comes at a random point of a 10 ms pass.
      def interrupt_latency(kind, wait, reader, writer)
        returned = nil
        block = WAITS.fetch(wait)
        if kind == "timeout"
          limit = TIMEOUT + (rand * POLL)
          deadline = nil
          waiting = thread do
            deadline = now + limit
            Timeout.timeout(limit) { block.call(writer) }
          rescue Timeout::Error
            nil
          ensure
            returned = now
          end
          finish(waiting, reader)
          return returned - deadline
        end

        waiting = thread do
          block.call(writer)
        ensure
          returned = now
        end
        wait_until_waiting(waiting, wait, reader)
        sleep(rand * POLL)
        start = now
        INTERRUPTS.fetch(kind).call(waiting)
        finish(waiting, reader)
        returned - start
      end

      def expect_notification(reader)
        raise Failure, "no notification byte" unless notification(reader, SOON) == "\0"
      end

      def wait_until_waiting(waiting, wait, reader)
        if wait == "ubf_async_safe"
          expect_notification(reader)
        else
          deadline = now + SOON
          Thread.pass until waiting.status == "sleep" || now > deadline
        end
      end

      # Joins a measured thread, whatever it ended with, and drains its pipe.
      def finish(waiting, reader)
        begin
          returned = waiting.join(SOON)
        rescue Interruption
          returned = true
        end
        raise Failure, "a waiting thread was still there #{SOON} s after its interrupt" unless returned
      ensure
        reader.read_nonblock(64, exception: false)
      end

      def answer(child)
        raise Failure, "the child did not answer" unless child.wait_readable(SOON)

        child.gets.chomp
      end

      def signal_latency(child)
        start = now
        Process.kill(:USR1, child.pid)
        Float(answer(child)) - start
      end

      def cpu_while_waiting(wait, count, window)
        pipes = Array.new(count) { IO.pipe }
        waiting = pipes.map { |reader, writer| [thread { WAITS.fetch(wait).call(writer) }, reader] }
        waiting.each { |t, reader| wait_until_waiting(t, wait, reader) }
        cpu_time { sleep window }
      ensure
        waiting&.each { |t, _| t.wakeup if t.alive? }&.each { |t, _| t.join(SOON) }
        pipes&.flatten&.each(&:close)
      end

      def overshoot(duration)
        sleeps = { "runnable_sleep" => -> { Bug::Thread.runnable_sleep(duration) }, "sleep" => -> { sleep duration } }
        samples = sleeps.transform_values { [] }
        trials = duration >= 0.1 ? [@trials / 10, 3].max : @trials
        trials.times do
          sleeps.each { |name, sleeper| samples[name] << (elapsed(&sleeper) - duration) }
        end
        samples.transform_values { |list| Stats.summary(list) }
      end

      # Seconds per call, in alternating blocks.
      def call_cost
        calls = @quick ? 2_000 : 20_000
        block = calls / 10
        costs = {
          "runnable_sleep" => -> { Bug::Thread.runnable_sleep(0) },
          "io_select" => -> { IO.select(nil, nil, nil, 0) },
          "sleep" => -> { sleep 0 }
        }
        totals = costs.transform_values { 0.0 }
        10.times do
          costs.each { |name, call| totals[name] += elapsed { block.times { call.call } } }
        end
        totals.transform_values { |seconds| seconds / calls }
      end
    end
  end
end
