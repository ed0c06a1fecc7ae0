# frozen_string_literal: true

require_relative "../test_helper"
require "json"
require "tmpdir"
require "call_without_gvl/watch/run"

# The watch over whole programs, each run in a child interpreter of its own
# as a user runs it: ruby -rcall_without_gvl/watch.
class TestWatch < CallWithoutGvlTest
  Watch = CallWithoutGvl::Watch
  FIXTURE = File.expand_path("../fixtures/stalls.rb", __dir__)
  # The fixture's lines: two calls that keep the lock, one wait without it.
  LINES = ["# the first stall", "# the second stall", "# no stall"].to_h do |marker|
    [marker.delete_prefix("# "), File.foreach(FIXTURE).find_index { _1.end_with?("#{marker}\n") } + 1]
  end
  SLOW = 60 # seconds a child may take on a loaded machine

  def setup
    super
    skip Watch::REASON if Watch::REASON
  end

  # Runs +args+ under the watch with +settings+, and returns the output,
  # the exit status and the report as data.
  def watched(*args, settings: "")
    Dir.mktmpdir do |dir|
      json = File.join(dir, "report.json")
      env = { Watch::Run::VARIABLE => [settings, "json=#{json}"].reject(&:empty?).join(",") }
      io = scope.adopt(IO.popen(env, ruby_command("-rcall_without_gvl/watch", *args), err: %i[child out]))
      output, status = finish_child(io, "the watched program", SLOW)
      [output, status, File.exist?(json) ? JSON.parse(File.read(json)) : nil]
    end
  end

  def calls(report) = report.fetch("places").select { _1["kind"] == "call" }

  # On a loaded machine a thread that the system takes off the processor
  # while it holds the lock stalls the others too, wherever it is: so other
  # places may show up, but never the wait without the lock.
  def test_the_fixture_s_two_stalls_are_found_with_their_lines_and_the_wait_without_the_lock_is_not
    { "main" => [], "a worker" => ["a worker"] }.each do |thread, args|
      output, status, report = watched(FIXTURE, *args)
      assert status.success?, output
      places = calls(report).select { _1["threads"] == [thread] }
                            .to_h { [_1["location"].to_s[/stalls\.rb:(\d+):in /, 1].to_i, _1] }
      assert_equal [LINES.fetch("the first stall"), LINES.fetch("the second stall")],
                   places.keys.intersection(LINES.values).sort, output
      refute_includes output, "stalls.rb:#{LINES.fetch('no stall')}:"
      fiddle = places.fetch(LINES.fetch("the first stall"))
      assert_operator fiddle["longest"], :>=, 0.025, "the 30 ms call: #{output}"
      assert_operator fiddle["longest"], :<, 1.0, "the 30 ms call: #{output}"
      assert_match(/^call_without_gvl watch: \d+ calls held the GVL past 5\.000 ms/, output)
    end
  end

  def test_the_program_keeps_its_exit_status_its_error_and_its_own_exit_hooks
    output, status, = watched("-e", "at_exit { puts 'own hook' }; exit 3")
    assert_equal 3, status.exitstatus, output
    assert_includes output, "own hook"
    output, status, = watched("-e", "raise 'its own error'")
    assert_equal 1, status.exitstatus, output
    assert_includes output, "its own error (RuntimeError)"
    assert_includes output, "call_without_gvl watch: 0 calls"
    # A second watch is refused in a line; a stderr gone by the exit costs
    # the report, not the status.
    second = "CallWithoutGvl::Watch::Run.session; $stderr.close; exit 6"
    output, status, = watched("-e", second)
    assert_equal 6, status.exitstatus, output
    assert_includes output, "a watch of this process is running already; the program runs unwatched"
  end

  def test_fork_thread_churn_and_a_full_table_of_threads_neither_crash_nor_lose_count
    script = <<~RUBY
      pid = fork { Thread.new { sleep 0.01 }.join }
      Process.wait(pid)
      exit 5 unless $?.success?
      3000.times.each_slice(100) { |slice| slice.map { Thread.new { Thread.pass } }.each(&:join) }
      queue = Queue.new
      threads = Array.new(300) { Thread.new { queue.pop } }
      sleep 0.2
      300.times { queue << 1 }
      threads.each(&:join)
    RUBY
    output, status, report = watched("-e", script, settings: "trace=#{File::NULL}")
    assert status.success?, output
    assert_equal 1, output.scan("call_without_gvl watch:").size, "the forked child reports nothing: #{output}"
    assert_operator report["slots_full"], :>, 0, output
    assert_match(/slots full \d+/, output)
  end

  # Under GC.stress every object made costs a full collection, which holds
  # the lock past the threshold: a watch that made objects to find where
  # the holder was would feed on itself, a hundredfold.
  def test_a_program_under_gc_stress_collects_about_as_often_watched_as_not
    script = <<~RUBY
      require "call_without_gvl"
      before = GC.count
      GC.stress = true
      20.times { Bug::Thread.runnable_sleep(0) }
      5.times { Bug::Thread.ubf_async_safe(-1) rescue nil }
      GC.stress = false
      puts "collections: \#{GC.count - before}"
    RUBY
    io = scope.adopt(IO.popen(ruby_command("-e", script), err: %i[child out]))
    alone = Integer(finish_child(io).first[/collections: (\d+)/, 1])
    output, status, report = watched("-e", script)
    assert status.success?, output
    assert_operator Integer(output[/collections: (\d+)/, 1]), :<, (2 * alone) + 50, output
    assert_kind_of Integer, report["unanswered_under_gc_stress"]
  end

  def test_settings_that_are_wrong_say_so_in_one_line_and_the_program_runs_unwatched
    { "bogus" => 'unknown setting "bogus"', "threshold=0" => "it must be above 0",
      "threshold=fast" => "give milliseconds", "trace=" => "trace needs a value" }.each do |settings, says|
      io = scope.adopt(IO.popen({ Watch::Run::VARIABLE => settings },
                                ruby_command("-rcall_without_gvl/watch", "-e", "exit 4"), err: %i[child out]))
      output, status = finish_child(io)
      assert_equal 4, status.exitstatus, settings
      assert_equal 1, output.lines.size, output
      assert_includes output, says
      assert_includes output, "the program runs unwatched"
    end
  end
