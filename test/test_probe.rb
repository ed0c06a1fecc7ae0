# frozen_string_literal: true

require_relative "test_helper"
require "json"
require "stringio"
require "call_without_gvl/probe"

class TestProbeStats < Minitest::Test
  Stats = CallWithoutGvl::Probe::Stats

  def test_nearest_rank_percentiles
    hundred = (1..100).to_a.shuffle(random: Random.new(1))
    [
      [hundred, 50, 50], [hundred, 90, 90], [hundred, 99, 99], [hundred, 100, 100], [hundred, 0, 1],
      [[3, 1, 2], 50, 2], [[3, 1, 2], 99, 3], [[0.5], 99, 0.5], [[1, 2, 3, 4], 50, 2], [[1, 2, 3, 4], 51, 3]
    ].each do |samples, percent, expected|
      assert_equal expected, Stats.percentile(samples, percent), "p#{percent} of #{samples.size} samples"
    end
  end

  def test_percentiles_refuse_what_has_none
    assert_raises(ArgumentError) { Stats.percentile([], 50) }
    assert_raises(ArgumentError) { Stats.percentile([1], 101) }
  end

  def test_summary_and_ratio
    assert_equal({ "p50" => 5, "p90" => 9, "p99" => 10, "max" => 10 }, Stats.summary((1..10).to_a.reverse))
    assert_in_delta 0.5, Stats.ratio(1, 2)
    assert_nil Stats.ratio(1, 0)
  end
end

class TestProbeVerdicts < Minitest::Test
  Bounds = CallWithoutGvl::Probe::Bounds
  Report = CallWithoutGvl::Probe::Report

  def latency(p99) = { "p50" => 0.001, "p90" => 0.002, "p99" => p99, "max" => 1 }

  def comparison(value, reference) = { "runnable_sleep" => value, "reference" => reference }

  def test_bounds_on_either_side
    [
      [true, :lock_release?, [{ "runnable_sleep" => 0.9, "ubf_async_safe" => 1.2, "busy" => 0.0 }]],
      [false, :lock_release?, [{ "runnable_sleep" => 0.89, "ubf_async_safe" => 1.0 }]],
      [false, :lock_release?, [{ "runnable_sleep" => nil, "ubf_async_safe" => 1.0 }]],
      [true, :wakeup_latency?, [{ "kill" => { "ubf_async_safe" => latency(0.012), "sleep" => latency(9) } }]],
      [false, :wakeup_latency?, [{ "kill" => { "ubf_async_safe" => latency(0.0121) },
                                   "raise" => { "ubf_async_safe" => latency(0.001) } }]],
      [true, :signal_path?, [{ "ubf_async_safe" => latency(0.005) }, 0]],
      [false, :signal_path?, [{ "ubf_async_safe" => latency(0.0051) }, 0]],
      [false, :signal_path?, [{ "ubf_async_safe" => latency(0.0001) }, 1]],
      [true, :wait_cost?, [{ "ubf_async_safe" => 0.0099, "sleep" => 0.5 }]],
      [false, :wait_cost?, [{ "ubf_async_safe" => 0.01 }]],
      [true, :runnable_sleep?, [[comparison(1.5, 1.0), comparison(0.1, 1.0)]]],
      [false, :runnable_sleep?, [[comparison(1.51, 1.0), comparison(0.1, 1.0)]]]
    ].each do |expected, rule, args|
      assert_equal expected, Bounds.public_send(rule, *args), "#{rule} #{args.inspect}"
    end
  end

  def test_the_run_holds_when_no_check_falls_short
    assert Report.holds?("interpreter" => { "holds" => nil }, "a" => { "holds" => true })
    refute Report.holds?("a" => { "holds" => true }, "b" => { "holds" => false })
  end
end

