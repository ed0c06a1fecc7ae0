# frozen_string_literal: true

require_relative "test_helper"
require "json"
require "tmpdir"

# script/matrix and script/row as CI runs them: a typo cannot pass by running
# nothing, a matrix killed outright leaves nothing behind, and only the
# interpreter's own crash at exit, after a green run, earns a second run.
class TestMatrix < CallWithoutGvlTest
  ROOT = File.expand_path("..", __dir__)
  MATRIX = File.join(ROOT, "script/matrix")

  def command_line(pid)
    File.read("/proc/#{pid}/cmdline")
  rescue Errno::ENOENT
    ""
  end

  def test_rows_that_do_not_exist_are_refused
    %w[bogus 3_1 3.1,bogus].each do |rows|
      output, status = finish_child(IO.popen({ "CALL_WITHOUT_GVL_MATRIX_ROWS" => rows }, [MATRIX], err: %i[child out]))
      assert_equal 2, status.exitstatus, output
      assert_match(%r{\Ascript/matrix: no row named (bogus|3_1) in CALL_WITHOUT_GVL_MATRIX_ROWS \(the rows: 3\.1 3\.1-asan 3\.3 }, output)
    end
  end

  # Killed while a row runs, the matrix takes the row with it, and leaves its
  # cache to the next run.
  def test_a_matrix_killed_outright_leaves_nothing_behind
    skip "setpriv (util-linux) is not installed" unless CallWithoutGvl::Child::Supervisor.with_parent_death
    Dir.mktmpdir do |cache|
      env = { "CALL_WITHOUT_GVL_MATRIX_CACHE" => cache, "CALL_WITHOUT_GVL_MATRIX_ROWS" => "" }
      io = IO.popen(env, [MATRIX, "--ruby", RbConfig.ruby], err: %i[child out])
      scope.adopt(io)
      row = nil
      deadline = now + 60
      until row || now > deadline
        sleep 0.1
        row = Procfs.descendants([io.pid]).find { command_line(_1).include?("script/row") }
      end
      assert row, "the matrix started no row"
      left = Procfs.descendants([io.pid])
      Process.kill(:KILL, io.pid)
      finish_child(io, "the matrix, killed")
      deadline = now + PROMPTLY
      sleep 0.05 while left.any? { running?(_1) } && now < deadline
      assert_empty left.select { running?(_1) }, "the row outlived the matrix"
      assert system("flock", "-n", File.join(cache, ".lock"), "true"), "the cache is still locked"
    end
  end

  def test_only_the_interpreters_crash_after_a_green_run_earns_a_second_run
    green = { "runs" => 77, "assertions" => 1900, "failures" => 0, "errors" => 0, "skips" => 0 }
    summary = "77 runs, 1900 assertions, 0 failures, 0 errors, 0 skips\n"
    bug = "[BUG] Segmentation fault at 0x0000000000000000\n-- C level backtrace information ---\n" \
          "/lib/x86_64-linux-gnu/libruby-3.4.so.3.4(coroutine_transfer+0x4) [0x7f]\n"
    ours = "/build/tmp/row/lib/call_without_gvl/gvl_events.so(on_event+0x10) [0x7f]\n"
    {
      "a crash at exit after a green run" => [summary + bug, green, "[BUG] Segmentation fault at 0x0000000000000000"],
      "a crash with a frame of ours" => [summary + bug + ours, green, nil],
      "a crash after failures" => [summary.sub("0 failures", "1 failures") + bug, green.merge("failures" => 1), nil],
      "a crash before the results" => [bug, nil, nil],
      "a failure without a crash" => [summary, green.merge("errors" => 1), nil]
    }.each do |name, (log, totals, crash)|
      Dir.mktmpdir do |dir|
        File.write(File.join(dir, "suite.log"), log)
        File.write(File.join(dir, "suite.json"), JSON.generate(totals)) if totals
        output = IO.popen([RbConfig.ruby, File.join(ROOT, "script/interpreter-crash"), *%w[suite.log suite.json].map { File.join(dir, _1) }],
                          err: %i[child out], &:read)
        assert_equal crash ? "#{crash}\n" : "", output, name
        assert_equal !crash.nil?, $?.success?, name
      end
    end
  end
end
