// The environment of variable types: a scope undoes what was stored and taken out while it was
// open, and can hand back how each changed name ended.

#include "kestrix/pipeline/verifier/type_env.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace kestrix {
namespace {

// A name that find() gives no pointer for reads as "absent", so stored and missing names can be
// compared in one text form.
std::string shown(const TypeEnv& env, const std::string& name) {
  const PayloadType* type = env.find(name);
  return type == nullptr ? "absent" : payload_type_text(*type);
}

// Takes the list by value and orders it, so the comparison does not depend on the order names()
// gives.
std::vector<std::string> sorted(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  return names;
}

TEST(TypeEnv, ScopesUndoStoresAndErases) {
  TypeEnv env;
  env.store("x", PayloadType::tensor());
  env.store("n", PayloadType::arg_of(ArgKind::IntArg));
  env.store("gone", PayloadType::bytes());
  env.erase("gone");  // outside any scope: for good
  env.erase("never there");
  EXPECT_EQ(sorted(env.names()), (std::vector<std::string>{"n", "x"}));

  {
    TypeEnv::Scope scope(env);
    env.store("x", PayloadType::image());
    env.erase("n");
    env.store("z", PayloadType::bytes());
    env.erase("x");
    env.store("x", PayloadType::audio());
    // At this point n, the one IntArg, is taken out, x holds Audio and z holds Bytes, so no
    // argument type is left.
    EXPECT_TRUE(env.names_holding_args().empty());
    const auto changes = scope.close_taking_changes();
    ASSERT_EQ(changes.size(), 3u);
    // Entries come in the order in which names were first changed, one per name: x was stored,
    // erased and stored again, yet appears once, with its last type.
    EXPECT_EQ(changes[0].first, "x");
    EXPECT_EQ(payload_type_text(*changes[0].second), "Audio");
    EXPECT_EQ(changes[1].first, "n");
    EXPECT_FALSE(changes[1].second.has_value());  // taken out
    EXPECT_EQ(changes[2].first, "z");
    EXPECT_EQ(payload_type_text(*changes[2].second), "Bytes");
  }
  EXPECT_EQ(shown(env, "x"), "Tensor");
  EXPECT_EQ(shown(env, "n"), "IntArg");
  EXPECT_EQ(shown(env, "z"), "absent");
  EXPECT_EQ(shown(env, "gone"), "absent");
  EXPECT_EQ(env.names_holding_args(), (std::vector<std::string>{"n"}));

  {
    TypeEnv::Scope outer(env);
    env.erase("x");
    {
      TypeEnv::Scope inner(env);
      env.store("x", PayloadType::bytes());
    }
    // The inner scope goes back to what it found, x erased by the outer one, and not to Tensor;
    // that returns when the outer scope ends.
    EXPECT_EQ(shown(env, "x"), "absent");
  }
  EXPECT_EQ(shown(env, "x"), "Tensor");
}

}  // namespace
}  // namespace kestrix
