// The matched decoder against what cassette decks do, beside the standard decoder: recordings
// played through the seeded cassette-like chain of tests/cassette.hpp (100 Hz to 6 kHz, hiss,
// noise at 25 dB), each row one thing a worn deck or tape does. Wherever the standard decoder
// brings every payload byte back, -matched must too; through a dropout, it may lose only the
// bytes inside it. The rows run in parallel threads, each on its own files.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cassette.hpp"
#include "standard/standard.hpp"
#include "matched/matched.hpp"
#include "matched/stages.hpp"
#include "test_support.hpp"

namespace {

struct deck_row {
  std::string why;
  int baud = 300;
  int stop_bits = 2;
  cassette::wear wear;
  // Where -matched still falls short of the standard decoder: the payload bytes it may get
  // wrong (in place, none lost or added). Each such row is named in the README.
  size_t short_by = 0;
};

std::vector<deck_row> deck_rows() {
  std::vector<deck_row> rows;
  for (int baud : {300, 1200}) {
    const std::string at = " at " + std::to_string(baud) + " baud";
    auto base = [&] {
      cassette::wear w;
      w.bits = 8;
      w.amplitude = 0.5;
      w.snr_db = 25.0;
      w.deck_low_hz = 100.0;
      w.deck_high_hz = 6000.0;
      w.hiss_db = 40.0;
      w.seed = static_cast<uint32_t>(rows.size() + 2);
      return w;
    };
    // Stereo: one channel 6 dB weaker and later (the head's azimuth), on either side.
    for (double late : {0.0001, 0.0003, 0.0005})
      for (bool swap : {false, true}) {
        cassette::wear w = base();
        w.stereo = true;
        w.bits = 16;
        w.right_gain = 0.5;
        w.right_delay_ms = late * 1000;
        w.right_first = swap;
        rows.push_back({"right channel 6 dB weaker and " + std::to_string(late * 1000).substr(0, 3) +
                            " ms late" + (swap ? ", channels swapped" : "") + at,
                        baud, 2, w});
      }
    rows.push_back({"one stop bit per byte" + at, baud, 1, base()});
    for (double depth : {0.005, 0.01, 0.02, 0.03})
      for (double hz : {0.5, 2.0, 4.0, 10.0}) {
        cassette::wear w = base();
        w.wow_depth = depth;
        w.wow_hz = hz;
        // 3% at 4 Hz at 300 baud moves the bits by a third of a bit four times a second; a
        // timing glitch there can still turn a bit.
        const size_t short_by = baud == 300 && depth > 0.025 && hz > 3.0 && hz < 5.0 ? 1 : 0;
        rows.push_back({"wow " + std::to_string(depth * 100).substr(0, 3) + "% at " +
                            std::to_string(hz).substr(0, 4) + " Hz" + at,
                        baud, 2, w, short_by});
      }
    for (double rms : {0.003, 0.01}) {
      cassette::wear w = base();
      w.flutter_rms = rms;
      rows.push_back(
          {"flutter " + std::to_string(rms * 100).substr(0, 3) + "% rms" + at, baud, 2, w});
    }
    for (double sign : {-1.0, 1.0}) {
      // From 1 - 3% to 1 + 3% of the speed across the recording, or the other way.
      cassette::wear w = base();
      w.speed = 1.0 - 0.03 * sign;
      w.drift = 0.06 * sign / w.speed;
      rows.push_back({std::string("drift from ") + (sign > 0 ? "-3% to +3%" : "+3% to -3%") + at,
                      baud, 2, w});
    }
    // Each with edges of 1 ms.
    for (const cassette::dropout& o : {cassette::dropout{1.5, 0.002, 0.0, 0.001},
                                       cassette::dropout{1.5, 0.010, 0.0, 0.001},
                                       cassette::dropout{1.5, 0.020, 0.1, 0.001}}) {
      cassette::wear w = base();
      w.dropouts = {o};
      rows.push_back({"dropout of " + std::to_string(o.length * 1000).substr(0, 2) + " ms" +
                          (o.depth == 0.0 ? " to silence" : " at -20 dB") + at,
                      baud, 2, w});
    }
  }
  return rows;
}

struct row_result {
  bool standard_all = false;
  bool matched_all = false;
  size_t wrong = 0;          // payload bytes -matched read wrong in place (all when not in place)
  bool outside_kept = true;  // every byte outside a dropout (only for rows with one)
  std::string lost;          // what -matched lost, for the message
};

row_result run_row(const deck_row& row, size_t index) {
  const int baud = row.baud;
  const std::vector<uint8_t> payload =
      test_support::random_bytes(baud == 300 ? 64 : 200, static_cast<uint32_t>(1000 + index));
  std::vector<uint8_t> bytes(baud == 300 ? 8 : 16, baud == 300 ? 0xFF : 0x55);
  const size_t lead = bytes.size();
  bytes.insert(bytes.end(), payload.begin(), payload.end());
  const cassette::burst burst{bytes, 40, 0.5};
  const std::string path = "row" + std::to_string(index) + ".wav";
  test_support::write_file(
      path, cassette::wear_out(cassette::written({burst}, baud, row.stop_bits), row.wear));
  std::vector<uint8_t> standard, matched;
  decode_wav(standard, path, baud, 0, 0, 0, false);
  decode_wav_matched(matched, path, baud);
  row_result r;
  r.standard_all = cassette::holds(standard, payload);
  r.matched_all = cassette::holds(matched, payload);
  if (!r.matched_all) {
    // Where it went wrong, for the message.
    r.wrong = payload.size();
    if (matched.size() != bytes.size()) {
      r.lost = " " + std::to_string(matched.size()) + " bytes of " + std::to_string(bytes.size());
    } else {
      r.wrong = 0;
      for (size_t i = 0; i < bytes.size(); ++i)
        if (matched[i] != bytes[i]) {
          r.lost += " " + std::to_string(i);
          r.wrong += i >= lead ? 1 : 0;
        }
    }
  }
  if (!row.wear.dropouts.empty()) {
    // The payload bytes a dropout (with its ramps) touches, at the speed of 1.
    const double byte_time = 11.0 / baud, first = burst.silence_before + 40.0 / baud;
    const cassette::dropout& o = row.wear.dropouts[0];
    auto byte_at = [&](double t) {
      return static_cast<long>(std::floor((t - first) / byte_time)) - static_cast<long>(lead);
    };
    const long from = std::max(0L, byte_at(o.at - o.ramp));
    const long to = std::min(static_cast<long>(payload.size()) - 1,
                             byte_at(o.at + o.length + o.ramp));
    const std::vector<uint8_t> before(payload.begin(), payload.begin() + from);
    const std::vector<uint8_t> after(payload.begin() + to + 1, payload.end());
    r.outside_kept = cassette::holds(matched, before) && cassette::holds(matched, after);
    r.lost = "bytes " + std::to_string(from) + ".." + std::to_string(to) + " are inside it";
  }
  std::remove(path.c_str());
  return r;
}

TEST(MatchedCassette, EveryByteBackWhereTheStandardDecoderReadsIt) {
  test_support::scoped_temp_dir dir;
  const std::vector<deck_row> rows = deck_rows();
  std::vector<row_result> results(rows.size());
  std::atomic<size_t> next{0};
  std::vector<std::thread> threads;
  const unsigned workers = std::max(2u, std::min(8u, std::thread::hardware_concurrency()));
  for (unsigned t = 0; t < workers; ++t)
    threads.emplace_back([&] {
      for (size_t i; (i = next++) < rows.size();) results[i] = run_row(rows[i], i);
    });
  for (std::thread& t : threads) t.join();
  size_t standard_rows = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    const row_result& r = results[i];
    if (rows[i].wear.dropouts.empty()) {
      if (!r.standard_all) continue;
      ++standard_rows;
      EXPECT_TRUE(r.matched_all || r.wrong <= rows[i].short_by) << rows[i].why << ":" << r.lost;
    } else {
      EXPECT_TRUE(r.outside_kept) << rows[i].why << ": every byte outside it must come back ("
                                  << r.lost << ")";
    }
  }
  // The table means nothing if the standard decoder read none of it.
  EXPECT_GT(standard_rows, rows.size() / 2);
}

