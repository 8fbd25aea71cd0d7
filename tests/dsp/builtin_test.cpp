// The built-in factory, parameter keys and the five parameter tables, and what a bad sample or
// a NaN value does to each built-in.

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "dsp/builtin.h"

namespace brellow {
namespace {

// Holds the built-in processors to one written-out table: id, display name, channel count and
// parameter rows. The tests loop over that table and make fresh instances through createBuiltin,
// so a changed range, default or order in a processor has to be changed here too. The first tests
// cover creation and the rows, the next ones how parameter keys are matched, and the last ones run
// a poisoned instance beside a twin on the same continuous signal and try NaN and infinity as
// settings.
struct Row {
  const char* symbol;
  const char* name;
  float min, max, def;
};

// `rows` stands in the order in which parameters() has to list them, since the rows are compared
// by index.
struct Expected {
  const char* id;
  const char* name;
  int channels;
  std::vector<Row> rows;
};

const std::vector<Expected>& expectedBuiltins() {
  // Built on the first call and kept until the program ends, so the reference stays valid in every
  // loop.
  static const std::vector<Expected> all = {
      {"zgt2",
       "ZamGateX2",
       2,
       {{"att", "Attack", 0.1f, 500, 2},
        {"rel", "Release", 0.1f, 500, 150},
        {"thr", "Threshold", -60, 0, -50},
        {"mak", "Makeup", -30, 30, 0},
        {"close", "Max gate close", -50, 0, -40},
        {"mode", "Mode open/shut", 0, 1, 0}}},
      {"zeq2",
       "ZamEQ2",
       1,
       {{"boost1", "Boost/Cut 1", -20, 20, 0},
        {"bw1", "Bandwidth 1", 0.7f, 2.5f, 1.5f},
        {"f1", "Frequency 1", 200, 2500, 1000},
        {"boost2", "Boost/Cut 2", -20, 20, 0},
        {"bw2", "Bandwidth 2", 0.7f, 2.5f, 1.5f},
        {"f2", "Frequency 2", 600, 7000, 3000},
        {"boostl", "Boost/Cut L", -20, 20, 0},
        {"fl", "Frequency L", 40, 600, 250},
        {"boosth", "Boost/Cut H", -20, 20, 0},
        {"fh", "Frequency H", 1500, 22000, 8000},
        {"outputgain", "Output gain", -20, 20, 0},
        {"inputgain", "Input gain", -20, 20, 0}}},
      {"zmdq",
       "ZamDynamicEQ",
       1,
       {{"att", "Attack", 0.1f, 100, 2},
        {"rel", "Release", 1, 500, 80},
        {"kn", "Knee", 0, 8, 2},
        {"rat", "Ratio", 1, 5, 3},
        {"thr", "Threshold", -80, 0, -30},
        {"max", "Max Boost/Cut", 0, 10, 8},
        {"detectfreq", "Detect Frequency", 20, 16000, 6000},
        {"targetfreq", "Target Frequency", 20, 16000, 6000},
        {"targetwidth", "Target width", 1, 5, 1.5f},
        {"boostcut", "Boost / Cut", 0, 1, 0},
        {"togglepeak", "Peak", 0, 1, 1}}},
      {"zcp2",
       "ZamCompX2",
       2,
       {{"att", "Attack", 0.1f, 100, 10},
        {"rel", "Release", 1, 500, 120},
        {"kn", "Knee", 0, 8, 3},
        {"rat", "Ratio", 1, 20, 3},
        {"thr", "Threshold", -80, 0, -20},
        {"mak", "Makeup", 0, 30, 4},
        {"stereodet", "Stereo Detection", 0, 1, 1}}},
      {"zmx2",
       "ZaMaximX2",
       2,
       {{"rel", "Release", 1, 100, 25},
        {"gain", "Input Gain", -20, 20, 0},
        {"thresh", "Threshold", -30, 0, -1}}},
  };
  return all;
}

TEST(CreateBuiltin, MakesEachProcessorByIdIgnoringCaseOnly) {
  for (const Expected& e : expectedBuiltins()) {
    std::string upper = e.id;
    // toupper needs a value that fits an unsigned char, hence the inner cast.
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    for (const std::string& id : {std::string(e.id), upper}) {
      const auto p = createBuiltin(id);
      ASSERT_TRUE(p) << id;
      EXPECT_EQ(p->id(), e.id);
      EXPECT_EQ(p->name(), e.name);
      EXPECT_EQ(p->numChannels(), e.channels);
      EXPECT_EQ(p->latencySamples(), 0);
      // The built-ins have no editor window, so opening one has to report false.
      EXPECT_FALSE(p->openEditor(nullptr));
    }
  }
  EXPECT_EQ(createBuiltin("zEq2")->id(), "zeq2");
  // Ids match whole: a prefix, a longer id, a display name and an added space all give null. White
  // space is ignored in parameter keys but not here.
  for (const char* bad : {"zeq", "zeq2 ", " zeq2", "ZamEQ2", "", "zeq22", "xyz1"}) {
    EXPECT_FALSE(createBuiltin(bad)) << '"' << bad << '"';
  }
}

TEST(CreateBuiltin, EachCallGivesAnIndependentInstance) {
  const auto a = createBuiltin("zgt2");
  const auto b = createBuiltin("zgt2");
  ASSERT_NE(a.get(), b.get());
  // The change goes to one instance only; the other still reads the table's default of -50.
  ASSERT_TRUE(a->setParam("Threshold", -30.0f));
  EXPECT_EQ(a->getParam("thr"), -30.0f);
  EXPECT_EQ(b->getParam("thr"), -50.0f);
}

TEST(ParamTables, ListEveryRowInOrderAndFreshInstancesHoldTheDefaults) {
  for (const Expected& e : expectedBuiltins()) {
    const auto p = createBuiltin(e.id);
    const std::vector<ParamInfo> infos = p->parameters();
    // Stops the test here on a wrong count, because the loop below indexes e.rows by the same i.
    ASSERT_EQ(infos.size(), e.rows.size()) << e.id;
    for (size_t i = 0; i < infos.size(); ++i) {
      const Row& r = e.rows[i];
      SCOPED_TRACE(std::string(e.id) + " " + r.name);
      EXPECT_EQ(infos[i].symbol, r.symbol);
      EXPECT_EQ(infos[i].name, r.name);
      EXPECT_EQ(infos[i].minValue, r.min);
      EXPECT_EQ(infos[i].maxValue, r.max);
      EXPECT_EQ(infos[i].defaultValue, r.def);
      EXPECT_FALSE(infos[i].readOnly);
      // Symbol and display name both have to reach the value, and a new instance has to hold
      // exactly the default it reports.
      EXPECT_EQ(p->getParam(r.symbol), r.def);
      EXPECT_EQ(p->getParam(r.name), r.def);
    }
  }
}

TEST(ParamTables, SetClampsToTheRowAndReadsBackBySymbolOrName) {
  // The switches: two values, a value between them goes to the nearer.
  const std::set<std::string> switches = {"Mode open/shut", "Stereo Detection", "Boost / Cut",
                                          "Peak"};
  for (const Expected& e : expectedBuiltins()) {
    const auto p = createBuiltin(e.id);
    for (const Row& r : e.rows) {
      SCOPED_TRACE(std::string(e.id) + " " + r.name);
      // A quarter of the way up the range. For the gate's Threshold that is -60 + 60 * 0.25 = -45,
      // which must read back exactly; for a switch it is 0.25, which goes to 0.
      const float mid = r.min + (r.max - r.min) * 0.25f;
      EXPECT_TRUE(p->setParam(r.name, mid));
      EXPECT_EQ(p->getParam(r.symbol), switches.count(r.name) ? r.min : mid);
      if (switches.count(r.name)) {
        // 0.99 rather than 1, so that the switch has to move to its upper value instead of just
        // storing what it was given.
        EXPECT_TRUE(p->setParam(r.name, r.min + (r.max - r.min) * 0.99f));
        EXPECT_EQ(p->getParam(r.symbol), r.max);
      }
      // Out of range is not refused: the call returns true and the value is held at the end, so
      // Frequency H set to 23000 reads 22000. Writing by one key and reading by the other shows
      // that both name the same value.
      EXPECT_TRUE(p->setParam(r.symbol, r.max + 1000.0f));
      EXPECT_EQ(p->getParam(r.name), r.max);
      EXPECT_TRUE(p->setParam(r.name, r.min - 1000.0f));
      EXPECT_EQ(p->getParam(r.symbol), r.min);
    }
  }
}

TEST(ParamTables, UnknownKeysAreRefusedAndChangeNothing) {
  for (const Expected& e : expectedBuiltins()) {
    const auto p = createBuiltin(e.id);
    std::map<std::string, float> before;
    // A snapshot of every row, because a refused key could still have written to some other
    // parameter.
    for (const Row& r : e.rows) before[r.symbol] = p->getParam(r.symbol);
    // Near misses: a missing slash, a name with extra text and the mere start of a symbol. Reading
    // an unknown key gives 0, which alone can't be told from a real value of 0.
    for (const char* key : {"Bogus", "", "boost cut 1", "Threshold dB", "th"}) {
      EXPECT_FALSE(p->setParam(key, 0.5f)) << e.id << " " << key;
      EXPECT_EQ(p->getParam(key), 0.0f) << e.id << " " << key;
    }
    for (const Row& r : e.rows) EXPECT_EQ(p->getParam(r.symbol), before[r.symbol]) << r.symbol;
  }
}

TEST(ParamKeys, IgnoreCaseAndWhiteSpaceButKeepPunctuation) {
  const struct {
    const char* id;
    const char* key;
    const char* symbol;  // the parameter `key` names; null when it names none
    float value;
  } keys[] = {{"zeq2", "boost/cut1", "boost1", 3.0f},   {"zgt2", "modeopen/shut", "mode", 1.0f},
              {"zgt2", "maxgateclose", "close", -7.0f}, {"zgt2", " T\th\nr\v\f\r", "thr", -9.0f},
              {"zgt2", "thresh", nullptr, -9.0f},       {"zmdq", "max boost cut", nullptr, 2.0f}};
  for (const auto& k : keys) {
    const auto p = createBuiltin(k.id);
    SCOPED_TRACE(std::string(k.id) + " \"" + k.key + '"');
    // The return value tells whether the key named a parameter, so a null symbol expects false.
    EXPECT_EQ(p->setParam(k.key, k.value), k.symbol != nullptr);
    if (k.symbol != nullptr) {
      EXPECT_EQ(p->getParam(k.symbol), k.value);
    }
  }

  const auto gate = createBuiltin("zgt2");
  // Each spelling writes a value of its own, from -59 up to -54, so a key that was accepted but
  // not stored would leave the previous number and show.
  float v = -59.0f;
  for (const char* key : {"Threshold", "threshold", "THRESHOLD", "thr", "Thr", "t h r"}) {
    ASSERT_TRUE(gate->setParam(key, v)) << key;
    EXPECT_EQ(gate->getParam("Threshold"), v) << key;
    v += 1.0f;
  }
  EXPECT_TRUE(gate->setParam("Threshold", 20.0f));
  EXPECT_EQ(gate->getParam("thr"), 0.0f);
  EXPECT_TRUE(gate->setParam("Threshold", -100.0f));
  EXPECT_EQ(gate->getParam("thr"), -60.0f);

  const auto eq = createBuiltin("zeq2");
  EXPECT_TRUE(eq->setParam("Boost/Cut1", 3.0f));
  EXPECT_TRUE(eq->setParam("boost/cut 1", 4.0f));
  EXPECT_EQ(eq->getParam("boost1"), 4.0f);
  // The slash counts: without it the key names nothing, although white space and case may differ
  // freely.
  EXPECT_FALSE(eq->setParam("boost cut 1", 5.0f));

  // The de-esser's "Boost / Cut" switch and its "Max Boost/Cut" stay apart.
  const auto deesser = createBuiltin("zmdq");
  EXPECT_TRUE(deesser->setParam("boost/cut", 1.0f));
  EXPECT_EQ(deesser->getParam("boostcut"), 1.0f);
  EXPECT_EQ(deesser->getParam("max"), 8.0f);
}

}  // namespace
}  // namespace brellow

