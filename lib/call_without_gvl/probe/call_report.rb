# frozen_string_literal: true

require_relative "call_meter"
require_relative "table"

module CallWithoutGvl
  module Probe
    # What `gvl-probe --call` found about one call, as a table or as the
    # JSON document.
    class CallReport
      def initialize(expression, interpreter, result, error)
        @expression = expression
        @interpreter = interpreter
        @result = result
        @error = error
      end

      def holds?
        !@error && @result["lock_release"]["releases"] && @result["interrupts"].each_value.all? { _1["outcome"] == "ended" }
      end

      def document
        { "call" => @expression, "interpreter" => @interpreter, **(@error ? { "error" => @error } : @result),
          "holds" => holds? }
      end

      def to_s
        i = @interpreter
        heading = "gvl-probe --call, ruby #{i['version']} (#{i['platform']}), #{i['scheduler']} threads:\n  #{@expression}"
        sections = @error ? ["FAIL  #{@error}"] : [lock_release, interrupts]
        [heading, *sections, holds? ? "PASS" : "FAIL"].join("\n\n") << "\n"
      end

      private

      def lock_release
        r = @result["lock_release"]
        rates = r["rates"]
        rows = [["alone (main thread in Kernel#sleep)", rate(rates["sleep"]), "1.00"],
                ["beside a Ruby loop (keeps the lock)", rate(rates["loop"]), format("%.2f", r["loop_ratio"])],
                ["beside the call (#{r['calls']} returns a round)", rate(rates["call"]), format("%.2f", r["ratio"])]]
        verdict = format("%s: its ratio %.2f is %s %.2f, halfway from the Ruby loop's to 1 (within %.2f..%.2f)",
                         r["releases"] ? "PASS  the call releases the lock" : "FAIL  the call keeps the lock",
                         r["ratio"], r["releases"] ? ">=" : "<", r["bar"], r["bound"], CallMeter::CAP)
        Table.render(Table::Section.new("Lock release: a counter thread's rate, the call repeated in a thread of its own",
                                        %w[rate/s ratio], rows), verdict)
      end

      def interrupts
        found = @result["interrupts"].values.map { |i| CallMeter::Interruption.new(**i.transform_keys(&:to_sym), by: i["by"].to_sym) }
        rows = found.map { |i| [CallMeter.interrupt_label(i.by), i.latency ? format("%.3f", i.latency * 1000) : "-", i.outcome] }
        short = found.reject(&:ended?)
        verdict = short.empty? ? "PASS  each interrupt ended the call within #{format('%g', CallMeter::CALL_WITHIN)} s" : "FAIL  #{short.map(&:to_s).uniq.join('; ')}"
        Table.render(Table::Section.new("Interrupts: from the interrupt to the end of the call's thread", %w[ms outcome], rows),
                     verdict)
      end

      def rate(value) = format("%.1f M", value / 1e6)
    end
  end
end
