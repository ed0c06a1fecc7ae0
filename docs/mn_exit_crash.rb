# frozen_string_literal: true

# The interpreter's crash at exit under the M:N thread scheduler, without any
# of this project's code: threads in every kind of wait, and a few that have
# just been killed, as the process exits. Now and then the exit ends in
# "[BUG] Segmentation fault at 0x0000000000000000" in libruby's
# coroutine_transfer, switching to a context that is gone (see
# docs/development.md). Here: 2 runs in 400 on 3.4.11, 5 in 400 on 3.3.8, none
# in 400 under the 1:1 scheduler. Run it a few hundred times:
#
#   for i in $(seq 400); do RUBY_MN_THREADS=1 ruby docs/mn_exit_crash.rb || echo "run $i: $?"; done
#
# Written as it was found: tidier forms of it crashed less often.

require "timeout"

r, w = IO.pipe # rubocop:disable Lint/UselessAssignment -- the writer kept open, so that the selects wait
threads = []
threads += Array.new(5) { Thread.new { sleep } }
threads += Array.new(5) { Thread.new { IO.select([r]) } }
threads += Array.new(5) { Thread.new { loop { Thread.pass } } }
threads += Array.new(20) { Thread.new { 1000.times { Thread.pass } } }
q = Queue.new
threads += Array.new(5) { Thread.new { q.pop } }
threads += Array.new(5) { Thread.new { Timeout.timeout(10) { sleep } rescue nil } } # rubocop:disable Style/RescueModifier
sleep 0.01
GC.start
threads.first(3).each(&:kill)