// A stereo recording is never read worse than its better channel alone: one channel 6 dB
// weaker and 0.5 ms late, near the limit of the better one, against each channel read alone.
TEST(MatchedCassette, StereoIsNoWorseThanTheBetterChannel) {
  test_support::scoped_temp_dir dir;
  for (int baud : {300, 1200}) {
    std::mt19937 rng(5);
    std::vector<cassette::burst> bursts;
    std::vector<std::vector<uint8_t>> blocks;
    for (int b = 0; b < 6; ++b) {
      std::vector<uint8_t> bytes(8, baud == 300 ? 0xFF : 0x55);
      std::vector<uint8_t> block{0x3C};
      for (int k = 0; k < 64; ++k) block.push_back(static_cast<uint8_t>(rng() >> 24));
      bytes.insert(bytes.end(), block.begin(), block.end());
      blocks.push_back(block);
      bursts.push_back({bytes, 20, 0.5});
    }
    auto kept = [&](const cassette::wear& w) {
      test_support::write_file("stereo.wav",
                               cassette::wear_out(cassette::written(bursts, baud, 2), w));
      std::vector<uint8_t> out;
      decode_wav_matched(out, "stereo.wav", baud);
      int n = 0;
      for (const auto& b : blocks) n += cassette::holds(out, b) ? 1 : 0;
      return n;
    };
    for (bool swap : {false, true}) {
      cassette::wear w;
      w.rate = 22050;
      w.amplitude = 0.5;
      w.stereo = true;
      w.right_gain = 0.5;
      w.right_delay_ms = 0.5;
      w.right_first = swap;
      w.deck_low_hz = 100.0;
      w.deck_high_hz = 5000.0;
      w.snr_db = baud == 300 ? 0.0 : 4.0;
      const int both = kept(w);
      cassette::wear alone = w;
      alone.stereo = false;  // the better channel alone, noise and all
      const int better = kept(alone);
      cassette::wear inverted = w;
      inverted.right_invert = true;
      EXPECT_GE(both, better) << baud << " baud" << (swap ? ", swapped" : "");
      EXPECT_GE(kept(inverted), better) << baud << " baud, weak channel inverted";
    }
  }
}

