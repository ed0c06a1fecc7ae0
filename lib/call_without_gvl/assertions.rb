# frozen_string_literal: true

require "call_without_gvl/probe/call_meter"

module CallWithoutGvl
  # Minitest assertions for authors of native extensions: does this call
  # release the GVL, and can an interrupt get a thread out of it?
  #
  #   require "call_without_gvl/assertions"
  #
  #   class TestMyExtension < Minitest::Test
  #     include CallWithoutGvl::Assertions
  #
  #     def test_compress_releases_the_lock
  #       assert_releases_gvl { MyExtension.compress(big_input) }
  #     end
  #
  #     def test_blocking_read_can_be_interrupted
  #       assert_interruptible { MyExtension.blocking_read(fd) }
  #     end
  #   end
  #
  # Each assertion measures in the calling process and takes down every
  # thread it starts, but one it cannot: a thread stuck in native code, which
  # its failure message names. A call that keeps the lock for good stops
  # every thread of the process, the test's own included; to bound such a
  # call, run it with `gvl-probe --call`, in a child interpreter.
  module Assertions
    # The least share of its Kernel#sleep rate that a counter thread must
    # keep while the block runs; see Probe::CallMeter::RATIO.
    DEFAULT_RATIO = Probe::CallMeter::RATIO

    # Passes if a CPU-bound counter thread keeps running at no less than
    # +ratio+ times its rate during Kernel#sleep while the block runs over
    # and over in a thread of its own for a third of a second, and at no less
    # than halfway from its rate beside a Ruby loop (which keeps the lock) to
    # that full rate, as far as Probe::CallMeter::CAP; all measured in the
    # same call, over three rounds. The block may return at once or block for
    # good. Takes about three seconds.
    def assert_releases_gvl(msg = nil, ratio: DEFAULT_RATIO, &block)
      result = Probe::CallMeter.new.lock_release(ratio: ratio, &block)
      assert result.releases?, message(msg) { "Expected the block to release the GVL: #{result}" }
    end

    # The opposite of #assert_releases_gvl, for code that must keep the lock.
    def refute_releases_gvl(msg = nil, ratio: DEFAULT_RATIO, &block)
      result = Probe::CallMeter.new.lock_release(ratio: ratio, &block)
      refute result.releases?, message(msg) { "Expected the block to keep the GVL: #{result}" }
    end

    # Runs the block in a thread of its own, waits until that thread blocks,
    # interrupts it +by+ :raise, :kill, :wakeup or :timeout and passes if the
    # thread is gone within +within+ seconds of the interrupt. With :timeout
    # the block runs over and over inside a Timeout of half a second, so that
    # a call shorter than that is cut short as well.
    def assert_interruptible(msg = nil, by: :raise, within: 1.0, &block)
      result = Probe::CallMeter.new.interruption(by: by, within: within, &block)
      assert result.ended?, message(msg) { result.to_s }
    end
  end
end
