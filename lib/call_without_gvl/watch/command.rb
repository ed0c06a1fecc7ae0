# frozen_string_literal: true

require "json"
require "tmpdir"
require_relative "../support/extension"
require_relative "run"

module CallWithoutGvl
  module Watch
    # A Ruby command run under the watch (gvl-probe --watch): every Ruby
    # process it starts loads the watch through RUBYOPT and reports at its
    # exit on stderr; with +json+, each writes its report as data instead,
    # and they come back as {"processes" => [{"pid", "report"}, ...]}. The
    # command's exit status is the run's. Its Ruby must be the one this
    # runs on: the objects it loads are this Ruby's build.
    class Command
      LIB = File.expand_path("../..", __dir__)
      Ended = Struct.new(:status, :document)

      def initialize(command, threshold: nil, trace: nil, json: false)
        @command = command
        @threshold = threshold
        @trace = trace
        @json = json
      end

      def run
        Dir.mktmpdir("call_without_gvl-watch") do |dir|
          pid = Process.spawn(environment(dir), *@command)
          status = wait(pid)
          Ended.new(status, (document(dir) if @json))
        end
      end

      private

      def environment(dir)
        settings = { "threshold" => @threshold && format("%.6fs", @threshold), "trace" => @trace,
                     "json" => (File.join(dir, "%p.json") if @json) }.compact
        setting = settings.map { |key, value| "#{key}=#{value}" }.join(",")
        libs = [(Support::Extension.lib if Support::Extension.built?), LIB].compact.uniq
        rubyopt = [ENV.fetch("RUBYOPT", nil), *libs.map { "-I#{_1}" }, "-rcall_without_gvl/watch"].compact.join(" ")
        { "RUBYOPT" => rubyopt, Run::VARIABLE => setting }
      end

      # The command's exit status, as a shell gives it; SIGTERM or SIGHUP
      # sent to gvl-probe is passed on to it, and waited for (Ctrl-C reaches
      # it from the terminal already).
      def wait(pid)
        _, status = Process.wait2(pid)
        status.exitstatus || (128 + status.termsig)
      rescue SignalException => e
        Process.kill(e.signo, pid) unless e.is_a?(Interrupt)
        retry
      end

      def document(dir)
        reports = Dir[File.join(dir, "*.json")].map do |path|
          { "pid" => Integer(File.basename(path, ".json")), "report" => JSON.parse(File.read(path)) }
        end
        { "processes" => reports }
      end
    end
  end
end
