# frozen_string_literal: true

# Runs every test file under test/, as script/row and script/faults do (rake
# test loads them its own way). With --summary FILE it also writes the totals
# there, as JSON: runs, assertions, failures, errors, skips, seconds.

require "json"
require "minitest"

if (at = ARGV.index("--summary"))
  summary = ARGV.slice!(at, 2).last
  reporter = Class.new(Minitest::StatisticsReporter) do
    define_method(:report) do
      super()
      totals = { "runs" => count, "assertions" => assertions, "failures" => failures, "errors" => errors,
                 "skips" => skips, "seconds" => total_time.round(1) }
      File.write(summary, "#{JSON.generate(totals)}\n")
    end
  end
  Minitest.extensions << "call_without_gvl_summary"
  Minitest.define_singleton_method(:plugin_call_without_gvl_summary_init) do |options|
    Minitest.reporter << reporter.new(options[:io], options)
  end
end

Dir[File.join(__dir__, "**/test_*.rb")].each { require _1 }