// A channel that reads worse than its level and noise foretell (here one whose own playback
// wows, as a second head out of true might) must not spoil the stereo reading: the stereo file
// reads at least as many blocks as its steady channel alone.
TEST(MatchedCassette, AChannelThatReadsWorseThanItsLevelIsLeftOut) {
  test_support::scoped_temp_dir dir;
  for (int baud : {300, 1200}) {
    std::mt19937 rng(11);
    std::vector<cassette::burst> bursts;
    std::vector<std::vector<uint8_t>> blocks;
    for (int b = 0; b < 6; ++b) {
      std::vector<uint8_t> bytes(8, baud == 300 ? 0xFF : 0x55);
      std::vector<uint8_t> block{0x3C};
      for (int k = 0; k < 64; ++k) block.push_back(static_cast<uint8_t>(rng() >> 24));
      bytes.insert(bytes.end(), block.begin(), block.end());
      blocks.push_back(block);
      bursts.push_back({bytes, 20, 0.5});
    }
    const std::vector<double> tape = cassette::written(bursts, baud, 2);
    cassette::wear steady;
    steady.rate = 22050;
    steady.amplitude = 0.5;
    steady.deck_low_hz = 100.0;
    steady.deck_high_hz = 5000.0;
    steady.snr_db = baud == 300 ? 6.0 : 12.0;
    cassette::wear wowing = steady;
    wowing.amplitude = 0.4;
    wowing.wow_depth = 0.03;
    wowing.wow_hz = 4.0;
    wowing.seed = 7;
    const std::vector<uint8_t> left = cassette::wear_out(tape, steady);
    const std::vector<uint8_t> right = cassette::wear_out(tape, wowing);
    // 16-bit frames from byte 44 of each file on, side by side.
    std::vector<uint8_t> data;
    for (size_t k = 44; k + 1 < std::min(left.size(), right.size()); k += 2) {
      data.insert(data.end(), {left[k], left[k + 1], right[k], right[k + 1]});
    }
    test_support::write_file("left.wav", left);
    test_support::write_file("both.wav", test_support::pcm_wav(data, 22050, 2, 16));
    auto kept = [&](const char* path) {
      std::vector<uint8_t> out;
      decode_wav_matched(out, path, baud);
      int n = 0;
      for (const auto& b : blocks) n += cassette::holds(out, b) ? 1 : 0;
      return n;
    };
    const int alone = kept("left.wav");
    EXPECT_GE(kept("both.wav"), alone) << baud << " baud";
    EXPECT_GE(alone, 5) << baud << " baud: the steady channel alone reads the blocks";
  }
}