end

# What a watch says where the interpreter has no thread events to watch.
class TestWatchUnavailable < CallWithoutGvlTest
  def test_it_says_so_in_one_line_and_the_program_runs_unwatched
    skip "the watch is available here" unless CallWithoutGvl::Watch::REASON

    io = scope.adopt(IO.popen(ruby_command("-rcall_without_gvl/watch", "-e", "exit 4"), err: %i[child out]))
    output, status = finish_child(io)
    assert_equal 4, status.exitstatus
    assert_equal ["call_without_gvl watch: #{CallWithoutGvl::Watch::REASON}; the program runs unwatched\n"], output.lines
  end
end

# The trace, read back as Perfetto and chrome://tracing read it.
class TestWatchTrace < CallWithoutGvlTest
  Watch = CallWithoutGvl::Watch
  SCHEMA = JSON.parse(File.read(File.expand_path("../fixtures/trace.schema.json", __dir__)))

  def setup
    super
    skip Watch::REASON if Watch::REASON
  end

  # The errors of +value+ against the parts of JSON Schema that SCHEMA uses.
  def violations(value, schema, at = "$")
    errors = []
    errors << "#{at}: not one of #{schema['enum']}" if schema["enum"] && !schema["enum"].include?(value)
    type = { "object" => Hash, "array" => Array, "string" => String, "integer" => Integer, "number" => Numeric }
    return errors << "#{at}: not #{schema['type']}" if schema["type"] && !value.is_a?(type.fetch(schema["type"]))

    errors << "#{at}: below #{schema['minimum']}" if schema["minimum"] && value < schema["minimum"]
    if value.is_a?(Hash)
      errors.concat((schema["required"] || []).reject { value.key?(_1) }.map { "#{at}: no #{_1}" })
      (schema["properties"] || {}).each do |key, sub|
        errors.concat(violations(value[key], sub, "#{at}.#{key}")) if value.key?(key)
      end
    end
    value.each_with_index { |item, i| errors.concat(violations(item, schema["items"], "#{at}[#{i}]")) } if value.is_a?(Array)
    errors
  end

  def test_the_fixture_s_trace_is_valid_with_every_span_ended_and_the_stalls_marked_where_they_were_made
    Dir.mktmpdir do |dir|
      path = File.join(dir, "trace.json")
      env = { Watch::Run::VARIABLE => "trace=#{path}" }
      io = scope.adopt(IO.popen(env, ruby_command("-rcall_without_gvl/watch", TestWatch::FIXTURE), err: %i[child out]))
      output, status = finish_child(io, "the watched fixture", TestWatch::SLOW)
      assert status.success?, output
      assert_includes output, "trace written to #{path}"
      trace = JSON.parse(File.read(path))
      assert_empty violations(trace, SCHEMA).first(5)
      events = trace["traceEvents"]
      spans = events.select { _1["cat"] == "gvl" }
      assert_equal %w[held released waiting], spans.map { _1["name"] }.uniq.sort
      assert(spans.all? { _1.key?("ts") && _1.key?("dur") }, "every span has its start and its length")
      named = events.select { _1["ph"] == "M" }.to_h { [_1["tid"], _1["args"]["name"]] }
      assert_equal named.keys.sort, events.map { _1["tid"] }.uniq.sort, "every track is named"
      stalls = events.select { _1["cat"] == "stall" }
      assert(stalls.any? { _1["args"]["location"].include?("stalls.rb:#{TestWatch::LINES.fetch('the first stall')}:") },
             stalls.inspect)
    end
  end
end
