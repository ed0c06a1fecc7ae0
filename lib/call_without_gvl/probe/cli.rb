# frozen_string_literal: true

require "optparse"
require_relative "../child/procfs"
require_relative "../support/extension"
require_relative "../version"
require_relative "call"
require_relative "checks"
require_relative "report"
require_relative "run"
require_relative "../watch/command"

module CallWithoutGvl
  module Probe
    # gvl-probe's command line. Exit status: 0 when every check holds, 1 when
    # one falls short or cannot be measured (or the probe cannot run here), 2
    # on bad usage, 74 when the report cannot be written, 141 when standard
    # output is a pipe that was closed, 128 + the signal's number when
    # SIGINT (130), SIGHUP (129) or SIGTERM (143) stopped it, which still
    # prints what it has; with --call, Call::STATUS; with --watch, the
    # command's (127 if it cannot be started).
    class CLI
      DEFAULT_TRIALS = { quick: 20, full: 200 }.freeze
      # Seconds that one check's child may take; a healthy check takes a
      # small part of it, even on a loaded two-core machine.
      DEFAULT_DEADLINE = { quick: 30, full: 180, call: Call::DEADLINE }.freeze
      # Fewer samples cannot show the spread that the bounds carry.
      MIN_TRIALS = 5
      # A child interpreter takes a good part of a second to start and measure.
      MIN_DEADLINE = 1
      MAX_DEADLINE = 86_400
      # What one trial of the slowest check takes, at most, on a loaded machine.
      TRIAL_SECONDS = 0.2
      WRITE_FAILED = 74
      BROKEN_PIPE = 141 # as if killed by SIGPIPE, as other command-line tools end
      CANNOT_RUN = 127 # a command that cannot be started, as a shell says it

      class UsageError < StandardError; end

      # The probe cannot run here: one line says why.
      class Unavailable < StandardError; end

      # The report could not be written: +status+ is the exit status.
      class WriteFailed < StandardError
        attr_reader :status

        def initialize(status = WRITE_FAILED)
          @status = status
          super()
        end
      end

      def initialize(out: $stdout, err: $stderr)
        @out = out
        @err = err
      end

      def run(argv)
        options = parse(argv)
        return 0 if options[:help] || options[:version]
        return watch(options) if options[:watch]
        raise Unavailable, "/proc is not mounted: the probe reads the state of its children there" unless Child::Procfs.mounted?
        return call(options) if options[:call]
        raise Unavailable, Support::Extension::NotBuilt.new.message unless Support::Extension.built?

        mode = mode_of(options)
        settings = Settings.new(quick: options[:quick], trials: options[:trials] || DEFAULT_TRIALS[mode])
        children = Checks.children(options[:deadline] || DEFAULT_DEADLINE[mode], set_by: options[:deadline] && "--deadline")
        report = Probe.run(settings, Checks.named(options[:checks] || Checks::NAMES), children, progress: progress)
        @err.print "\r\e[K" if progress
        emit(options[:json] ? JSON.pretty_generate(report.document) : report, stopped: report.signal)
        return 128 + Signal.list.fetch(report.signal.delete_prefix("SIG")) if report.signal

        report.holds? ? 0 : 1
      rescue UsageError, OptionParser::ParseError => e
        @err.puts "gvl-probe: #{e.message}", "Try 'gvl-probe --help'."
        2
      rescue Unavailable => e
        @err.puts "gvl-probe: #{e.message}"
        1
      rescue WriteFailed => e
        e.status
      rescue SignalException => e
        @err.puts "\ngvl-probe: stopped by SIG#{Signal.signame(e.signo)}"
        128 + e.signo
      end

      # Whether the expression in options[:call] releases the lock, and
      # whether each interrupt ends it, measured in a child interpreter.
      def call(options)
        report = Call.run(options[:call], deadline: options[:deadline] || DEFAULT_DEADLINE[:call],
                                          load_path: options[:load_path] || [], requires: options[:requires] || [],
                                          set_by: options[:deadline] && "--deadline")
        emit(options[:json] ? JSON.pretty_generate(report.document) : report, stopped: report.signal)
        report.status
      end

      # Runs the command under the watch: its report (each Ruby process's)
      # comes on stderr, or with --json as one document on stdout. The
      # command's exit status is the probe's.
      def watch(options)
        ended = Watch::Command.new(options[:command], threshold: options[:threshold], trace: options[:trace],
                                                      json: options[:json]).run
        emit(JSON.pretty_generate(ended.document)) if options[:json]
        ended.status
      rescue SystemCallError => e # the command cannot be started
        @err.puts "gvl-probe: #{options[:command].first}: #{e.message}"
        CANNOT_RUN
      end

      def parse(argv)
        options = { quick: false, json: false }
        parser = OptionParser.new do |o|
          o.banner = ["Usage: gvl-probe [--quick] [--trials N] [--deadline SECONDS] [--check NAME[,NAME...]] [--json]",
                      "       gvl-probe --call EXPR [-r LIBRARY]... [-I DIR]... [--deadline SECONDS] [--json]",
                      "       gvl-probe --watch [--threshold MS] [--trace FILE] [--json] -- COMMAND..."].join("\n")
          o.version = VERSION
          o.separator ""
          o.separator "Measures how the call_without_gvl extension releases the GVL and how fast the"
          o.separator "interpreter's unblocking brings its waits back, beside the interpreter's own waits."
          o.separator "With --call, asks the same of any Ruby expression: does it release the GVL, and"
          o.separator "do Thread#raise, Thread#kill and Timeout end it? Each check, and the call, runs in"
          o.separator "a child interpreter of its own, under a deadline. With --watch, runs a Ruby command"
          o.separator "and reports the calls that held the GVL while other threads waited, with their lines."
          o.separator ""
          o.on("--quick", "a short run of a few seconds") { options[:quick] = true }
          trials = "samples per latency figure, at least #{MIN_TRIALS} (default #{DEFAULT_TRIALS[:full]}, " \
                   "#{DEFAULT_TRIALS[:quick]} with --quick)"
          o.on("--trials N", OptionParser::DecimalInteger, trials) do |n|
            raise UsageError, "--trials must be a positive whole number, not #{n}" unless n.positive?
            raise UsageError, "--trials must be at least #{MIN_TRIALS}: fewer samples cannot show their spread" if n < MIN_TRIALS

            options[:trials] = n
          end
          o.on("--deadline SECONDS", Float, "what one check may take before it is stopped and fails " \
                                            "(default #{DEFAULT_DEADLINE[:full]}, #{DEFAULT_DEADLINE[:quick]} with --quick, " \
                                            "#{DEFAULT_DEADLINE[:call]} with --call)") do |s|
            given = format("%g", s)
            raise UsageError, "--deadline must be a positive number of seconds, not #{given}" unless s.positive? && s.finite?
            if s < MIN_DEADLINE
              raise UsageError, "--deadline must be at least #{MIN_DEADLINE} s: a child interpreter takes that long to start"
            end
            raise UsageError, "--deadline must be at most #{MAX_DEADLINE} s, not #{given}" if s > MAX_DEADLINE

            options[:deadline] = s
          end
          o.on("--check NAME[,NAME...]", "run only these checks: #{Checks::NAMES.join(', ')}") do |list|
            names = list.split(",", -1)
            raise UsageError, "--check needs the name of a check (the checks: #{Checks::NAMES.join(', ')})" if names.empty?
            raise UsageError, "--check #{list.inspect} has an empty name" if names.any?(&:empty?)

            unknown = names - Checks::NAMES
            raise UsageError, "no such check: #{unknown.join(', ')} (the checks: #{Checks::NAMES.join(', ')})" if unknown.any?

            options[:checks] = (options[:checks] || []) | names
          end
          o.on("--call EXPR", "measure the Ruby expression EXPR instead of the extension") do |expr|
            utf8 = expr.dup.force_encoding(Encoding::UTF_8).valid_encoding?
            raise UsageError, "--call: the expression is not valid UTF-8" unless utf8

            options[:call] = expr
          end
          o.on("-r LIBRARY", "with --call: require LIBRARY first (repeatable)") { |lib| (options[:requires] ||= []) << lib }
          o.on("-I DIR", "with --call: add DIR to the load path (repeatable)") do |dir|
            (options[:load_path] ||= []) << File.expand_path(dir)
          end
          o.on("--watch", "run the Ruby COMMAND after -- under the watch") { options[:watch] = true }
          o.on("--threshold MS", Float, "with --watch: a stall is a hold past MS milliseconds (default " \
                                        "#{(Watch::THRESHOLD * 1000).round})") do |ms|
            raise UsageError, "--threshold must be a positive number of milliseconds" unless ms.positive? && ms.finite?

            options[:threshold] = ms / 1000
          end
          o.on("--trace FILE", "with --watch: write a Chrome trace-event timeline to FILE (%p: the process id)") do |file|
            options[:trace] = File.expand_path(file)
          end
          o.on("--json", "print one JSON object (times in seconds) instead of the table") { options[:json] = true }
          o.on("-h", "--help", "show this help") do
            emit(o)
            options[:help] = true
          end
          o.on("--version", "show the version") do
            emit("gvl-probe #{VERSION}")
            options[:version] = true
          end
          o.separator ""
          o.separator "Exit status: 0 when every check holds, 1 when one falls short or cannot be measured,"
          o.separator "2 on bad usage, 74 when the report cannot be written, 141 when the reader of its"
          o.separator "output has gone, 130, 129 or 143 when SIGINT, SIGHUP or SIGTERM stops it (it prints"
          o.separator "what had finished). With --call: 0 when the call releases the lock and every interrupt"
          o.separator "gets a thread out of it, 1 when it cannot be judged, 3 when it does not release the"
          o.separator "lock, 4 when an interrupt does not end it, 5 when it raised."
          o.separator "With --watch: the command's own, 127 when it cannot be started."
        end
        rest = begin
          parser.parse(argv)
        rescue ArgumentError, EncodingError => e # an option that cannot expand or decode
          raise UsageError, e.message
        end
        if options[:watch]
          raise UsageError, "--watch needs a command after --: gvl-probe --watch -- ruby script.rb" if rest.empty?

          options[:command] = rest
        elsif !rest.empty?
          raise UsageError, "unexpected argument: #{rest.first}"
        end

        check_combination(options)
      end

      private

      def mode_of(options) = options[:quick] ? :quick : :full

      def check_combination(options)
        if options[:watch]
          clash = { call: "--call", checks: "--check", trials: "--trials", quick: "--quick", deadline: "--deadline",
                    requires: "-r", load_path: "-I" }.select { |key, _| options[key] }.values
          raise UsageError, "--watch runs a command: it takes no #{clash.join(' or ')}" if clash.any?
        elsif options[:threshold] || options[:trace]
          raise UsageError, "--threshold and --trace go with --watch"
        elsif options[:call]
          clash = { checks: "--check", trials: "--trials" }.select { |key, _| options[key] }.values
          clash.unshift("--quick") if options[:quick]
          raise UsageError, "--call measures one expression: it takes no #{clash.join(' or ')}" if clash.any?
        elsif options[:requires] || options[:load_path]
          raise UsageError, "-r and -I go with --call"
        else
          mode = mode_of(options)
          trials = options[:trials] || DEFAULT_TRIALS[mode]
          deadline = options[:deadline] || DEFAULT_DEADLINE[mode]
          if trials * TRIAL_SECONDS > deadline
            raise UsageError, "#{trials} trials cannot fit a deadline of #{format('%g', deadline)} s a check (a trial " \
                              "takes up to #{TRIAL_SECONDS} s): lower --trials or raise --deadline"
          end
        end
        options
      end

      # Writes +text+ and a newline, and makes sure it got out: a report
      # that cannot be written must not pass for one that was. A pipe whose
      # reader has gone ends it quietly (so does a standard output that was
      # closed at the start: the interpreter's first pipe takes its place).
      # +stopped+: the signal that stopped the run, said first.
      def emit(text, stopped: nil)
        @err.puts "gvl-probe: stopped by #{stopped}; what had finished follows" if stopped
        @out.puts(text)
        @out.flush
      rescue Errno::EPIPE
        raise WriteFailed, BROKEN_PIPE
      rescue SystemCallError, IOError => e
        @err.puts "gvl-probe: could not write the report: #{e.message}"
        raise WriteFailed
      end

      # One line on stderr that tracks the checks, on a terminal only.
      def progress
        return @progress if defined?(@progress)

        @progress = (->(check) { @err.print "\r\e[Kgvl-probe: measuring #{check.check_name}..." } if @err.tty?)
      end
    end
  end
end
