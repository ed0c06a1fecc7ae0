# frozen_string_literal: true

module CallWithoutGvl
  module Probe
    # runnable_sleep beside the interpreter's own wait that comes back the
    # same way, IO.select, by their medians: how far its sleeps overshoot
    # (against IO.select with no descriptors and the same interval), how soon
    # Thread#raise gets a thread out of it (against IO.select on a pipe that
    # never becomes ready) and what a call costs (against IO.select with no
    # descriptors and no interval). Kernel#sleep, which the interpreter wakes
    # another way, is shown for context.
    class RunnableSleep < Check
      TITLE = "runnable_sleep beside the interpreter's own waits, ms"
      RATIO = 1.5
      DURATIONS = [0.001, 0.01, 0.1].freeze
      COMPARED = %w[runnable_sleep io_select sleep].freeze

      def self.comparison
        compared = DURATIONS.map { |d| ["runnable_sleep overshoot of #{(d * 1000).round} ms, ms", "overshoot of #{d} s", 1e3] }
        compared += [["runnable_sleep Thread#raise latency, ms", "Thread#raise latency", 1e3],
                     ["runnable_sleep call cost, us", "call cost", 1e6, "%.2f"]]
        figures = compared.map do |name, figure, scale, digits|
          Figure.new(name, "IO.select", lambda do |c|
            found = c["comparisons"]&.find { |comparison| comparison["figure"] == figure }
            found && versus(found["runnable_sleep"], found["reference"], scale, *digits)
          end)
        end
        figures + { "io_select" => "IO.select(nil, nil, nil, 0)", "sleep" => "sleep(0)" }.map do |call, shown|
          Figure.new("call cost of #{shown}, us", nil, lambda do |c|
            cost = c.dig("call_cost", call)
            cost && [format("%.2f", cost["p50"] * 1e6), nil]
          end)
        end
      end

      # The most that the median may be: RATIO times the reference's, plus the
      # spread (p90 - p50) of the interpreter's waits measured beside it, the
      # larger of the two: what a busy machine adds to any wait shows there.
      def self.limit(comparison) = (RATIO * comparison["reference"]) + comparison["spread"]

      def self.near?(comparison) = comparison["runnable_sleep"] <= limit(comparison)

      def self.verdict(figures)
        { "holds" => figures["comparisons"].all? { |c| near?(c) },
          "bound" => "medians <= #{RATIO} x IO.select's + the interpreter's waits' spread (p90 - p50)" }
      end

      def self.section(figures)
        rows = figures["overshoot"].flat_map { |duration, by_wait| latency_rows(by_wait, "overshoot of #{duration} s, ") }
        rows += latency_rows(figures["interruption"], "Thread#raise, ")
        rows += figures["call_cost"].map do |call, stats|
          ["per call of #{label(call)}", *Table::PERCENTILES.map { |p| format("%.2f us", stats[p] * 1e6) }]
        end
        notes = ["IO.select: with no descriptors for the overshoot and the cost, on an idle pipe for Thread#raise"]
        notes += figures["comparisons"].map do |c|
          unit, scale = c["figure"] == "call cost" ? ["us", 1e6] : ["ms", 1e3]
          format("%s: median %.3f %s, at most %.3f (ratio %.2f)%s", c["figure"], c["runnable_sleep"] * scale, unit,
                 limit(c) * scale, c["ratio"] || 0, near?(c) ? "" : " FAIL")
        end
        Table::Section.new(title, Table::PERCENTILES, rows, notes)
      end

      def measure
        pipes = @waits.pipes
        overshoot = DURATIONS.to_h { |duration| [duration.to_s, overshoot(duration)] }
        interruption = summaries(alternate(@trials, COMPARED.to_h do |wait|
          [wait, -> { @waits.interrupt_latency("raise", wait, pipes) }]
        end))
        cost = call_cost
        compared = overshoot.map { |duration, by_wait| ["overshoot of #{duration} s", by_wait] }
        compared << ["Thread#raise latency", interruption] << ["call cost", cost]
        comparisons = compared.map do |figure, by_wait|
          value, reference = by_wait.values_at("runnable_sleep", "io_select")
          spread = by_wait.except("runnable_sleep").each_value.map { |stats| stats["p90"] - stats["p50"] }.max
          { "figure" => figure, "runnable_sleep" => value["p50"], "reference" => reference["p50"],
            "spread" => spread, "ratio" => Support::Stats.ratio(value["p50"], reference["p50"]) }
        end
        { "trials" => @trials, "overshoot" => overshoot, "interruption" => interruption, "call_cost" => cost,
          "comparisons" => comparisons }
      end

      private

      def summaries(samples) = samples.transform_values { |list| Support::Stats.summary(list) }

      def overshoot(duration)
        trials = duration >= 0.1 ? [@trials / 4, 5].max : @trials
        waits = {
          "runnable_sleep" => -> { Bug::Thread.runnable_sleep(duration) },
          "io_select" => -> { IO.select(nil, nil, nil, duration) },
          "sleep" => -> { sleep duration }
        }
        summaries(alternate(trials, waits.transform_values { |wait| -> { Support::Clock.elapsed(&wait) - duration } }))
      end

      # Seconds per call, over ten alternating blocks of calls.
      def call_cost
        calls = @quick ? 200 : 2_000
        costs = {
          "runnable_sleep" => -> { Bug::Thread.runnable_sleep(0) },
          "io_select" => -> { IO.select(nil, nil, nil, 0) },
          "sleep" => -> { sleep 0 }
        }
        per_call = costs.transform_values { |call| -> { Support::Clock.elapsed { calls.times { call.call } } / calls } }
        summaries(alternate(10, per_call))
      end
    end
  end
end
