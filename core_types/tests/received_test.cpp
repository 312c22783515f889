// Checks of containers received from a module, before anything reads them.

#include "kestrix/core_types/received.hpp"

#include <gtest/gtest.h>

#include "kestrix/core_types/ffi_containers.hpp"

namespace kestrix {
namespace {

// Static storage for the borrowed texts below. No allocator handed it out, so a check that
// released a vector over it would free memory it must not.
const std::uint8_t kBytes[] = {'a', 'b', 'c'};

// Capacity equals length, so a text built here can be refused for its pointer or its table alone.
// The const_cast is needed because the record holds a mutable pointer.
ffi::FfiVec text(const std::uint8_t* data, std::uint64_t length, bool with_table = true) {
  return ffi::FfiVec{const_cast<std::uint8_t*>(data), length, length,
                     with_table ? vec_table<std::uint8_t>() : nullptr};
}

// A text whose length passes its capacity, as a careless module may write one.
ffi::FfiVec overlong_text(const std::uint8_t* data, std::uint64_t length, std::uint64_t capacity) {
  // Length and capacity are stored as given, so either may be the larger.
  return ffi::FfiVec{const_cast<std::uint8_t*>(data), length, capacity, vec_table<std::uint8_t>()};
}

// Borrowed texts, `texts_per_item` to an item, in a vector that is never released.
ffi::FfiVec list_of(const std::vector<ffi::FfiString>& texts, std::uint64_t texts_per_item) {
  // Four texts at two to an item make 4 / 2 = 2 items. The result borrows the storage of `texts`,
  // which has to outlive it.
  const std::uint64_t items = texts.size() / texts_per_item;
  return ffi::FfiVec{const_cast<ffi::FfiString*>(texts.data()), items, items, vec_table<ffi::FfiVec>()};
}

TEST(Received, ReadableVectors) {
  struct Case {
    const char* label;
    ffi::FfiVec vec;
    bool readable;
    // One byte suits the text rows; the 2^60 rows set 112 to make the byte size overflow.
    std::uint64_t element_size = 1;
  };
  // At 112 bytes to a record this is 7 * 2^64 bytes, which wraps to exactly 0 in 64 bits, so a
  // plain multiplication would make the block look empty. At one byte to an element it is still
  // accepted, while 2^63 bytes is refused although that number fits in 64 bits.
  constexpr std::uint64_t kHuge = std::uint64_t{1} << 60;
  // The capacity is judged as well as the length. In the last row three bytes from UINTPTR_MAX - 7
  // would fit, but the 16 of the capacity would end at address 8 after wrapping. A missing table
  // refuses even an empty vector, whereas missing data is fine as long as the length is 0.
  const Case cases[] = {
      {"elements with data and a table", text(kBytes, 3), true},
      {"empty without data", text(nullptr, 0), true},
      {"elements without data", text(nullptr, 3), false},
      {"no table", text(kBytes, 3, false), false},
      {"empty without a table", text(nullptr, 0, false), false},
      // Storage of its capacity, read to its length: past the block.
      {"a length past its capacity", overlong_text(kBytes, 100, 3), false},
      {"a length and no storage", overlong_text(kBytes, 3, 0), false},
      {"a length within its capacity", overlong_text(kBytes, 2, 3), true},
      {"empty with storage", overlong_text(kBytes, 0, 3), true},
      // A capacity whose bytes no address space holds: storage that cannot exist, however long.
      {"a capacity of 2^60 records of 112 bytes", overlong_text(kBytes, kHuge, kHuge), false, 112},
      {"empty, with a capacity of 2^60 records", overlong_text(kBytes, 0, kHuge), false, 112},
      {"a capacity of 2^60 bytes", overlong_text(kBytes, 3, kHuge), true},
      {"a capacity of 2^63 bytes", overlong_text(kBytes, 3, kHuge * 8), false},
      {"a block that would wrap past the top of memory",
       ffi::FfiVec{reinterpret_cast<void*>(UINTPTR_MAX - 7), 3, 16, vec_table<std::uint8_t>()}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(vec_readable(c.vec, c.element_size), c.readable) << c.label;
}

// The error counts items, not texts: with two texts to an item, a bad text at index 2 belongs to
// item 2 / 2 = 1, and one at index 1 to item 0. With several bad texts the lowest item is
// reported.
TEST(Received, TextListsNameTheFirstUnreadableItem) {
  const ffi::FfiString good = text(kBytes, 3);
  const ffi::FfiString broken = text(nullptr, 2);
  struct Case {
    const char* label;
    std::vector<ffi::FfiString> texts;
    std::uint64_t texts_per_item;
    bool readable;
    // Compared only for the rows that are refused, so it stays empty in the others.
    std::optional<std::uint64_t> unreadable_item;
  };
  const Case cases[] = {
      {"texts", {good, good}, 1, true, std::nullopt},
      {"pairs", {good, good, good, good}, 2, true, std::nullopt},
      {"no items", {}, 2, true, std::nullopt},
      {"second text", {good, broken, broken}, 1, false, 1},
      {"second half of the first pair", {good, broken, good, good}, 2, false, 0},
      {"first half of the second pair", {good, good, broken, good}, 2, false, 1},
      {"a text past its capacity", {good, overlong_text(kBytes, 100, 3)}, 1, false, 1},
  };
  for (const Case& c : cases) {
    auto checked = check_text_list(list_of(c.texts, c.texts_per_item), c.texts_per_item);
    ASSERT_EQ(checked.has_value(), c.readable) << c.label;
    if (!checked) {
      EXPECT_EQ(checked.error().item, c.unreadable_item) << c.label;
    }
  }
  // The vector itself: no item is named.
  for (const ffi::FfiVec& list : {ffi::FfiVec{nullptr, 2, 2, vec_table<ffi::FfiVec>()}, ffi::FfiVec{}}) {
    // An empty `item` is how a caller tells a bad list from a bad entry in it.
    auto whole = check_text_list(list, 1);
    ASSERT_FALSE(whole.has_value());
    EXPECT_FALSE(whole.error().item.has_value());
  }
}

TEST(Received, TextPairsAreCopiedAndReleasedOrRefusedAndLeftAlone) {
  // Taken before the list and its texts exist, so the equal count afterwards shows that taking the
  // pairs freed what was built here.
  const auto before = ffi_live_allocations();
  Vec<ffi::FfiStringPair> pairs;
  // `release()` turns each owned text into a raw record, which leaves the freeing to whoever takes
  // the list.
  pairs.push_back({copy_text("fixture_plugin").release(), copy_text("^1.0").release()});
  pairs.push_back({copy_text("other").release(), copy_text("").release()});
  auto taken = take_text_pairs(std::move(pairs).release());
  ASSERT_TRUE(taken.has_value()) << taken.error();
  EXPECT_EQ(*taken,
            (std::vector<std::pair<std::string, std::string>>{{"fixture_plugin", "^1.0"}, {"other", ""}}));
  EXPECT_EQ(ffi_live_allocations(), before);

  // These texts lie in static bytes and the list in a std::vector, so a refusal has to leave them
  // unfreed.
  const std::vector<ffi::FfiString> broken = {text(kBytes, 3), text(nullptr, 1)};
  EXPECT_EQ(take_text_pairs(list_of(broken, 2)).error(), "unreadable text in pair 0");
  const std::vector<ffi::FfiString> overlong = {text(kBytes, 3), text(kBytes, 3), text(kBytes, 3),
                                                overlong_text(kBytes, 1000, 3)};
  // The bad text has index 3, hence pair 3 / 2 = 1. Texts 0 to 2 share one pointer, yet the
  // unreadable text is what gets reported, so readability is settled before shared storage is.
  EXPECT_EQ(take_text_pairs(list_of(overlong, 2)).error(), "unreadable text in pair 1");
  // A list whose length passes its capacity: its records are not read.
  const std::vector<ffi::FfiString> one = {text(kBytes, 3), text(kBytes, 3)};
  // Two texts form one pair, so the capacity of 1 is true and the length of 2^26 is what gets the
  // list refused.
  EXPECT_EQ(take_text_pairs(ffi::FfiVec{const_cast<ffi::FfiString*>(one.data()), std::uint64_t{1} << 26, 1,
                                        vec_table<ffi::FfiStringPair>()})
                .error(),
            "unreadable list");
  EXPECT_EQ(take_text_pairs(ffi::FfiVec{}).error(), "unreadable list");
  // One text copied into two places would be freed twice: refused, and left alone.
  const std::vector<ffi::FfiString> copied = {text(kBytes, 3), text(kBytes, 3)};
  // Each text is readable by itself; the fault shows only when their pointers are compared with
  // each other.
  EXPECT_EQ(take_text_pairs(list_of(copied, 2)).error(), "a text is held in two places");
}

}  // namespace
}  // namespace kestrix