class TestProbeCommandLine < CallWithoutGvlTest
  CLI = CallWithoutGvl::Probe::CLI
  EXE = File.expand_path("../exe/gvl-probe", __dir__)

  def cli(argv)
    out = StringIO.new
    err = StringIO.new
    status = CLI.new(out: out, err: err).run(argv)
    [status, out.string, err.string]
  end

  def test_options
    [
      [[], { quick: false, json: false }],
      [%w[--quick --json], { quick: true, json: true }],
      [%w[--trials 7], { quick: false, json: false, trials: 7 }]
    ].each do |argv, expected|
      assert_equal expected, CLI.new.parse(argv), argv.join(" ")
    end
  end

  def test_bad_usage_exits_2_with_a_message_and_measures_nothing
    {
      %w[--trials 0] => /--trials must be a positive whole number/,
      %w[--trials -3] => /--trials must be a positive whole number/,
      %w[--trials many] => /invalid argument: --trials many/,
      %w[--trials] => /missing argument: --trials/,
      %w[--fast] => /invalid option: --fast/,
      %w[now] => /unexpected argument: now/
    }.each do |argv, message|
      status, out, err = cli(argv)
      assert_equal 2, status, argv.join(" ")
      assert_empty out
      assert_match message, err
      assert_match(/Try 'gvl-probe --help'/, err)
    end
  end

  def test_help
    status, out, = cli(%w[--help])
    assert_equal 0, status
    %w[--quick --trials --json --help].each { |option| assert_includes out, option }
  end

  # The real thing, quickly: structure only, the figures are the benchmarks'.
  def test_a_quick_json_run_has_every_key
    io = IO.popen([RbConfig.ruby, "-I", File.expand_path("../lib", __dir__), EXE, "--quick", "--json", "--trials", "3"])
    output = within(120) { io.read }
    io.close
    document = JSON.parse(output)
    assert_includes [0, 1], $?.exitstatus
    assert_equal $?.exitstatus.zero?, document["holds"]
    assert_equal %w[interpreter settings checks holds], document.keys
    assert_equal %w[version description platform scheduler RUBY_MN_THREADS processors], document["interpreter"].keys
    assert_equal({ "quick" => true, "trials" => 3 }, document["settings"])

    checks = document["checks"]
    assert_equal %w[lock_release wakeup_latency signal_path wait_cost runnable_sleep], checks.keys
    checks.each_value do |check|
      assert_includes [true, false], check["holds"]
      assert_kind_of String, check["bound"]
    end
    stats = %w[p50 p90 p99 max]
    assert_equal %w[sleep runnable_sleep ubf_async_safe busy], checks["lock_release"]["rates"].keys
    latency = checks["wakeup_latency"]["latency"]
    assert_equal %w[wakeup kill raise timeout], latency.keys
    latency.each_value { |by_wait| by_wait.each_value { |summary| assert_equal stats, summary.keys } }
    signal = checks["signal_path"]
    assert_equal %w[ubf_async_safe self_pipe_read], signal["latency"].keys
    assert_equal %w[before during], signal["native_threads"].keys
    assert_equal %w[ubf_async_safe sleep], checks["wait_cost"]["cpu_per_thread_per_second"].keys
    sleeping = checks["runnable_sleep"]
    assert_equal %w[0.001 0.01 0.1], sleeping["overshoot"].keys
    assert_equal %w[runnable_sleep io_select sleep], sleeping["call_cost"].keys
    assert_equal 5, sleeping["comparisons"].size
    sleeping["comparisons"].each do |c|
      assert_equal %w[figure runnable_sleep reference ratio holds], c.keys
    end
    assert_equal sleeping["comparisons"].all? { _1["holds"] }, sleeping["holds"]

    table = CallWithoutGvl::Probe::Report.new(document["checks"].merge("interpreter" => document["interpreter"]),
                                              CallWithoutGvl::Probe::Settings.new(quick: true, trials: 3)).to_s
    assert_equal 5, table.scan(/^  (PASS|FAIL)  /).size
    assert_match(/^\d of 5 checks hold: (PASS|FAIL)$/, table)
  end
end
