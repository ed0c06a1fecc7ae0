# frozen_string_literal: true

require "json"
require "open3"
require "tmpdir"
require_relative "stats"
require_relative "table"

module CallWithoutGvl
  module Probe
    # gvl-probe's JSON from several interpreters side by side: a column per
    # run, a line per headline figure. Each figure stands beside its
    # reference from the same run, as a ratio, so that runs on different
    # machines compare. Also as Markdown, and as a picture drawn by gnuplot.
    class Comparison
      INTERRUPTS = %w[wakeup kill raise timeout].freeze

      # A line of the comparison: its name, what its ratio is against (nil
      # for none), and how to get [value, ratio] from a probe document's checks.
      Figure = Struct.new(:name, :against, :cell)

      # +runs+: column heading => the probe's JSON document.
      def initialize(runs)
        @runs = runs
      end

      def self.load(files) = new(files.to_h { |label, path| [label, JSON.parse(File.read(path))] })

      def figures
        @figures ||= [
          *%w[runnable_sleep ubf_async_safe busy].map do |wait|
            Figure.new("lock release, #{Probe.label(wait)}", "Kernel#sleep", lambda do |c|
              [nil, c.dig("lock_release", "ratios", wait)]
            end)
          end,
          *INTERRUPTS.product(%w[p50 p99]).map do |kind, stat|
            Figure.new("wake-up #{stat}, #{Probe.label(kind)}, ms", "Kernel#sleep", lambda do |c|
              by_wait = c.dig("wakeup_latency", "latency", kind)
              by_wait && versus(by_wait["ubf_async_safe"][stat], by_wait["sleep"][stat], 1e3)
            end)
          end,
          Figure.new("signal path p99, ms", "IO.select, trap writes", lambda do |c|
            latency = c.dig("signal_path", "latency")
            latency && versus(latency["ubf_async_safe"]["p99"], latency["self_pipe_select"]["p99"], 1e3)
          end),
          Figure.new("signal path, native threads", "during the reference", lambda do |c|
            threads = c.dig("signal_path", "native_threads")
            threads && [threads["during"].to_s, Stats.ratio(threads["during"], threads["reference"])]
          end),
          Figure.new("CPU per waiting thread, %", "Kernel#sleep", lambda do |c|
            share = c.dig("wait_cost", "cpu_per_thread_per_second")
            share && versus(share["ubf_async_safe"], share["sleep"], 100, "%.3f")
          end),
          *%w[0.001 0.01 0.1].map do |duration|
            comparison("runnable_sleep overshoot of #{(Float(duration) * 1000).round} ms, ms", "overshoot of #{duration} s", 1e3)
          end,
          comparison("runnable_sleep Thread#raise latency, ms", "Thread#raise latency", 1e3),
          comparison("runnable_sleep call cost, us", "call cost", 1e6, "%.2f"),
          *%w[io_select sleep].map do |call|
            Figure.new("call cost of #{call == 'io_select' ? 'IO.select(nil, nil, nil, 0)' : 'sleep(0)'}, us", nil, lambda do |c|
              cost = c.dig("runnable_sleep", "call_cost", call)
              cost && [format("%.2f", cost["p50"] * 1e6), nil]
            end)
          end
        ]
      end

      # Rows of cells: the header, then one per figure.
      def rows
        header = ["figure", "ratio against", *@runs.keys]
        body = figures.map do |figure|
          [figure.name, figure.against || "", *@runs.each_value.map { |run| cell(figure, run["checks"]) }]
        end
        [header, *body]
      end

      def to_s
        widths = rows.transpose.map { |cells| cells.map(&:size).max }
        rows.map { |cells| cells.zip(widths).map { |text, width| text.ljust(width) }.join("  ").rstrip }.join("\n") << "\n"
      end

      def to_markdown(machine)
        header, *body = rows
        mode = @runs.each_value.all? { |run| run.dig("settings", "quick") } ? "Quick" : "Full"
        lines = ["| #{header.join(' | ')} |", "|#{'---|' * header.size}", *body.map { |cells| "| #{cells.join(' | ')} |" }]
        <<~MD
          # gvl-probe on every interpreter

          #{mode} `gvl-probe --json` runs, one per interpreter and scheduler, made by `script/matrix --probe`
          on #{machine}. Each cell is the extension's figure and, in brackets, its ratio to the reference
          named beside it, measured in the same run.

          #{lines.join("\n")}
        MD
      end

      # Draws the wake-up latency distributions and the lock-release ratios,
      # a panel each, as an SVG at +path+ with gnuplot.
      def draw(path)
        Dir.mktmpdir("call_without_gvl-comparison-") do |dir|
          labels = @runs.keys
          @runs.each_with_index do |(_, run), i|
            samples = INTERRUPTS.flat_map { |kind| run.dig("checks", "wakeup_latency", "samples", kind, "ubf_async_safe") || [] }.sort
            File.write(File.join(dir, "cdf#{i}.dat"),
                       samples.each_with_index.map { |s, n| format("%.4f %.4f\n", s * 1e3, (n + 1).fdiv(samples.size)) }.join)
          end
          ratios = @runs.map do |label, run|
            values = %w[runnable_sleep ubf_async_safe busy].map { |wait| run.dig("checks", "lock_release", "ratios", wait) || 0 }
            "\"#{label}\" #{values.map { format('%.3f', _1) }.join(' ')}\n"
          end
          File.write(File.join(dir, "ratios.dat"), ratios.join)
          script = gnuplot_script(path, dir, labels)
          output, status = Open3.capture2e("gnuplot", stdin_data: script)
          raise "gnuplot failed: #{output}" unless status.success?
        end
      end

      private

      def comparison(name, figure, scale, digits = "%.3f")
        Figure.new(name, "IO.select", lambda do |c|
          found = c.dig("runnable_sleep", "comparisons")&.find { |comparison| comparison["figure"] == figure }
          found && versus(found["runnable_sleep"], found["reference"], scale, digits)
        end)
      end

      def versus(value, reference, scale, digits = "%.3f") = [format(digits, value * scale), Stats.ratio(value, reference)]

      def cell(figure, checks)
        value, ratio = figure.cell.call(checks)
        return "-" if value.nil? && ratio.nil?

        ratio_text = ratio ? format("%.2f", ratio) : "-"
        return ratio_text unless value

        figure.against ? "#{value} (#{ratio_text})" : value
      end

      def gnuplot_script(path, dir, labels)
        curves = labels.each_with_index.map do |label, i|
          "'#{dir}/cdf#{i}.dat' using 1:2 with lines lw 2 title '#{label.gsub("'", "")}'"
        end
        <<~GNUPLOT
          set terminal svg size 1000,440 font "sans,12" background "#ffffff" noenhanced
          set output '#{path}'
          set multiplot layout 1,2
          set title "ubf_async_safe: from an interrupt to the return"
          set xlabel "ms (all four interrupts)"
          set ylabel "share of wake-ups"
          set key bottom right
          set grid
          set xrange [0:*]
          set yrange [0:1]
          plot #{curves.join(', ')}
          set title "Lock release: counter rate against Kernel#sleep"
          set xlabel ""
          set ylabel "ratio"
          set yrange [0:1.5]
          set xrange [-0.6:#{labels.size - 0.4}]
          set style data histograms
          set style histogram clustered gap 1
          set style fill solid 0.8 border -1
          set boxwidth 0.9
          set key top center horizontal
          set xtics rotate by -20
          plot '#{dir}/ratios.dat' using 2:xtic(1) title 'runnable_sleep', '' using 3 title 'ubf_async_safe', '' using 4 title 'busy loop (keeps the lock)'
          unset multiplot
        GNUPLOT
      end
    end
  end
end
