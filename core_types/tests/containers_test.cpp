#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "kestrix/core_types/ffi_containers.hpp"
#include "kestrix/core_types/payload.hpp"
#include "kestrix/core_types/value_desc.hpp"
#include "test_support.hpp"

namespace kestrix {
namespace {

TEST(Containers, EmptyFormsAllocateNothing) {
  const auto before = ffi_live_allocations();
  {
    Vec<std::uint8_t> bytes;
    EXPECT_EQ(bytes.raw().data, reinterpret_cast<void*>(1));
    EXPECT_EQ(bytes.raw().length, 0u);
    EXPECT_EQ(bytes.raw().capacity, 0u);
    EXPECT_EQ(bytes.raw().table, vec_table<std::uint8_t>());
    Vec<ffi::FfiString> strings;
    Vec<ffi::FfiStringPair> pairs;
    EXPECT_EQ(strings.raw().data, reinterpret_cast<void*>(8));
    EXPECT_EQ(pairs.raw().data, reinterpret_cast<void*>(8));
    String text = copy_text("");
    EXPECT_EQ(text.raw().data, reinterpret_cast<void*>(1));
    EXPECT_EQ(ffi_live_allocations(), before);
  }
  EXPECT_EQ(ffi_live_allocations(), before);
}

TEST(Containers, CopiedTextHasCapacityEqualToLength) {
  String text = copy_text("hello");
  EXPECT_EQ(text.size(), 5u);
  EXPECT_EQ(text.capacity(), 5u);
  EXPECT_EQ(text_view(text), "hello");
}

TEST(Containers, VectorOfStringsReleasesElementsAndStorage) {
  const auto before = ffi_live_allocations();
  {
    Vec<ffi::FfiString> strings;
    strings.push_back(copy_text("one").release());
    strings.push_back(copy_text("two").release());
    EXPECT_EQ(ffi_live_allocations(), before + 3);
    EXPECT_EQ(text_view(strings[1]), "two");
  }
  EXPECT_EQ(ffi_live_allocations(), before);
}

TEST(Containers, GrowCapacityTo) {
  struct Case {
    std::uint64_t target;
    std::uint8_t exactness;
    std::uint64_t min_capacity;
    bool exact;
  };
  const Case cases[] = {{4, 0, 4, true}, {10, 0, 10, true}, {10, 1, 10, false}, {2, 1, 4, true}};
  for (const Case& c : cases) {
    auto vec = Vec<std::uint64_t>::with_capacity(4);
    vec.push_back(1);
    vec.push_back(2);
    vec.push_back(3);
    ASSERT_EQ(vec.capacity(), 4u);
    ffi::FfiVec raw = std::move(vec).release();
    raw.table->grow_capacity_to(&raw, c.target, c.exactness);
    if (c.exact) {
      EXPECT_EQ(raw.capacity, c.min_capacity) << c.target;
    } else {
      EXPECT_GE(raw.capacity, c.min_capacity) << c.target;
      EXPECT_GE(raw.capacity, 8u) << "amortised growth at least doubles";
    }
    EXPECT_EQ(raw.length, 3u);
    EXPECT_EQ(static_cast<std::uint64_t*>(raw.data)[2], 3u);
    raw.table->destroy(&raw);
  }
}

TEST(Containers, ShrinkToFitOfEmptyVectorReleasesStorage) {
  const auto before = ffi_live_allocations();
  auto vec = Vec<std::uint8_t>::with_capacity(16);
  EXPECT_EQ(ffi_live_allocations(), before + 1);
  vec.shrink_to_fit();
  EXPECT_EQ(vec.raw().data, reinterpret_cast<void*>(1));
  EXPECT_EQ(vec.capacity(), 0u);
  EXPECT_EQ(ffi_live_allocations(), before);
  Vec<std::uint8_t> some = {1, 2, 3};
  some.reserve(100);
  some.shrink_to_fit();
  EXPECT_EQ(some.capacity(), 3u);
  EXPECT_EQ(some[2], 3);
}

TEST(Containers, LargeBlocksGrowShrinkAndComeBackWithTheirBytes) {
  // Large blocks live apart from the small ones: growing a small block into a large one, a large
  // one into a larger one and shrinking it back must each keep the bytes and release exactly once.
  constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
  const auto before = ffi_live_allocations();
  for (int round = 0; round < 3; ++round) {  // later rounds reuse the blocks kept from earlier ones
    auto small = Vec<std::uint8_t>::uninitialized(1000);
    small[999] = 7;
    small.reserve(40 * kMiB);
    auto large = Vec<std::uint8_t>::uninitialized(33 * kMiB);
    large[0] = 1;
    large[33 * kMiB - 1] = 2;
    large.reserve(40 * kMiB);
    EXPECT_EQ(large[0], 1);
    EXPECT_EQ(large[33 * kMiB - 1], 2);
    large.shrink_to_fit();
    EXPECT_EQ(large.capacity(), 33 * kMiB);
    EXPECT_EQ(large[33 * kMiB - 1], 2);
    EXPECT_EQ(small[999], 7);
    EXPECT_EQ(ffi_live_allocations(), before + 2);
  }
  EXPECT_EQ(ffi_live_allocations(), before);
}

TEST(Containers, SharedBufferLivesUntilLastHolder) {
  const auto before = ffi_live_allocations();
  ffi::FfiArc first = share_bytes(Vec<std::uint8_t>{1, 2, 3});
  ffi::FfiArc second = arc_clone(first);
  EXPECT_EQ(arc_strong_count(first), 2u);
  EXPECT_EQ(first.table->weak_count(&first), 0u);
  EXPECT_EQ(first.table->exclusive_access(&first), nullptr);
  arc_release(first);
  EXPECT_EQ(arc_strong_count(second), 1u);
  EXPECT_EQ(second.table->exclusive_access(&second), second.value);
  EXPECT_EQ(static_cast<const ffi::FfiVec*>(second.value)->length, 3u);
  arc_release(second);
  EXPECT_EQ(ffi_live_allocations(), before);
}

TEST(Containers, TakeValueOnlyFromSoleHolder) {
  const auto before = ffi_live_allocations();
  ffi::FfiArc holder = share_bytes(Vec<std::uint8_t>{7, 8});
  ffi::FfiArc other = arc_clone(holder);
  ffi::FfiResultArcBytes result{};
  holder.table->take_value(&result, &holder);
  ASSERT_EQ(result.tag, ffi::FFI_ERR);
  EXPECT_EQ(result.u.holder.value, holder.value);
  arc_release(other);
  ffi::FfiArc back = result.u.holder;
  back.table->take_value(&result, &back);
  ASSERT_EQ(result.tag, ffi::FFI_OK);
  Vec<std::uint8_t> bytes = Vec<std::uint8_t>::adopt(result.u.value);
  EXPECT_EQ(bytes.size(), 2u);
  EXPECT_EQ(bytes[1], 8);
  EXPECT_EQ(ffi_live_allocations(), before + 1);  // the block is gone, the bytes remain
}

TEST(Containers, CountsAreAtomicAcrossThreads) {
  const auto before = ffi_live_allocations();
  ffi::FfiArc holder = share_bytes(Vec<std::uint8_t>{1});
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        ffi::FfiArc copy = arc_clone(holder);
        arc_release(copy);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(arc_strong_count(holder), 1u);
  arc_release(holder);
  EXPECT_EQ(ffi_live_allocations(), before);
}

// A module may tell the engine's containers by the record their tables write: every vector table
// writes one, whatever its element kind, and every shared-pointer table another, borrowed and lent
// ones included.
TEST(Containers, EveryTableOfOneKindWritesTheSameRecord) {
  const auto same = [](const ffi::FfiTypeIdentity& a, const ffi::FfiTypeIdentity& b) {
    return a.module == b.module && std::memcmp(a.key, b.key, sizeof a.key) == 0;
  };
  const ffi::FfiTypeIdentity list_record = type_identity(vec_table<std::uint8_t>());
  ffi::FfiArc shared = share_bytes(Vec<std::uint8_t>{1, 2, 3});
  ffi::FfiArc lent = lend_buffer(shared);
  const ffi::FfiVecTable* const list_tables[] = {
      vec_table<std::int32_t>(),
      vec_table<std::uint64_t>(),
      vec_table<ffi::FfiOptionU64>(),
      vec_table<ffi::FfiVec>(),
      vec_table<ffi::FfiStringPair>(),
      vec_table<ffi::Payload>(),
      vec_table<ffi::ValueTypeDesc>(),
      vec_table<ffi::PayloadMeta>(),
      borrowed_sizes_table(),
      pooled_vec_table<ffi::FfiOptionU64>(),
      pooled_vec_table<ffi::ValueTypeDesc>(),
      pooled_vec_table<ffi::PayloadMeta>(),
      static_cast<const ffi::FfiVec*>(lent.value)->table,  // the lent buffer's bytes, borrowed
  };
  for (const ffi::FfiVecTable* table : list_tables) EXPECT_TRUE(same(type_identity(table), list_record));
  const auto arc_record = [](const ffi::FfiArc& holder) {
    ffi::FfiTypeIdentity identity{};
    holder.table->type_identity(&identity);
    return identity;
  };
  for (const ffi::FfiArc& holder : {lent, borrow_buffer(shared), borrow_buffer(lent)}) {
    EXPECT_TRUE(same(arc_record(holder), arc_record(shared)));
  }
  EXPECT_FALSE(same(arc_record(shared), list_record));
  arc_release(lent);
  arc_release(shared);
}

// The storage of the engine's own lists is taken over; that of borrowed lists, which write the same
// record, is another record's: they are told by their tables and copied.
TEST(Containers, OnlyListsOfTheEnginesOwnStorageAreTakenOver) {
  Vec<std::uint8_t> bytes = {1, 2, 3};
  const void* data = bytes.data();
  auto list = Vec<std::uint8_t>::into_engine(std::move(bytes).release());
  EXPECT_EQ(list.data(), data);
  EXPECT_TRUE(is_engine_vec_table(vec_table<ffi::Payload>()));

  const std::uint64_t sizes[] = {4, 5, 6};
  EXPECT_FALSE(is_engine_vec_table(borrowed_sizes_table()));
  auto copied = Vec<std::uint64_t>::into_engine(borrow_sizes(sizes));
  EXPECT_NE(static_cast<const void*>(copied.data()), static_cast<const void*>(sizes));
  EXPECT_EQ(copied.raw().table, vec_table<std::uint64_t>());
  EXPECT_EQ(std::vector<std::uint64_t>(copied.span().begin(), copied.span().end()),
            std::vector<std::uint64_t>({4, 5, 6}));
}

TEST(ContainersDeathTest, ReferenceCountOverflowEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        ffi::FfiArc holder = share_bytes(Vec<std::uint8_t>{1});
        // Pretend the count already sits at the limit.
        reinterpret_cast<std::atomic<std::uint64_t>*>(static_cast<std::uint8_t*>(holder.value) - 16)
            ->store(static_cast<std::uint64_t>(INT64_MAX));
        ffi::FfiArc copy = arc_clone(holder);
        (void)copy;
      },
      "^Kestrix: reference count overflow of a shared value\n$");
}

