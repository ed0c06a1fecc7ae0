# frozen_string_literal: true

require "call_without_gvl/child/ruby"
require "call_without_gvl/interrupts/judge"
require "call_without_gvl/lock/judge"

# Before any test, in a child interpreter under a deadline: does each method
# release the lock, and does an interrupt end its wait? Most tests wait in
# these methods, and on a build that fails either they would hang (a wait
# that keeps the lock stops every thread, the tests' own timeouts included)
# or wait out every long wait.
module Preflight
  DEADLINE = 60
  ENTRY = ["support/preflight", "Preflight.measure"].freeze

  # In the child: what is wrong with the methods, if anything.
  def self.measure
    _, writer = IO.pipe
    problems = {
      "runnable_sleep" => [-> { Bug::Thread.runnable_sleep(0.05) }, -> { Bug::Thread.runnable_sleep(60) }],
      "ubf_async_safe" => [-> { Bug::Thread.ubf_async_safe(writer.fileno) }] * 2
    }.filter_map do |method, (short, long)|
      lock = CallWithoutGvl::Lock.release(&short)
      next "#{method} keeps the GVL (#{lock})" unless lock.releases?

      interrupted = CallWithoutGvl::Interrupts::Judge.new.judge(by: :raise, &long)
      "#{method}: #{interrupted}" unless interrupted.interruptible?
    end
    { "problems" => problems }
  end

  # One line that says why the suite cannot run, or nil.
  def self.problem
    outcome = CallWithoutGvl::Child::Ruby.new(deadline: DEADLINE, load_path: [File.expand_path("..", __dir__)]).run(ENTRY)
    outcome.error || outcome.result["problems"].then { |problems| problems.empty? ? nil : problems.join("; ") }
  end
end