namespace brellow {
namespace {

// Stereo blocks of a speech-like test tone, block `index` of a continuous signal.
void fillBlock(std::vector<float>& left, std::vector<float>& right, int index) {
  for (std::size_t i = 0; i < left.size(); ++i) {
    // Time runs on from the absolute sample index, so blocks join without a step: block 3 starts
    // at 1536 / 48000 = 0.032 s.
    const double t = (static_cast<double>(index) * left.size() + i) / 48000.0;
    // Swings between 0 and 1 twice a second, so level-dependent processors see both loud and quiet
    // passages.
    const double envelope = 0.5 + 0.5 * std::sin(2.0 * 3.14159265358979 * 2.0 * t);
    left[i] = static_cast<float>(0.3 * envelope * std::sin(2.0 * 3.14159265358979 * 330.0 * t));
    right[i] = static_cast<float>(0.2 * envelope * std::sin(2.0 * 3.14159265358979 * 6000.0 * t));
  }
}

}  // namespace

TEST(BadSamples, OneBadSampleCostsOneBlockOfEachBuiltin) {
  // Besides NaN and the infinities there are finite values close to the float limit, which
  // overflow as soon as a gain above 1 or a square is applied.
  const float poisons[] = {std::numeric_limits<float>::quiet_NaN(),
                           std::numeric_limits<float>::infinity(),
                           -std::numeric_limits<float>::infinity(),
                           3e38f,
                           -3e38f,
                           std::numeric_limits<float>::max()};
  for (const Expected& e : expectedBuiltins()) {
    for (float poison : poisons) {
      SCOPED_TRACE(std::string(e.id) + " fed " + std::to_string(poison));
      auto poisoned = createBuiltin(e.id);
      auto clean = createBuiltin(e.id);
      // Settings that give every stage something to do.
      for (const char* key : {"Boost/Cut 1", "Boost/Cut L", "Threshold"}) {
        // The results are not checked, since no built-in has all three keys; an unknown one is
        // refused and changes nothing.
        poisoned->setParam(key, -12.0f);
        clean->setParam(key, -12.0f);
      }
      // `or` is a reserved word in C++, hence the underscore.
      std::vector<float> l(512), r(512), ol(512), or_(512), cl(512), cr(512);
      float* in[2] = {l.data(), r.data()};
      float* out[2] = {ol.data(), or_.data()};
      float* cleanOut[2] = {cl.data(), cr.data()};
      for (int b = 0; b < 200; ++b) {  // about 2 s: long past every filter's memory
        fillBlock(l, r, b);
        // The twin has to run before the poison goes in, because both instances read the same
        // input buffers.
        clean->process(in, cleanOut, 512, 2);
        // One bad sample in each channel, at different places. fillBlock overwrites both at the
        // next block, so anything wrong after block 3 comes from the processor's own state.
        if (b == 3) l[100] = r[200] = poison;
        poisoned->process(in, out, 512, 2);
        // Block 3 itself may come out in any form; from block 4 on every sample has to be finite.
        if (b > 3) {
          for (int i = 0; i < 512; ++i) {
            ASSERT_TRUE(std::isfinite(ol[i]) && std::isfinite(or_[i])) << "block " << b;
          }
        }
      }
      // The buffers now hold the last block, number 199. Being finite is not enough: the poisoned
      // instance must have come back to the output of its twin.
      for (int i = 0; i < 512; ++i) {
        EXPECT_NEAR(ol[i], cl[i], 1e-4) << i;
        EXPECT_NEAR(or_[i], cr[i], 1e-4) << i;
      }
    }
  }
}

TEST(BadSamples, NaNIsNoParameterValue) {
  for (const Expected& e : expectedBuiltins()) {
    auto plugin = createBuiltin(e.id);
    const float before = plugin->getParam(e.rows[0].name);
    // NaN compares false with both ends of a range, so a plain clamp would let it through; it has
    // to be refused, leaving the old value.
    EXPECT_FALSE(plugin->setParam(e.rows[0].name, std::numeric_limits<float>::quiet_NaN()));
    EXPECT_EQ(plugin->getParam(e.rows[0].name), before) << e.id;
    // An infinity is a value out of range like any other: held at the end.
    EXPECT_TRUE(plugin->setParam(e.rows[0].name, std::numeric_limits<float>::infinity()));
    EXPECT_EQ(plugin->getParam(e.rows[0].name), e.rows[0].max) << e.id;
  }
}

}  // namespace brellow
