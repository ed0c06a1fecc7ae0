# frozen_string_literal: true

require_relative "../test_helper"

class TestSurface < CallWithoutGvlTest
  METHODS = %i[runnable_sleep ubf_async_safe].freeze

  def test_bug_thread_is_a_module_nested_in_bug
    assert_instance_of Module, Bug
    assert_instance_of Module, Bug::Thread
    refute_same ::Thread, Bug::Thread
    assert_equal "Bug::Thread", Bug::Thread.name
    assert_same Bug::Thread, Bug.const_get(:Thread, false)
  end

  def test_exactly_two_singleton_methods_of_arity_one
    assert_equal METHODS, Bug::Thread.singleton_methods(false).sort
    METHODS.each { |name| assert_equal 1, Bug::Thread.method(name).arity, name }
    assert_empty Bug::Thread.instance_methods(false)
    assert_empty Bug::Thread.private_instance_methods(false)
    METHODS.each do |name|
      refute ::Thread.respond_to?(name), "Thread.#{name}"
      refute ::Thread.method_defined?(name), "Thread##{name}"
    end
  end

  def test_wrong_argument_counts_are_refused_before_anything_runs
    METHODS.product([[], [0, 0]]).each do |name, args|
      error = assert_raises(ArgumentError) { within { Bug::Thread.public_send(name, *args) } }
      assert_match(/wrong number of arguments \(given #{args.size}, expected 1\)/, error.message)
    end
  end
end

# What each shared object links against and exports, read with binutils. A
# build with the sanitizers (CALL_WITHOUT_GVL_SANITIZE=1, as script/row
# --sanitize makes it) differs in one thing, which these tests hold it to: it
# needs the sanitizer runtimes as well.
class TestSharedObject < CallWithoutGvlTest
  SANITIZED = ENV["CALL_WITHOUT_GVL_SANITIZE"] == "1"
  SANITIZER_RUNTIME = /\Alib(asan|ubsan)\.so\.\d+\z/
  # Each object by the end of its path, with its entry point.
  OBJECTS = { "/call_without_gvl/call_without_gvl.so" => "Init_call_without_gvl",
              "/call_without_gvl/gvl_events.so" => "Init_gvl_events" }.freeze

  def each_object
    OBJECTS.each do |name, entry|
      path = $LOADED_FEATURES.find { _1.end_with?(name) } || flunk("#{name} was not loaded from a .so")
      yield path, entry
    end
  end

  def tool(*command)
    output = IO.popen(command, err: %i[child out], &:read)
    assert $?.success?, "#{command.join(' ')} failed:\n#{output}"
    output
  end

  def test_needs_only_libc_and_the_sanitizer_runtimes_of_a_sanitized_build
    each_object do |path, _|
      needed = tool("readelf", "--dynamic", path).scan(/\(NEEDED\)\s+Shared library: \[(.+?)\]/).flatten
      runtimes, others = needed.partition { |library| library.match?(SANITIZER_RUNTIME) }
      # The thread events' object, built where there are none, calls nothing
      # of libc's at all.
      assert_includes [["libc.so.6"], []], others, path
      assert_equal ["libc.so.6"], others, path if path.end_with?("/call_without_gvl.so")
      if SANITIZED
        assert_equal %w[asan ubsan], runtimes.map { _1[SANITIZER_RUNTIME, 1] }.sort,
                     "built with the sanitizers, #{path} needs both runtimes"
      else
        assert_empty runtimes, "not built with the sanitizers, yet #{path} needs their runtimes"
      end
    end
  end

  def test_exports_only_the_entry_point
    each_object do |path, entry|
      assert_equal [entry], tool("nm", "-D", "--defined-only", "--format=just-symbols", path).split, path
    end
  end

  def test_refers_to_no_cxx_runtime
    each_object do |path, _|
      undefined = tool("nm", "-D", "--undefined-only", "--format=just-symbols", path).split.map { _1[/\A[^@]+/] }
      # __cxa_finalize is glibc's, called by the object's own start-up code.
      cxx = undefined.grep(/\A(_Z|__cxa_|__gxx_)/) - ["__cxa_finalize"]
      assert_empty cxx, path
    end
  end
end
