# frozen_string_literal: true

require_relative "checks"
require_relative "report"

module CallWithoutGvl
  # gvl-probe: the checks of the two methods, run in child interpreters under
  # deadlines, and their reports.
  module Probe
    module_function

    # Runs +checks+ (Check classes), one child interpreter each under the
    # +children+'s deadline, and reports on them; after a signal that stops
    # it (SIGINT, SIGHUP, SIGTERM), on those that finished, the rest marked
    # as interrupted. +progress+, if given, is called with each check as it
    # starts.
    def run(settings, checks, children, progress: nil)
      results = {}
      signal = nil
      begin
        checks.each do |check|
          progress&.call(check)
          results[check] = Checks.run(check, settings, children)
        end
      rescue SignalException => e
        signal = "SIG#{Signal.signame(e.signo)}" # what finished is the report
      end
      shown = settings.to_h.transform_keys(&:to_s).merge("deadline" => children.deadline, "checks" => checks.map(&:check_name))
      Report.new(Report.interpreter, shown, results, interrupted: checks - results.keys, signal: signal)
    end
  end
end
