// Conditions: payload properties, the comparison rule and the branches of if and route.

#include "conditions.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "run_support.hpp"

namespace kestrix {
namespace {

using namespace kestrix::testing;

// Checks the path a condition takes from payload to branch: one property, or the bare value, is
// read as an optional double, two such operands are compared, and the result picks a block of if
// or route. A null field passed here means no field, which asks for the payload's own value. What
// cannot be read comes back empty, not as zero: an empty operand makes a comparison true, while
// NaN makes it false. The first tests call the pieces directly, the last two run whole pipelines
// whose scale factors show which block ran.
std::optional<double> prop(const Payload& payload, const char* field) {
  return property_of(payload, field == nullptr ? std::nullopt : std::optional<std::string>(field));
}

TEST(PayloadProperty, TensorsAndScalars) {
  // The largest value is 3 but the largest magnitude is 4, so peak must take absolute values; the
  // sum is -1 over 6 elements, and the squares add up to 9 + 16 = 25, giving rms sqrt(25 / 6).
  Payload tensor = tensor_payload({3, -4, 0, 0, 0, 0}, {2, 3});
  EXPECT_DOUBLE_EQ(*prop(tensor, "peak"), 4);
  EXPECT_DOUBLE_EQ(*prop(tensor, "peak_abs"), 4);
  EXPECT_DOUBLE_EQ(*prop(tensor, "mean"), -1.0 / 6);
  EXPECT_DOUBLE_EQ(*prop(tensor, "rms"), std::sqrt(25.0 / 6));
  EXPECT_EQ(prop(tensor, "len"), 6);
  EXPECT_EQ(prop(tensor, "length"), 6);
  EXPECT_EQ(prop(tensor, "width"), 3);
  EXPECT_EQ(prop(tensor, "height"), 2);
  // Shape {2, 3} reads as height and width only; the third axis gives channels, so {2, 3, 4} has
  // 4, and a rank 1 tensor has no width.
  EXPECT_FALSE(prop(tensor, "channels"));
  EXPECT_FALSE(prop(tensor, "rate"));
  EXPECT_FALSE(prop(tensor, nullptr));
  EXPECT_EQ(prop(Payload::tensor(iota_tensor({2, 3, 4})), "channels"), 4);
  EXPECT_FALSE(prop(Payload::tensor(iota_tensor({5})), "width"));

  // A scalar answers a missing or unknown field with its value, but width stays empty, so a name
  // that means something for other kinds does not fall back to the number.
  Payload scalar = Payload::scalar(f32_tensor({2.5f}, {}));
  EXPECT_EQ(prop(scalar, "len"), 1);
  EXPECT_EQ(prop(scalar, nullptr), 2.5);
  EXPECT_EQ(prop(scalar, "unknown_field"), 2.5);
  EXPECT_FALSE(prop(scalar, "width"));
}

TEST(PayloadProperty, ImagesAndAudio) {
  // The last argument says where the channel axis lies: {4, 5, 3} with false and {3, 4, 5} with
  // true are both 5 wide and 4 high with 3 channels. A two-axis image has one channel.
  Payload hwc = image_payload(iota_tensor({4, 5, 3}), ColorSpace::Rgb, false);
  EXPECT_EQ(prop(hwc, "width"), 5);
  EXPECT_EQ(prop(hwc, "height"), 4);
  EXPECT_EQ(prop(hwc, "channels"), 3);
  EXPECT_EQ(prop(hwc, "len"), 60);
  Payload chw = image_payload(iota_tensor({3, 4, 5}), ColorSpace::Rgb, true);
  EXPECT_EQ(prop(chw, "width"), 5);
  EXPECT_EQ(prop(chw, "height"), 4);
  EXPECT_EQ(prop(chw, "channels"), 3);
  Payload gray = image_payload(iota_tensor({4, 5}), ColorSpace::Grayscale, false);
  EXPECT_EQ(prop(gray, "channels"), 1);
  EXPECT_FALSE(prop(gray, "rate"));

  // Duration is samples per channel over the rate, not elements over the rate: 96000 values in 2
  // channels are 48000 samples, which at 48000 per second last 1 second.
  Payload planar = audio_payload(f32_tensor(std::vector<float>(96000, 0.5f), {2, 48000}), 48000,
                                 ChannelLayout::Stereo, false);
  EXPECT_EQ(prop(planar, "duration"), 1);
  EXPECT_EQ(prop(planar, "duration_seconds"), 1);
  EXPECT_EQ(prop(planar, "rate"), 48000);
  EXPECT_EQ(prop(planar, "sample_rate"), 48000);
  EXPECT_EQ(prop(planar, "samples"), 48000);
  EXPECT_EQ(prop(planar, "num_samples"), 48000);
  EXPECT_EQ(prop(planar, "channels"), 2);
  EXPECT_DOUBLE_EQ(*prop(planar, "rms"), 0.5);
  EXPECT_FALSE(prop(planar, "width"));
  // Interleaved data swaps the axes, so the 100 samples come from the first one, and 100 / 50
  // gives 2 seconds.
  Payload interleaved = audio_payload(iota_tensor({100, 2}), 50, ChannelLayout::Stereo, true);
  EXPECT_EQ(prop(interleaved, "samples"), 100);
  EXPECT_EQ(prop(interleaved, "channels"), 2);
  EXPECT_EQ(prop(interleaved, "duration"), 2);
}

TEST(PayloadProperty, TextAndBytes) {
  EXPECT_EQ(prop(Payload::arg("  42 \n"), nullptr), 42);
  EXPECT_EQ(prop(Payload::arg("\u00a042\u3000"), nullptr), 42);  // Unicode white space is trimmed too
  EXPECT_EQ(prop(Payload::arg("-1.5e2"), nullptr), -150);
  EXPECT_EQ(prop(Payload::arg("+7"), nullptr), 7);
  EXPECT_TRUE(std::isinf(*prop(Payload::arg("-Infinity"), nullptr)));
  EXPECT_TRUE(std::isnan(*prop(Payload::arg("NaN"), nullptr)));
  EXPECT_FALSE(prop(Payload::arg("12abc"), nullptr));
  EXPECT_FALSE(prop(Payload::arg(""), nullptr));
  EXPECT_FALSE(prop(Payload::arg("0x10"), nullptr));
  EXPECT_EQ(prop(Payload::arg("abc"), "len"), 3);
  EXPECT_EQ(prop(text_payload("3.25"), nullptr), 3.25);
  EXPECT_EQ(prop(text_payload("hello"), "length"), 5);
  // Bytes that are not UTF-8: 4 bytes read as a float, 8 as a double, other lengths give nothing.
  const float f = -2.5f;
  std::uint8_t four[4];
  std::memcpy(four, &f, 4);
  four[3] |= 0x80;  // keep it negative and not UTF-8
  ASSERT_FALSE(prop(Payload::data(Vec<std::uint8_t>::copy_of(four)), nullptr) == std::nullopt);
  EXPECT_EQ(prop(Payload::data(Vec<std::uint8_t>::copy_of(four)), nullptr), -2.5);
  const double d = 1234.5;
  std::uint8_t eight[8];
  std::memcpy(eight, &d, 8);
  // On a little-endian machine this sets the sign bit: the top byte of 1234.5 goes from 0x40 to
  // 0xC0, a byte valid UTF-8 cannot contain, and the value becomes -1234.5.
  eight[7] |= 0x80;
  EXPECT_EQ(prop(Payload::data(Vec<std::uint8_t>::copy_of(eight)), nullptr), -1234.5);
  const std::uint8_t three[3] = {0xff, 0xfe, 0xfd};
  EXPECT_FALSE(prop(Payload::data(Vec<std::uint8_t>::copy_of(three)), nullptr));

  std::vector<Payload> items;
  items.push_back(Payload::arg("1"));
  Payload composite = Payload::composite(std::move(items));
  // Even len is empty for a composite, though it holds an item, and an error payload gives no
  // number although its text would parse as 1.
  EXPECT_FALSE(prop(composite, "len"));
  EXPECT_FALSE(prop(composite, nullptr));
  EXPECT_FALSE(prop(Payload::error("1"), nullptr));
}

TEST(Compare, MissingVariablesAndPayloadOperands) {
  LockedStore store;
  auto var = [](const char* name, const char* field) {
    return SyntaxValue{
        SyntaxValue::Var{VarRef{name, field ? std::optional<std::string>(field) : std::nullopt, {}}}};
  };
  const Condition missing{var("missing", nullptr), CompareOp::Gt, SyntaxValue{SyntaxValue::Int{1}}};
  EXPECT_TRUE(condition_holds(missing, Scope::root(store), nullptr));
  const Condition rms{var("payload", "rms"), CompareOp::Gt, SyntaxValue{SyntaxValue::Float{0.5}}};
  Payload loud = tensor_payload({0.7f, -0.7f}, {2});
  Payload quiet = tensor_payload({0.1f}, {1});
  EXPECT_TRUE(condition_holds(rms, Scope::root(store), &loud));
  EXPECT_FALSE(condition_holds(rms, Scope::root(store), &quiet));
  EXPECT_TRUE(condition_holds(rms, Scope::root(store), nullptr));
  // $payload names the stream, never a variable of that name.
  store.variables.emplace("payload", tensor_payload({0.1f}, {1}));
  // The stored variable has rms 0.1 and would fail the test against 0.5; only the stream's 0.7 can
  // make this true.
  EXPECT_TRUE(condition_holds(rms, Scope::root(store), &loud));
}

TEST(Compare, ToleranceNanAndMissingOperands) {
  // The two numbers differ by about 5.6e-17 and count as equal, while a gap of 1e-4 does not; Eq
  // and Ne must share one tolerance or both could hold at once.
  EXPECT_TRUE(compare_operands(0.30000000000000004, CompareOp::Eq, 0.3));
  EXPECT_FALSE(compare_operands(0.30000000000000004, CompareOp::Ne, 0.3));
  EXPECT_FALSE(compare_operands(1.0, CompareOp::Eq, 1.0001));
  EXPECT_TRUE(compare_operands(1.0, CompareOp::Ne, 1.0001));
  EXPECT_TRUE(compare_operands(1, CompareOp::Lt, 2));
  EXPECT_TRUE(compare_operands(2, CompareOp::Le, 2));
  EXPECT_FALSE(compare_operands(2, CompareOp::Gt, 2));
  EXPECT_TRUE(compare_operands(2, CompareOp::Ge, 2));
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (CompareOp op :
       {CompareOp::Eq, CompareOp::Ne, CompareOp::Lt, CompareOp::Le, CompareOp::Gt, CompareOp::Ge}) {
    // NaN fails Ne as well, unlike the C++ operator, where nan != 1.0 is true. An empty operand on
    // either side passes with each operator.
    EXPECT_FALSE(compare_operands(nan, op, 1.0));
    EXPECT_TRUE(compare_operands(std::nullopt, op, 1.0));
    EXPECT_TRUE(compare_operands(1.0, op, std::nullopt));
  }
}

// Branches, end to end: the stream goes through the chosen block and comes out changed.
TEST(Branches, IfAndRouteChooseTheirBlocks) {
  RunHarness harness;
  const std::string pipeline =
      "accept Tensor $x\n"
      "$x >> if ($payload.rms > 0.5) { scale(10) } else { scale(-1) } >> emit(\"out\")\n";
  EXPECT_EQ(values_of(harness.single(pipeline, inputs_of(tensor_payload({0.7f}, {1})))),
            (std::vector<float>{7}));
  EXPECT_EQ(values_of(harness.single(pipeline, inputs_of(tensor_payload({0.1f}, {1})))),
            (std::vector<float>{-0.1f}));

  // No else and a false condition: the stream goes on unchanged.
  EXPECT_EQ(values_of(harness.single("accept Tensor $x\n$x >> if ($x.len > 5) { scale(10) } >> emit",
                                     inputs_of(tensor_payload({2}, {1})))),
            (std::vector<float>{2}));
  // An operand that gives nothing (a text literal, a missing variable) makes the condition true.
  EXPECT_EQ(values_of(harness.single("accept Tensor $x\n$x >> if ($x.len == \"a\") { scale(10) } >> emit",
                                     inputs_of(tensor_payload({2}, {1})))),
            (std::vector<float>{20}));
  EXPECT_EQ(values_of(harness.single("accept Tensor $x\n$x >> if ($x.len == true) { scale(10) } >> emit",
                                     inputs_of(tensor_payload({2}, {1})))),
            (std::vector<float>{20}));

  const std::string route =
      "accept Tensor $x\naccept Scalar $k\n"
      "$x >> route { $k.width > 1 => scale(100) else => scale(3) } >> emit(\"a\")\n"
      "$x >> route { $k == 1 => scale(10) $k.mean >= 0 => scale(-1) $k == 2 => scale(1000) } >> emit(\"b\")\n"
      "$x >> route { $k > 5 => scale(10) else => { scale(2) scale(2) } } >> emit(\"c\")\n"
      "$x >> route { $k > 5 => scale(10) } >> emit(\"d\")\n";
  // With $x as 1 and $k as 2, b skips $k == 1, takes $k.mean >= 0 and never reaches $k == 2, which
  // would have given 1000; c fails $k > 5 and runs 1 * 2 * 2 = 4.
  auto outputs = harness.run(route, inputs_of(tensor_payload({1}, {1}), text_payload("2")));
  ASSERT_TRUE(outputs.has_value()) << outputs.error().message;
  EXPECT_EQ(values_of(outputs->at("a")), (std::vector<float>{100}));
  // The first arm that holds wins; later arms are not looked at.
  EXPECT_EQ(values_of(outputs->at("b")), (std::vector<float>{-1}));
  // An else block of two sub-flows runs as a chain.
  EXPECT_EQ(values_of(outputs->at("c")), (std::vector<float>{4}));
  EXPECT_EQ(values_of(outputs->at("d")), (std::vector<float>{1}));
}

TEST(Branches, ConditionsReadParametersOfEveryKind) {
  RunHarness harness;
  // The right property value leads to scale(2) in each flow, the other block zeroes the stream;
  // the image line tests with != and so expects its else. The last flow steers an image by the
  // text parameter, not by the stream itself.
  const std::string pipeline =
      "accept Audio $a\naccept Image $i\naccept StrArg $s\n"
      "$a >> if ($a.duration == 1) { scale(2) } else { scale(0) } >> emit(\"audio\")\n"
      "$i >> if ($i.width != 5) { scale(0) } else { scale(2) } >> emit(\"image\")\n"
      "$i >> if ($s < 43) { scale(2) } else { scale(0) } >> emit(\"text\")\n";
  auto outputs = harness.run(
      pipeline,
      inputs_of(
          audio_payload(f32_tensor(std::vector<float>(20, 1), {2, 10}), 10, ChannelLayout::Stereo, false),
          image_payload(iota_tensor({4, 5, 3}), ColorSpace::Rgb, false), text_payload(" 42 ")));
  ASSERT_TRUE(outputs.has_value()) << outputs.error().message;
  EXPECT_EQ(values_of(outputs->at("audio"))[0], 2);
  // Element 1 is read because element 0 of the counting image is 0 under both factors and would
  // prove nothing.
  EXPECT_EQ(values_of(outputs->at("image"))[1], 2);
  EXPECT_EQ(values_of(outputs->at("text"))[1], 2);
}

}  // namespace
}  // namespace kestrix
