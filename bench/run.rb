# frozen_string_literal: true

# The full probe as a benchmark: prints its table and writes its JSON, with
# the machine it ran on, to bench/results/. Run through `rake bench`.

require "etc"
require "fileutils"
require "json"
require "call_without_gvl/probe"

include CallWithoutGvl::Probe

def machine
  cpu = File.foreach("/proc/cpuinfo").grep(/^model name/).first&.split(":", 2)&.last&.strip
  memory = File.foreach("/proc/meminfo").grep(/^MemTotal/).first&.split&.[](1).to_i
  uname = Etc.uname
  { "cpu" => cpu, "processors" => Etc.nprocessors, "memory_gib" => (memory / 1024.0 / 1024).round(1),
    "kernel" => "#{uname[:sysname]} #{uname[:release]} #{uname[:machine]}" }
end

trials = Integer(ENV.fetch("TRIALS", CLI::DEFAULT_TRIALS[:full]))
settings = Settings.new(quick: false, trials: trials)
report = CLI.new.probe(settings, Checks::NAMES, Checks.isolation(CLI::DEFAULT_DEADLINE[:full]))
document = report.document.merge("machine" => machine, "date" => Time.now.utc.strftime("%FT%TZ"))

results_dir = File.join(__dir__, "results")
FileUtils.mkdir_p(results_dir)
path = File.join(results_dir, "#{Time.now.utc.strftime('%Y%m%d-%H%M%S')}-ruby#{RUBY_VERSION}.json")
File.write(path, "#{JSON.pretty_generate(document)}\n")
puts report
puts "machine: #{machine.values_at('cpu', 'kernel').join(', ')}, #{machine['processors']} processors"
puts "written to #{path}"
exit(report.holds? ? 0 : 1)
