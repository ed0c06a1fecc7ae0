# frozen_string_literal: true

require "json"
require_relative "session"
require_relative "trace"

module CallWithoutGvl
  module Watch
    # A watch of the process from now to its exit, set by the environment:
    # the report on stderr, and the trace and JSON where they are asked for.
    # A guest in the program: it never changes its exit status, and a watch
    # that cannot run says why in one line and lets the program run.
    module Run
      VARIABLE = "CALL_WITHOUT_GVL_WATCH"
      KEYS = %w[threshold trace json].freeze
      PREFIX = "call_without_gvl watch"

      module_function

      # The settings of a CALL_WITHOUT_GVL_WATCH value, or an ArgumentError
      # that says what is wrong with it.
      def settings(text)
        text.to_s.split(",").map(&:strip).reject(&:empty?).to_h do |pair|
          key, value = pair.split("=", 2)
          raise ArgumentError, "unknown setting #{key.inspect} (known: #{KEYS.join(', ')})" unless KEYS.include?(key)
          raise ArgumentError, "#{key} needs a value: #{key}=..." if value.to_s.empty?

          [key.to_sym, key == "threshold" ? seconds(value) : value]
        end
      end

      # "5ms", "5" (milliseconds) or "0.005s" in seconds.
      def seconds(text)
        number, unit = text.match(/\A(\d+(?:\.\d+)?)(ms|s)?\z/)&.captures
        raise ArgumentError, "threshold=#{text}: give milliseconds (5ms) or seconds (0.005s)" unless number

        value = Float(number) / (unit == "s" ? 1 : 1000)
        raise ArgumentError, "threshold=#{text}: it must be above 0" unless value.positive?

        value
      end

      # A session started as CALL_WITHOUT_GVL_WATCH sets it, and its
      # settings; nil if it cannot run, once one line on +out+ has said
      # why and that +what+ (the program runs) unwatched.
      def session(env = ENV, out: $stderr, what: "the program runs")
        settings = settings(env[VARIABLE])
        raise NotImplementedError, REASON if REASON

        [Session.new(threshold: settings.fetch(:threshold, THRESHOLD), trace: settings.key?(:trace)).start, settings]
      rescue ArgumentError, NotImplementedError, RuntimeError => e # RuntimeError: a watch runs already
        say(out, "#{PREFIX}: #{e.is_a?(ArgumentError) ? "#{VARIABLE}: " : ''}#{e.message}; #{what} unwatched")
      end

      # Watches the process to its exit.
      def from_environment(env = ENV, out: $stderr)
        session, settings = session(env, out: out)
        at_exit { finish(session, **settings.slice(:trace, :json), out: out) } if session
        session
      end

      # A file's path, with %p for the process's id: each Ruby process of a
      # command that starts several writes its own.
      def path(pattern) = pattern.gsub("%p", Process.pid.to_s)

      def finish(session, trace: nil, json: nil, out: $stderr)
        session.stop
        return if session.forked?

        report = session.report
        say(out, report)
        if trace
          Trace.write(session, path(trace))
          say(out, "  trace written to #{path(trace)} (open it in https://ui.perfetto.dev or chrome://tracing)")
        end
        File.write(path(json), JSON.generate(report.to_h)) if json
      rescue StandardError => e
        say(out, "#{PREFIX}: the report failed: #{e.class}: #{e.message}")
      end

      # Writes +text+ where the program's stderr may be gone: the program's
      # end is its own, whatever becomes of the report.
      def say(out, text)
        out.puts text
        nil
      rescue IOError, SystemCallError
        nil
      end
    end
  end
end
