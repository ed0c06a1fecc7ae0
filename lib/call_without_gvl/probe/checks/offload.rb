# frozen_string_literal: true

require "zlib"
require_relative "../../offload/judge"
require_relative "../../support/text"

module CallWithoutGvl
  module Probe
    # Whether a call is offloaded under a fiber scheduler (Ruby 3.4 and
    # later), the other fibers running meanwhile: Zlib.deflate, which passes
    # RB_NOGVL_OFFLOAD_SAFE to rb_nogvl, must be; runnable_sleep, which does
    # not, must not. Before 3.4 there is nothing to measure.
    class Offload < Check
      JUDGE = CallWithoutGvl::Offload
      TITLE = "Offload: each call over and over under a fiber scheduler, beside a fiber that ticks"
      CALLS = { "zlib_deflate" => true, "runnable_sleep" => false }.freeze # => whether it must be offloaded
      LABELS = { "zlib_deflate" => "Zlib.deflate of 1 MB", "runnable_sleep" => "runnable_sleep(0.05)" }.freeze

      def self.comparison
        CALLS.keys.map do |call|
          Figure.new("offload, #{label(call)}", nil, lambda do |c|
            next unless c.key?("available")

            verdict = c["available"] && JUDGE::Verdict.from_h(c.dig("calls", call))
            [verdict ? "#{shown(verdict)}, #{Support::Text.percent(verdict.share)}" : "unavailable before 3.4", nil]
          end)
        end
      end

      def self.verdict(figures)
        return { "holds" => true, "unavailable" => true, "bound" => figures["reason"] } unless figures["available"]

        verdicts = figures["calls"].transform_values { JUDGE::Verdict.from_h(_1) }
        { "holds" => CALLS.all? { |call, offloads| offloads ? verdicts[call].offloaded? : verdicts[call].not_offloaded? },
          "bound" => format("Zlib.deflate offloaded, the other fibers running >= %s of its time; runnable_sleep not, " \
                            "or they run < %s", Support::Text.percent(JUDGE::OFFLOADS),
                            Support::Text.percent(JUDGE::STARVES)) }
      end

      def self.section(figures)
        return Table::Section.new(title) unless figures["available"]

        rows = figures["calls"].map do |call, verdict|
          verdict = JUDGE::Verdict.from_h(verdict)
          [label(call), verdict.operations.to_s, Support::Text.percent(verdict.share), shown(verdict)]
        end
        Table::Section.new(title, ["operations", "other fibers", "verdict"], rows, [])
      end

      def self.shown(verdict)
        if verdict.offloaded? then "offloaded"
        elsif verdict.not_offloaded? then "not offloaded"
        else
          "cannot tell"
        end
      end

      def measure
        return JUDGE.unavailable unless JUDGE.available?

        data = Random.new(1).bytes(1 << 20)
        calls = { "zlib_deflate" => -> { Zlib.deflate(data) }, "runnable_sleep" => -> { Bug::Thread.runnable_sleep(0.05) } }
        { "available" => true, "calls" => calls.transform_values { JUDGE.judge(&_1).to_h } }
      end
    end
  end
end
