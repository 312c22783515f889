/*
 * Layers a test harness over RuntimeSandbox. Constructing a RunHarness installs the fixtures into
 * the sandbox's action cache. Its methods then build on one another: text becomes a Pipeline, the
 * Pipeline becomes an output map, and the map becomes one payload or one error. The free functions
 * build inputs and turn results back into plain vectors and strings, so tests can compare them
 * with ordinary equality. Checks inside the harness methods record a failure without leaving the
 * method, which then returns a placeholder.
 */
#pragma once

// Running pipeline text end to end: the run fixtures (one stand-in action per behaviour) are
// installed as pack rx/1.0.0 into a sandboxed cache, the text is compiled and run. Payload
// helpers build and read F32 tensors, images and audio.

#include <gtest/gtest.h>

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "kestrix/core_types/payload.hpp"
#include "kestrix/core_types/tensor.hpp"
#include "kestrix/pipeline/runtime/compile.hpp"
#include "kestrix/pipeline/runtime/run.hpp"
#include "runtime_support.hpp"

namespace kestrix::testing {

// Ties the name used in pipeline text to the path of the built module that implements it.
struct RunFixture {
  std::string_view name;
  const char* path;
};

// Both the installs and the import line are generated from this table, so an entry added here is
// installed and callable by name at once. The paths are macros that the build must define as
// strings.
inline constexpr RunFixture kRunFixtures[] = {
    {"noop", KESTRIX_RUN_FIXTURE_NOOP},   {"scale", KESTRIX_RUN_FIXTURE_SCALE},
    {"burn", KESTRIX_RUN_FIXTURE_BURN},   {"fail_above", KESTRIX_RUN_FIXTURE_FAIL_ABOVE},
    {"fail", KESTRIX_RUN_FIXTURE_FAIL},   {"barrier", KESTRIX_RUN_FIXTURE_BARRIER},
    {"sleep", KESTRIX_RUN_FIXTURE_SLEEP}, {"describe", KESTRIX_RUN_FIXTURE_DESCRIBE},
};

// The import line that makes every run fixture callable by its bare name.
inline std::string run_fixture_imports() {
  std::string line = "from rx/1.0.0 import ";
  bool first = true;
  for (const RunFixture& fixture : kRunFixtures) {
    // The separator goes before each name except the first, giving "from rx/1.0.0 import noop,
    // scale, burn" and so on without a trailing comma.
    line += (first ? "" : ", ") + std::string(fixture.name);
    first = false;
  }
  return line + "\n";
}

class RunHarness {
 public:
  // sandbox_ is constructed before this body runs, so the modules land in the temporary actions
  // folder. Each install extends the pack's catalog written by the one before.
  RunHarness() {
    for (const RunFixture& fixture : kRunFixtures) {
      install_action(sandbox_.actions(), "rx", "1.0.0", fixture.name, fixture.path);
    }
  }

  // Compiles the imports followed by `body`; a compile error fails the test.
  Pipeline compile(std::string_view body) {
    auto pipeline =
        compile_pipeline(run_fixture_imports() + std::string(body), search_paths(read_settings()));
    EXPECT_TRUE(pipeline.has_value()) << body << "\n"
                                      << (pipeline ? "" : pipeline_error_text(pipeline.error()));
    // EXPECT_TRUE does not return from the function, so a failed compile still needs a value: an
    // empty Pipeline.
    if (!pipeline) return Pipeline{};
    return std::move(*pipeline);
  }

  // A compile error does not appear in the result. compile() records it as a test failure and the
  // empty Pipeline is run instead.
  std::expected<OutputMap, PipelineError> run(std::string_view body, std::vector<Payload> inputs = {}) {
    Pipeline pipeline = compile(body);
    return run_pipeline(pipeline, std::move(inputs));
  }

  // The run's only output; any error fails the test.
  Payload single(std::string_view body, std::vector<Payload> inputs = {}) {
    auto outputs = run(body, std::move(inputs));
    EXPECT_TRUE(outputs.has_value()) << body << "\n" << (outputs ? "" : pipeline_error_text(outputs.error()));
    // The placeholder reads as "Error: run failed" through text_of, so later comparisons in the
    // test fail with a readable value.
    if (!outputs) return Payload::error("run failed");
    auto single = take_single_output(std::move(*outputs));
    EXPECT_TRUE(single.has_value()) << (single ? "" : single.error().message);
    if (!single) return Payload::error("no single output");
    return std::move(*single);
  }