// The engine's own factories and growth report a size past the largest signed 64-bit value as
// running out of memory, std::bad_alloc, leaving nothing allocated and a vector as it was.
TEST(Containers, EngineAllocationsPastTheLimitAreBadAlloc) {
  constexpr std::uint64_t kHuge = std::uint64_t{1} << 61;  // 2^64 bytes of words
  const auto before = ffi_live_allocations();
  Vec<std::uint64_t> kept = {1, 2, 3};
  struct Case {
    const char* name;
    std::function<void()> allocate;
  };
  const Case cases[] = {
      {"with_capacity", [] { Vec<std::uint64_t>::with_capacity(kHuge); }},
      {"zeroed", [] { Vec<std::uint64_t>::zeroed(kHuge); }},
      {"uninitialized", [] { Vec<std::uint64_t>::uninitialized(kHuge); }},
      {"reserve", [&] { kept.reserve(kHuge); }},
      {"make_room", [&] { kept.make_room(kHuge); }},
      {"reserve past 64 bits", [&] { kept.reserve(UINT64_MAX); }},
  };
  for (const Case& c : cases) {
    EXPECT_THROW(c.allocate(), std::bad_alloc) << c.name;
    EXPECT_EQ(ffi_live_allocations(), before + 1) << c.name;
    EXPECT_EQ(kept.size(), 3u) << c.name;
    EXPECT_EQ(kept.capacity(), 4u) << c.name;
    EXPECT_EQ(kept[2], 3u) << c.name;
  }
}

