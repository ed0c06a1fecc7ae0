# frozen_string_literal: true

# The full probe as a benchmark: prints its table and writes its JSON, with
# the machine it ran on, to bench/results/. Run through `rake bench`.

require "fileutils"
require "json"
require "call_without_gvl/probe"
require_relative "machine"

probe = CallWithoutGvl::Probe
trials = Integer(ENV.fetch("TRIALS", probe::CLI::DEFAULT_TRIALS[:full]))
settings = probe::Settings.new(quick: false, trials: trials)
checks = probe::Checks.named(probe::Checks::NAMES)
report = probe.run(settings, checks, probe::Checks.children(probe::CLI::DEFAULT_DEADLINE[:full]))
machine = CallWithoutGvl::Bench::Machine.read
document = report.document.merge("machine" => machine, "date" => Time.now.utc.strftime("%FT%TZ"))

results_dir = File.join(__dir__, "results")
FileUtils.mkdir_p(results_dir)
path = File.join(results_dir, "#{Time.now.utc.strftime('%Y%m%d-%H%M%S')}-ruby#{RUBY_VERSION}.json")
File.write(path, "#{JSON.pretty_generate(document)}\n")
puts report
puts "machine: #{CallWithoutGvl::Bench::Machine.describe(machine)}"
puts "written to #{path}"
exit(report.holds? ? 0 : 1)
