# frozen_string_literal: true

module CallWithoutGvl
  module Support
    # Summaries of samples, in the units the samples are in.
    module Stats
      PERCENTILES = { "p50" => 50, "p90" => 90, "p99" => 99 }.freeze

      module_function

      # The nearest-rank percentile: the smallest sample that at least
      # +percent+ of the samples are not above.
      def percentile(samples, percent)
        raise ArgumentError, "no samples" if samples.empty?
        raise ArgumentError, "percentile #{percent} is outside 0..100" unless (0..100).cover?(percent)

        sorted = samples.sort
        sorted[[(percent / 100.0 * sorted.size).ceil - 1, 0].max]
      end

      def median(samples) = percentile(samples, 50)

      def summary(samples)
        sorted = samples.sort
        PERCENTILES.transform_values { |percent| percentile(sorted, percent) }.merge("max" => sorted.last)
      end

      # Whether +value+ is a positive, finite, real number: a duration or a
      # bar that a caller gave.
      def positive?(value) = value.is_a?(Numeric) && value.real? && value.positive? && value.to_f.finite?

      # +value+ as a share of +reference+; nil when the reference is nothing.
      def ratio(value, reference)
        reference.zero? ? nil : value.fdiv(reference)
      end

      # The median of each of +values+ as a share of the +references+ of the
      # same rounds (a reference of nothing counts as none of it): the
      # machine's drift from one round to the next falls on both alike.
      def median_ratio(values, references) = median(values.zip(references).map { |value, ref| ratio(value, ref) || 0.0 })
    end
  end
end
