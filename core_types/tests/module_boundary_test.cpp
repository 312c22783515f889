// Containers crossing between the engine and a separately built module (the fixture
// library): each side's allocations are released by that side's code, whoever holds them.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include "kestrix/core_types/payload.hpp"
#include "kestrix/core_types/tensor.hpp"
#include "tensor_test_support.hpp"

namespace kestrix {
namespace {

// Hands containers across the boundary between the engine and a library opened with dlopen, and
// counts live allocations on both sides to see who releases them. Fixture opens the library and
// finds its functions by name; the tests build on it through ModuleBoundary. Values cross as plain
// ffi records, and the receiving side adopts, copies or consumes them. Once a container is gone,
// the count of the side that allocated it must be back at its starting value.
class Fixture {
 public:
  // RTLD_NOW resolves the library's symbols here, so a missing one fails the load and not a later
  // call. RTLD_LOCAL keeps its symbols from serving libraries loaded afterwards.
  Fixture() : handle_(dlopen(KESTRIX_FIXTURE_CONTAINERS, RTLD_NOW | RTLD_LOCAL)) {}
  ~Fixture() {
    // Whatever still needs the module's release code must be gone by now.
    if (handle_ != nullptr) dlclose(handle_);
  }
  bool loaded() const { return handle_ != nullptr; }

  template <class F>
  F* get(const char* name) const {
    // F has to match the function's real signature, since the cast checks nothing. An unknown name
    // gives null.
    return reinterpret_cast<F*>(dlsym(handle_, name));
  }

  std::int64_t live() const { return get<std::int64_t()>("fixture_live_allocations")(); }

 private:
  void* handle_;
};

class ModuleBoundary : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps googletest from running the test body, so the tests can call
  // into the library without checking the handle.
  void SetUp() override { ASSERT_TRUE(fixture.loaded()) << dlerror(); }
  Fixture fixture;
};

TEST_F(ModuleBoundary, ModulesHaveDistinctTypeIdentities) {
  const auto* fixture_table = fixture.get<const ffi::FfiVecTable*()>("fixture_byte_table")();
  // Both tables serve the same element type, yet their addresses differ, so a table also tells
  // which side a list belongs to.
  EXPECT_NE(fixture_table, vec_table<std::uint8_t>());
  EXPECT_NE(type_identity(fixture_table).module, type_identity(vec_table<std::uint8_t>()).module);
  EXPECT_FALSE(is_engine_vec_table(fixture_table));
}

TEST_F(ModuleBoundary, ForeignTextIsCopiedIntoAnEngineListAndReleasedByItsOwner) {
  const auto engine_before = ffi_live_allocations();
  ffi::FfiString text{};
  fixture.get<void(ffi::FfiString*, const char*)>("fixture_make_text")(&text, "from the module");
  EXPECT_EQ(fixture.live(), 1);
  // The module's count falls to 0 and the new list carries the engine's table, so the text was
  // copied and the module's own allocation given back.
  auto list = Vec<std::uint8_t>::into_engine(text);
  EXPECT_EQ(fixture.live(), 0);
  EXPECT_EQ(list.raw().table, vec_table<std::uint8_t>());
  EXPECT_EQ(text_view(list), "from the module");
  EXPECT_EQ(ffi_live_allocations(), engine_before + 1);
}

TEST_F(ModuleBoundary, ModulePayloadIsReadAndReleasedThroughItsTables) {
  const auto engine_before = ffi_live_allocations();
  ffi::Payload raw{};
  fixture.get<void(ffi::Payload*)>("fixture_make_payload")(&raw);
  EXPECT_GT(fixture.live(), 0);
  ASSERT_TRUE(validate_payload(raw).has_value());
  {
    // The inner scope ends the payload and the view before the counts below are read.
    Payload payload = Payload::adopt(raw);
    const auto& inner = *static_cast<const ffi::Payload*>(payload.raw().u.with_args.inner.value);
    // The tag must be checked before the union is read as a composite.
    ASSERT_EQ(inner.tag, ffi::FFI_PAYLOAD_COMPOSITE);
    const auto& tensor = static_cast<const ffi::Payload*>(inner.u.composite.data)[0].u.tensor;
    // Engine views and copies of a module's tensor share the module's buffer.
    auto view = Tensor::from_parts(arc_clone(tensor.buffer), 12, Vec<std::uint64_t>{3}, Vec<std::uint64_t>{4},
                                   DType::F32);
    // The view starts at byte 12, past three 4-byte floats, so it shows the second row of the [2,
    // 3] tensor.
    EXPECT_EQ(tensor_to_f32_vec(view), (std::vector<float>{4, 5, 6}));
    EXPECT_EQ(tensor_to_f32_vec(tensor), (std::vector<float>{1, 2, 3, 4, 5, 6}));
    // One owner is the module's tensor, the other the engine's view.
    EXPECT_EQ(arc_strong_count(tensor.buffer), 2u);
  }
  EXPECT_EQ(fixture.live(), 0) << "the module's allocations were released by the module's code";
  EXPECT_EQ(ffi_live_allocations(), engine_before) << "the engine released its own views";
}

TEST_F(ModuleBoundary, EnginePayloadIsReleasedByTheModuleThroughEngineTables) {
  const auto engine_before = ffi_live_allocations();
  Vec<ffi::FfiString> args;
  // release gives up the string's ownership, which passes to the list; otherwise both would free
  // it.
  args.push_back(copy_text("ab").release());
  Vec<ffi::FfiStringPair> kwargs;
  kwargs.push_back({copy_text("k").release(), copy_text("value").release()});
  std::vector<Payload> items;
  items.push_back(Payload::tensor(testing::f32({1, 2, 3, 4}, {2, 2})));
  items.push_back(Payload::arg("xyz"));
  Payload payload =
      Payload::with_args(Payload::composite(std::move(items)), std::move(args), std::move(kwargs));
  EXPECT_GT(ffi_live_allocations(), engine_before);

  // From here the engine no longer owns the payload, and the module's function has to release it.
  ffi::Payload handed_over = std::move(payload).release();
  const std::uint64_t seen =
      fixture.get<std::uint64_t(ffi::Payload*)>("fixture_consume_payload")(&handed_over);
  // Four floats, then the lengths of "xyz", "ab", "k" and "value": 15 in all.
  EXPECT_EQ(seen, 4u + 3u + 2u + 1u + 5u);
  EXPECT_EQ(ffi_live_allocations(), engine_before);
  EXPECT_EQ(fixture.live(), 0);
}

TEST_F(ModuleBoundary, ModuleGrowsAnEngineVectorThroughTheEngineTable) {
  const auto engine_before = ffi_live_allocations();
  Vec<std::uint8_t> bytes = {1};
  ffi::FfiVec raw = std::move(bytes).release();
  const std::uint8_t more[] = {2, 3, 4, 5, 6};
  fixture.get<void(ffi::FfiVec*, const std::uint8_t*, std::uint64_t)>("fixture_append_bytes")(&raw, more, 5);
  EXPECT_EQ(fixture.live(), 0);
  // The record is adopted only after the append, as growing may have changed its fields.
  auto back = Vec<std::uint8_t>::adopt(raw);
  EXPECT_EQ(std::vector<std::uint8_t>(back.begin(), back.end()),
            (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6}));
  // Assigning an empty list releases the grown one before the count is read.
  back = Vec<std::uint8_t>();
  EXPECT_EQ(ffi_live_allocations(), engine_before);
}

