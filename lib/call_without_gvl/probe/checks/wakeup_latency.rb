# frozen_string_literal: true

module CallWithoutGvl
  module Probe
    # From each interrupt to the return of a thread in ubf_async_safe, beside
    # the same interrupt ending Kernel#sleep, in alternation. ubf_async_safe
    # comes back at its next pass, so its latency spreads evenly over one
    # pass; what the interpreter and the machine add to any wake-up shows in
    # the reference's own tail, and the bound carries it. The verdict is on
    # the p90, which one late sample cannot move.
    class WakeupLatency < Check
      TITLE = "Wake-up latency, ms from the interrupt to the return"
      SLACK = 0.002
      COMPARED = %w[ubf_async_safe sleep].freeze

      def self.comparison
        Waits::INTERRUPTS.keys.product(%w[p50 p99]).map do |kind, stat|
          Figure.new("wake-up #{stat}, #{label(kind)}, ms", "Kernel#sleep", lambda do |c|
            by_wait = c.dig("latency", kind)
            by_wait && versus(by_wait["ubf_async_safe"][stat], by_wait["sleep"][stat], 1e3)
          end)
        end
      end

      # The most that the p90 of +kind+ may be.
      def self.limit(by_wait) = Waits::POLL + SLACK + by_wait["sleep"]["p90"]

      def self.verdict(figures)
        { "holds" => figures["latency"].each_value.all? { |by_wait| by_wait["ubf_async_safe"]["p90"] <= limit(by_wait) },
          "bound" => "ubf_async_safe p90 <= one pass + #{format('%g', SLACK * 1000)} ms + Kernel#sleep's p90 for the same " \
                     "interrupt" }
      end

      def self.section(figures)
        rows = figures["latency"].flat_map do |kind, by_wait|
          [[label(kind)], *latency_rows(by_wait, "  "), ["  at most, p90", "", ms(limit(by_wait))]]
        end
        Table::Section.new(title, Table::PERCENTILES, rows)
      end

      def measure
        pipes = @waits.pipes
        samples = Waits::INTERRUPTS.keys.product(COMPARED).to_h { |key| [key, []] }
        @trials.times do
          samples.each { |(kind, wait), list| list << @waits.interrupt_latency(kind, wait, pipes) }
        end
        by_kind = lambda do |summarize|
          Waits::INTERRUPTS.keys.to_h { |kind| [kind, COMPARED.to_h { |wait| [wait, summarize.call(samples[[kind, wait]])] }] }
        end
        # The samples themselves, to the microsecond, for pictures of the distributions.
        { "trials" => @trials, "latency" => by_kind.call(Support::Stats.method(:summary)),
          "samples" => by_kind.call(->(list) { list.sort.map { _1.round(6) } }) }
      end
    end
  end
end
