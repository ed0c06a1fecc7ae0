# frozen_string_literal: true

# What the watch costs a program: each workload runs in a child interpreter
# unwatched, watched (ruby -rcall_without_gvl/watch) and watched with a
# trace, in turn, round after round; the figures are the medians of wall
# time (with the fastest and slowest run), and the ratios against
# unwatched. Then, in this process, blocks of Bug::Thread.runnable_sleep(0)
# calls (three thread events each) take turns without a watch, with the hook
# alone, beside a thread that naps as the contender does, and with a watch:
# what an event costs, and what the contender does.
#
# Usage: ruby -Ilib bench/watch.rb [--rounds N] [--suite]
#   (--suite adds this project's whole test suite as a workload)

require "optparse"
require "rbconfig"
require "tmpdir"
require "call_without_gvl/child/ruby"
require "call_without_gvl/support/clock"
require "call_without_gvl/support/stats"
require "call_without_gvl/watch/session"

abort "the watch is #{CallWithoutGvl::Watch::REASON}" if CallWithoutGvl::Watch::REASON

rounds = 5
suite = false
OptionParser.new do |o|
  o.on("--rounds N", Integer) { rounds = _1 }
  o.on("--suite") { suite = true }
end.parse!

EVENT_CALLS = 300_000
root = File.expand_path("..", __dir__)
workloads = {
  "a CPU-bound Ruby loop" => ["-e", "x = 0; 30_000_000.times { x += 1 }"],
  "two threads handing a queue back and forth" => ["-e", <<~RUBY],
    a = Queue.new; b = Queue.new
    t = Thread.new { 100_000.times { b << a.pop } }
    100_000.times { a << 1; b.pop }
    t.join
  RUBY
  "#{EVENT_CALLS} calls of runnable_sleep(0)" => ["-e", "#{EVENT_CALLS}.times { Bug::Thread.runnable_sleep(0) }"]
}
workloads["this project's test suite"] = ["-I", File.join(root, "test"), File.join(root, "test/run.rb")] if suite

trace = File.join(Dir.tmpdir, "call_without_gvl-bench-trace-%p.json")
ways = { "unwatched" => nil, "watched" => "", "watched, with a trace" => "trace=#{trace}" }
run = lambda do |args, setting|
  watch = setting ? ["-rcall_without_gvl/watch"] : []
  command = CallWithoutGvl::Child::Ruby.command(*watch, *args)
  CallWithoutGvl::Support::Clock.elapsed do
    system({ "CALL_WITHOUT_GVL_WATCH" => setting.to_s }, *command, out: File::NULL, err: File::NULL, chdir: root) ||
      abort("#{command.join(' ')} failed")
  end
end

seconds = workloads.keys.product(ways.keys).to_h { [_1, []] }
rounds.times do
  workloads.each do |name, args|
    ways.each { |way, setting| seconds[[name, way]] << run.call(args, setting) }
  end
end
Dir[trace.sub("%p", "*")].each { File.delete(_1) }

stats = CallWithoutGvl::Support::Stats
median = ->(key) { stats.median(seconds[key]) }
mn = ENV["RUBY_MN_THREADS"] == "1" ? " (M:N)" : ""
puts "Ruby #{RUBY_VERSION}#{mn}, #{rounds} rounds, median wall time of each child, and its ratio against unwatched"
workloads.each_key do |name|
  off = median.call([name, "unwatched"])
  puts "  #{name}"
  ways.each_key do |way|
    on = median.call([name, way])
    puts format("    %-24s %8.3f s  %.3f x  (%.3f to %.3f s)", way, on, on / off, *seconds[[name, way]].minmax)
  end
end

require "call_without_gvl"
calls = 100_000
per_call = lambda do
  CallWithoutGvl::Support::Clock.elapsed { calls.times { Bug::Thread.runnable_sleep(0) } } / calls
end
# The session's two costs apart: the hook (and the sampler) of a native
# watch without a contender, and a thread that sleeps a millisecond at a
# time, as the contender does, without a watch.
beside = {
  "no watch" => per_call,
  "the hook alone" => lambda do
    native = CallWithoutGvl::GvlEvents::Watch.new.start(CallWithoutGvl::Watch::THRESHOLD, false)
    per_call.call.tap { native.stop }
  end,
  "a thread napping 1 ms alone" => lambda do
    napper = Thread.new { loop { sleep CallWithoutGvl::Watch::CONTENDER_NAP } }
    per_call.call.tap { napper.kill.join }
  end,
  "a watch" => lambda do
    session = CallWithoutGvl::Watch::Session.new.start
    per_call.call.tap { session.stop }
  end
}
blocks = beside.transform_values { [] }
9.times { beside.each { |name, block| blocks[name] << block.call } }
off = stats.median(blocks["no watch"])
puts "  in this process, #{calls} calls of runnable_sleep(0) a block, three events a call, blocks in turn:"
blocks.each do |name, list|
  on = stats.median(list)
  puts format("    %-28s %7.1f ns a call  %+6.1f ns an event  %.3f x", name, on * 1e9, (on - off) * 1e9 / 3, on / off)
end