TEST_F(ModuleBoundary, BrokenModuleTensorsAreRefusedAndReleased) {
  // Indexed by the fault number. In the third, the last element of [3, 3] starts at 2 * 12 + 2 * 4
  // = 32 and ends at 36, beyond 24. In the fourth, offset 4 moves the end from 24 to 28.
  const char* messages[] = {
      "Invalid tensor element type code 9",
      "Tensor has 2 axes but 1 strides",
      "Tensor of shape [3, 3] with strides [12, 4] at offset 0 reaches past the end of its 24-byte buffer",
      "Tensor of shape [2, 3] with strides [12, 4] at offset 4 reaches past the end of its 24-byte buffer",
      "Tensor of shape [2, 3] with strides [4611686018427387904, 4] at offset 0 reaches past the end of its "
      "24-byte "
      "buffer",
      "Tensor shape [4611686018427387904, 8] of F32 is too large: its size does not fit in 64 bits",
  };
  auto make_broken = fixture.get<void(ffi::Tensor*, int)>("fixture_make_broken_tensor");
  for (int fault = 0; fault < 6; ++fault) {
    ffi::Tensor raw{};
    make_broken(&raw, fault);
    auto tensor = Tensor::adopt_checked(raw);
    ASSERT_FALSE(tensor.has_value()) << fault;
    EXPECT_EQ(tensor.error(), messages[fault]);
    // A refused tensor is still released, so the caller has nothing to clean up after an error.
    EXPECT_EQ(fixture.live(), 0) << fault;
  }
  ffi::Tensor raw{};
  // Fault -1 yields a valid tensor, which shows that the refusals come from the faults and not
  // from the way the tensor is made.
  make_broken(&raw, -1);
  auto sound = Tensor::adopt_checked(raw);
  ASSERT_TRUE(sound.has_value());
  EXPECT_EQ(tensor_to_f32_vec(*sound), (std::vector<float>{1, 2, 3, 4, 5, 6}));
}

}  // namespace
}  // namespace kestrix
