# frozen_string_literal: true

module CallWithoutGvl
  module Probe
    # A lone main thread in a fresh interpreter, woken by a trapped SIGUSR1
    # from this process, from the kill to the return (both stamps on the
    # system-wide monotonic clock). With the unblocking function declared
    # async-signal-safe, the interpreter's handler calls it right there and
    # the signal cuts the pass short: no helper thread, no wait for a pass.
    # The reference comes back the same way: the signal cuts short an
    # IO.select, and the trap makes its pipe readable. Native threads are
    # counted from outside during both waits, since the M:N scheduler may
    # start one of its own during either.
    class SignalPath < Check
      TITLE = "Signal path: trapped SIGUSR1 from another process to a lone main thread, ms"
      BOUND = POLL / 2
      COMPARED = %w[ubf_async_safe self_pipe_select].freeze
      LABELS = { "self_pipe_select" => "IO.select, trap writes" }.freeze

      def self.comparison
        [Figure.new("signal path p99, ms", label("self_pipe_select"), lambda do |c|
          latency = c["latency"]
          latency && versus(latency["ubf_async_safe"]["p99"], latency["self_pipe_select"]["p99"], 1e3)
        end),
         Figure.new("signal path, native threads", "during the reference", lambda do |c|
           threads = c["native_threads"]
           threads && [threads["during"].to_s, Measure::Stats.ratio(threads["during"], threads["reference"])]
         end)]
      end

      def self.limit(figures) = BOUND + figures["latency"]["self_pipe_select"]["p90"]

      # Native threads that the wait had beyond those before it and those of
      # the reference wait: a helper thread the interpreter started to take
      # the signal. The M:N scheduler may start one of its own in either wait.
      def self.extra_threads(counts) = [counts["during"] - counts.values_at("before", "reference").max, 0].max

      def self.verdict(figures)
        { "holds" => figures["latency"]["ubf_async_safe"]["p90"] <= limit(figures) && figures["extra_threads"].zero?,
          "bound" => "ubf_async_safe p90 <= half a pass + the reference's p90 (#{ms(limit(figures))} ms), " \
                     "no native thread beyond the reference's" }
      end

      def self.section(figures)
        threads = figures["native_threads"]
        Table::Section.new(title,
                           Table::PERCENTILES, latency_rows(figures["latency"]),
                           ["native threads: #{threads['before']} before the waits, at most #{threads['during']} " \
                            "during ubf_async_safe and #{threads['reference']} during the reference"])
      end

      CHILD = <<~RUBY
        $stdout.sync = true
        self_reader, self_writer = IO.pipe
        trap("USR1") { self_writer.write_nonblock("x", exception: false) }
        now = -> { Process.clock_gettime(Process::CLOCK_MONOTONIC) }
        puts Dir.children("/proc/self/task").size
        Integer(ARGV.first).times do
          Bug::Thread.ubf_async_safe($stdout.fileno)
          puts now.call
          self_reader.read_nonblock(64, exception: false)
          puts "select"
          IO.select([self_reader])
          puts now.call
          self_reader.read_nonblock(64, exception: false)
        end
      RUBY

      def measure
        child = ruby_child(CHILD, @trials)
        before = Integer(answer(child, "the child interpreter did not start within #{SOON} s"))
        during = { "ubf_async_safe" => [], "self_pipe_select" => [] }
        samples = COMPARED.to_h { |wait| [wait, []] }
        @trials.times do
          expect_notification(child)
          during["ubf_async_safe"] << native_threads(child.pid)
          sleep(rand * POLL)
          samples["ubf_async_safe"] << signal_latency(child)
          raise Failure, "the child did not start its IO.select" unless answer(child, UNANSWERED) == "select"
          raise Failure, "the child's IO.select did not block" unless wait_until_blocked(child.pid)

          during["self_pipe_select"] << native_threads(child.pid)

          samples["self_pipe_select"] << signal_latency(child)
        end
        threads = { "before" => before, "during" => during["ubf_async_safe"].max,
                    "reference" => during["self_pipe_select"].max }
        { "trials" => @trials, "latency" => samples.transform_values { |list| Measure::Stats.summary(list) },
          "native_threads" => threads, "extra_threads" => self.class.extra_threads(threads) }
      end

      private

      UNANSWERED = "a trapped SIGUSR1 did not end the child's wait within #{SOON} s".freeze

      def answer(child, failure)
        raise Failure, failure unless child.wait_readable(SOON)

        child.gets.chomp
      end

      def signal_latency(child)
        start = now
        Process.kill(:USR1, child.pid)
        Float(answer(child, UNANSWERED)) - start
      end
    end
  end
end
