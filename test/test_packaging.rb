# frozen_string_literal: true

require_relative "test_helper"
require "tmpdir"

class TestPackaging < CallWithoutGvlTest
  ROOT = File.expand_path("..", __dir__)
  # A child that sees neither this checkout's lib/ nor our load path.
  CLEAN_ENV = { "RUBYLIB" => nil, "RUBYOPT" => nil }.freeze

  def run_ok(*command, **options)
    output = IO.popen(CLEAN_ENV.merge(command.first.is_a?(Hash) ? command.shift : {}), command,
                      err: %i[child out], **options, &:read)
    assert $?.success?, "#{command.join(' ')} failed:\n#{output}"
    output
  end

  def gem_command
    File.join(RbConfig::CONFIG["bindir"], RbConfig::CONFIG["ruby_install_name"].sub("ruby", "gem"))
  end

  def test_the_gem_builds_installs_offline_and_loads_from_anywhere
    files = Gem::Specification.load(File.join(ROOT, "call_without_gvl.gemspec")).files
    assert_empty files.grep(%r{\Abench/|/(comparison|machine)\.rb\z}), "bench-only code in the gem"
    Dir.mktmpdir do |dir|
      gem = File.join(dir, "call_without_gvl.gem")
      home = File.join(dir, "home")
      run_ok(gem_command, "build", "call_without_gvl.gemspec", "--output", gem, chdir: ROOT)
      run_ok(gem_command, "install", "--local", "--no-document", "--install-dir", home, gem)
      gem_env = { "GEM_HOME" => home, "GEM_PATH" => home }
      loaded = run_ok(gem_env, RbConfig.ruby, "-e", <<~RUBY, chdir: dir)
        require "call_without_gvl"
        print $LOADED_FEATURES.grep(/call_without_gvl[.]so/).join(","), " ", CallWithoutGvl::VERSION, " ",
              Bug::Thread.runnable_sleep(0).inspect
      RUBY
      assert_match %r{\A#{Regexp.escape(File.realpath(home))}/\S*/call_without_gvl/call_without_gvl\.so #{Regexp.escape(CallWithoutGvl::VERSION)} nil\z},
                   loaded
      # What authors of other extensions use: the assertions, which load
      # neither the methods nor the probe and its children, and the probe.
      assertions = run_ok(gem_env, RbConfig.ruby, "-e", <<~RUBY, chdir: dir)
        require "call_without_gvl/assertions"
        print CallWithoutGvl::Assertions.instance_methods.sort.join(" "), " | ",
              $LOADED_FEATURES.grep(%r{call_without_gvl([.]so|/(child|probe)/)}).join(" ")
      RUBY
      assert_equal "assert_holds_gvl_at_most assert_interruptible assert_offloaded assert_releases_gvl refute_interruptible " \
                   "refute_offloaded refute_releases_gvl | ", assertions
      probe = run_ok(gem_env, RbConfig.ruby, File.join(home, "bin/gvl-probe"), "--call", "sleep", chdir: dir)
      assert_match(/^  PASS  the call releases the lock/, probe)
    end
  end

  # The matrix's rows are one table, which the development notes list too.
  def test_the_development_notes_list_the_matrix_rows
    rows = File.readlines(File.join(ROOT, "script/matrix-rows")).grep_v(/\A#/).map(&:split).reject(&:empty?).map(&:first)
    table = File.read(File.join(ROOT, "docs/development.md"))[/^\| row \|.*?\n\n/m]
    listed = table.lines.grep(/\A\|/).drop(2).flat_map { |line| line.split("|")[1].scan(/`([^`]+)`/).flatten }
    assert_equal rows.sort, listed.sort
  end

  def test_rdoc_renders_a_call_seq_for_each_method
    Dir.mktmpdir do |dir|
      sources = Dir[File.join(ROOT, "ext/*/*.cpp")]
      run_ok(RbConfig.ruby, "-rrdoc", "-e", "RDoc::RDoc.new.document(ARGV)", "--", "--quiet", "--op", File.join(dir, "doc"),
             *sources)
      {
        "Bug/Thread.html" => ["runnable_sleep(timeout) &rarr; nil", "ubf_async_safe(notify_fd) &rarr; nil"],
        "CallWithoutGvl/GvlEvents/Meter.html" => ["start &rarr; meter", "stop &rarr; meter", "recording? &rarr; true or false",
                                                  "split &rarr; seconds", "phase &rarr; {phase:, since:}",
                                                  "read &rarr; {held:, released:, waiting:, releases:, longest_hold:}"]
      }.each do |page, call_seqs|
        html = File.read(File.join(dir, "doc", page))
        call_seqs.each { |call_seq| assert_includes html, call_seq, page }
      end
    end
  end
end
