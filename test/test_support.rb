# frozen_string_literal: true

require_relative "test_helper"
require "call_without_gvl/support/stats"

class TestStats < Minitest::Test
  Stats = CallWithoutGvl::Support::Stats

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
    assert_in_delta 0.5, Stats.median_ratio([1, 2, 9], [2, 4, 0])
  end
end
