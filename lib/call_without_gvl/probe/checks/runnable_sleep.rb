# frozen_string_literal: true

module CallWithoutGvl
  module Probe
    # runnable_sleep beside the interpreter's own waits, by their medians:
    # how far its sleeps overshoot (against Kernel#sleep), how soon
    # Thread#raise gets a thread out of it (against IO.select on a pipe that
    # never becomes ready, which the same kind of unblocking ends; Kernel#sleep
    # shown for context) and what a call costs (against IO.select with no
    # descriptors; sleep(0) for context).
    class RunnableSleep < Check
      TITLE = "runnable_sleep beside the interpreter's own waits, ms"
      RATIO = 1.5
      DURATIONS = [0.001, 0.01, 0.1].freeze
      INTERRUPTED = %w[runnable_sleep io_select sleep].freeze

      def self.near?(comparison) = comparison["runnable_sleep"] <= RATIO * comparison["reference"]

      def self.verdict(figures)
        { "holds" => figures["comparisons"].all? { |c| near?(c) }, "bound" => "medians <= #{RATIO} x the reference" }
      end

      def self.section(figures)
        rows = figures["overshoot"].flat_map do |duration, by_wait|
          latency_rows(by_wait, "overshoot of #{duration} s, ")
        end
        rows += latency_rows(figures["interruption"], "Thread#raise, ")
        rows += figures["call_cost"].map { |call, seconds| ["per call of #{Probe.label(call)}", format("%.2f us", seconds * 1e6)] }
        ratios = figures["comparisons"].map do |c|
          "#{c['figure']} #{c['ratio'] ? format('%.2f', c['ratio']) : '-'}#{near?(c) ? '' : ' (FAIL)'}"
        end
        Table::Section.new(title, Table::PERCENTILES, rows,
                           ["ratios of the medians to the reference: #{ratios.join(', ')}"])
      end

      def measure
        pipes = latency_pipes
        overshoot = DURATIONS.to_h { |duration| [duration.to_s, overshoot(duration)] }
        interruption = alternate(@trials, INTERRUPTED.to_h { |wait| [wait, -> { interrupt_latency("raise", wait, pipes) }] })
                       .transform_values { |list| Stats.summary(list) }
        cost = call_cost
        figures = overshoot.map { |duration, by| ["overshoot of #{duration} s", by["runnable_sleep"]["p50"], "sleep", by["sleep"]["p50"]] }
        figures << ["Thread#raise latency", interruption["runnable_sleep"]["p50"], "io_select", interruption["io_select"]["p50"]]
        figures << ["call cost", cost["runnable_sleep"], "io_select_0", cost["io_select_0"]]
        comparisons = figures.map do |figure, value, against, reference|
          { "figure" => figure, "runnable_sleep" => value, "against" => against, "reference" => reference,
            "ratio" => Stats.ratio(value, reference) }
        end
        { "trials" => @trials, "overshoot" => overshoot, "interruption" => interruption, "call_cost" => cost,
          "comparisons" => comparisons }
      end

      private

      def overshoot(duration)
        trials = duration >= 0.1 ? [@trials / 10, 3].max : @trials
        alternate(trials, {
                    "runnable_sleep" => -> { elapsed { Bug::Thread.runnable_sleep(duration) } - duration },
                    "sleep" => -> { elapsed { sleep duration } - duration }
                  }).transform_values { |list| Stats.summary(list) }
      end

      # Seconds per call, in alternating blocks.
      def call_cost
        calls = @quick ? 2_000 : 20_000
        block = calls / 10
        costs = {
          "runnable_sleep" => -> { Bug::Thread.runnable_sleep(0) },
          "io_select_0" => -> { IO.select(nil, nil, nil, 0) },
          "sleep" => -> { sleep 0 }
        }
        alternate(10, costs.transform_values { |call| -> { elapsed { block.times { call.call } } } })
          .transform_values { |seconds| seconds.sum / calls }
      end
    end
  end
end
