# frozen_string_literal: true

# A narrated tour of Bug::Thread: run with `ruby -Ilib examples/demo.rb`
# after `rake compile`.

require "call_without_gvl"
require "call_without_gvl/probe/harness"

# The probe's own measuring pieces: a counter thread, waiting threads, pipes.
tour = Object.new.extend(CallWithoutGvl::Probe::Harness)
at_exit { tour.release_all(1) }

def ms(seconds) = format("%.1f ms", seconds * 1000)

puts "1. runnable_sleep: the main thread sleeps outside the lock"
asleep = tour.counter_rate(0.5) { sleep 0.5 }
native = tour.counter_rate(0.5) { Bug::Thread.runnable_sleep(0.5) }
puts format("   a counter thread counted %.1f M a second during Kernel#sleep(0.5)", asleep / 1e6)
puts format("   and %.1f M a second during Bug::Thread.runnable_sleep(0.5) (%.0f %%)", native / 1e6, 100.0 * native / asleep)

puts "2. ubf_async_safe: a thread waits until the interpreter unblocks it"
{ "Thread#wakeup" => :wakeup, "Thread#kill" => :kill }.each do |name, interrupt|
  thread, byte = tour.waiter(*tour.pipe)
  puts "   notification byte #{byte.inspect}: the thread is outside the lock"
  sleep 0.3
  puts "   0.3 s later it still waits (status #{thread.status.inspect})"
  start = tour.now
  thread.public_send(interrupt)
  value = thread.value
  outcome = interrupt == :kill ? "the thread is dead" : "the call returned #{value.inspect}"
  puts "   #{name}: back after #{ms(tour.now - start)}, #{outcome}"
end
