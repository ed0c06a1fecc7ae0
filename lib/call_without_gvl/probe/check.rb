# frozen_string_literal: true

require_relative "harness"
require_relative "../measure/stats"
require_relative "table"

module CallWithoutGvl
  module Probe
    # What one run measures: the quick mode shortens every stretch, and
    # +trials+ is the number of samples per latency distribution.
    Settings = Struct.new(:quick, :trials, keyword_init: true)

    # One check of the probe, all in one place: its measurement, which runs
    # in a child interpreter of its own (#measure, returning plain values),
    # and, in the probe itself, its verdict on those figures (.verdict) and
    # its section of the table (.section).
    #
    # A check is found by its name, the snake case of its class name.
    class Check
      include Harness

      # The check's own names for its figures, beside Harness.label's.
      LABELS = {}.freeze

      # A line that a check adds to the comparison of several runs: its name,
      # what its ratio is against (nil for none), and how to get [value,
      # ratio] (either may be nil) from the check's result in one run.
      Figure = Struct.new(:name, :against, :cell)

      class << self
        def check_name = name.split("::").last.gsub(/(?<=[a-z\d])(?=[A-Z])/, "_").downcase

        def title = self::TITLE

        def named(name)
          Check.all.find { |check| check.check_name == name } or raise ArgumentError, "no check named #{name.inspect}"
        end

        # Every check that has been loaded, however deep in the hierarchy.
        def all = (@all ||= [])

        def inherited(check)
          super
          Check.all << check
        end

        # { "holds" => true or false, "bound" => what the figures were held to }
        def verdict(_figures) = raise(NotImplementedError)

        # The check's section of the table, titled #title, without its
        # verdict line, which the report adds.
        def section(_figures) = raise(NotImplementedError)

        # Its lines in the comparison of runs: Figures.
        def comparison = []

        def label(key) = self::LABELS.fetch(key) { Harness.label(key) }

        private

        # A value in +scale+ units, and its ratio to +reference+.
        def versus(value, reference, scale, digits = "%.3f")
          [format(digits, value * scale), Measure::Stats.ratio(value, reference)]
        end

        def ms(seconds) = format("%.3f", seconds * 1000)

        # Rows of p50/p90/p99/max in milliseconds, one per +summaries+ entry.
        def latency_rows(summaries, prefix = "")
          summaries.map { |key, stats| ["#{prefix}#{label(key)}", *Table::PERCENTILES.map { |p| ms(stats[p]) }] }
        end
      end

      def initialize(settings)
        @quick = settings.quick
        @trials = settings.trials
      end

      def measure = raise(NotImplementedError)

      private

      # +count+ rounds of the +stretches+ (name => block), in alternation, so
      # that the machine's drift falls on all of them alike; the samples of
      # each, in rounds order.
      def alternate(count, stretches)
        samples = stretches.transform_values { [] }
        count.times { stretches.each { |name, stretch| samples[name] << stretch.call } }
        samples
      end
    end
  end
end
