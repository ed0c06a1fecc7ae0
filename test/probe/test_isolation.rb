# frozen_string_literal: true

require_relative "../test_helper"
require "json"
require "call_without_gvl/probe"

# Each check's child is isolated: whatever it does, its check gets a verdict
# within the deadline, and the others still run.
class TestProbeIsolation < CallWithoutGvlTest
  Probe = CallWithoutGvl::Probe
  FIXTURES = File.expand_path("../fixtures/probe_checks.rb", __dir__)
  require FIXTURES
  DEADLINE = 3
  # What a loaded machine may add to the deadline before the verdict is in.
  MARGIN = 10

  def children = Probe::Checks.children(DEADLINE, requires: [FIXTURES])

  def settings = Probe::Settings.new(quick: true, trials: 1)

  def test_every_misbehaving_check_fails_with_its_reason_in_time
    {
      "fixture_holds" => nil,
      "fixture_keeps_lock" => /\Adid not finish within 3 s: a wait that keeps the lock stops every thread\z/,
      "fixture_hangs" => /\Adid not finish within 3 s/,
      "fixture_raises" => /\Athe measurement raised RuntimeError: a fault of the check's own\z/,
      "fixture_fails" => /\Athe wait never started\z/,
      "fixture_crashes" => /\Aits interpreter crashed \(SIG(ABRT|SEGV)\) without a result: .*\[BUG\] Segmentation fault/,
      "fixture_exits" => /\Aits interpreter exited with status 3 without a result\z/,
      "fixture_mumbles" => /\Aits interpreter exited with status 3 without a result: \uFFFD\uFFFD not UTF-8\z/,
      # Its result is in, though a process it started holds the channel open.
      "fixture_forks" => nil
    }.each do |name, reason|
      result = nil
      took = elapsed { result = Probe::Checks.run(Probe::Check.named(name), settings, children) }
      assert_operator took, :<, DEADLINE + MARGIN, name
      if reason
        refute result["holds"], name
        assert_match reason, result["error"], name
      else
        assert_equal({ "value" => 1, "holds" => true, "bound" => "value is 1" }, result.except("seconds"))
      end
    end
  end

  def test_the_report_shows_every_check_with_its_verdict
    report = Probe.run(settings, Probe::Checks.named(%w[fixture_keeps_lock fixture_holds fixture_raises]), children)
    refute report.holds?
    table = report.to_s
    assert_match(/^fixture that holds\n.*^  PASS  value is 1$/m, table)
    assert_match(/^  FAIL  did not finish within 3 s: a wait that keeps the lock stops every thread$/, table)
    assert_match(/^  FAIL  the measurement raised RuntimeError/, table)
    assert_match(/^1 of 3 checks hold: FAIL \(fixture_keeps_lock, fixture_raises fall short\)$/, table)
    document = JSON.parse(JSON.generate(report.document))
    assert_equal %w[fixture_keeps_lock fixture_holds fixture_raises], document["checks"].keys
    assert_equal [false, true, false], document["checks"].values.map { _1["holds"] }
  end

  def test_nothing_of_a_child_outlives_its_deadline
    pid_file = File.join(Dir.tmpdir, "call_without_gvl-grandchild-#{Process.pid}")
    entry = [FIXTURES, "CallWithoutGvl::Probe::FixtureHangs.with_a_grandchild"]
    outcome = CallWithoutGvl::Child::Ruby.new(deadline: 1).run(entry, pid_file, overrun_cause: "it hung")
    assert_equal "did not finish within 1 s: it hung", outcome.error
    refute running?(Integer(File.read(pid_file))), "the grandchild is still there"
  ensure
    File.delete(pid_file) if pid_file && File.exist?(pid_file)
  end
end
