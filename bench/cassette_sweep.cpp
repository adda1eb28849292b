// Blocks kept against SNR on cassette-like recordings, side by side: fsktape -matched, fsktape's
// standard decoder and minimodem (when installed). Not a timing benchmark: a table for the
// README, made afresh with
//   build/cassette_sweep [300|1200]
// Each recording holds blocks of random bytes, each its own burst after half a second of no
// tone: a leader, a sync byte and the block's bytes. A block is kept when its sync byte and every
// byte come back in one run. The chain (tests/cassette.hpp) plays the tape, with hiss 35 dB
// down and the level swinging by 1.5 dB, with 0.3% wow at 1.5 Hz and 0.2% rms flutter, through a
// deck that cuts below 150 Hz and above 4 kHz (with a little resonance), then white noise for
// the SNR (the square wave's power over the noise's, whole band), 16-bit mono; 1200 baud at
// 16000 Hz, 300 baud at 22050 Hz. Every seed is fixed.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "cassette.hpp"
#include "standard/standard.hpp"
#include "matched/matched.hpp"
#include "test_support.hpp"

namespace {

struct point {
  double snr_db;
  int seed;
  int kept[3] = {0, 0, 0};  // -matched, standard, minimodem (-1: not run)
};

int count_kept(const std::vector<uint8_t>& out, const std::vector<std::vector<uint8_t>>& blocks) {
  int kept = 0;
  for (const auto& b : blocks) kept += cassette::holds(out, b) ? 1 : 0;
  return kept;
}

}  // namespace

int main(int argc, char** argv) {
  const int baud = argc > 1 ? std::atoi(argv[1]) : 1200;
  const int block_count = baud == 1200 ? 48 : 24;
  const size_t block_size = baud == 1200 ? 128 : 64;
  const bool have_minimodem = test_support::tool_on_path("minimodem");
  std::vector<point> points;
  for (double snr = 12.0; snr >= -7.5; snr -= 1.5)
    for (int seed = 1; seed <= 2; ++seed) points.push_back({snr, seed});
  const bench_support::scratch_space dir("sweep");
  std::atomic<size_t> next{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (size_t i; (i = next++) < points.size();) {
        point& p = points[i];
        std::mt19937 rng(static_cast<uint32_t>(p.seed * 1000 + baud));
        std::vector<std::vector<uint8_t>> blocks;
        std::vector<cassette::burst> bursts;
        for (int b = 0; b < block_count; ++b) {
          std::vector<uint8_t> bytes(baud == 1200 ? 16 : 8, baud == 1200 ? 0x55 : 0xFF);
          std::vector<uint8_t> block{0x3C};
          for (size_t k = 0; k < block_size; ++k) block.push_back(static_cast<uint8_t>(rng() >> 24));
          bytes.insert(bytes.end(), block.begin(), block.end());
          blocks.push_back(block);
          bursts.push_back({bytes, 20, 0.5});
        }
        cassette::wear w;
        w.rate = baud == 1200 ? 16000 : 22050;
        w.amplitude = 0.5;
        w.wow_depth = 0.003;
        w.wow_hz = 1.5;
        w.flutter_rms = 0.002;
        w.deck_low_hz = 150;
        w.deck_high_hz = 4000;
        w.deck_q = 0.9;
        w.hiss_db = 35;
        w.level_swing = 0.19;  // 1.5 dB
        w.snr_db = p.snr_db;
        w.seed = static_cast<uint32_t>(p.seed * 31 + i);
        const std::string path = dir.file("p" + std::to_string(i) + ".wav");
        test_support::write_file(path, cassette::wear_out(cassette::written(bursts, baud, 2), w));
        std::vector<uint8_t> a, m;
        decode_wav_matched(m, path, baud);
        decode_wav(a, path, baud, 0, 0, 0, false);
        p.kept[0] = count_kept(m, blocks);
        p.kept[1] = count_kept(a, blocks);
        p.kept[2] = -1;
        if (have_minimodem) {
          const test_support::run_result r =
              test_support::run_command(bench_support::minimodem_rx(path, baud));
          p.kept[2] = count_kept(std::vector<uint8_t>(r.out.begin(), r.out.end()), blocks);
        }
        std::remove(path.c_str());
      }
    });
  for (auto& t : threads) t.join();
  std::printf("%d baud, %d blocks of %zu bytes, two seeds a point (blocks kept of %d)\n", baud,
              block_count, block_size, 2 * block_count);
  std::printf("| SNR | -matched | standard | minimodem |\n|---:|---:|---:|---:|\n");
  for (size_t i = 0; i + 1 < points.size(); i += 2) {
    int sum[3];
    for (int k = 0; k < 3; ++k) sum[k] = points[i].kept[k] + points[i + 1].kept[k];
    if (have_minimodem)
      std::printf("| %+.1f dB | %d | %d | %d |\n", points[i].snr_db, sum[0], sum[1], sum[2]);
    else
      std::printf("| %+.1f dB | %d | %d | - |\n", points[i].snr_db, sum[0], sum[1]);
  }
  return 0;
}
