# frozen_string_literal: true

require_relative "../child/ruby"
require_relative "../interrupts/judge"
require_relative "../lock/judge"
require_relative "../offload/judge"
require_relative "../support/text"
require_relative "report"
require_relative "table"

module CallWithoutGvl
  module Probe
    # `gvl-probe --call EXPR`: the assertions' questions asked of any Ruby
    # expression, in a child interpreter of its own under a deadline, and
    # what came of them, as a table or as the JSON document.
    class Call
      Text = Support::Text

      # The interrupts it asks of a call, and in how long each must end it.
      INTERRUPTS = Interrupts::KINDS.select { |_, kind| kind.probed }.keys.freeze
      WITHIN = 1.0
      DEADLINE = 60 # seconds the child may take, by default
      # What the child runs, given the expression.
      ENTRY = ["call_without_gvl/probe/call", "CallWithoutGvl::Probe::Call.measure"].freeze
      # Offloading under a fiber scheduler: a figure, which the exit status
      # does not heed.
      JUDGE = CallWithoutGvl::Offload

      # The exit status of `gvl-probe --call`: 0 when the call releases the
      # lock and every interrupt gets a thread out of it; 3 when it does not
      # release the lock; 4 when it does but an interrupt does not end it; 5
      # when it raised; 1 when the probe cannot tell (a call too short to
      # judge, one that overran the deadline or crashed its interpreter); 128
      # + the signal's number when a signal stopped it.
      STATUS = { holds: 0, cannot_tell: 1, keeps_lock: 3, not_interruptible: 4, raised: 5 }.freeze

      SUMMARY = { holds: "PASS", cannot_tell: "CANNOT TELL", interrupted: "INTERRUPTED", raised: "FAIL  the call raised",
                  keeps_lock: "FAIL  the call does not release the lock",
                  not_interruptible: "FAIL  the call releases the lock, but an interrupt does not get a thread out of it" }.freeze

      # In the child: what the Ruby +expression+, evaluated at the top level,
      # does with the lock and with interrupts; or what it raised.
      def self.measure(expression)
        block = TOPLEVEL_BINDING.eval("proc do\n#{expression}\nend", "(--call)", 0)
        lock = Lock.release(&block)
        hold = Lock.hold(&block)
        # The counter's view, as a second opinion where the events give the verdict.
        counter = Lock::SOURCE.exact? ? Lock.release(source: Lock::Counter, &block) : lock
        events = Lock::SOURCE.exact? ? lock.figures.to_h.merge("longest_hold" => hold.longest) : Lock::Events.unavailable
        interrupts = Interrupts::Judge.new.judge_each(INTERRUPTS, within: WITHIN, &block)
                                      .to_h { |by, verdict| [by.to_s, verdict.to_h] }
        offload = JUDGE.available? ? JUDGE.judge(&block).to_h : JUDGE.unavailable
        { "lock_release" => lock.to_h, "thread_events" => events, "counter" => counter.to_h,
          "longest_hold" => hold.to_h, "interrupts" => interrupts, "offload" => offload }
      rescue Exception => e # whatever the expression raised is the answer
        { "error" => "the call raised #{e.class}: #{e.message.lines.first&.chomp}", "raised" => e.class.name }
      end

      # Measures +expression+ in a child interpreter under +deadline+ seconds
      # (+set_by+ what, if not the default), with +load_path+ and +requires+
      # first. A signal that stops it leaves a report that says so.
      def self.run(expression, deadline: DEADLINE, load_path: [], requires: [], set_by: nil)
        children = Child::Ruby.new(deadline: deadline, load_path: load_path, requires: requires, set_by: set_by)
        outcome = children.run(ENTRY, expression, overrun_cause: "a call that keeps the lock stops every thread")
        new(expression, Report.interpreter, outcome.result, outcome.error)
      rescue SignalException => e
        new(expression, Report.interpreter, nil, nil, signal: "SIG#{Signal.signame(e.signo)}")
      end

      # The signal that stopped the measurement before it was done, or nil.
      attr_reader :signal

      def initialize(expression, interpreter, result, error, signal: nil)
        @expression = expression
        @interpreter = interpreter
        @result = result
        @error = signal ? "stopped by #{signal} before the call was measured" : error
        @signal = signal
      end

      def status = @signal ? 128 + Signal.list.fetch(@signal.delete_prefix("SIG")) : STATUS.fetch(verdict)

      def holds? = verdict == :holds

      def verdict
        return :interrupted if @signal
        return @result&.key?("raised") ? :raised : :cannot_tell if @error

        lock = @result["lock_release"]
        return :cannot_tell if lock["cannot_tell"]
        return :keeps_lock unless lock["releases"]

        judged = interrupts.map(&:judged)
        return :holds if judged.all?(:interruptible)

        judged.include?(:cannot_tell) ? :cannot_tell : :not_interruptible
      end

      def document
        { "call" => @expression, "interpreter" => @interpreter,
          **(@error ? { "error" => @error, **@result.to_h.slice("raised") } : @result),
          **(@signal ? { "signal" => @signal } : {}), "verdict" => verdict.to_s, "holds" => holds? }
      end

      def to_s
        i = @interpreter
        heading = "gvl-probe --call, ruby #{i['version']} (#{i['platform']}), #{i['scheduler']} threads:\n  #{@expression}"
        sections = if @error
                     ["#{@signal ? 'STOPPED' : 'FAIL'}  #{@error}"]
                   else
                     [lock_release, longest_hold, interrupts_section, offload_section]
                   end
        [heading, *sections, "#{SUMMARY.fetch(verdict)} (exit #{status})"].join("\n\n") << "\n"
      end

      private

      def interrupts = @result["interrupts"].each_value.map { Interrupts::Verdict.from_h(_1) }

      def lock_release
        lock = @result["lock_release"]
        lock["basis"] == "thread events" ? events_section(lock) : counter_section(lock)
      end

      def events_section(lock)
        e = @result["thread_events"]
        rows = [["held the lock", seconds(e["held"]), Text.percent(1 - lock["share_released"], 1 - lock["bar"])],
                ["released it (#{Text.count(e['releases'], 'time')})", seconds(e["released"]),
                 Text.percent(lock["share_released"], lock["bar"], lock["keeps_below"])],
                ["waiting to get it back", seconds(e["waiting"]), ""]]
        c = @result["counter"]
        opinion = { true => "cannot tell" }.fetch(c["cannot_tell"]) { c["releases"] ? "releases" : "keeps" }
        notes = [format("a counter thread's view, as a second opinion: free to run for %s of its time, against %.2f " \
                        "beside a Ruby loop (%s)", Text.ratio(c["ratio"], c["bar"]), c["loop_ratio"], opinion)]
        outside = Text.percent(lock["share_released"], lock["bar"])
        verdict = "#{lock_verdict(lock)}: outside it for #{outside} of the time, releasing it means at least " \
                  "#{Text.percent(lock['bar'])}"
        title = "Lock release: the call's thread, from the interpreter's thread events, over " \
                "#{Text.count(lock['calls'], 'return')} of the call"
        Table.render(Table::Section.new(title, %w[seconds share], rows, notes), verdict)
      end

      def counter_section(lock)
        rates = lock["rates"]
        rows = [["alone (main thread in Kernel#sleep)", rate(rates["sleep"]), "1.00"],
                ["beside a Ruby loop (keeps the lock)", rate(rates["loop"]), format("%.2f", lock["loop_ratio"])],
                ["beside the call (#{Text.count(lock['calls'], 'return')} a round)", rate(rates["call"]),
                 Text.ratio(lock["ratio"], lock["bar"])]]
        notes = ["inferred from a counter thread, since #{@result['thread_events']['reason']}"]
        verdict = "#{lock_verdict(lock)}: its ratio #{Text.ratio(lock['ratio'], lock['bar'])} is " \
                  "#{lock['releases'] ? '>=' : '<'} #{Text.ratio(lock['bar'])}"
        title = "Lock release: a counter thread's time free to run, the call repeated in a thread of its own"
        Table.render(Table::Section.new(title, %w[rate/s ratio], rows, notes), verdict)
      end

      def lock_verdict(lock)
        return "CANNOT TELL  #{lock['others']}, which the counter cannot tell from the call" if lock["cannot_tell"]

        lock["releases"] ? "PASS  the call releases the lock" : "FAIL  the call does not release the lock"
      end

      def longest_hold
        text = Lock::Verdicts.from_h(@result["longest_hold"]).to_s
        Table.render(Table::Section.new("Longest hold: while another thread wants the lock, the call repeated"), text)
      end

      def interrupts_section
        verdicts = interrupts
        rows = verdicts.map do |verdict|
          [Interrupts.label(verdict.by), verdict.latency ? format("%.3f", verdict.latency * 1000) : "-", verdict.outcome.to_s]
        end
        short = verdicts.reject(&:interruptible?)
        notes = verdicts.first ? ["the call alone: #{verdicts.first.alone}"] : []
        verdict = if short.empty?
                    "PASS  each interrupt ended the call within #{format('%g', WITHIN)} s, sooner than it would have ended " \
                      "by itself"
                  else
                    "FAIL  #{short.map(&:to_s).uniq.join('; ')}"
                  end
        Table.render(Table::Section.new("Interrupts: from the interrupt to the end of the call's thread", %w[ms outcome], rows,
                                        notes), verdict)
      end

      # A figure, not a verdict of its own: the exit status does not heed it.
      def offload_section
        offload = @result["offload"]
        text = offload["available"] ? JUDGE::Verdict.from_h(offload).to_s : offload["reason"]
        Table.render(Table::Section.new("Offload: under a fiber scheduler, beside another fiber"), text)
      end

      def seconds(value) = format("%.3f", value)

      def rate(value) = format("%.1f M", value / 1e6)
    end
  end
end
