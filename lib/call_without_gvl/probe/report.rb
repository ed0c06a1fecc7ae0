# frozen_string_literal: true

require_relative "stats"

module CallWithoutGvl
  module Probe
    # Renders the results of Checks#run as a readable table.
    class Report
      LABELS = {
        "sleep" => "Kernel#sleep", "runnable_sleep" => "runnable_sleep", "ubf_async_safe" => "ubf_async_safe",
        "busy" => "busy loop (holds the lock)", "self_pipe_read" => "IO#read, trap writes",
        "io_select" => "IO.select(nil, nil, nil, 0)", "wakeup" => "Thread#wakeup", "kill" => "Thread#kill",
        "raise" => "Thread#raise", "timeout" => "Timeout"
      }.freeze
      COLUMNS = [*Stats::PERCENTILES.keys, "max"].freeze

      def initialize(results, settings)
        @results = results
        @settings = settings
      end

      def to_s
        [heading, *sections, summary].join("\n\n") << "\n"
      end

      def self.holds?(results) = results.each_value.all? { |check| check["holds"] != false }

      private

      def heading
        i = @results["interpreter"]
        mode = @settings.quick ? "quick" : "full"
        "gvl-probe: ruby #{i['version']} (#{i['platform']}), #{i['scheduler']} threads, " \
          "#{i['processors']} processors; #{mode} run, #{@settings.trials} trials"
      end

      def sections
        [lock_release, wakeup_latency, signal_path, wait_cost, runnable_sleep]
      end

      def summary
        checks = @results.values.reject { |check| check["holds"].nil? }
        held = checks.count { |check| check["holds"] }
        "#{held} of #{checks.size} checks hold: #{held == checks.size ? 'PASS' : 'FAIL'}"
      end

      def lock_release
        r = @results["lock_release"]
        rows = r["rates"].map do |wait, rate|
          ratio = wait == "sleep" ? 1.0 : r["ratios"][wait]
          [label(wait), format("%.1f M", rate / 1e6), ratio ? format("%.2f", ratio) : "-"]
        end
        section("Lock release: a counter thread's rate while the main thread waits", %w[rate/s ratio], rows, r)
      end

      def wakeup_latency
        r = @results["wakeup_latency"]
        rows = r["latency"].flat_map do |kind, by_wait|
          by_wait.map.with_index do |(wait, stats), i|
            ["#{i.zero? ? label(kind) : ''}  #{label(wait)}", *milliseconds(stats)]
          end
        end
        section("Wake-up latency, ms from the interrupt to the return", COLUMNS, rows, r)
      end

      def signal_path
        r = @results["signal_path"]
        rows = r["latency"].map { |wait, stats| [label(wait), *milliseconds(stats)] }
        threads = r["native_threads"]
        section("Signal path: trapped SIGUSR1 from another process to a lone main thread, ms", COLUMNS, rows, r,
                "native threads: #{threads['before']} before the wait, at most #{threads['during']} during it")
      end

      def wait_cost
        r = @results["wait_cost"]
        rows = r["cpu_per_thread_per_second"].map { |wait, share| [label(wait), format("%.4f %%", share * 100)] }
        section("Cost of waiting: CPU per waiting thread (#{r['threads']} at once)", ["of a core"], rows, r)
      end

      def runnable_sleep
        r = @results["runnable_sleep"]
        rows = r["overshoot"].flat_map do |duration, by_wait|
          by_wait.map { |wait, stats| ["overshoot of #{duration} s, #{label(wait)}", *milliseconds(stats)] }
        end
        rows += r["interruption"].map { |wait, stats| ["Thread#raise, #{label(wait)}", *milliseconds(stats)] }
        rows += r["call_cost"].map { |call, seconds| ["per call of #{label(call)}", format("%.2f us", seconds * 1e6)] }
        ratios = r["comparisons"].map do |c|
          "#{c['figure']} #{c['ratio'] ? format('%.2f', c['ratio']) : '-'}#{c['holds'] ? '' : ' (FAIL)'}"
        end
        section("runnable_sleep beside the interpreter's own waits, ms", COLUMNS, rows, r,
                "ratios of the medians: #{ratios.join(', ')}")
      end

      def label(key) = LABELS.fetch(key, key)

      def milliseconds(stats) = COLUMNS.map { |column| format("%.3f", stats[column] * 1000) }

      def section(title, columns, rows, check, note = nil)
        width = [rows.map { |row| row.first.size }.max, 30].max
        lines = [title, format("  %-#{width}s  %s", "", columns.map { |c| c.rjust(9) }.join(" "))]
        rows.each { |name, *cells| lines << format("  %-#{width}s  %s", name, cells.map { |c| c.rjust(9) }.join(" ")) }
        lines << "  #{note}" if note
        lines << "  #{check['holds'] ? 'PASS' : 'FAIL'}  #{check['bound']}"
        lines.join("\n")
      end
    end
  end
end
