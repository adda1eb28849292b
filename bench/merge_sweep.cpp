// What -merge keeps of a block damaged in every take, on seeded noisy 300-baud recordings: a
// table for the README, made afresh with
//   build/merge_sweep [tapes a point] [first seed] [dropout ms] [dropout depth]
// Each tape is the program's own recording of 1024 random bytes (four blocks of 256 and the
// block that ends the file). It is played two or three times (takes), each take with noise of
// its own at an SNR around the matched decoder's limit, where single takes fail a few blocks,
// and each with a short dropout in the second block, at another place in each take. Every take
// is read every way and combined (-best), the takes are merged (-merge), and every block of the
// merged tape is counted by its verdict and compared with the block as written: a block kept as
// read right (or repaired) is wrong when any of its bytes differs. Every seed is fixed. Not a
// timing benchmark. With FSKTAPE_BENCH_DIR set, the takes are kept there (2takes-50dB-seed9001
// .take1.wav: two takes at -5.0 dB, the first of them), to be merged again with the program.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "cassette.hpp"
#include "common/input_file.hpp"
#include "recovery/recovery.hpp"
#include "standard/standard.hpp"
#include "tapeformat/block300.hpp"
#include "test_support.hpp"

namespace {

const tape_name sweep_name = {'M', 'E', 'R', 'G', 'E', ' ', '.', 'B'};
constexpr size_t program_bytes = 1024;

struct point {
  double snr_db = 0.0;
  int takes = 0;
  uint32_t seed = 0;
  int blocks = 0, right = 0, right_wrong = 0, repaired = 0, repaired_wrong = 0, failed = 0;
  int weighed = 0, weighed_wrong = 0;  // of right: kept once their bits were weighed
  int damaged_right = 0, damaged_wrong = 0, damaged_repaired = 0;  // the block with dropouts
  int lone_right = 0;  // blocks read right in the takes alone, summed over the takes
  int lone_blocks = 0;
  int nowhere = 0;  // tapes whose block 2 no take reads right (or repaired) alone
};

bool written(const std::vector<uint8_t>& bytes, const std::vector<uint8_t>& image,
             const parsed300& parsed) {
  for (const block300& b : parsed.blocks)
    if (std::equal(bytes.begin(), bytes.end(), image.begin() + static_cast<std::ptrdiff_t>(b.at),
                   image.begin() + static_cast<std::ptrdiff_t>(b.end)))
      return true;
  return false;
}

// Where the second block's data begin in the clean recording, in seconds.
double damaged_data_at() {
  const std::vector<double> at = cassette::block_times_300({82 + 256, 82 + 256, 82 + 256});
  return at[1] + (65 + 16) * 11.0 / 300.0;
}

// The dropout of take t: 20 ms (six bits) down to a tenth of the tone, at another place in each
// take (a few bytes on with each seed).
double dropout_seconds = 0.020, dropout_depth = 0.1;
cassette::dropout dropout_of(int t, uint32_t seed) {
  const double byte = 11.0 / 300.0;
  const double place = 20.0 + 70.0 * t + static_cast<double>(seed % 17);
  return {damaged_data_at() + place * byte, dropout_seconds, dropout_depth};
}

void run_point(point& p, const std::vector<uint8_t>& clean, const std::string& path) {
  std::vector<uint8_t> truth;
  test_support::write_file(path, cassette::wear_out(clean, {.seed = p.seed}));
  decode_wav(truth, path, 300, 0, 0, 0, false);
  const parsed300 truth_blocks = parse_300(truth);
  std::vector<combined_tape> takes;
  for (int t = 0; t < p.takes; ++t) {
    const uint32_t seed = p.seed * 16 + static_cast<uint32_t>(t);
    cassette::wear w{.snr_db = p.snr_db, .seed = seed};
    w.dropouts.push_back(dropout_of(t, p.seed));
    const std::string take_path = path + ".take" + std::to_string(t + 1) + ".wav";
    test_support::write_file(take_path, cassette::wear_out(clean, w));
    input_file input = open_input(take_path);
    std::vector<way_reading> readings;
    if (read_every_way(input, best_settings{}, readings) < 0) return;
    takes.push_back(combine_readings(readings, 300, t));
    for (const kept_block& k : takes.back().blocks) {
      ++p.lone_blocks;
      p.lone_right += k.verdict == block_verdict::sums_right;
    }
  }
  const size_t damaged_at = truth_blocks.blocks.size() > 1 ? truth_blocks.blocks[1].at : 0;
  const size_t damaged_end = truth_blocks.blocks.size() > 1 ? truth_blocks.blocks[1].end : 0;
  const std::vector<uint8_t> damaged_block(truth.begin() + static_cast<std::ptrdiff_t>(damaged_at),
                                           truth.begin() + static_cast<std::ptrdiff_t>(damaged_end));
  bool anywhere = false;
  for (const combined_tape& t : takes)
    for (const kept_block& k : t.blocks)
      anywhere = anywhere ||
                 (k.verdict != block_verdict::header_sum_wrong &&
                  k.verdict != block_verdict::data_sum_wrong &&
                  k.verdict != block_verdict::both_sums_wrong &&
                  k.verdict != block_verdict::cut_short && k.end - k.at == damaged_block.size() &&
                  std::equal(damaged_block.begin(), damaged_block.end(),
                             t.image.begin() + static_cast<std::ptrdiff_t>(k.at)));
  p.nowhere += !anywhere;
  // With FSKTAPE_BENCH_DIR the takes are kept, to be merged again by hand.
  std::remove(path.c_str());
  if (!std::getenv("FSKTAPE_BENCH_DIR"))
    for (int t = 0; t < p.takes; ++t)
      std::remove((path + ".take" + std::to_string(t + 1) + ".wav").c_str());
  const combined_tape merged = merge_takes(takes, 300);
  for (const kept_block& k : merged.blocks) {
    const std::vector<uint8_t> got(merged.image.begin() + static_cast<std::ptrdiff_t>(k.at),
                                   merged.image.begin() + static_cast<std::ptrdiff_t>(k.end));
    const bool same = written(got, truth, truth_blocks);
    // The damaged block: the one whose number is the second block's.
    const bool damaged = got.size() > 12 && damaged_at + 12 < truth.size() &&
                         got[11] == truth[damaged_at + 11] && got[12] == truth[damaged_at + 12];
    ++p.blocks;
    switch (k.verdict) {
      case block_verdict::bits_weighed:
        ++p.weighed;
        p.weighed_wrong += !same;
        [[fallthrough]];
      case block_verdict::sums_right:
        ++p.right;
        p.right_wrong += !same;
        p.damaged_right += damaged && same;
        p.damaged_wrong += damaged && !same;
        break;
      case block_verdict::repaired_one_bit:
      case block_verdict::repaired_two_bits:
        ++p.repaired;
        p.repaired_wrong += !same;
        p.damaged_repaired += damaged && same;
        p.damaged_wrong += damaged && !same;
        break;
      default:
        ++p.failed;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int per_point = argc > 1 ? std::atoi(argv[1]) : 20;
  const uint32_t first_seed = argc > 2 ? static_cast<uint32_t>(std::atoi(argv[2])) : 9001;
  if (argc > 3) dropout_seconds = std::atof(argv[3]) / 1000.0;
  if (argc > 4) dropout_depth = std::atof(argv[4]);
  std::vector<point> points;
  for (int takes : {2, 3})
    for (double snr : {-5.0, -5.5, -6.0, -6.5})
      for (int s = 1; s <= per_point; ++s)
        points.push_back(
            {.snr_db = snr, .takes = takes, .seed = first_seed + static_cast<uint32_t>(s - 1)});
  const bench_support::scratch_space dir("merge");
  // The modulator keeps its phase from call to call: the clean recordings are made one after
  // another, before the threads start.
  std::vector<std::vector<uint8_t>> cleans;
  for (int s = 1; s <= per_point; ++s)
    cleans.push_back(test_support::program_samples(
        dir.file("clean.wav"), 300, sweep_name,
        test_support::random_bytes(program_bytes, first_seed + static_cast<uint32_t>(s - 1))));
  std::atomic<size_t> next{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (size_t i; (i = next++) < points.size();)
        run_point(points[i], cleans[points[i].seed - first_seed],
                  dir.file(std::to_string(points[i].takes) + "takes" +
                           std::to_string(static_cast<int>(points[i].snr_db * 10)) + "dB-seed" +
                           std::to_string(points[i].seed)));
    });
  for (auto& t : threads) t.join();
  std::printf("300 baud, 1024 random bytes a tape, %d tapes a point, a dropout of %.0f ms down to "
              "%.2f in block 2 of every take\n",
              per_point, dropout_seconds * 1000.0, dropout_depth);
  std::printf("| takes | SNR | takes' blocks read right alone | merged blocks | sums right "
              "(bits weighed) | repaired | still failing | kept but wrong (sums right / weighed / repaired) | block 2 right in no take | block 2 kept right (repaired) |\n"
              "|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
  for (size_t i = 0; i < points.size();) {
    point sum{.snr_db = points[i].snr_db, .takes = points[i].takes};
    for (; i < points.size() && points[i].snr_db == sum.snr_db && points[i].takes == sum.takes;
         ++i) {
      const point& p = points[i];
      sum.blocks += p.blocks;
      sum.right += p.right;
      sum.weighed += p.weighed;
      sum.weighed_wrong += p.weighed_wrong;
      sum.right_wrong += p.right_wrong;
      sum.repaired += p.repaired;
      sum.repaired_wrong += p.repaired_wrong;
      sum.failed += p.failed;
      sum.damaged_right += p.damaged_right;
      sum.damaged_repaired += p.damaged_repaired;
      sum.damaged_wrong += p.damaged_wrong;
      sum.lone_right += p.lone_right;
      sum.lone_blocks += p.lone_blocks;
      sum.nowhere += p.nowhere;
    }
    std::printf("| %d | %+.1f dB | %d of %d | %d | %d (%d) | %d | %d | %d (%d / %d / %d) | %d | %d (%d) of %d |\n",
                sum.takes, sum.snr_db, sum.lone_right, sum.lone_blocks, sum.blocks, sum.right,
                sum.weighed,
                sum.repaired, sum.failed, sum.right_wrong + sum.repaired_wrong,
                sum.right_wrong - sum.weighed_wrong, sum.weighed_wrong, sum.repaired_wrong, sum.nowhere,
                sum.damaged_right + sum.damaged_repaired, sum.damaged_repaired, per_point);
  }
  return 0;
}
