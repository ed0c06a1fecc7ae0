# frozen_string_literal: true

# What the thread events hook costs. A loop of Bug::Thread.runnable_sleep(0),
# whose every call makes its thread give up the lock and take it back: three
# events (SUSPENDED, READY, RESUMED). Blocks of calls alternate, in one run,
# between no meter, a meter that watches another thread (the hook looks at
# each event and passes it over) and one that watches the looping thread
# (the hook accounts each event); the figures are the medians.
#
# Usage: ruby -Ilib bench/gvl_events.rb [CALLS_PER_BLOCK] [BLOCKS]

require "call_without_gvl"
require "call_without_gvl/lock/events"
require "call_without_gvl/support/stats"

events = CallWithoutGvl::Lock::Events
abort events.reason if events.reason

calls = Integer(ARGV.fetch(0, 100_000))
blocks = Integer(ARGV.fetch(1, 15))
clock = -> { Process.clock_gettime(Process::CLOCK_MONOTONIC) }
per_call = lambda do
  start = clock.call
  calls.times { Bug::Thread.runnable_sleep(0) }
  (clock.call - start) / calls
end

# A thread that sits idle, but for starting a meter on itself when asked.
asked = Queue.new
started = Queue.new
sitter = Thread.new { loop { asked.pop && (started << events.start) } }
on_another_thread = -> { (asked << true) && started.pop }

samples = { "no meter" => [], "a meter on another thread" => [], "a meter on this thread" => [] }
releases = []
blocks.times do
  samples["no meter"] << per_call.call
  other = on_another_thread.call
  samples["a meter on another thread"] << per_call.call
  other.stop
  meter = events.start
  samples["a meter on this thread"] << per_call.call
  releases << events.read(meter.stop).releases.fdiv(calls)
end
sitter.kill

stats = CallWithoutGvl::Support::Stats
off = stats.median(samples["no meter"])
puts "Ruby #{RUBY_VERSION}#{ENV['RUBY_MN_THREADS'] == '1' ? ' (M:N)' : ''}: #{blocks} blocks of #{calls} calls of " \
     "runnable_sleep(0), #{format('%.2f', stats.median(releases))} releases a call, three events each"
samples.each do |name, list|
  on = stats.median(list)
  extra = name == "no meter" ? "" : format("  %+.1f ns an event, %.3f x the loop without", (on - off) * 1e9 / 3, on / off)
  puts format("  %-28s %7.1f ns a call%s", name, on * 1e9, extra)
end
