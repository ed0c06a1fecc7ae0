# frozen_string_literal: true

require_relative "../lock/counter"
require_relative "../support/scope"
require_relative "../support/stats"
require_relative "table"
require_relative "waits"

module CallWithoutGvl
  module Probe
    # What one run measures: the quick mode shortens every stretch, and
    # +trials+ is the number of samples per latency distribution.
    Settings = Struct.new(:quick, :trials, keyword_init: true)

    # One check of the probe, all in one place: its measurement, which runs
    # in a child interpreter of its own (#measure, returning plain values),
    # and, in the probe itself, its verdict on those figures (.verdict) and
    # its section of the table (.section). A measurement is given its waits
    # (@waits), a counter thread (@counter) and the scope that takes down
    # what they start (@scope).
    #
    # A check is found by its name, the snake case of its class name.
    class Check
      # The check's own names for its figures, beside Waits.label's.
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

        def label(key) = self::LABELS.fetch(key) { Waits.label(key) }

        private

        # A value in +scale+ units, and its ratio to +reference+.
        def versus(value, reference, scale, digits = "%.3f")
          [format(digits, value * scale), Support::Stats.ratio(value, reference)]
        end

        def ms(seconds) = format("%.3f", seconds * 1000)

        # Rows of p50/p90/p99/max in milliseconds, one per +summaries+ entry.
        def latency_rows(summaries, prefix = "")
          summaries.map { |key, stats| ["#{prefix}#{label(key)}", *Table::PERCENTILES.map { |p| ms(stats[p]) }] }
        end
      end

      def initialize(settings, scope)
        @quick = settings.quick
        @trials = settings.trials
        @scope = scope
        @waits = Waits.new(scope)
        @counter = Lock::Counter.new(scope)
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
