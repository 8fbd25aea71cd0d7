// A plug-in's whole state: the stream it is written into and read from, and saving it from one
// instance and putting it into another, on the fixture plug-ins of
// tests/fixtures/vst3/state_fixtures.cpp (a block counter and a gain in the component's state, a
// zoom in the controller's).

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "host/state_stream.h"
#include "host/vst3_plugin.h"
#include "pluginterfaces/base/smartpointer.h"
#include "tests/support/test_support.h"

using brellow::StateStream;
using brellow::Vst3Plugin;
using namespace Steinberg;

namespace {

// Reads up to `count` bytes at the stream's position.
std::string readSome(IBStream& stream, int32 count) {
  std::string out(static_cast<std::size_t>(count), '\0');
  int32 got = -1;
  EXPECT_EQ(stream.read(out.data(), count, &got), kResultOk);
  out.resize(static_cast<std::size_t>(got));
  return out;
}

void writeText(IBStream& stream, std::string text) {
  int32 put = -1;
  EXPECT_EQ(stream.write(text.data(), static_cast<int32>(text.size()), &put), kResultOk);
  EXPECT_EQ(put, static_cast<int32>(text.size()));
}

int64 seekTo(IBStream& stream, int64 pos, int32 mode) {
  int64 result = -1;
  EXPECT_EQ(stream.seek(pos, mode, &result), kResultOk);
  int64 told = -2;
  EXPECT_EQ(stream.tell(&told), kResultOk);
  EXPECT_EQ(told, result);
  return result;
}

}  // namespace

TEST(StateStream, BytesWrittenReadBackWhereSeekPutsThePosition) {
  const IPtr<StateStream> stream = owned(new StateStream());
  writeText(*stream, "hello");
  writeText(*stream, "world");
  EXPECT_EQ(stream->bytes(), "helloworld");
  EXPECT_EQ(seekTo(*stream, 0, IBStream::kIBSeekCur), 10);
  EXPECT_EQ(seekTo(*stream, 5, IBStream::kIBSeekSet), 5);
  EXPECT_EQ(readSome(*stream, 3), "wor");
  EXPECT_EQ(readSome(*stream, 10), "ld");  // as much as there is
  EXPECT_EQ(readSome(*stream, 10), "");    // at the end: no bytes, and no error
  EXPECT_EQ(seekTo(*stream, -4, IBStream::kIBSeekEnd), 6);
  EXPECT_EQ(seekTo(*stream, 2, IBStream::kIBSeekCur), 8);
  writeText(*stream, "XYZ");  // over the last two bytes and one beyond
  EXPECT_EQ(stream->bytes(), "helloworXYZ");

  // Past the end: nothing to read, and a write there fills the gap with zeros.
  EXPECT_EQ(seekTo(*stream, 13, IBStream::kIBSeekSet), 13);
  EXPECT_EQ(readSome(*stream, 4), "");
  writeText(*stream, "!");
  EXPECT_EQ(stream->bytes(), std::string("helloworXYZ\0\0!", 14));

  int64 size = 0;
  EXPECT_EQ(stream->getStreamSize(size), kResultOk);
  EXPECT_EQ(size, 14);
  EXPECT_EQ(stream->setStreamSize(5), kResultOk);
  EXPECT_EQ(stream->bytes(), "hello");

  // Given bytes read from their start; a plug-in finds the size through ISizeableStream.
  const IPtr<StateStream> given = owned(new StateStream(std::string("\x00\x01\xff", 3)));
  FUnknownPtr<ISizeableStream> sizeable{static_cast<IBStream*>(given.get())};
  ASSERT_TRUE(sizeable);
  EXPECT_EQ(sizeable->getStreamSize(size), kResultOk);
  EXPECT_EQ(size, 3);
  EXPECT_EQ(readSome(*given, 8), std::string("\x00\x01\xff", 3));
}

TEST(StateStream, RefusesWhatWouldLeaveItsBoundsAndChangesNothingThen) {
  const IPtr<StateStream> stream = owned(new StateStream("abcdef"));
  EXPECT_EQ(seekTo(*stream, 2, IBStream::kIBSeekSet), 2);
  const auto max = static_cast<int64>(StateStream::kMaxBytes);
  struct Seek {
    int64 pos;
    int32 mode;
  };
  const Seek seeks[] = {{-1, IBStream::kIBSeekSet},  {-3, IBStream::kIBSeekCur},
                        {-7, IBStream::kIBSeekEnd},  {max + 1, IBStream::kIBSeekSet},
                        {max, IBStream::kIBSeekCur}, {INT64_MAX, IBStream::kIBSeekEnd},
                        {INT64_MIN, IBStream::kIBSeekCur}, {0, 7}};
  for (const Seek& s : seeks) {
    int64 result = 99;
    EXPECT_EQ(stream->seek(s.pos, s.mode, &result), kInvalidArgument) << s.pos << " " << s.mode;
    EXPECT_EQ(result, 99);
  }
  int64 pos = -1;
  EXPECT_EQ(stream->tell(&pos), kResultOk);
  EXPECT_EQ(pos, 2);
  EXPECT_EQ(stream->tell(nullptr), kInvalidArgument);

  char buffer[4] = {};
  int32 count = 99;
  EXPECT_EQ(stream->read(nullptr, 4, &count), kInvalidArgument);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(stream->read(buffer, -1, &count), kInvalidArgument);
  EXPECT_EQ(stream->write(nullptr, 4, &count), kInvalidArgument);
  EXPECT_EQ(stream->write(buffer, -1, &count), kInvalidArgument);
  // The stream never grows beyond its limit: a write that would is refused whole.
  EXPECT_EQ(seekTo(*stream, max - 2, IBStream::kIBSeekSet), max - 2);
  EXPECT_EQ(stream->write(buffer, 3, &count), kOutOfMemory);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(stream->setStreamSize(max + 1), kOutOfMemory);
  EXPECT_EQ(stream->setStreamSize(-1), kInvalidArgument);
  EXPECT_EQ(stream->bytes(), "abcdef");
}