// Two channels of a head out of true mixed to mono: each bit's tone reaches into the next bit by
// the delay, and the mix cancels much of one tone (1200 Hz near 0.4 ms, 2400 Hz near 0.2 ms).
// 0.38 ms apart at 1200 baud the 1200 Hz tone lies some 17 dB below the 2400 Hz one and the
// later copy carries nearly half of the bit before into each bit. The bytes must come back; at
// 300 baud 0.44 ms apart, where 1200 Hz all but vanishes, all but the first few after the
// leader, which the reading still settles on.
TEST(MatchedCassette, AMonoMixOfAMisalignedHead) {
  struct row {
    int baud;
    double late_ms;
    size_t settle = 0;  // bytes at the start that may be lost
  };
  const row rows[] = {{1200, 0.25}, {1200, 0.34},    {1200, 0.36},    {1200, 0.38},
                      {300, 0.34},  {300, 0.40}, {300, 0.44, 16}};
  test_support::scoped_temp_dir dir;
  for (const row& r : rows) {
    const std::vector<uint8_t> bytes = test_support::random_bytes(400, 31);
    std::vector<uint8_t> burst(r.baud == 300 ? 8 : 16, r.baud == 300 ? 0xFF : 0x55);
    burst.insert(burst.end(), bytes.begin(), bytes.end());
    cassette::wear w;
    w.stereo = true;
    w.right_delay_ms = r.late_ms;
    w.deck_low_hz = 100.0;
    w.deck_high_hz = 6000.0;
    w.snr_db = 30.0;
    w.seed = 17;
    const std::vector<uint8_t> both =
        cassette::wear_out(cassette::written({{burst, 40, 0.5}}, r.baud, 2), w);
    // The two 16-bit channels from byte 44 on, averaged.
    std::vector<uint8_t> mono;
    for (size_t k = 44; k + 3 < both.size(); k += 4) {
      const int left = static_cast<int16_t>(both[k] | both[k + 1] << 8);
      const int right = static_cast<int16_t>(both[k + 2] | both[k + 3] << 8);
      const uint16_t mix = static_cast<uint16_t>(static_cast<int16_t>((left + right) / 2));
      mono.insert(mono.end(), {static_cast<uint8_t>(mix & 0xFF), static_cast<uint8_t>(mix >> 8)});
    }
    test_support::write_file("mix.wav", test_support::pcm_wav(mono, 44100, 1, 16));
    std::vector<uint8_t> got;
    decode_wav_matched(got, "mix.wav", r.baud);
    const std::vector<uint8_t> kept(bytes.begin() + static_cast<std::ptrdiff_t>(r.settle), bytes.end());
    EXPECT_TRUE(cassette::holds(got, kept))
        << r.baud << " baud, " << r.late_ms << " ms apart: " << got.size() << " bytes";
  }
}

