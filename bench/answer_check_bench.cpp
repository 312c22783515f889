// The check of an answer of many blocks, alone: validate_payload over a Composite that a module
// might answer, with nothing else of a call around it.
//
// AnswerCheck/Data/K: K Data records whose bytes lie at fake addresses 64 bytes apart (never read):
// only the check's work on the blocks differs between builds.
// AnswerCheck/Tensors/K: K one-element tensors of their own, each with a buffer, shape and strides.
//
// The same source builds against older trees (it uses only validate_payload and the payload
// factories), so two engines can be compared side by side.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "kestrix/core_types/payload.hpp"
#include "kestrix/core_types/tensor.hpp"

namespace {

using namespace kestrix;

// A Composite of `count` Data records at fake addresses; its records are released apart from their
// (fake) bytes by the caller: see ReleaseFakeData.
ffi::Payload fake_data_answer(std::int64_t count) {
  auto items = Vec<ffi::Payload>::with_capacity(static_cast<std::uint64_t>(count));
  const ffi::FfiVecTable* table = Vec<std::uint8_t>().raw().table;
  for (std::int64_t i = 0; i < count; ++i) {
    ffi::Payload data{};
    data.tag = ffi::FFI_PAYLOAD_DATA;
    data.u.data = ffi::FfiVec{
        reinterpret_cast<void*>(std::uintptr_t{0x100000000} + 64 * static_cast<std::uintptr_t>(i)), 32, 32,
        table};
    items.push_back(data);
  }
  return Payload::composite(std::move(items)).release();
}

void AnswerCheckData(benchmark::State& state) {
  ffi::Payload answer = fake_data_answer(state.range(0));
  for (auto _ : state) {
    auto valid = validate_payload(answer);
    if (!valid) {
      state.SkipWithError("the answer was refused");
      break;
    }
    benchmark::DoNotOptimize(valid);
  }
  // The fake bytes are never released: the list alone goes, emptied first.
  answer.u.composite.length = 0;
  payload_destroy(answer);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(AnswerCheckData)->Arg(30'000)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

void AnswerCheckTensors(benchmark::State& state) {
  std::vector<Payload> items;
  items.reserve(static_cast<std::size_t>(state.range(0)));
  const float value = 1.0f;
  for (std::int64_t i = 0; i < state.range(0); ++i)
    items.push_back(
        Payload::tensor(tensor_from_slice(std::span<const float>(&value, 1), Vec<std::uint64_t>{1}).value()));
  const Payload answer = Payload::composite(std::move(items));
  for (auto _ : state) {
    auto valid = validate_payload(answer.raw());
    if (!valid) {
      state.SkipWithError("the answer was refused");
      break;
    }
    benchmark::DoNotOptimize(valid);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(AnswerCheckTensors)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