namespace {

constexpr int kFrames = 512;

// The fixture module as a bundle, and its plug-ins loaded from it.
class PluginStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bundle = brellow::test::installBundle(folder.path(), "State.vst3", "fx_state").string();
  }

  std::unique_ptr<Vst3Plugin> load(const std::string& className) {
    std::string error;
    auto plugin = Vst3Plugin::load(bundle, className, 48000.0, kFrames, error);
    EXPECT_TRUE(plugin) << error;
    return plugin;
  }

  // One block of a ramp through `plugin`; its left channel out.
  static std::vector<float> render(Vst3Plugin& plugin) {
    std::vector<float> l(kFrames), r(kFrames), outL(kFrames), outR(kFrames);
    for (int i = 0; i < kFrames; ++i) l[i] = r[i] = static_cast<float>(i) / kFrames - 0.5f;
    float* in[2] = {l.data(), r.data()};
    float* out[2] = {outL.data(), outR.data()};
    plugin.process(in, out, kFrames, 2);
    return outL;
  }

  // The ramp as the fixture's rule puts it out: in x gain + 0.001 x blocks before.
  static std::vector<float> expected(float gain, int blocksBefore) {
    std::vector<float> out(kFrames);
    for (int i = 0; i < kFrames; ++i)
      out[i] = (static_cast<float>(i) / kFrames - 0.5f) * gain + 0.001f * blocksBefore;
    return out;
  }

  brellow::test::TempDir folder;
  std::string bundle;
};

}  // namespace

TEST_F(PluginStateTest, AStateSavedFromOneInstanceCarriesEverythingIntoAnother) {
  auto source = load("FixState");
  ASSERT_TRUE(source);
  ASSERT_TRUE(source->setParam("Program", 1.0f));  // program 3: gain 1/8, zoom 1
  for (int b = 0; b < 5; ++b) render(*source);
  std::string component, controller;
  ASSERT_TRUE(source->saveState(component, controller));

  auto copy = load("FixState");
  ASSERT_TRUE(copy);
  ASSERT_TRUE(copy->setParam("Gain", 0.5f));  // superseded by the state
  ASSERT_TRUE(copy->restoreState(component, controller));
  EXPECT_EQ(copy->getParam("Gain"), 0.125f);  // the controller followed the component
  EXPECT_EQ(copy->getParam("Zoom"), 1.0f);    // the controller's own state
  // A new activation does not bring back the value set before the state.
  copy->reset(48000.0, kFrames);
  EXPECT_EQ(render(*copy), expected(0.125f, 5));
  EXPECT_EQ(render(*source), expected(0.125f, 5));
  EXPECT_FALSE(copy->failed());
}

TEST_F(PluginStateTest, AStateThatDoesNotRestoreLeavesThePluginRunningWithItsValues) {
  auto good = load("FixState");
  ASSERT_TRUE(good);
  std::string component, controller;
  ASSERT_TRUE(good->saveState(component, controller));
  struct Case {
    const char* plugin;
    std::string component;
    std::string controller;
  };
  const Case cases[] = {
      {"FixStateRefuses", component, controller},
      {"FixStateThrows", component, controller},
      {"FixState", "not a state", controller},
      {"FixState", component, "not a state"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.plugin);
    auto plugin = load(c.plugin);
    ASSERT_TRUE(plugin);
    ASSERT_TRUE(plugin->setParam("Gain", 0.5f));
    bool restored = true;
    const std::string said = brellow::test::stderrOf(
        [&] { restored = plugin->restoreState(c.component, c.controller); });
    EXPECT_FALSE(restored);
    EXPECT_EQ(said, "");  // not a plug-in that threw (announced, and bypassed for good)
    EXPECT_FALSE(plugin->failed());
    EXPECT_EQ(plugin->getParam("Gain"), 0.5f);
    EXPECT_EQ(render(*plugin), expected(0.5f, 0));
  }
}

TEST_F(PluginStateTest, ProgramChangesAndMetersAreMarkedInTheParameterList) {
  auto plugin = load("FixState");
  ASSERT_TRUE(plugin);
  const auto params = plugin->parameters();
  ASSERT_EQ(params.size(), 3u);
  EXPECT_EQ(params[0].name, "Gain");
  EXPECT_FALSE(params[0].programChange || params[0].readOnly);
  EXPECT_EQ(params[1].name, "Program");
  EXPECT_TRUE(params[1].programChange);
  EXPECT_EQ(params[2].name, "Zoom");
  EXPECT_TRUE(params[2].readOnly);
  EXPECT_FALSE(params[2].programChange);
}
