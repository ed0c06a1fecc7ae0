# frozen_string_literal: true

require "etc"
require "rbconfig"
require_relative "../support/interpreter"
require_relative "check"

module CallWithoutGvl
  module Probe
    # A run's results as a readable table, and as the JSON document.
    class Report
      # The interpreter at hand: the probe's children run the same one, with
      # the same environment.
      def self.interpreter
        { "version" => RUBY_VERSION, "description" => RUBY_DESCRIPTION, "platform" => RUBY_PLATFORM, "ruby" => RbConfig.ruby,
          "scheduler" => Support::Interpreter::MN ? "M:N" : "1:1", "RUBY_MN_THREADS" => ENV.fetch("RUBY_MN_THREADS", nil),
          "processors" => Etc.nprocessors }
      end

      # The signal that stopped the run, or nil.
      attr_reader :signal

      # +results+ by check (class); +settings+ as the document shows them;
      # +interrupted+, the checks that +signal+ kept from finishing.
      def initialize(interpreter, settings, results, interrupted: [], signal: nil)
        @interpreter = interpreter
        @settings = settings
        @results = results
        @interrupted = interrupted
        @signal = signal
      end

      def holds? = !@signal && @results.each_value.all? { |result| result["holds"] }

      def interrupted? = !@signal.nil?

      def document
        stopped = { "interrupted" => @interrupted.map(&:check_name), "signal" => @signal }
        { "interpreter" => @interpreter, "settings" => @settings, "checks" => @results.transform_keys(&:check_name),
          **(interrupted? ? stopped : {}), "holds" => holds? }
      end

      def to_s
        [heading, *@results.map { |check, result| section(check, result) }, summary].join("\n\n") << "\n"
      end

      private

      def heading
        i = @interpreter
        s = @settings
        "gvl-probe: ruby #{i['version']} (#{i['platform']}), #{i['scheduler']} threads, " \
          "#{i['processors']} processors; #{s['quick'] ? 'quick' : 'full'} run, #{s['trials']} trials, " \
          "#{format('%g', s['deadline'])} s deadline per check"
      end

      def section(check, result)
        if result["error"]
          Table.render(Table::Section.new(check.title), "FAIL  #{result['error']}")
        else
          mark = result["holds"] ? "PASS" : "FAIL"
          mark = "N/A " if result["unavailable"] # nothing to measure on this interpreter
          Table.render(check.section(result), "#{mark}  #{result['bound']}")
        end
      end

      def summary
        short = @results.reject { |_, result| result["holds"] }.keys.map(&:check_name)
        held = "#{@results.size - short.size} of #{@results.size}"
        if interrupted?
          unfinished = @interrupted.empty? ? "" : "; #{@interrupted.map(&:check_name).join(', ')} did not finish"
          "INTERRUPTED by #{@signal}: #{held} finished checks hold#{unfinished}"
        elsif short.empty?
          "#{held} checks hold: PASS"
        else
          "#{held} checks hold: FAIL (#{short.join(', ')} #{short.one? ? 'falls' : 'fall'} short)"
        end
      end
    end
  end
end