  // The run's error; a run that succeeds fails the test.
  PipelineError error(std::string_view body, std::vector<Payload> inputs = {}) {
    auto outputs = run(body, std::move(inputs));
    EXPECT_FALSE(outputs.has_value()) << body;
    if (outputs) return PipelineError::execution("the run succeeded");
    return outputs.error();
  }

  const RuntimeSandbox& sandbox() const { return sandbox_; }

 private:
  RuntimeSandbox sandbox_;
};

// A braced vector list would copy its elements, so the payloads are pushed by move.
inline std::vector<Payload> inputs_of(Payload a) {
  std::vector<Payload> list;
  list.push_back(std::move(a));
  return list;
}

inline std::vector<Payload> inputs_of(Payload a, Payload b) {
  std::vector<Payload> list = inputs_of(std::move(a));
  list.push_back(std::move(b));
  return list;
}

inline std::vector<Payload> inputs_of(Payload a, Payload b, Payload c) {
  std::vector<Payload> list = inputs_of(std::move(a), std::move(b));
  list.push_back(std::move(c));
  return list;
}

// The product of the shape must match the number of values. An empty shape has the product 1 and
// so takes one value.
inline Tensor f32_tensor(const std::vector<float>& values, std::vector<std::uint64_t> shape) {
  auto tensor = tensor_from_slice(values, Vec<std::uint64_t>::copy_of(shape));
  EXPECT_TRUE(tensor.has_value()) << tensor.error();
  return std::move(*tensor);
}

// Values 0, 1, 2, ... in the given shape.
inline Tensor iota_tensor(std::vector<std::uint64_t> shape) {
  // Starting at 1 gives an empty shape one element, and a zero dimension gives none. Shape {4, 3}
  // holds 12 values, with 2 * 3 + 1 = 7 at row 2, column 1.
  std::uint64_t count = 1;
  for (auto size : shape) count *= size;
  std::vector<float> values(count);
  // A float holds whole numbers exactly up to 2^24; beyond that neighbouring elements could be
  // equal.
  for (std::uint64_t i = 0; i < count; ++i) values[i] = static_cast<float>(i);
  return f32_tensor(values, std::move(shape));
}

inline Payload tensor_payload(const std::vector<float>& values, std::vector<std::uint64_t> shape) {
  return Payload::tensor(f32_tensor(values, std::move(shape)));
}

inline Payload text_payload(std::string_view text) {
  return Payload::data(Vec<std::uint8_t>::copy_of(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
}

// With chw true the channel dimension comes first: {3, 4, 5} with true and {4, 5, 3} with false
// are both RGB images 5 wide and 4 high.
inline Payload image_payload(Tensor tensor, ColorSpace color, bool chw) {
  auto image = Image::from_tensor(std::move(tensor), color, chw);
  EXPECT_TRUE(image.has_value()) << image.error();
  return Payload::image(std::move(*image));
}

// With interleaved false, channels come before samples: {2, 24000} is two channels of 24000
// samples.
inline Payload audio_payload(Tensor tensor, std::uint32_t rate, ChannelLayout layout, bool interleaved) {
  auto audio = Audio::from_tensor(std::move(tensor), rate, layout, interleaved);
  EXPECT_TRUE(audio.has_value()) << audio.error();
  return Payload::audio(std::move(*audio));
}

// The elements of a tensor-backed payload in row-major order (empty for other kinds).
inline std::vector<float> values_of(const Payload& payload) {
  const ffi::Tensor* tensor = payload_tensor(payload.raw());
  if (tensor == nullptr) return {};
  return tensor_to_f32_vec(*tensor);
}

// An empty result means either a rank 0 tensor or a payload without a tensor, so check the tag
// where that matters.
inline std::vector<std::uint64_t> shape_of(const Payload& payload) {
  const ffi::Tensor* tensor = payload_tensor(payload.raw());
  if (tensor == nullptr) return {};
  auto shape = tensor_shape(*tensor);
  return {shape.begin(), shape.end()};
}

// Arg and Data both come back as bare text, so a test that cares about the difference must check
// the tag too.
inline std::string text_of(const Payload& payload) {
  switch (payload.tag()) {
    case PayloadTag::Arg:
      return std::string(text_view(payload.raw().u.arg));
    case PayloadTag::Data:
      return std::string(text_view(payload.raw().u.data));
    case PayloadTag::Error:
      return "Error: " + std::string(text_view(payload.raw().u.error));
    default:
      return "<" + std::string(payload.variant_name()) + ">";
  }
}

}  // namespace kestrix::testing
