# frozen_string_literal: true

require_relative "../test_helper"
require "json"
require "tmpdir"
require_relative "../../bench/comparison"

# Probe documents side by side: the figures that the comparison picks out,
# each beside its reference as a ratio, and the picture.
class TestComparison < Minitest::Test
  Comparison = CallWithoutGvl::Bench::Comparison

  def stats(millis) = { "p50" => millis / 1000.0, "p90" => millis / 1000.0, "p99" => millis / 500.0, "max" => millis / 500.0 }

  # A probe document with the keys the comparison reads: the extension's
  # figures are +ext+ ms, the references +ref+ ms.
  def document(ext, ref)
    latency = Comparison::INTERRUPTS.to_h { |kind| [kind, { "ubf_async_safe" => stats(ext), "sleep" => stats(ref) }] }
    samples = Comparison::INTERRUPTS.to_h { |kind| [kind, { "ubf_async_safe" => [ext / 2000.0, ext / 1000.0] }] }
    comparisons = ["overshoot of 0.001 s", "overshoot of 0.01 s", "overshoot of 0.1 s", "Thread#raise latency", "call cost"]
                  .map { |figure| { "figure" => figure, "runnable_sleep" => ext / 1000.0, "reference" => ref / 1000.0 } }
    { "interpreter" => { "version" => "3.9.0" },
      "checks" => {
        "lock_release" => { "ratios" => { "runnable_sleep" => 1.0, "ubf_async_safe" => 0.98, "busy" => 0.02 } },
        "wakeup_latency" => { "latency" => latency, "samples" => samples },
        "signal_path" => { "latency" => { "ubf_async_safe" => stats(ext), "self_pipe_select" => stats(ref) },
                           "native_threads" => { "during" => 1, "reference" => 1 } },
        "wait_cost" => { "cpu_per_thread_per_second" => { "ubf_async_safe" => 0.002, "sleep" => 0.001 } },
        "runnable_sleep" => { "comparisons" => comparisons,
                              "call_cost" => { "io_select" => stats(ref), "sleep" => stats(ref) } }
      } }
  end

  def comparison = Comparison.new("A" => document(5.0, 0.05), "B" => document(1.0, 1.0), "C" => { "checks" => {} })

  def test_a_column_per_run_and_a_line_per_figure_beside_its_reference
    header, *lines = comparison.rows
    assert_equal ["figure", "ratio against", "A", "B", "C"], header
    assert_equal comparison.figures.size, lines.size
    by_name = lines.to_h { |name, *cells| [name, cells] }
    assert_equal ["Kernel#sleep", "0.98", "0.98", "-"], by_name["lock release, ubf_async_safe"]
    assert_equal ["Kernel#sleep", "5.000 (100.00)", "1.000 (1.00)", "-"], by_name["wake-up p50, Thread#kill, ms"]
    assert_equal ["IO.select, trap writes", "10.000 (100.00)", "2.000 (1.00)", "-"], by_name["signal path p99, ms"]
    assert_equal ["IO.select", "5000.00 (100.00)", "1000.00 (1.00)", "-"], by_name["runnable_sleep call cost, us"]
    assert_equal ["", "50.00", "1000.00", "-"], by_name["call cost of IO.select(nil, nil, nil, 0), us"]
  end

  # Each column is labelled from its document; two of a kind stay apart.
  def test_columns_are_labelled_from_the_documents
    Dir.mktmpdir do |dir|
      interpreters = [{ "version" => "3.3.8", "scheduler" => "M:N", "ruby" => "/usr/bin/ruby" },
                      { "version" => "3.9.0", "scheduler" => "1:1", "ruby" => "/opt/ruby/bin/ruby" },
                      { "version" => "3.9.0", "scheduler" => "1:1", "ruby" => "/opt/other/bin/ruby" },
                      { "version" => "3.9.0", "scheduler" => "1:1", "ruby" => "/opt/other/bin/ruby" }]
      paths = interpreters.each_with_index.map do |interpreter, i|
        File.join(dir, "#{i}.json").tap { File.write(_1, JSON.generate(document(1.0, 1.0).merge("interpreter" => interpreter))) }
      end
      assert_equal ["3.3.8 M:N", "3.9.0 1:1 at /opt/ruby/bin/ruby", "3.9.0 1:1 at /opt/other/bin/ruby (3)",
                    "3.9.0 1:1 at /opt/other/bin/ruby (4)"], Comparison.load(paths).rows.first.drop(2)
    end
  end

  def test_markdown_has_the_same_table_and_the_machine
    markdown = comparison.to_markdown("a test machine")
    assert_includes markdown, "on a test machine"
    table = markdown.lines.grep(/\A\|/)
    assert_equal comparison.rows.size + 1, table.size
    assert table.all? { |line| line.count("|") == 6 }, table.join
  end

  def test_the_picture_is_drawn_by_gnuplot
    skip "gnuplot is not installed (Debian: gnuplot-nox)" unless system("command -v gnuplot >/dev/null")
    Dir.mktmpdir do |dir|
      path = File.join(dir, "comparison.svg")
      Comparison.new("A" => document(5.0, 0.05), "B" => document(1.0, 1.0)).draw(path)
      svg = File.read(path)
      assert_match(/\A<\?xml.*<svg/m, svg)
      %w[ubf_async_safe busy A B].each { |text| assert_includes svg, text }
    end
  end
end
