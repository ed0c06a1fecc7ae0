# frozen_string_literal: true

require "json"
require "open3"
require "tmpdir"
require "call_without_gvl/probe/checks"

module CallWithoutGvl
  module Bench
    # gvl-probe's JSON from several interpreters side by side: a column per
    # run, a line per headline figure. Each figure stands beside its
    # reference from the same run, as a ratio, so that runs on different
    # machines compare. Also as Markdown, and as a picture drawn by gnuplot.
    class Comparison
      INTERRUPTS = Probe::Waits::INTERRUPTS.keys.freeze

      # +runs+: column heading => the probe's JSON document.
      def initialize(runs)
        @runs = runs
      end

      # The documents in +paths+, each labelled with its own interpreter and
      # scheduler (and where that interpreter is, if not the system's).
      def self.load(paths)
        documents = paths.map { JSON.parse(File.read(_1)) }
        labels = documents.map { |document| document["interpreter"].values_at("version", "scheduler").join(" ") }
        # Two of a kind: the interpreter's path tells them apart, or else their order.
        labels = labels.zip(documents).map do |label, doc|
          labels.count(label) > 1 ? "#{label} at #{doc['interpreter']['ruby']}" : label
        end
        labels = labels.each_with_index.map { |label, i| labels.count(label) > 1 ? "#{label} (#{i + 1})" : label }
        new(labels.zip(documents).to_h)
      end

      # Each check's lines, in the order the checks run: [check, Figure].
      def figures
        @figures ||= Probe::Checks.named(Probe::Checks::NAMES).flat_map { |check| check.comparison.map { [check, _1] } }
      end

      # Rows of cells: the header, then one per figure.
      def rows
        header = ["figure", "ratio against", *@runs.keys]
        body = figures.map do |check, figure|
          [figure.name, figure.against || "", *@runs.each_value.map { |run| cell(figure, run.dig("checks", check.check_name)) }]
        end
        [header, *body]
      end

      def to_s
        widths = rows.transpose.map { |cells| cells.map(&:size).max }
        table = rows.map { |cells| cells.zip(widths).map { |text, width| text.ljust(width) }.join("  ").rstrip }
        [*table, *notes].join("\n") << "\n"
      end

      # What the runs' documents note of their rows (an interpreter that
      # crashed at exit, say), a line each.
      def notes = @runs.flat_map { |label, run| (run["notes"] || []).map { "#{label}: #{_1}" } }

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
          #{notes.map { "\n- #{_1}" }.join}
          ![ubf_async_safe's wake-ups, and the lock release, run by run](comparison.svg)
        MD
      end

      # Draws the wake-up latency distributions and the lock-release ratios,
      # a panel each, as an SVG at +path+ with gnuplot.
      def draw(path)
        Dir.mktmpdir("call_without_gvl-comparison-") do |dir|
          labels = @runs.keys
          @runs.each_with_index do |(_, run), i|
            samples = INTERRUPTS.flat_map do |kind|
              run.dig("checks", "wakeup_latency", "samples", kind, "ubf_async_safe") || []
            end.sort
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

      def cell(figure, result)
        value, ratio = result && figure.cell.call(result)
        return "-" if value.nil? && ratio.nil?

        ratio_text = ratio ? format("%.2f", ratio) : "-"
        return ratio_text unless value

        figure.against ? "#{value} (#{ratio_text})" : value
      end

      def gnuplot_script(path, dir, labels)
        curves = labels.each_with_index.map do |label, i|
          "'#{dir}/cdf#{i}.dat' using 1:2 with lines lw 2 title '#{label.gsub("'", '')}'"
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
          set title "Lock release: counter's time free to run against Kernel#sleep"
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
