# frozen_string_literal: true

module CallWithoutGvl
  module Probe
    # From each interrupt to the return of a thread in ubf_async_safe, beside
    # the same interrupt ending Kernel#sleep, in alternation. ubf_async_safe
    # comes back at its next pass; what the machine adds to any wake-up shows
    # in the reference's own tail, and the bound carries it.
    class WakeupLatency < Check
      TITLE = "Wake-up latency, ms from the interrupt to the return"
      SLACK = 0.002
      COMPARED = %w[ubf_async_safe sleep].freeze

      # The most that the p99 of +kind+ may be.
      def self.limit(figures, kind) = POLL + SLACK + figures["latency"][kind]["sleep"]["p99"]

      def self.verdict(figures)
        { "holds" => figures["latency"].each_key.all? { |kind| figures["latency"][kind]["ubf_async_safe"]["p99"] <= limit(figures, kind) },
          "bound" => "ubf_async_safe p99 <= one pass + #{SLACK * 1000} ms + the Kernel#sleep p99 of the same interrupt" }
      end

      def self.section(figures)
        rows = figures["latency"].flat_map do |kind, by_wait|
          latency_rows(by_wait, "  ").tap { |lines| lines.first[0] = "#{Probe.label(kind)} #{lines.first[0].strip}" } <<
            ["    bound", "", "", ms(limit(figures, kind))]
        end
        Table::Section.new(title, Table::PERCENTILES, rows)
      end

      def measure
        pipes = latency_pipes
        samples = INTERRUPTS.keys.product(COMPARED).to_h { |key| [key, []] }
        @trials.times do
          samples.each { |(kind, wait), list| list << interrupt_latency(kind, wait, pipes) }
        end
        latency = INTERRUPTS.keys.to_h do |kind|
          [kind, COMPARED.to_h { |wait| [wait, Stats.summary(samples[[kind, wait]])] }]
        end
        { "trials" => @trials, "latency" => latency }
      end
    end
  end
end
