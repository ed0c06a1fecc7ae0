# frozen_string_literal: true

require_relative "../measure/call_meter"
require_relative "table"

module CallWithoutGvl
  module Probe
    # What `gvl-probe --call` found about one call, as a table or as the
    # JSON document.
    class CallReport
      # The signal that stopped the measurement before it was done, or nil.
      attr_reader :signal

      def initialize(expression, interpreter, result, error, signal: nil)
        @expression = expression
        @interpreter = interpreter
        @result = result
        @error = signal ? "stopped by #{signal} before the call was measured" : error
        @signal = signal
      end

      # The exit status of `gvl-probe --call`: 0 when the call releases the
      # lock and every interrupt gets a thread out of it; 3 when it does not
      # release the lock; 4 when it does but an interrupt does not end it; 5
      # when it raised; 1 when the probe cannot tell (a call too short to
      # judge, one that overran the deadline or crashed its interpreter); 128
      # + the signal's number when a signal stopped it.
      STATUS = { holds: 0, cannot_tell: 1, keeps_lock: 3, not_interruptible: 4, raised: 5 }.freeze

      def status = @signal ? 128 + Signal.list.fetch(@signal.delete_prefix("SIG")) : STATUS.fetch(verdict)

      def holds? = verdict == :holds

      def verdict
        return :interrupted if @signal
        return @result&.key?("raised") ? :raised : :cannot_tell if @error

        lock = @result["lock_release"]
        return :cannot_tell if lock["cannot_tell"]
        return :keeps_lock unless lock["releases"]

        kinds = @result["interrupts"].each_value.map { Measure::Interruptibility::OUTCOMES.fetch(_1["outcome"].to_sym) }
        return :holds if kinds.all?(:interruptible)

        kinds.include?(:cannot_tell) ? :cannot_tell : :not_interruptible
      end

      def document
        { "call" => @expression, "interpreter" => @interpreter,
          **(@error ? { "error" => @error, **@result.to_h.slice("raised") } : @result),
          **(@signal ? { "signal" => @signal } : {}), "verdict" => verdict.to_s, "holds" => holds? }
      end

      SUMMARY = { holds: "PASS", cannot_tell: "CANNOT TELL", interrupted: "INTERRUPTED", raised: "FAIL  the call raised",
                  keeps_lock: "FAIL  the call does not release the lock",
                  not_interruptible: "FAIL  the call releases the lock, but an interrupt does not get a thread out of it" }.freeze

      def to_s
        i = @interpreter
        heading = "gvl-probe --call, ruby #{i['version']} (#{i['platform']}), #{i['scheduler']} threads:\n  #{@expression}"
        sections = if @error
                     ["#{@signal ? 'STOPPED' : 'FAIL'}  #{@error}"]
                   else
                     [lock_release, longest_hold, interrupts]
                   end
        [heading, *sections, "#{SUMMARY.fetch(verdict)} (exit #{status})"].join("\n\n") << "\n"
      end

      private

      def lock_release
        lock = @result["lock_release"]
        lock["basis"] == "thread events" ? events_section(lock) : counter_section(lock)
      end

      def events_section(lock)
        e = @result["thread_events"]
        rows = [["held the lock", seconds(e["held"]), Measure::Text.percent(1 - lock["share_released"], 1 - lock["bar"])],
                ["released it (#{Measure::Text.count(e['releases'], 'time')})", seconds(e["released"]),
                 Measure::Text.percent(lock["share_released"], lock["bar"], lock["keeps_below"])],
                ["waiting to get it back", seconds(e["waiting"]), ""]]
        c = @result["counter"]
        notes = [format("a counter thread's view, as a second opinion: %s of its own rate, against %.2f beside a Ruby " \
                        "loop (%s)", Measure::Text.ratio(c["ratio"], c["bar"]), c["loop_ratio"],
                        c["releases"] ? "releases" : "keeps")]
        outside = Measure::Text.percent(lock["share_released"], lock["bar"])
        verdict = "#{lock_verdict(lock)}: outside it for #{outside} of the time, releasing it means at least " \
                  "#{Measure::Text.percent(lock['bar'])}"
        title = "Lock release: the call's thread, from the interpreter's thread events, over " \
                "#{Measure::Text.count(lock['calls'], 'return')} of the call"
        Table.render(Table::Section.new(title, %w[seconds share], rows, notes), verdict)
      end

      def counter_section(lock)
        rates = lock["rates"]
        rows = [["alone (main thread in Kernel#sleep)", rate(rates["sleep"]), "1.00"],
                ["beside a Ruby loop (keeps the lock)", rate(rates["loop"]), format("%.2f", lock["loop_ratio"])],
                ["beside the call (#{Measure::Text.count(lock['calls'], 'return')} a round)", rate(rates["call"]),
                 Measure::Text.ratio(lock["ratio"], lock["bar"])]]
        notes = ["inferred from a counter thread, since #{@result['thread_events']['reason']}"]
        verdict = "#{lock_verdict(lock)}: its ratio #{Measure::Text.ratio(lock['ratio'], lock['bar'])} is " \
                  "#{lock['releases'] ? '>=' : '<'} #{Measure::Text.ratio(lock['bar'])}"
        Table.render(Table::Section.new("Lock release: a counter thread's rate, the call repeated in a thread of its own",
                                        %w[rate/s ratio], rows, notes), verdict)
      end

      def lock_verdict(lock)
        return "CANNOT TELL  #{lock['others']}, which the counter cannot tell from the call" if lock["cannot_tell"]

        lock["releases"] ? "PASS  the call releases the lock" : "FAIL  the call does not release the lock"
      end

      def longest_hold
        hold = @result["longest_hold"]
        text = Measure::CallMeter::Hold.new(**hold.except("others").transform_keys(&:to_sym)).to_s
        text += "; #{hold['others']}" if hold["others"]
        Table.render(Table::Section.new("Longest hold: while another thread wants the lock, the call repeated"), text)
      end

      def interrupts
        found = @result["interrupts"]
        rows = found.map do |by, i|
          latency = i["latency"] ? format("%.3f", i["latency"] * 1000) : "-"
          [Measure::Interruptibility::LABELS.fetch(by.to_sym, by), latency, i["outcome"]]
        end
        short = found.values.reject { _1["outcome"] == "ended" }
        alone = found.values.first&.dig("alone")
        notes = alone ? ["the call alone: #{Measure::Interruptibility::Alone.new(**alone.transform_keys(&:to_sym))}"] : []
        within = format("%g", Measure::CallMeter::CALL_WITHIN)
        verdict = if short.empty?
                    "PASS  each interrupt ended the call within #{within} s, well before it would have ended by itself"
                  else
                    "FAIL  #{short.map { _1['reason'] }.uniq.join('; ')}"
                  end
        Table.render(Table::Section.new("Interrupts: from the interrupt to the end of the call's thread", %w[ms outcome], rows,
                                        notes), verdict)
      end

      def seconds(value) = format("%.3f", value)

      def rate(value) = format("%.1f M", value / 1e6)
    end
  end
end
