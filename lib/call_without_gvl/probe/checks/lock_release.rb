# frozen_string_literal: true

require_relative "../../lock/source"
require_relative "../../support/text"

module CallWithoutGvl
  module Probe
    # Whether each method releases the lock while it waits. Where the
    # interpreter has thread events, the main thread's own: how many times
    # each call released the lock, and for what share of the call it was
    # outside it. Beside that, everywhere, the share of the time a CPU-bound
    # thread is free to run while the main thread waits in each method,
    # against its share while the main thread is in Kernel#sleep in the same
    # round (Lock::Counter#rate, with its rate beside); a busy loop in the
    # main thread, which keeps the lock, shows what keeping it looks like:
    # next to nothing, since the counter hands the lock to a waiting thread
    # every millisecond. The verdict is on the events where there are any,
    # on the counter elsewhere.
    class LockRelease < Check
      TITLE = "Lock release: the main thread's events, and a counter thread's time while the main thread waits"
      RATIO = 0.75
      SHARE = 0.9
      METHODS = %w[runnable_sleep ubf_async_safe].freeze
      LABELS = { "busy" => "busy loop (keeps the lock)" }.freeze

      def self.comparison
        shares = METHODS.map do |wait|
          Figure.new("time outside the lock, #{label(wait)}", nil, lambda do |c|
            share = c.dig("events", wait, "share_released")
            [share && Support::Text.percent(share), nil]
          end)
        end
        shares + [*METHODS, "busy"].map do |wait|
          Figure.new("lock release, #{label(wait)}", "Kernel#sleep", ->(c) { [nil, c.dig("ratios", wait)] })
        end
      end

      def self.verdict(figures)
        events = figures["events"]
        if events["available"]
          { "holds" => METHODS.all? { |wait| events[wait]["share_released"] >= SHARE && events[wait]["releases_per_call"] >= 1 },
            "bound" => "each call releases the lock and is outside it for >= #{format('%g', SHARE * 100)} % of its time, " \
                       "from the thread events" }
        else
          { "holds" => METHODS.all? { |wait| figures["ratios"][wait].to_f >= RATIO },
            "bound" => "median counter time free to run >= #{RATIO} x its time during Kernel#sleep (no thread " \
                       "events here)" }
        end
      end

      def self.section(figures)
        events = figures["events"]
        rows = figures["rates"].map do |wait, rate|
          ratio = wait == "sleep" ? 1.0 : figures["ratios"][wait]
          mine = events[wait] if events["available"]
          [label(wait), format("%.1f M", rate / 1e6), ratio ? format("%.2f", ratio) : "-",
           mine ? format("%g", mine["releases_per_call"]) : "", mine ? Support::Text.percent(mine["share_released"], SHARE) : ""]
        end
        notes = events["available"] ? [] : [events["reason"]]
        Table::Section.new(title, ["rate/s", "ratio", "releases", "released"], rows, notes)
      end

      # Medians over the rounds shrug off a round that the machine took.
      def measure
        window = @quick ? 0.2 : 0.3
        rounds = @quick ? 5 : 10
        reader, writer = @scope.pipe
        watched = { "runnable_sleep" => [], "ubf_async_safe" => [] }
        counted = ->(&block) { @counter.rate(window, &block) }
        stretches = {
          "sleep" => -> { counted.call { sleep window } },
          "runnable_sleep" => -> { counted.call { watched["runnable_sleep"] << events { Bug::Thread.runnable_sleep(window) } } },
          "ubf_async_safe" => -> { counted.call { wait_in_ubf_async_safe(reader, writer, window, watched["ubf_async_safe"]) } },
          "busy" => -> { counted.call { |ends| busy(ends) } }
        }
        samples = alternate(rounds, stretches)
        reference = samples["sleep"].map(&:share)
        ratios = samples.except("sleep").transform_values do |stretch|
          Support::Stats.median_ratio(stretch.map(&:share), reference)
        end
        rates = samples.transform_values { |stretch| Support::Stats.median(stretch.map(&:rate)) }
        { "window" => window, "rounds" => rounds, "rates" => rates,
          "ratios" => ratios, "events" => summary(watched) }
      end

      private

      def busy(deadline)
        nil while Support::Clock.now < deadline
      end

      # The main thread's figures over the block, one call of a method, or
      # nil where there are no events.
      def events
        unless Lock::SOURCE.exact?
          yield
          return
        end

        meter = Lock::Events.start
        yield
        Lock::Events.read(meter.stop)
      end

      def summary(watched)
        return Lock::Events.unavailable unless Lock::SOURCE.exact?

        { "available" => true, **watched.transform_values do |figures|
          { "releases_per_call" => Support::Stats.median(figures.map(&:releases)),
            "share_released" => Support::Stats.median(figures.map(&:released_share)) }
        end }
      end

      # The main thread waits in ubf_async_safe until a helper wakes it
      # +seconds+ after the notification byte; its figures over the call go
      # to +watched+.
      def wait_in_ubf_async_safe(reader, writer, seconds, watched)
        main = Thread.current
        waker = @scope.thread do
          @waits.expect_notification(reader)
          sleep seconds
          main.wakeup
        end
        watched << events { Bug::Thread.ubf_async_safe(writer.fileno) }
        waker.value
      end
    end
  end
end
