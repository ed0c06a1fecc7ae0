# frozen_string_literal: true

require "json"
require "optparse"
require_relative "checks"
require_relative "report"

module CallWithoutGvl
  module Probe
    # gvl-probe's command line: exit status 0 when every check holds, 1 when
    # one falls short (or cannot be measured), 2 on bad usage.
    class CLI
      DEFAULT_TRIALS = { quick: 20, full: 200 }.freeze

      class UsageError < StandardError; end

      def initialize(out: $stdout, err: $stderr)
        @out = out
        @err = err
      end

      def run(argv)
        options = parse(argv)
        return 0 if options[:help]

        settings = Settings.new(quick: options[:quick],
                                trials: options[:trials] || DEFAULT_TRIALS[options[:quick] ? :quick : :full])
        results = Checks.new(settings, progress: progress).run
        @err.print "\r\e[K" if progress
        holds = Report.holds?(results)
        @out.puts(options[:json] ? JSON.pretty_generate(document(results, settings, holds)) : Report.new(results, settings))
        holds ? 0 : 1
      rescue UsageError, OptionParser::ParseError => e
        @err.puts "gvl-probe: #{e.message}", "Try 'gvl-probe --help'."
        2
      rescue Failure => e
        @err.puts "gvl-probe: a measurement failed: #{e.message}"
        1
      rescue Interrupt
        @err.puts "\ngvl-probe: interrupted"
        130
      end

      def parse(argv)
        options = { quick: false, json: false }
        parser = OptionParser.new do |o|
          o.banner = "Usage: gvl-probe [--quick] [--trials N] [--json]"
          o.separator ""
          o.separator "Measures how the call_without_gvl extension releases the GVL and how fast the"
          o.separator "interpreter's unblocking brings its waits back, beside the interpreter's own waits."
          o.separator ""
          o.on("--quick", "a short run of a few seconds") { options[:quick] = true }
          o.on("--trials N", Integer, "samples per latency figure (default #{DEFAULT_TRIALS[:full]}, " \
                                      "#{DEFAULT_TRIALS[:quick]} with --quick)") do |n|
            raise UsageError, "--trials must be a positive whole number, not #{n}" unless n.positive?

            options[:trials] = n
          end
          o.on("--json", "print one JSON object (times in seconds) instead of the table") { options[:json] = true }
          o.on("-h", "--help", "show this help") do
            @out.puts o
            options[:help] = true
          end
        end
        rest = parser.parse(argv)
        raise UsageError, "unexpected argument: #{rest.first}" unless rest.empty?

        options
      end

      def document(results, settings, holds)
        { "interpreter" => results["interpreter"].except("holds"),
          "settings" => { "quick" => settings.quick, "trials" => settings.trials },
          "checks" => results.except("interpreter"), "holds" => holds }
      end

      private

      # One line on stderr that tracks the checks, on a terminal only.
      def progress
        return @progress if defined?(@progress)

        @progress = (->(name) { @err.print "\r\e[Kgvl-probe: measuring #{name}..." } if @err.tty?)
      end
    end
  end
end
