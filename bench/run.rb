# frozen_string_literal: true

# The full probe as a benchmark: prints its table and writes its JSON, with
# the machine it ran on, to bench/results/. Run through `rake bench`.

require "fileutils"
require "json"
require "call_without_gvl/probe"
require "call_without_gvl/probe/machine"

include CallWithoutGvl::Probe

trials = Integer(ENV.fetch("TRIALS", CLI::DEFAULT_TRIALS[:full]))
settings = Settings.new(quick: false, trials: trials)
report = CallWithoutGvl::Probe.run(settings, Checks.named(Checks::NAMES), Checks.isolation(CLI::DEFAULT_DEADLINE[:full]))
machine = Machine.read
document = report.document.merge("machine" => machine, "date" => Time.now.utc.strftime("%FT%TZ"))

results_dir = File.join(__dir__, "results")
FileUtils.mkdir_p(results_dir)
path = File.join(results_dir, "#{Time.now.utc.strftime('%Y%m%d-%H%M%S')}-ruby#{RUBY_VERSION}.json")
File.write(path, "#{JSON.pretty_generate(document)}\n")
puts report
puts "machine: #{Machine.describe(machine)}"
puts "written to #{path}"
exit(report.holds? ? 0 : 1)
