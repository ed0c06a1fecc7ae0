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
      BOUND = Waits::POLL / 2
      COMPARED = %w[ubf_async_safe self_pipe_select].freeze
      LABELS = { "self_pipe_select" => "IO.select, trap writes" }.freeze

      def self.comparison
        [Figure.new("signal path p99, ms", label("self_pipe_select"), lambda do |c|
          latency = c["latency"]
          latency && versus(latency["ubf_async_safe"]["p99"], latency["self_pipe_select"]["p99"], 1e3)
        end),
         Figure.new("signal path, native threads", "during the reference", lambda do |c|
           threads = c["native_threads"]
           threads && [threads["during"].to_s, Support::Stats.ratio(threads["during"], threads["reference"])]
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

      # The child: a lone main thread that waits, @trials times, in
      # ubf_async_safe (its byte goes to stdout) and then in an IO.select that
      # its trap ends, saying when each wait returned. Run in a child
      # interpreter of its own.
      def self.lone_waits(trials)
        $stdout.sync = true
        self_reader, self_writer = IO.pipe
        trap("USR1") { self_writer.write_nonblock("x", exception: false) }
        puts Child::Procfs.native_threads(Process.pid)
        Integer(trials).times do
          Bug::Thread.ubf_async_safe($stdout.fileno)
          puts Support::Clock.now
          self_reader.read_nonblock(64, exception: false)
          puts "select"
          IO.select([self_reader])
          puts Support::Clock.now
          self_reader.read_nonblock(64, exception: false)
        end
      end

      CHILD = ["call_without_gvl/probe/checks", "CallWithoutGvl::Probe::SignalPath.lone_waits"].freeze

      def measure
        child = @scope.adopt(IO.popen(Child::Ruby.entry_command(CHILD, @trials.to_s), err: %i[child out]))
        @scope.child(child.pid)
        before = Integer(answer(child, "the child interpreter did not start within #{Waits::SOON} s"))
        during = { "ubf_async_safe" => [], "self_pipe_select" => [] }
        samples = COMPARED.to_h { |wait| [wait, []] }
        @trials.times do
          @waits.expect_notification(child)
          during["ubf_async_safe"] << Child::Procfs.native_threads(child.pid)
          sleep(rand * Waits::POLL)
          samples["ubf_async_safe"] << signal_latency(child)
          raise Failure, "the child did not start its IO.select" unless answer(child, UNANSWERED) == "select"
          raise Failure, "the child's IO.select did not block" unless @waits.blocked?(child.pid)

          during["self_pipe_select"] << Child::Procfs.native_threads(child.pid)

          samples["self_pipe_select"] << signal_latency(child)
        end
        threads = { "before" => before, "during" => during["ubf_async_safe"].max,
                    "reference" => during["self_pipe_select"].max }
        { "trials" => @trials, "latency" => samples.transform_values { |list| Support::Stats.summary(list) },
          "native_threads" => threads, "extra_threads" => self.class.extra_threads(threads) }
      end

      private

      UNANSWERED = "a trapped SIGUSR1 did not end the child's wait within #{Waits::SOON} s".freeze

      def answer(child, failure)
        raise Failure, failure unless child.wait_readable(Waits::SOON)

        child.gets.chomp
      end

      def signal_latency(child)
        start = Support::Clock.now
        Process.kill(:USR1, child.pid)
        Float(answer(child, UNANSWERED)) - start
      end
    end
  end
end
