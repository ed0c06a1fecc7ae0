# frozen_string_literal: true

module CallWithoutGvl
  module Probe
    # The rate of a CPU-bound thread while the main thread waits in each
    # method, against its rate while the main thread is in Kernel#sleep in
    # the same round. A busy loop in the main thread, which keeps the lock,
    # shows what keeping it looks like: next to nothing, since the counter
    # hands the lock to a waiting thread every few milliseconds.
    class LockRelease < Check
      TITLE = "Lock release: a counter thread's rate while the main thread waits"
      RATIO = 0.75
      METHODS = %w[runnable_sleep ubf_async_safe].freeze

      def self.verdict(figures)
        { "holds" => METHODS.all? { |wait| figures["ratios"][wait].to_f >= RATIO },
          "bound" => "median counter rate >= #{RATIO} x its rate during Kernel#sleep" }
      end

      def self.section(figures)
        rows = figures["rates"].map do |wait, rate|
          ratio = wait == "sleep" ? 1.0 : figures["ratios"][wait]
          [Probe.label(wait), format("%.1f M", rate / 1e6), ratio ? format("%.2f", ratio) : "-"]
        end
        Table::Section.new(title, %w[rate/s ratio], rows)
      end

      # Medians over the rounds shrug off a round that the machine took.
      def measure
        window = @quick ? 0.2 : 0.3
        rounds = @quick ? 5 : 10
        reader, writer = pipe
        samples = alternate(rounds, {
                              "sleep" => -> { counter_rate(window) { sleep window } },
                              "runnable_sleep" => -> { counter_rate(window) { Bug::Thread.runnable_sleep(window) } },
                              "ubf_async_safe" => -> { counter_rate(window) { wait_in_ubf_async_safe(reader, writer, window) } },
                              "busy" => -> { counter_rate(window) { |ends| busy(ends) } }
                            })
        reference = samples["sleep"]
        ratios = samples.except("sleep").transform_values do |rates|
          Stats.median(rates.zip(reference).map { |rate, ref| Stats.ratio(rate, ref) || 0.0 })
        end
        { "window" => window, "rounds" => rounds, "rates" => samples.transform_values { Stats.median(_1) },
          "ratios" => ratios }
      end

      private

      def busy(deadline)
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
    end
  end
end