// Framing is found where the bytes are, not in the leader: thousands of idle 1 bits before bytes
// of one stop bit fit either framing, and the bytes after them must come back all the same; and
// a burst whose bytes change from two stop bits to one mid-way is framed each way where it is.
TEST(MatchedCassette, FramingFollowsTheBytesAfterALongLeader) {
  struct row {
    const char* why;
    int baud;
    int leader_bits;
    std::vector<int> stop_bits;  // of each part of the burst, in order
    double snr_db;
  };
  const std::vector<row> rows = {
      {"300 baud, one stop bit after 3000 leader bits", 300, 3000, {1}, 20.0},
      {"1200 baud, one stop bit after 6000 leader bits", 1200, 6000, {1}, 20.0},
      {"1200 baud, one stop bit after 6000 leader bits, noisy", 1200, 6000, {1}, 8.0},
      {"300 baud, two stop bits, then one", 300, 400, {2, 1}, 20.0},
      {"300 baud, one stop bit, then two", 300, 400, {1, 2}, 20.0},
  };
  test_support::scoped_temp_dir dir;
  uint32_t seed = 40;
  for (const row& r : rows) {
    std::vector<double> tape;
    std::vector<uint8_t> want;
    for (size_t part = 0; part < r.stop_bits.size(); ++part) {
      // The parts join without a gap: each ends on a whole bit, and the next has no leader.
      cassette::burst u;
      u.bytes = test_support::random_bytes(r.baud == 300 ? 60 : 200, seed++);
      u.leader_bits = part == 0 ? r.leader_bits : 0;
      u.silence_before = part == 0 ? 0.5 : 0.0;
      const bool last = part + 1 == r.stop_bits.size();
      const std::vector<double> t =
          cassette::written({u}, r.baud, r.stop_bits[part], last ? 0.5 : 0.0);
      tape.insert(tape.end(), t.begin(), t.end());
      want.insert(want.end(), u.bytes.begin(), u.bytes.end());
    }
    cassette::wear w;
    w.amplitude = 0.5;
    w.deck_low_hz = 100.0;
    w.deck_high_hz = 6000.0;
    w.hiss_db = 40.0;
    w.snr_db = r.snr_db;
    w.seed = seed++;
    test_support::write_file("leader.wav", cassette::wear_out(tape, w));
    std::vector<uint8_t> got;
    decode_wav_matched(got, "leader.wav", r.baud);
    std::string wrong;
    for (size_t i = 0; i < std::min(want.size(), got.size()); ++i)
      if (want[i] != got[i]) wrong += " " + std::to_string(i);
    EXPECT_TRUE(want.size() == got.size() && wrong.empty())
        << r.why << ": " << got.size() << " bytes of " << want.size() << ", wrong at" << wrong;
  }
}

// Bytes of few transitions (a run of NULs has two a byte, nine bits apart) through a deck that
// delays its two tones differently: the timing must still find the true bit period, not the
// one a byte's rhythm shows as well (12/11 as many bits a frame).
TEST(MatchedCassette, TimingThroughRunsOfNulsOnAColouredDeck) {
  test_support::scoped_temp_dir dir;
  std::vector<uint8_t> bytes{0x0D};
  bytes.insert(bytes.end(), 10, 0x00);
  for (char c : std::string("\n 1 POKE11,0:POKE12,253\r")) bytes.push_back(static_cast<uint8_t>(c));
  bytes.insert(bytes.end(), 10, 0x00);
  // 2400 Hz through a low-pass at 1300 Hz comes out some 8 dB below 1200 Hz: each transition's
  // zero crossing moves by a third of a bit, one way into a 0 and the other way into a 1.
  const std::vector<std::pair<double, double>> decks = {
      {1300.0, 0.6}, {1600.0, 0.6}, {1600.0, 1.5}, {2500.0, 0.6}, {2500.0, 1.5}};
  for (const auto& [high, q] : decks) {
    cassette::wear w;
    w.deck_low_hz = 200.0;
    w.deck_high_hz = high;
    w.deck_q = q;
    w.snr_db = 30.0;
    w.seed = static_cast<uint32_t>(high + q * 10);
    test_support::write_file("nuls.wav",
                             cassette::wear_out(cassette::written({{bytes, 8, 0.2}}, 300, 2), w));
    std::vector<uint8_t> got;
    decode_wav_matched(got, "nuls.wav", 300);
    EXPECT_EQ(bytes, got) << "low-pass at " << high << " Hz, Q " << q;
  }
}