// A module's vector that the engine copies into a list of its own is released through the module's
// table also when the copy finds no memory.
TEST(Containers, AReceivedVectorIsReleasedWhenItsCopyFindsNoMemory) {
  static int destroyed = 0;
  static constexpr ffi::FfiVecTable kModuleTable{
      FFI_VEC_TABLE_MASK,
      "a module's vector",
      [](ffi::FfiTypeIdentity* identity) {
        static const char kModule = 0;
        *identity = ffi::FfiTypeIdentity{&kModule, {}};
      },
      [](ffi::FfiVec* vec) {
        ++destroyed;
        *vec = ffi::FfiVec{reinterpret_cast<void*>(8), 0, 0, vec->table};
      },
      [](ffi::FfiVec*, std::uint64_t, std::uint8_t) {},
      [](ffi::FfiVec*) {}};
  const auto before = ffi_live_allocations();
  // The stated length is never read through: its byte size alone is too large.
  std::uint64_t word = 0;
  const ffi::FfiVec received{&word, std::uint64_t{1} << 61, std::uint64_t{1} << 61, &kModuleTable};
  EXPECT_THROW(Vec<std::uint64_t>::into_engine(received), std::bad_alloc);
  EXPECT_EQ(destroyed, 1);
  EXPECT_EQ(ffi_live_allocations(), before);
}

