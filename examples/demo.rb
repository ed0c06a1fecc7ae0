# frozen_string_literal: true

# A narrated tour of Bug::Thread: run with `ruby -Ilib examples/demo.rb`
# after `rake compile`.

require "call_without_gvl"
require "call_without_gvl/lock/counter"
require "call_without_gvl/probe/waits"
require "call_without_gvl/support/clock"
require "call_without_gvl/support/scope"

clock = CallWithoutGvl::Support::Clock
def ms(seconds) = format("%.1f ms", seconds * 1000)

# The probe's own measuring pieces: a counter thread, waiting threads, pipes,
# all taken down at the end.
CallWithoutGvl::Support::Scope.open(grace: 1) do |scope|
  counter = CallWithoutGvl::Lock::Counter.new(scope)
  waits = CallWithoutGvl::Probe::Waits.new(scope)

  puts "1. runnable_sleep: the main thread sleeps outside the lock"
  asleep, = counter.rate(0.5) { sleep 0.5 }
  native, = counter.rate(0.5) { Bug::Thread.runnable_sleep(0.5) }
  puts format("   a counter thread counted %.1f M a second during Kernel#sleep(0.5)", asleep / 1e6)
  puts format("   and %.1f M a second during Bug::Thread.runnable_sleep(0.5) (%.0f %%)", native / 1e6, 100.0 * native / asleep)

  puts "2. ubf_async_safe: a thread waits until the interpreter unblocks it"
  { "Thread#wakeup" => :wakeup, "Thread#kill" => :kill }.each do |name, interrupt|
    reader, writer = scope.pipe
    thread = scope.thread { Bug::Thread.ubf_async_safe(writer.fileno) }
    byte = waits.notification(reader, CallWithoutGvl::Probe::Waits::SOON)
    puts "   notification byte #{byte.inspect}: the thread is outside the lock"
    sleep 0.3
    puts "   0.3 s later it still waits (status #{thread.status.inspect})"
    start = clock.now
    thread.public_send(interrupt)
    value = thread.value
    outcome = interrupt == :kill ? "the thread is dead" : "the call returned #{value.inspect}"
    puts "   #{name}: back after #{ms(clock.now - start)}, #{outcome}"
  end
end
