# frozen_string_literal: true

module CallWithoutGvl
  module Probe
    # CPU time per waiting thread per second of waiting, with many threads
    # in ubf_async_safe at once, beside as many in Kernel#sleep. A wait that
    # spun instead of sleeping between passes would take a whole core, or
    # its share of the cores there are.
    class WaitCost < Check
      TITLE = "Cost of waiting: CPU per waiting thread"
      SHARE = 0.01
      COMPARED = %w[ubf_async_safe sleep].freeze

      def self.comparison
        [Figure.new("CPU per waiting thread, %", "Kernel#sleep", lambda do |c|
          share = c["cpu_per_thread_per_second"]
          share && versus(share["ubf_async_safe"], share["sleep"], 100, "%.3f")
        end)]
      end

      def self.verdict(figures)
        { "holds" => figures["cpu_per_thread_per_second"]["ubf_async_safe"] < SHARE,
          "bound" => "ubf_async_safe < #{(SHARE * 100).round(2)} % of a core per waiting thread" }
      end

      def self.section(figures)
        rows = figures["cpu_per_thread_per_second"].map do |wait, share|
          [label(wait), format("%.4f %%", share * 100)]
        end
        Table::Section.new(title, ["of a core"], rows, ["#{figures['threads']} threads waiting at once"])
      end

      def measure
        threads = @quick ? 20 : 50
        window = @quick ? 0.5 : 2.0
        rounds = @quick ? 1 : 2
        cpu = alternate(rounds, COMPARED.to_h { |wait| [wait, -> { cpu_while_waiting(wait, threads, window) }] })
        { "threads" => threads, "window" => window, "rounds" => rounds,
          "cpu_per_thread_per_second" => cpu.transform_values { |seconds| seconds.sum / (threads * window * rounds) } }
      end

      private

      def cpu_while_waiting(wait, count, window)
        pipes = Array.new(count) { IO.pipe }
        waiting = pipes.map do |reader, writer|
          if wait == "ubf_async_safe"
            @scope.thread { Bug::Thread.ubf_async_safe(writer.fileno) }.tap { @waits.expect_notification(reader) }
          else
            @scope.thread { sleep }.tap { |t| @waits.asleep?(t) }
          end
        end
        clock = Process::CLOCK_PROCESS_CPUTIME_ID
        start = Process.clock_gettime(clock)
        sleep window
        Process.clock_gettime(clock) - start
      ensure
        waiting&.each { |t| t.wakeup if t.alive? }&.each { |t| t.join(Waits::SOON) }
        pipes&.flatten&.each(&:close)
      end
    end
  end
end
