# frozen_string_literal: true

require_relative "../test_helper"
require "fileutils"
require "json"
require "stringio"
require "tmpdir"
require "call_without_gvl/probe"

class TestProbeCommandLine < CallWithoutGvlTest
  CLI = CallWithoutGvl::Probe::CLI
  EXE = File.expand_path("../../exe/gvl-probe", __dir__)
  FIXTURES = File.expand_path("../fixtures", __dir__)
  # What --call needs for libc's usleep through Fiddle, see fixtures/usleep.rb.
  USLEEP = ["-I", FIXTURES, "-r", "usleep"].freeze
  NAMES = CallWithoutGvl::Probe::Checks::NAMES

  def cli(argv)
    out = StringIO.new
    err = StringIO.new
    status = CLI.new(out: out, err: err).run(argv)
    [status, out.string, err.string]
  end

  def probe(*args) = IO.popen(ruby_command(EXE, *args), err: %i[child out])

  def test_options
    [
      [[], { quick: false, json: false }],
      [%w[--quick --json], { quick: true, json: true }],
      [%w[--trials 7 --deadline 2.5], { quick: false, json: false, trials: 7, deadline: 2.5 }],
      [%w[--trials 010], { quick: false, json: false, trials: 10 }],
      [%w[--check wait_cost,signal_path --check wait_cost], { quick: false, json: false, checks: %w[wait_cost signal_path] }]
    ].each do |argv, expected|
      assert_equal expected, CLI.new.parse(argv), argv.join(" ")
    end
  end

  def test_bad_usage_exits_2_with_a_message_and_measures_nothing
    {
      %w[--trials 0] => /--trials must be a positive whole number/,
      %w[--trials many] => /invalid argument: --trials many/,
      %w[--trials] => /missing argument: --trials/,
      %w[--deadline 0] => /--deadline must be a positive number of seconds, not 0/,
      %w[--deadline soon] => /invalid argument: --deadline soon/,
      %w[--check wait_cost,nonesuch] => /no such check: nonesuch \(the checks: lock_release, /,
      %w[--fast] => /invalid option: --fast/,
      %w[now] => /unexpected argument: now/,
      ["--check", ""] => /--check needs the name of a check/,
      %w[--check ,] => /--check "," has an empty name/,
      %w[--check=] => /--check needs the name of a check/,
      %w[--check lock_release,,wait_cost] => /--check "lock_release,,wait_cost" has an empty name/,
      %w[--deadline 0.001] => /--deadline must be at least 1 s/,
      %w[--deadline 1e19] => /--deadline must be at most 86400 s, not 1e\+19/,
      %w[--trials 1 --quick] => /--trials must be at least 5/,
      %w[--trials 10000000] => /10000000 trials cannot fit a deadline of 180 s a check/,
      ["--call", "\xff".b] => /--call: the expression is not valid UTF-8/,
      %w[--call 1 -I ~nosuchuser] => /nosuchuser/,
      %w[--watch] => /--watch needs a command after --/,
      %w[--watch --quick -- ruby] => /--watch runs a command: it takes no --quick/,
      %w[--watch --threshold 0 -- ruby] => /--threshold must be a positive number of milliseconds/,
      %w[--trace x.json] => /--threshold and --trace go with --watch/
    }.each do |argv, message|
      status, out, err = cli(argv)
      assert_equal 2, status, argv.join(" ")
      assert_empty out
      assert_match message, err
      assert_match(/Try 'gvl-probe --help'/, err)
    end
  end

  def test_help_lists_the_options_and_the_checks
    assert_equal [0, "gvl-probe #{CallWithoutGvl::VERSION}\n", ""], cli(%w[--version])
    status, out, = cli(%w[--help])
    assert_equal 0, status
    ["--quick", "--trials", "--deadline", "--check", "--call", "-r", "-I", "--json", "--help", *NAMES].each do |word|
      assert_includes out, word
    end
  end

  def command_line(pid)
    File.read("/proc/#{pid}/cmdline").tr("\0", " ")
  rescue Errno::ENOENT
    ""
  end

  # The probe's children that measure, once the +count+th is there: their
  # pids. The checks' children come one after another.
  def measuring(io, count = 1)
    seen = []
    deadline = now + 60
    while seen.size < count && now < deadline
      sleep 0.05
      seen |= Procfs.descendants([io.pid]).select { command_line(_1).include?("Child::Ruby.enter") }
    end
    assert_operator seen.size, :>=, count, "no child of the probe measures"
    seen
  end

  # SIGINT (Ctrl-C), SIGHUP and SIGTERM (a CI timeout's) each stop the probe
  # with the signal's status, its children taken down, and what had finished
  # printed, as the table or the JSON asked for.
  def test_a_signal_stops_it_with_what_had_finished
    {
      [:TERM, "--quick", "--json", "--check", "wait_cost,lock_release"] => [143, lambda do |output|
        document = JSON.parse(output)
        assert_equal %w[wait_cost], document["checks"].keys
        assert_equal [%w[lock_release], "SIGTERM", false], document.values_at("interrupted", "signal", "holds")
      end],
      [:HUP, "--quick", "--check", "wait_cost,lock_release"] => [129, lambda do |output|
        # Whether wait_cost holds on a loaded machine is its own check's
        # business; this one is about what a signal leaves printed.
        assert_match(/^Cost of waiting: .*^INTERRUPTED by SIGHUP: [01] of 1 finished checks hold; lock_release did not finish$/m,
                     output)
      end],
      [:INT, "--json", *USLEEP, "--call", "Usleep::RELEASING.call(60_000_000)"] => [130, lambda do |output|
        document = JSON.parse(output)
        assert_equal ["stopped by SIGINT before the call was measured", "SIGINT", "interrupted", false],
                     document.values_at("error", "signal", "verdict", "holds")
      end],
      [:TERM, *USLEEP, "--call", "Usleep::RELEASING.call(60_000_000)"] => [143, lambda do |output|
        assert_match(/^STOPPED  stopped by SIGTERM before the call was measured\n\nINTERRUPTED \(exit 143\)$/, output)
      end]
    }.each do |(signal, *args), (exit_status, expect)|
      reader, writer = pipe
      io = IO.popen(ruby_command(EXE, *args), err: writer)
      writer.close
      children = measuring(io, args.include?("--call") ? 1 : 2)
      Process.kill(signal, io.pid)
      output, status = finish_child(io, "gvl-probe after SIG#{signal}")
      assert_equal exit_status, status.exitstatus, "SIG#{signal} #{args.join(' ')}: #{output}"
      assert_match(/\Agvl-probe: stopped by SIG#{signal}; what had finished follows$/, reader.read)
      expect.call(output)
      children.each { |pid| refute running?(pid), -> { "child #{pid} outlived the probe: #{command_line(pid)}" } }
    end
  end

  # A reader that has gone ends the probe quietly, as it ends other tools.
  def test_a_reader_that_has_gone_ends_it_quietly
    reader, writer = pipe
    errors, errors_writer = pipe
    pid = Process.spawn(*ruby_command(EXE, "--call", "1"), out: writer, err: errors_writer)
    [reader, writer, errors_writer].each(&:close)
    _, status = within(60, "gvl-probe into a closed pipe") { Process.wait2(pid) }
    assert_equal 141, status.exitstatus
    assert_empty errors.read
  end

  # Killed outright, the probe takes its children with it.
  def test_a_probe_killed_outright_leaves_nothing_behind
    io = probe(*USLEEP, "--call", "Usleep::HOLDING.call(600_000_000)")
    children = measuring(io)
    Process.kill(:KILL, io.pid)
    finish_child(io, "gvl-probe after SIGKILL")
    deadline = now + PROMPTLY
    sleep 0.05 while children.any? { running?(_1) } && now < deadline
    children.each { |pid| refute running?(pid), -> { "child #{pid} outlived the probe: #{command_line(pid)}" } }
  end

  # Each case ends in its one line, or its one JSON object, and its exit
  # status, with nothing it started left running.
  def test_hostile_input
    {
      ["--call", "$f ||= fork { sleep 1000 }; sleep 0.01"] => [1, ->(d) { assert_nil d["error"], d.inspect }],
      ["--call", "fork { Process.setsid; sleep 1000 }; IO.select([IO.pipe.first])", "--deadline", "30"] =>
        [0, ->(d) { assert d["holds"], d.inspect }],
      ["--call", '$stderr.write("\xff\xfe oops\n".b); exit!(3)'] =>
        [1, ->(d) { assert_equal "its interpreter exited with status 3 without a result: \uFFFD\uFFFD oops", d["error"] }],
      ["--call", 'IO.for_fd(3).syswrite("stray"); exit!(0)'] =>
        [1, lambda { |d|
              assert_match(/\Aits interpreter (exited with status 0 with|sent) an unreadable reply, beginning "stray"/, d["error"])
            }],
      # The reply is refused at once; the calls would write on and fill it.
      ["--call", 'IO.for_fd(3, autoclose: false).write("garbage\n")'] =>
        [1, lambda { |d|
              assert_equal 'its interpreter sent an unreadable reply, beginning "garbage", and was stopped at once', d["error"]
            }],
      ["--call", "sleep", "--deadline", "1.5"] =>
        [1, ->(d) { assert_match(/\Adid not finish within the 1\.5 s that --deadline set: too short for it, or /, d["error"]) }]
    }.each do |args, (exit_status, expect)|
      before = Procfs.descendants([Process.pid])
      document, status = call(*args)
      assert_equal exit_status, status, args.inspect
      expect.call(document)
      left = Procfs.descendants([Process.pid]) - before
      assert_empty left.select { running?(_1) }.map { command_line(_1) }, "left running after #{args.inspect}"
      sleeping = Procfs.all.select { |process| command_line(process.pid).start_with?("sleep 1000") }
      assert_empty sleeping.select { running?(_1.pid) }
                           .map(&:pid), args.inspect
    end
  end

  def test_a_report_that_cannot_be_written_is_an_error_of_its_own
    reader, writer = pipe
    pid = Process.spawn(*ruby_command(EXE, "--quick", "--check", "wait_cost", "--json"), out: "/dev/full", err: writer)
    writer.close
    output = within(60, "gvl-probe > /dev/full") { reader.read }
    _, status = Process.wait2(pid)
    assert_equal 74, status.exitstatus, output
    assert_match(/\Agvl-probe: could not write the report: No space left on device/, output)
  end

  # Without the extension, the command line still answers, and says in one
  # line what is missing; so does the test suite.
  def test_without_the_extension
    Dir.mktmpdir do |dir|
      lib = File.join(dir, "lib")
      FileUtils.mkdir_p(lib)
      lib_of_checkout = CallWithoutGvl::Child::Ruby::LIB
      FileUtils.cp_r([File.join(lib_of_checkout, "call_without_gvl"), File.join(lib_of_checkout, "call_without_gvl.rb")], lib)
      Dir.glob(File.join(lib, "**/*.so")).each { File.delete(_1) }
      run = lambda do |*args|
        IO.popen({ "RUBYLIB" => nil, "RUBYOPT" => nil }, [RbConfig.ruby, "-I", lib, *args], err: %i[child out])
          .then { |io| finish_child(io, args.join(" ")) }
      end
      [[["--help"], 0, /\AUsage: gvl-probe/], [["--bogus"], 2, /invalid option: --bogus/],
       [["--quick"], 1, /\Agvl-probe: the call_without_gvl extension is not built: run `rake compile`/]].each do |args, code, text|
        output, status = run.call(EXE, *args)
        assert_equal code, status.exitstatus, output
        assert_match text, output
      end
      output, status = run.call("-I", File.expand_path("..", __dir__), "-e", 'require "test_helper"')
      refute status.success?
      assert_match(/\AThe test suite stops here: the call_without_gvl extension is not built/, output)
    end
  end

  def call(*args, seconds: 120)
    finish_child(probe("--json", *args), "gvl-probe #{args.join(' ')}", seconds).then do |output, status|
      [JSON.parse(output), status.exitstatus]
    end
  end

  def test_call_answers_for_a_call_that_releases_the_lock_and_that_every_interrupt_ends
    document, status = call("--call", "IdleWait.wait", "-I", FIXTURES, "-r", "idle_wait")
    assert_equal 0, status, document.inspect
    assert_equal %w[call interpreter lock_release thread_events counter longest_hold interrupts offload verdict holds],
                 document.keys
    offload = document["offload"]
    if offload["available"]
      refute offload["offloaded"], "a wait in IO.select is not handed to the scheduler"
      assert_equal 0, offload["operations"]
    else
      assert_equal CallWithoutGvl::Offload::REASON, offload["reason"]
    end
    assert document["lock_release"]["releases"]
    events = document["thread_events"]
    if events["available"]
      assert_equal %w[available held released waiting releases longest_hold], events.keys
      assert_operator events["releases"], :>=, 1
      assert_operator events["released"], :>, events["held"]
    else
      assert_equal %w[available reason], events.keys
    end
    hold = document["longest_hold"]
    assert_equal events["available"] ? "thread events" : "counter", hold["basis"]
    assert_kind_of Float, hold["longest"]
    assert_equal %w[raise kill timeout], document["interrupts"].keys
    assert_equal "holds", document["verdict"]
    document["interrupts"].each_value do |interrupt|
      assert_equal "ended", interrupt["outcome"]
      assert_operator interrupt["latency"], :<, 1
      assert_match(/ended the block [\d.]+ ms after the interrupt at most/, interrupt["reason"])
    end
  end

  # Each verdict has an exit status of its own.
  def test_call_answers_for_calls_that_keep_the_lock_no_interrupt_ends_or_raise
    {
      ["Usleep::HOLDING.call(1_000)", *USLEEP] => [3, lambda do |document|
        refute document["lock_release"]["releases"]
        assert document["lock_release"]["keeps"]
        refute document["counter"]["releases"]
        assert_operator document["longest_hold"]["longest"], :>=, 0.001 * 0.9
        assert_equal %w[never_blocked], document["interrupts"].values.map { _1["outcome"] }.uniq
      end],
      ["Usleep::RELEASING.call(1_000_000)", *USLEEP] => [4, lambda do |document|
        assert document["lock_release"]["releases"]
        document["interrupts"].each do |by, interrupt|
          assert_equal "ended_by_itself", interrupt["outcome"], by
          assert_match(/did not get the block out: it ended by itself [\d.]+ ms after the interrupt/, interrupt["reason"])
        end
      end],
      # For good, as far as the deadline goes: only another process can tell.
      ["Usleep::HOLDING.call(600_000_000)", *USLEEP, "--deadline", "3"] => [1, lambda do |document|
        assert_equal "did not finish within the 3 s that --deadline set: too short for it, or a call that keeps the lock " \
                     "stops every thread", document["error"]
      end],
      ['raise ArgumentError, "not today"'] => [5, lambda do |document|
        assert_equal "the call raised ArgumentError: not today", document["error"]
        assert_equal "ArgumentError", document["raised"]
      end],
      ["1 +"] => [5, ->(document) { assert_match(/\Athe call raised SyntaxError: /, document["error"]) }]
    }.each do |(expression, *args), (exit_status, expect)|
      document, status = nil
      took = elapsed { document, status = call("--call", expression, *args) }
      assert_equal exit_status, status, expression
      refute document["holds"]
      expect.call(document)
      assert_operator took, :<, 60, expression
    end
  end

  def test_call_usage
    [
      %w[--call 1 --check wait_cost], %w[--call 1 --quick], %w[-r fiddle], %w[-I lib --quick]
    ].each do |argv|
      status, _, err = cli(argv)
      assert_equal 2, status, argv.join(" ")
      assert_match(/--call measures one expression|-r and -I go with --call/, err)
    end
  end

  # Every Ruby process of the command is watched, the document gathers
  # their reports, and the command's exit status is the probe's.
  def test_watch_runs_the_command_under_the_watch_and_keeps_its_exit_status
    skip CallWithoutGvl::Watch::REASON if CallWithoutGvl::Watch::REASON

    stalls = File.join(FIXTURES, "stalls.rb")
    script = "exit(system(RbConfig.ruby, #{stalls.dump}) ? 3 : 9)"
    io = scope.adopt(IO.popen(ruby_command(EXE, "--watch", "--threshold", "10", "--json", "--", RbConfig.ruby, "-e", script),
                              err: File::NULL))
    output, status = finish_child(io, "gvl-probe --watch", 120)
    assert_equal 3, status.exitstatus, output
    reports = JSON.parse(output).fetch("processes").map { _1.fetch("report") }
    assert_equal [0.01], reports.map { _1["threshold"] }.uniq
    assert_equal 2, reports.size
    assert_match(/stalls\.rb:\d+:in /, reports.flat_map { _1["places"] }.map { _1["location"] }.join(" "))
    status, out, err = cli(["--watch", "--", "/nonexistent/ruby"])
    assert_equal [127, ""], [status, out]
    assert_match(%r{\Agvl-probe: /nonexistent/ruby: No such file or directory}, err)
  end

  # SIGTERM to the probe reaches the command, which reports as it ends.
  def test_watch_passes_sigterm_on_to_the_command
    reader, writer = pipe
    command = ruby_command(EXE, "--watch", "--", RbConfig.ruby, "-e", "puts :up; $stdout.flush; sleep")
    pid = Process.spawn(*command, out: writer, err: writer)
    scope.child(pid)
    writer.close
    started = within { reader.gets("up\n") }
    assert_equal "up\n", started&.lines&.last
    Process.kill(:TERM, pid)
    _, status = within(60, "gvl-probe --watch, stopped") { Process.wait2(pid) }
    assert_equal 143, status.exitstatus
    assert_match(/^call_without_gvl watch: /, started + within { reader.read }) # its report, or why there is none
  end

  # The real thing, quickly: structure only, the figures are the benchmarks'.
  def test_a_quick_json_run_has_every_key
    io = probe("--quick", "--json", "--trials", "5")
    output, status = finish_child(io, "gvl-probe --quick", 240)
    document = JSON.parse(output)
    assert_includes [0, 1], status.exitstatus
    assert_equal status.exitstatus.zero?, document["holds"]
    assert_equal %w[interpreter settings checks holds], document.keys
    assert_equal %w[version description platform ruby scheduler RUBY_MN_THREADS processors], document["interpreter"].keys
    assert_equal({ "quick" => true, "trials" => 5, "deadline" => 30, "checks" => NAMES }, document["settings"])

    checks = document["checks"]
    assert_equal NAMES, checks.keys
    checks.each do |name, check|
      assert_nil check["error"], name
      assert_includes [true, false], check["holds"]
      assert_kind_of String, check["bound"]
      assert_kind_of Float, check["seconds"]
    end
    stats = %w[p50 p90 p99 max]
    assert_equal %w[sleep runnable_sleep ubf_async_safe busy], checks["lock_release"]["rates"].keys
    events = checks["lock_release"]["events"]
    if events["available"]
      %w[runnable_sleep ubf_async_safe].each { assert_equal %w[releases_per_call share_released], events[_1].keys }
    else
      assert_equal CallWithoutGvl::Lock::Events.reason, events["reason"]
    end
    latency = checks["wakeup_latency"]["latency"]
    assert_equal CallWithoutGvl::Probe::Waits::INTERRUPTS.keys, latency.keys
    latency.each_value { |by_wait| by_wait.each_value { |summary| assert_equal stats, summary.keys } }
    signal = checks["signal_path"]
    assert_equal %w[ubf_async_safe self_pipe_select], signal["latency"].keys
    assert_equal %w[before during reference], signal["native_threads"].keys
    assert_equal %w[ubf_async_safe sleep], checks["wait_cost"]["cpu_per_thread_per_second"].keys
    sleeping = checks["runnable_sleep"]
    assert_equal %w[0.001 0.01 0.1], sleeping["overshoot"].keys
    [*sleeping["overshoot"].values, sleeping["interruption"], sleeping["call_cost"]].each do |by_wait|
      assert_equal %w[runnable_sleep io_select sleep], by_wait.keys
    end
    assert_equal 5, sleeping["comparisons"].size
    sleeping["comparisons"].each { |c| assert_equal %w[figure runnable_sleep reference spread ratio], c.keys }
    offload = checks["offload"]
    if offload["available"]
      assert_equal %w[zlib_deflate runnable_sleep], offload["calls"].keys
      assert offload["holds"], offload.inspect
    else
      assert offload["unavailable"]
      assert_equal CallWithoutGvl::Offload::REASON, offload["bound"]
    end
  end
end
