# frozen_string_literal: true

require_relative "../test_helper"
require_relative "../fixtures/woken"
require "zlib"
require "call_without_gvl/assertions"
require "call_without_gvl/offload/judge"

# Whether a call is offloaded under a fiber scheduler, calibrated both ways
# on calls whose way is known from their source: Zlib passes
# RB_NOGVL_OFFLOAD_SAFE to rb_nogvl, the extension's waits, libc's usleep
# through Fiddle and Digest do not (Digest keeps the lock besides).
class TestOffloadJudge < CallWithoutGvlTest
  include CallWithoutGvl::Assertions
  Offload = CallWithoutGvl::Offload

  def test_calls_that_are_offloaded_and_calls_that_are_not
    skip Offload::REASON unless Offload.available?

    reader, writer = pipe
    deflated = Zlib.deflate(DATA)
    free = usleep_function(false)
    {
      "Zlib.deflate" => [-> { Zlib.deflate(DATA) }, true],
      "Zlib.inflate" => [-> { Zlib.inflate(deflated) }, true],
      "runnable_sleep" => [-> { Bug::Thread.runnable_sleep(0.05) }, false],
      "ubf_async_safe, woken" => [-> { Woken.from_ubf_async_safe(reader, writer) }, false],
      "usleep without the lock" => [-> { free.call(20_000) }, false],
      "Digest::SHA256.digest, which keeps the lock" => [-> { SHA256.digest(DATA) }, false]
    }.each do |name, (call, offloaded)|
      verdict = Offload.judge(&call)
      assert_equal [offloaded, !offloaded], [verdict.offloaded?, verdict.not_offloaded?], "#{name}: #{verdict}"
    end
  end

  # A busy Ruby thread leaves the fibers a turn in 100 ms, offloaded or not:
  # an offloaded call is never said to keep them from running then.
  def test_beside_a_busy_thread_an_offloaded_call_is_never_said_to_starve_the_fibers
    skip Offload::REASON unless Offload.available?

    thread("a busy Ruby thread") { loop { nil } }
    verdict = Offload.judge { Zlib.deflate(DATA) }
    refute verdict.not_offloaded?, verdict.to_s
    assert_match(/\A(the call was offloaded: |cannot tell: )/, verdict.to_s)
  end

  def test_the_assertions_say_what_was_seen
    skip Offload::REASON unless Offload.available?

    assert_offloaded { Zlib.deflate(DATA) }
    refute_offloaded { Bug::Thread.runnable_sleep(0.05) }
    failure = assert_raises(Minitest::Assertion) { assert_offloaded("compress") { Bug::Thread.runnable_sleep(0.05) } }
    assert_match(/\Acompress\.\nExpected the block to be offloaded: the call was not offloaded: 0 blocking operations in 0\.\d+ s; the scheduler's other fibers ran \d+ times?, at most 10 ms apart for .* of its time \(a call offloads when it passes RB_NOGVL_OFFLOAD_SAFE to rb_nogvl\)\.\z/,
                 failure.message)
    failure = assert_raises(Minitest::Assertion) { refute_offloaded { Zlib.deflate(DATA) } }
    assert_match(/\AExpected the block not to be offloaded: the call was offloaded: \d+ blocking operations in 0\.\d+ s, and the scheduler's other fibers ran \d+ times/,
                 failure.message)
    assert_equal "of its own", assert_raises(IOError) { assert_offloaded { raise IOError, "of its own" } }.message
  end

  # Not offloaded, a wait that nothing ends keeps the judge's thread: the
  # judge cuts it, and leaves nothing of its own pending.
  def test_a_call_that_keeps_the_thread_is_cut
    skip Offload::REASON unless Offload.available?

    _, writer = pipe
    verdict = Offload.judge { Bug::Thread.ubf_async_safe(writer.fileno) }
    assert verdict.not_offloaded?, verdict.to_s
    assert_match(/the call had not returned after \d\.\d s/, verdict.to_s)
    refute Thread.pending_interrupt?, "an interrupt of the judge's is still pending"
  end

  # Off the main thread the judge's scheduler runs there, and beside the
  # thread's own scheduler in a thread of its own; except under M:N, where
  # fibers switching in any thread but the main one crash the interpreter:
  # it cannot tell.
  def test_where_the_judge_runs
    skip Offload::REASON unless Offload.available?

    elsewhere = {
      "another thread" => -> { thread { Offload.judge { Zlib.deflate(DATA) } }.value },
      "a fiber under another scheduler" => lambda {
        verdict = nil
        Fiber.set_scheduler(CallWithoutGvl::Offload::Scheduler.new(scope))
        Fiber.schedule { verdict = Offload.judge { Zlib.deflate(DATA) } }
        Fiber.set_scheduler(nil)
        verdict
      }
    }
    elsewhere.each do |name, judged|
      verdict = judged.call
      if CallWithoutGvl::Support::Interpreter::MN
        assert verdict.cannot_tell?, "#{name}: #{verdict}"
        assert_match(/\Acannot tell: under the M:N thread scheduler .*: judge from the main thread/, verdict.to_s, name)
      else
        assert verdict.offloaded?, "#{name}: #{verdict}"
      end
    end
  end

  def test_before_3_4_there_is_nothing_to_offload
    skip "Ruby #{RUBY_VERSION} offloads" if Offload.available?

    [-> { assert_offloaded { Zlib.deflate(DATA) } }, -> { refute_offloaded { nil } }].each do |assertion|
      assert_equal Offload::REASON, assert_raises(Minitest::Skip, &assertion).message
    end
    assert_equal Offload::REASON, assert_raises(NotImplementedError) { Offload.judge { nil } }.message
  end
end