// Within the 64-bit limit, memory that is not there: each path to the heap (the C library's or the
// allocator's for small blocks, the one for large blocks, growing a small block and a large one)
// throws std::bad_alloc, the vector as it was, and the containers work on afterwards.
TEST(Containers, MemoryThatIsNotThereIsBadAlloc) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' shadow memory does not fit under an address-space limit";
#endif
  const auto answer = testing::answer_in_child([] {
    constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
    struct rlimit memory {};
    ::getrlimit(RLIMIT_AS, &memory);
    memory.rlim_cur = testing::process_status_kib("VmSize") * 1024 + 256 * kMiB;
    if (::setrlimit(RLIMIT_AS, &memory) != 0) return std::string("no limit");
    const auto before = ffi_live_allocations();
    auto small = Vec<std::uint8_t>::uninitialized(1000);
    small[999] = 7;
    auto large = Vec<std::uint8_t>::uninitialized(40 * kMiB);
    large[40 * kMiB - 1] = 9;
    struct Case {
      const char* name;
      std::function<void()> allocate;
    };
    const Case cases[] = {
        {"zeroed", [] { Vec<std::uint8_t>::zeroed(1024 * kMiB); }},
        {"uninitialized", [] { Vec<std::uint8_t>::uninitialized(1024 * kMiB); }},
        {"a small block grown", [&] { small.reserve(1024 * kMiB); }},
        {"a large block grown", [&] { large.reserve(1024 * kMiB); }},
    };
    std::string outcome;
    for (const Case& c : cases) {
      outcome += c.name;
      try {
        c.allocate();
        outcome += ": allocated; ";
      } catch (const std::bad_alloc&) {
        outcome += ": bad_alloc; ";
      }
    }
    const bool kept = small.capacity() == 1000 && small[999] == 7 && large.capacity() == 40 * kMiB &&
                      large[40 * kMiB - 1] == 9 && ffi_live_allocations() == before + 2;
    outcome += kept ? "kept" : "changed";
    small.reserve(1000);  // after all that, growing works again
    outcome += small[999] == 7 ? ", grows again" : ", grows no more";
    return outcome;
  });
  EXPECT_EQ(answer.value_or("no answer"),
            "zeroed: bad_alloc; uninitialized: bad_alloc; a small block grown: bad_alloc; "
            "a large block grown: bad_alloc; kept, grows again");
}

// A module calls a vector's table, and no exception can go back through its code: there running out
// of memory still ends the process, with the size it asked for.
TEST(ContainersDeathTest, TableGrowthThatFindsNoMemoryEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        ffi::FfiVec raw = Vec<std::uint64_t>().release();
        raw.table->grow_capacity_to(&raw, std::uint64_t{1} << 61, 0);
      },
      "^Kestrix: memory allocation of 2305843009213693952 elements of 8 bytes failed\n$");
}

}  // namespace
}  // namespace kestrix
