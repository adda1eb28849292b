// How often -best's repair from the sums is wrong, on seeded noisy 300-baud recordings: a table
// for the README, made afresh with
//   build/repair_sweep [recordings a point] [first seed]
// Each recording is the program's own of 1024 random bytes (four blocks of 256 and the block that
// ends the file) with white noise at an SNR around the matched decoder's limit, where some blocks
// still fail after the vote. Every block of the combined tape is counted by its verdict, and a
// repaired block is compared with the block as written: a repair is wrong when any of its bytes
// differs. Then, to show what the repair's odds rest on, how often the bits the readings were
// unsure of read wrong, margin by margin. Every seed is fixed. Not a timing benchmark.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "cassette.hpp"
#include "common/input_file.hpp"
#include "standard/standard.hpp"
#include "recovery/recovery.hpp"
#include "tapeformat/block300.hpp"
#include "test_support.hpp"

namespace {

const tape_name sweep_name = {'S', 'W', 'E', 'E', 'P', ' ', '.', 'B'};

struct point {
  double snr_db = 0.0;
  uint32_t seed = 0;
  int blocks = 0, right = 0, right_but_wrong = 0, repaired = 0, repaired_wrong = 0, failed = 0;
  int one_bit = 0, two_bits = 0;
};

// Whether bytes are those of a block of the parse of image (the end block shares its number with
// another, so a block is matched by its bytes).
bool written(const std::vector<uint8_t>& bytes, const std::vector<uint8_t>& image,
             const parsed300& parsed) {
  for (const block300& b : parsed.blocks)
    if (std::equal(bytes.begin(), bytes.end(), image.begin() + static_cast<std::ptrdiff_t>(b.at),
                   image.begin() + static_cast<std::ptrdiff_t>(b.end)))
      return true;
  return false;
}

// The modulator keeps its phase from call to call, so the clean recordings are made one after
// another, before the threads start.
std::vector<uint8_t> clean_recording(uint32_t seed, const std::string& path) {
  const std::vector<uint8_t> program = test_support::random_bytes(1024, seed);
  return test_support::program_samples(path, 300, sweep_name, program);
}

// How often bits of each margin (in steps of 0.5) read wrong, and the other bits of their bytes.
struct calibration {
  std::mutex lock;
  double total[20] = {}, wrong[20] = {};
  double rest_odds = 0.0, rest_wrong = 0.0;
};
calibration calib;

// Adds the bits of a block of the combined tape, as the readings gave them, to calib: where the
// block as written has the same length and number and differs in at most 8 bits (a block whose
// bytes shifted says nothing of its bits' margins).
void calibrate(const combined_tape& tape, const kept_block& k, const std::vector<uint8_t>& truth,
               const parsed300& written_blocks) {
  const size_t length = k.end - k.at;
  for (const block300& t : written_blocks.blocks) {
    if (t.end - t.at != length || truth[t.at + 11] != tape.image[k.at + 11]) continue;
    auto diff = [&](size_t j) {
      const byte_origin& o = tape.origin[k.at + j];
      return static_cast<uint8_t>(tape.image[k.at + j] ^ o.flipped ^ truth[t.at + j]);
    };
    int off = 0;
    for (size_t j = 1; j < length; ++j) off += std::popcount(diff(j));
    if (off > 8) return;
    std::lock_guard<std::mutex> hold(calib.lock);
    for (size_t j = 1; j < length; ++j) {
      const byte_doubt d = tape.origin[k.at + j].doubt();
      if (d.bit[0] == no_bit || d.bit[1] == no_bit) continue;
      uint8_t told = 0;
      for (int w = 0; w < 2; ++w) {
        const int bin = std::min(19, static_cast<int>(d.margin[w] * 2));
        calib.total[bin] += 1;
        calib.wrong[bin] += (diff(j) >> d.bit[w]) & 1;
        told |= static_cast<uint8_t>(1u << d.bit[w]);
      }
      calib.rest_odds += d.rest;
      calib.rest_wrong += std::popcount(static_cast<uint8_t>(diff(j) & ~told));
    }
    return;
  }
}

void run_point(point& p, const std::vector<uint8_t>& clean, const std::string& path) {
  std::vector<uint8_t> truth;
  {
    test_support::write_file(path, cassette::wear_out(clean, {.seed = p.seed}));
    decode_wav(truth, path, 300, 0, 0, 0, false);
  }
  const parsed300 truth_blocks = parse_300(truth);
  test_support::write_file(path, cassette::wear_out(clean, {.snr_db = p.snr_db, .seed = p.seed}));
  input_file input = open_input(path);
  std::vector<way_reading> readings;
  if (read_every_way(input, best_settings{}, readings) < 0) return;
  const combined_tape tape = combine_readings(readings, 300, 0);
  for (size_t i = 0; i < tape.blocks.size(); ++i) {
    const kept_block& k = tape.blocks[i];
    const std::vector<uint8_t> got(tape.image.begin() + static_cast<std::ptrdiff_t>(k.at),
                                   tape.image.begin() + static_cast<std::ptrdiff_t>(k.end));
    const bool same = written(got, truth, truth_blocks);
    ++p.blocks;
    calibrate(tape, k, truth, truth_blocks);
    switch (k.verdict) {
      case block_verdict::sums_right:
        ++p.right;
        p.right_but_wrong += !same;
        break;
      case block_verdict::repaired_one_bit:
      case block_verdict::repaired_two_bits:
        ++p.repaired;
        ++(k.verdict == block_verdict::repaired_one_bit ? p.one_bit : p.two_bits);
        p.repaired_wrong += !same;
        break;
      default:
        ++p.failed;
    }
  }
  std::remove(path.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  const int per_point = argc > 1 ? std::atoi(argv[1]) : 20;
  const uint32_t first_seed = argc > 2 ? static_cast<uint32_t>(std::atoi(argv[2])) : 7001;
  std::vector<point> points;
  for (double snr : {-6.0, -6.5, -7.0, -7.5, -8.0})
    for (int s = 1; s <= per_point; ++s)
      points.push_back({.snr_db = snr, .seed = first_seed + static_cast<uint32_t>(s - 1)});
  const bench_support::scratch_space dir("repair");
  std::vector<std::vector<uint8_t>> cleans;
  for (int s = 1; s <= per_point; ++s)
    cleans.push_back(clean_recording(first_seed + static_cast<uint32_t>(s - 1), dir.file("clean.wav")));
  std::atomic<size_t> next{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (size_t i; (i = next++) < points.size();)
        run_point(points[i], cleans[points[i].seed - first_seed], dir.file("p" + std::to_string(i) + ".wav"));
    });
  for (auto& t : threads) t.join();
  std::printf("300 baud, 1024 random bytes a recording, %d recordings a point\n", per_point);
  std::printf("| SNR | blocks | sums right | repaired (1 bit / 2 bits) | repairs wrong | "
              "still failing | sums right but wrong |\n|---:|---:|---:|---:|---:|---:|---:|\n");
  point total;
  for (size_t i = 0; i < points.size();) {
    point sum;
    sum.snr_db = points[i].snr_db;
    for (; i < points.size() && points[i].snr_db == sum.snr_db; ++i) {
      const point& p = points[i];
      sum.blocks += p.blocks;
      sum.right += p.right;
      sum.repaired += p.repaired;
      sum.one_bit += p.one_bit;
      sum.two_bits += p.two_bits;
      sum.repaired_wrong += p.repaired_wrong;
      sum.failed += p.failed;
      sum.right_but_wrong += p.right_but_wrong;
    }
    std::printf("| %+.1f dB | %d | %d | %d (%d / %d) | %d | %d | %d |\n", sum.snr_db, sum.blocks,
                sum.right, sum.repaired, sum.one_bit, sum.two_bits, sum.repaired_wrong,
                sum.failed, sum.right_but_wrong);
    total.repaired += sum.repaired;
    total.repaired_wrong += sum.repaired_wrong;
  }
  std::printf("repairs: %d, wrong: %d\n", total.repaired, total.repaired_wrong);
  std::printf("\nHow often a bit whose margin the readings gave read wrong, in blocks at most 8 bits "
              "off (before any repair):\n| margin | bits | wrong | rate | exp(-m) |\n"
              "|---:|---:|---:|---:|---:|\n");
  for (int b = 0; b < 20; ++b)
    if (calib.total[b] > 0)
      std::printf("| %.1f-%.1f | %.0f | %.0f | %.4f | %.4f |\n", b / 2.0, (b + 1) / 2.0,
                  calib.total[b], calib.wrong[b], calib.wrong[b] / calib.total[b],
                  std::exp(-(b + 0.5) / 2.0));
  std::printf("the other six bits of each byte: odds %.1f together, %.0f read wrong\n",
              calib.rest_odds, calib.rest_wrong);
  return 0;
}
