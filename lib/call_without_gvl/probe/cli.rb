# frozen_string_literal: true

require "optparse"
require_relative "call_report"
require_relative "checks"
require_relative "report"

module CallWithoutGvl
  module Probe
    # gvl-probe's command line: exit status 0 when every check holds, 1 when
    # one falls short (or cannot be measured), 2 on bad usage, 130 on Ctrl-C.
    class CLI
      DEFAULT_TRIALS = { quick: 20, full: 200 }.freeze
      # Seconds that one check's child may take; a healthy check takes a
      # small part of it, even on a loaded two-core machine.
      DEFAULT_DEADLINE = { quick: 30, full: 180, call: 60 }.freeze

      class UsageError < StandardError; end

      def initialize(out: $stdout, err: $stderr)
        @out = out
        @err = err
      end

      def run(argv)
        options = parse(argv)
        return 0 if options[:help]
        return call(options) if options[:call]

        mode = options[:quick] ? :quick : :full
        settings = Settings.new(quick: options[:quick], trials: options[:trials] || DEFAULT_TRIALS[mode])
        deadline = options[:deadline] || DEFAULT_DEADLINE[mode]
        report = probe(settings, options[:checks] || Checks::NAMES, Checks.isolation(deadline))
        @out.puts(options[:json] ? JSON.pretty_generate(report.document) : report)
        report.holds? ? 0 : 1
      rescue UsageError, OptionParser::ParseError => e
        @err.puts "gvl-probe: #{e.message}", "Try 'gvl-probe --help'."
        2
      rescue Interrupt
        @err.puts "\ngvl-probe: interrupted"
        130
      end

      # Runs the +names+d checks, one child each, and reports on them.
      def probe(settings, names, isolation)
        results = names.to_h do |name|
          progress&.call(name)
          [name, Checks.run(name, settings, isolation)]
        end
        @err.print "\r\e[K" if progress
        shown = settings.to_h.transform_keys(&:to_s).merge("deadline" => isolation.deadline, "checks" => names)
        Report.new(Report.interpreter, shown, results)
      end

      # Whether the expression in options[:call] releases the lock, and
      # whether each interrupt ends it, measured in a child interpreter.
      def call(options)
        isolation = Isolation.new(deadline: options[:deadline] || DEFAULT_DEADLINE[:call], load_path: options[:load_path] || [],
                                  requires: [CallMeter::CHILD_REQUIRE, *options[:requires]])
        outcome = isolation.run(CallMeter::CHILD, options[:call], overrun_cause: "a call that keeps the lock stops every thread")
        report = CallReport.new(options[:call], Report.interpreter, outcome.result, outcome.error)
        @out.puts(options[:json] ? JSON.pretty_generate(report.document) : report)
        report.status
      end

      def parse(argv)
        options = { quick: false, json: false }
        parser = OptionParser.new do |o|
          o.banner = "Usage: gvl-probe [--quick] [--trials N] [--deadline SECONDS] [--check NAME[,NAME...]] [--json]\n" \
                     "       gvl-probe --call EXPR [-r LIBRARY]... [-I DIR]... [--deadline SECONDS] [--json]"
          o.separator ""
          o.separator "Measures how the call_without_gvl extension releases the GVL and how fast the"
          o.separator "interpreter's unblocking brings its waits back, beside the interpreter's own waits."
          o.separator "With --call, asks the same of any Ruby expression: does it release the GVL, and"
          o.separator "do Thread#raise, Thread#kill and Timeout end it? Each check, and the call, runs in"
          o.separator "a child interpreter of its own, under a deadline."
          o.separator ""
          o.on("--quick", "a short run of a few seconds") { options[:quick] = true }
          o.on("--trials N", Integer, "samples per latency figure (default #{DEFAULT_TRIALS[:full]}, " \
                                      "#{DEFAULT_TRIALS[:quick]} with --quick)") do |n|
            raise UsageError, "--trials must be a positive whole number, not #{n}" unless n.positive?

            options[:trials] = n
          end
          o.on("--deadline SECONDS", Float, "what one check may take before it is stopped and fails " \
                                            "(default #{DEFAULT_DEADLINE[:full]}, #{DEFAULT_DEADLINE[:quick]} with --quick)") do |s|
            raise UsageError, "--deadline must be a positive number of seconds, not #{format('%g', s)}" unless s.positive? && s.finite?

            options[:deadline] = s
          end
          o.on("--check NAME[,NAME...]", Array, "run only these checks: #{Checks::NAMES.join(', ')}") do |names|
            unknown = names - Checks::NAMES
            raise UsageError, "no such check: #{unknown.join(', ')} (the checks: #{Checks::NAMES.join(', ')})" if unknown.any?

            options[:checks] = (options[:checks] || []) | names
          end
          o.on("--call EXPR", "measure the Ruby expression EXPR instead of the extension") { |expr| options[:call] = expr }
          o.on("-r LIBRARY", "with --call: require LIBRARY first (repeatable)") { |lib| (options[:requires] ||= []) << lib }
          o.on("-I DIR", "with --call: add DIR to the load path (repeatable)") do |dir|
            (options[:load_path] ||= []) << File.expand_path(dir)
          end
          o.on("--json", "print one JSON object (times in seconds) instead of the table") { options[:json] = true }
          o.on("-h", "--help", "show this help") do
            @out.puts o
            options[:help] = true
          end
        end
        rest = parser.parse(argv)
        raise UsageError, "unexpected argument: #{rest.first}" unless rest.empty?

        check_combination(options)
      end

      private

      def check_combination(options)
        if options[:call]
          clash = { checks: "--check", trials: "--trials" }.select { |key, _| options[key] }.values
          clash.unshift("--quick") if options[:quick]
          raise UsageError, "--call measures one expression: it takes no #{clash.join(' or ')}" if clash.any?
        elsif options[:requires] || options[:load_path]
          raise UsageError, "-r and -I go with --call"
        end
        options
      end

      # One line on stderr that tracks the checks, on a terminal only.
      def progress
        return @progress if defined?(@progress)

        @progress = (->(name) { @err.print "\r\e[Kgvl-probe: measuring #{name}..." } if @err.tty?)
      end
    end
  end
end