// A burst longer than a reading takes at once (longer than any record of a tape; here the limits
// are lowered to a few thousand bits) is read in overlapping pieces, each timed on its own: every
// byte comes back once and in place, as when the burst is read whole, however the tape moves
// across the seams.
TEST(MatchedCassette, ABurstTooLongToReadAtOnceIsReadInPieces) {
  struct long_row {
    const char* why;
    int baud;
    cassette::wear wear;
    size_t bytes;
    matched::burst_limits limits;
  };
  std::vector<long_row> rows;
  {
    cassette::wear w;
    w.rate = 22050;
    w.bits = 8;
    w.snr_db = 12.0;
    w.wow_depth = 0.01;
    w.wow_hz = 2.0;
    rows.push_back({"1200 baud, 1 % of wow, noise", 1200, w, 1500, {4096, 3000, 2048}});
  }
  {
    cassette::wear w;
    w.rate = 22050;
    w.bits = 8;
    w.snr_db = 3.0;
    w.flutter_rms = 0.003;
    rows.push_back({"300 baud, flutter, noise near the limit", 300, w, 500, {2048, 1500, 1024}});
  }
  {
    cassette::wear w;
    w.rate = 16000;
    w.stereo = true;
    w.right_gain = 0.5;
    w.right_delay_ms = 0.3;
    w.speed = 0.98;
    w.drift = 0.04 / 0.98;
    w.snr_db = 15.0;
    rows.push_back(
        {"1200 baud stereo, a weak late channel, drifting 4 %", 1200, w, 1200, {4096, 2500, 2048}});
  }
  test_support::scoped_temp_dir dir;
  for (const long_row& row : rows) {
    std::mt19937 rng(9);
    cassette::burst u;
    u.bytes.resize(row.bytes);
    for (uint8_t& b : u.bytes) b = static_cast<uint8_t>(rng() >> 24);
    u.leader_bits = 400;
    test_support::write_file("long.wav",
                            cassette::wear_out(cassette::written({u}, row.baud, 2), row.wear));
    pcm_recording r;
    ASSERT_TRUE(load_pcm("long.wav", r)) << row.why;
    tape_reading whole, pieces;
    matched::read_recording(whole, r, row.baud);
    matched::read_recording(pieces, r, row.baud, row.limits);
    ASSERT_EQ(1u, whole.bursts.size()) << row.why;
    ASSERT_EQ(1u, pieces.bursts.size()) << row.why;
    const burst_reading &a = whole.bursts[0], &b = pieces.bursts[0];
    EXPECT_EQ(u.bytes, a.bytes) << row.why << ": the burst read whole";
    EXPECT_EQ(u.bytes, b.bytes) << row.why << ": the burst read in pieces";
    ASSERT_EQ(a.starts.size(), b.starts.size()) << row.why;
    ASSERT_EQ(b.starts.size(), b.confidence.size()) << row.why;
    const double bit = static_cast<double>(row.wear.rate) / row.baud;
    for (size_t k = 0; k < a.starts.size(); ++k)
      ASSERT_NEAR(static_cast<double>(a.starts[k]), static_cast<double>(b.starts[k]), bit / 2)
          << row.why << ", byte " << k;
    EXPECT_EQ(a.first_frame, b.first_frame) << row.why;
    EXPECT_NEAR(static_cast<double>(a.last_frame), static_cast<double>(b.last_frame), bit) << row.why;
    for (size_t k = 1; k < b.speeds.size(); ++k) EXPECT_LT(b.speeds[k - 1].frame, b.speeds[k].frame) << row.why;
  }
}

}  // namespace
