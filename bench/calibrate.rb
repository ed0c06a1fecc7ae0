# frozen_string_literal: true

# The verdicts, run after run, on calls whose truth is known apart from them:
# each run's verdict on each case is right, cannot tell (with its reason), or
# wrong. Prints the tally, a line a case, and the reasons of every verdict
# that was not right; exits 1 if one was wrong. With --busy, a busy Ruby
# thread runs in the process throughout, as a parallel test or a server
# thread would.
#
# Usage: ruby -Ilib bench/calibrate.rb [--runs N] [--busy]
#   (script/matrix's rows run it as `script/row --calibrate`; pinned to two
#   processors beside two busy loops, it is the calibration the development
#   notes report)

require "optparse"
require "call_without_gvl"
require "call_without_gvl/interrupts/judge"
require "call_without_gvl/lock/judge"
require "call_without_gvl/offload/judge"
require "digest"
require "zlib"
require_relative "../test/fixtures/usleep"
require_relative "../test/fixtures/woken"

runs = 1
busy = false
OptionParser.new do |o|
  o.on("--runs N", Integer) { runs = _1 }
  o.on("--busy") { busy = true }
end.parse!

lock = CallWithoutGvl::Lock
judge = -> { CallWithoutGvl::Interrupts::Judge.new }
data = Random.new(1).bytes(1 << 20)
Digest::SHA256.digest("") # loaded on first use, which reads files outside the lock
_, writer = IO.pipe
idle, idle_writer = IO.pipe
held = Usleep::HOLDING
free = Usleep::RELEASING
varying = lambda do |first_runs, first, later|
  calls = 0
  -> { free.call((calls += 1) <= first_runs ? first : later) }
end

# A case: its name, how to get a verdict, and its truth, a predicate of the
# verdict; a verdict that cannot tell is neither right nor wrong.
Case = Struct.new(:name, :verdict, :right, :cannot_tell)
release = lambda do |name, truth, &call|
  Case.new(name, -> { lock.release(&call) }, ->(v) { truth ? v.releases? : v.keeps? }, :cannot_tell?.to_proc)
end
# A block three fifths outside the lock (10 ms with it, 15 without), either
# side of a bar: past the default one, short of 0.9.
mixed = lambda do
  held.call(10_000)
  free.call(15_000)
end
between = lambda do |name, bar, releases|
  Case.new(name, -> { lock.release(bar: bar, &mixed) }, ->(v) { !v.cannot_tell? && v.releases? == releases },
           :cannot_tell?.to_proc)
end
hold = lambda do |name, bound, within, &call|
  Case.new("#{name}, at most #{(bound * 1000).round} ms", -> { lock.hold(&call) },
           ->(v) { within ? v.within?(bound) : v.beyond?(bound) }, ->(v) { v.doubt?(bound) })
end
# +fresh+, if given, makes the call afresh for each run: one whose length
# changes from call to call.
interrupt = lambda do |name, truth, by: :raise, fresh: nil, &call|
  Case.new("#{name}, by #{by}", -> { judge.call.judge(by: by, &fresh ? fresh.call : call) },
           ->(v) { truth ? v.interruptible? : v.not_interruptible? }, :cannot_tell?.to_proc)
end
notified, notifying = IO.pipe
offload = lambda do |name, truth, &call|
  Case.new(name, -> { CallWithoutGvl::Offload.judge(&call) }, ->(v) { truth ? v.offloaded? : v.not_offloaded? },
           :cannot_tell?.to_proc)
end
deflated = Zlib.deflate(data)
offloads = [
  offload.call("Zlib.deflate is offloaded", true) { Zlib.deflate(data) },
  offload.call("Zlib.inflate is offloaded", true) { Zlib.inflate(deflated) },
  offload.call("runnable_sleep(0.05) is not offloaded", false) { Bug::Thread.runnable_sleep(0.05) },
  offload.call("ubf_async_safe, woken, is not offloaded", false) { Woken.from_ubf_async_safe(notified, notifying) },
  offload.call("usleep without the lock is not offloaded", false) { free.call(20_000) },
  offload.call("Digest::SHA256 is not offloaded", false) { Digest::SHA256.digest(data) }
]
cases = [
  release.call("runnable_sleep(0.05) releases", true) { Bug::Thread.runnable_sleep(0.05) },
  release.call("ubf_async_safe releases", true) { Bug::Thread.ubf_async_safe(writer.fileno) },
  release.call("usleep without the lock releases", true) { free.call(20_000) },
  release.call("Zlib.deflate releases", true) { Zlib.deflate(data) },
  release.call("usleep with the lock keeps", false) { held.call(1_000) },
  release.call("a Ruby loop keeps", false) { 10_000.times { nil } },
  release.call("Digest::SHA256 keeps", false) { Digest::SHA256.digest(data) },
  between.call("3/5 outside the lock releases", nil, true),
  between.call("3/5 outside the lock, short of a bar of 0.9", 0.9, false),
  hold.call("usleep of 20 ms with the lock", 0.005, false) { held.call(20_000) },
  hold.call("usleep of 400 ms with the lock", 0.03, false) { held.call(400_000) },
  hold.call("runnable_sleep(0.05)", 0.01, true) { Bug::Thread.runnable_sleep(0.05) },
  interrupt.call("Kernel#sleep", true) { sleep },
  interrupt.call("runnable_sleep", true, by: :kill) { Bug::Thread.runnable_sleep(60) },
  interrupt.call("ubf_async_safe", true) { Bug::Thread.ubf_async_safe(writer.fileno) },
  interrupt.call("IO.select, in a Timeout", true, by: :timeout) { IO.select([idle]) },
  interrupt.call("usleep of 300 ms with the lock", false) { held.call(300_000) },
  interrupt.call("usleep of 300 ms without the lock", false) { free.call(300_000) },
  interrupt.call("usleep of 300 ms, then 150", false, fresh: -> { varying.call(2, 300_000, 150_000) }),
  interrupt.call("usleep of 200 ms, then 5", false, by: :kill, fresh: -> { varying.call(3, 200_000, 5_000) }),
  interrupt.call("a loop that rescues and waits again", false) { begin; sleep; rescue StandardError; retry; end },
  interrupt.call("IO#read on an idle pipe", false, by: :wakeup) { idle.read(1) },
  *(CallWithoutGvl::Offload.available? ? offloads : [])
]

Thread.new { loop { nil } }.name = "a busy Ruby thread" if busy
tally = cases.to_h { |c| [c.name, Hash.new(0)] }
odd = []
runs.times do |run|
  cases.each do |c|
    verdict = c.verdict.call
    seen = if c.right.call(verdict)
             :right
           else
             c.cannot_tell.call(verdict) ? :cannot_tell : :wrong
           end
    tally[c.name][seen] += 1
    odd << "run #{run + 1}, #{c.name}: #{seen}: #{verdict}" unless seen == :right
  end
end

mn = CallWithoutGvl::Support::Interpreter::MN ? " M:N" : ""
puts "Ruby #{RUBY_VERSION}#{mn}, #{CallWithoutGvl::Lock::SOURCE.exact? ? 'thread events' : 'the counter'}, " \
     "#{runs} runs#{busy ? ', beside a busy Ruby thread' : ''}: right / cannot tell / wrong"
tally.each { |name, seen| puts format("  %-58s %3d %3d %3d", name, seen[:right], seen[:cannot_tell], seen[:wrong]) }
puts(*odd.map { "  #{_1}" }) unless odd.empty?
idle_writer.close
exit(tally.each_value.sum { _1[:wrong] }.zero? ? 0 : 1)
