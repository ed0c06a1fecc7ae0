# frozen_string_literal: true

require_relative "../test_helper"

# Load, and the interpreter's hard ways of ending waits (exit, fork, a storm of
# signals), bounded in time.
class TestLoad < CallWithoutGvlTest
  def rss_kib = File.read("/proc/self/status")[/^VmRSS:\s+(\d+)/, 1].to_i

  def open_descriptors = Dir.children("/proc/self/fd").size

  def test_many_waits_woken_at_random_by_a_mix_of_interrupts
    random = Random.new(Minitest.seed)
    waiters = Array.new(200) { waiter }
    sleepers = Array.new(50) { sleeper }
    plan = (waiters.map(&:first) + sleepers).map { |t| [t, INTERRUPTS.keys.sample(random: random)] }
    plan.shuffle(random: random).each do |t, name|
      sleep(random.rand * 0.002)
      INTERRUPTS.fetch(name).first.call(t)
    end
    plan.each { |t, name| assert_ending INTERRUPTS.fetch(name).last, t, name }
    waiters.each { |_, reader| assert_equal :wait_readable, reader.read_nonblock(1, exception: false), "a second byte" }
  end

  def test_a_storm_of_trapped_signals_ends_every_wait
    calls = 500
    child = ruby_child(<<~RUBY)
      $stdout.sync = true
      traps = 0
      trap("USR1") { traps += 1 }
      puts "ready"
      #{calls}.times do
        Bug::Thread.ubf_async_safe($stdout.fileno)
        Bug::Thread.runnable_sleep(#{LONG})
      end
      print "done ", traps
    RUBY
    assert_equal "ready\n", within { child.gets }
    output = +""
    deadline = now + 60
    until output.include?("done")
      flunk "the child hung after #{output.count("\0")} waits" if now > deadline
      Process.kill(:USR1, child.pid)
      output << child.read_nonblock(4096, exception: false).then { |read| read.is_a?(String) ? read : "" }
      sleep 0.001
    end
    output << within { child.read }
    child.close
    assert $?.success?, output
    assert_equal "\0" * calls, output[/\A\0*/], "one byte per ubf_async_safe call"
    assert_operator Integer(output[/done (\d+)/, 1]), :>=, 2 * calls
  end

  def test_interpreter_exit_while_threads_wait
    child = ruby_child(<<~RUBY)
      pipes = Array.new(5) { IO.pipe }
      pipes.each { |_, writer| Thread.new { Bug::Thread.ubf_async_safe(writer.fileno) } }
      sleepers = Array.new(5) { Thread.new { Bug::Thread.runnable_sleep(#{LONG}) } }
      pipes.each { |reader, _| reader.read(1) }
      Thread.pass until sleepers.all? { |t| t.status == "sleep" }
      exit 7
    RUBY
    took = elapsed { within { child.read } }
    child.close
    assert_equal 7, $?.exitstatus
    assert_operator took, :<, PROMPTLY
  end

  def test_fork_while_threads_wait
    waiting = Array.new(2) { waiter.first }
    sleeping = sleeper
    pid = fork do
      # Only this thread lives on in the child; both methods must still work.
      ok = Bug::Thread.runnable_sleep(0.01).nil?
      reader, writer = IO.pipe
      child_waiter = Thread.new { Bug::Thread.ubf_async_safe(writer.fileno) }
      ok &&= reader.read(1) == "\0"
      child_waiter.wakeup
      ok &&= child_waiter.join(5) && child_waiter.value.nil?
      exit!(ok ? 0 : 1)
    end
    scope.child(pid)
    _, status = within { Process.wait2(pid) }
    assert status.success?, "the forked child could not use both methods"
    (waiting + [sleeping]).each(&:wakeup).each { |t| assert_nil ending(t) }
  end

  def test_a_deferred_raise_comes_after_the_block
    %w[ubf_async_safe runnable_sleep].each do |method|
      reader, writer = pipe
      log = []
      deferring = thread do
        Thread.handle_interrupt(Object => :never) do
          log << (method == "ubf_async_safe" ? Bug::Thread.ubf_async_safe(writer.fileno) : Bug::Thread.runnable_sleep(LONG))
          log << :after_the_call
        end
        log << :after_the_block
      end
      if method == "ubf_async_safe"
        read_notification(reader)
      else
        Thread.pass until deferring.status == "sleep"
      end
      deferring.raise(IOError, "deferred")
      assert_instance_of IOError, ending(deferring), method
      assert_equal [nil, :after_the_call], log, method
    end
  end

  # Waits from several threads at once, each woken as soon as its byte says
  # it waits: +calls+ ubf_async_safe calls in all.
  def many_waits(calls, threads: 20)
    pipes = Array.new(threads) { pipe }
    workers = {}
    pipes.each do |reader, writer|
      workers[reader] = thread { (calls / threads).times { Bug::Thread.ubf_async_safe(writer.fileno) } }
    end
    deadline = now + 120
    while (live = workers.select { |_, worker| worker.alive? }).any?
      flunk "#{live.size} threads still wait" if now > deadline
      ready, = IO.select(live.keys, nil, nil, 0.1)
      ready&.each do |reader|
        reader.read_nonblock(1)
        workers.fetch(reader).wakeup
      end
    end
    workers.each_value(&:join)
  ensure
    pipes.flatten.each(&:close)
  end

  def test_ten_thousand_calls_leak_neither_memory_nor_descriptors
    calls = 10_000
    refused = lambda do |n|
      n.times do
        Bug::Thread.runnable_sleep(nil)
      rescue ArgumentError
        nil
      end
      n.times do
        Bug::Thread.ubf_async_safe(-1)
      rescue Errno::EBADF
        nil
      end
    end
    calls.times { Bug::Thread.runnable_sleep(0) }
    refused.call(calls / 10)
    many_waits(200)
    GC.start
    memory = rss_kib
    descriptors = open_descriptors

    calls.times { Bug::Thread.runnable_sleep(0) }
    refused.call(calls)
    many_waits(calls / 4)
    begin
      GC.stress = true
      refused.call(50)
      50.times { Bug::Thread.runnable_sleep(0) }
    ensure
      GC.stress = false
    end
    GC.start
    assert_equal descriptors, open_descriptors
    assert_operator rss_kib - memory, :<, 16 * 1024, "resident memory grew from #{memory} KiB"
  end
end
