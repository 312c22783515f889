/*
 * Checks how parse_artifact_target turns one argument into a PackTarget or into the identity of a
 * single action, and the exact message when it refuses. The parts may be separated by "/", "::" or
 * ".", and a "v" before the version is dropped, so different spellings give equal targets.
 * Expected version errors are taken from parse_version_spec itself, so the rows follow its
 * wording.
 */
#include "artifact_target.hpp"

#include <gtest/gtest.h>

#include "kestrix/support/platform.hpp"

namespace kestrix::cli {
namespace {

// The expected target for one action, on the platform the test runs on. The result is dereferenced
// at once, so the names passed here must be valid.
ArtifactTarget action(std::string_view pack, std::string_view version, std::string_view name) {
  return *canonical_identity(pack, version, name, kPlatform);
}

TEST(ArtifactTarget, SlashColonAndDottedForms) {
  struct Case {
    std::string_view argument;
    ArtifactTarget target;
  };
  // In the dotted form the pack ends at the first "."; if the rest is a version, as 1.2.0 is, the
  // whole pack is meant. The form that mixes "::" and "/" works because "::" is read as "/".
  const Case cases[] = {
      {"image_basics/latest", PackTarget{"image_basics", "latest"}},
      {"image_basics/v1.2.0", PackTarget{"image_basics", "1.2.0"}},
      {"image_basics/1.2.0-rc.1+b7", PackTarget{"image_basics", "1.2.0-rc.1+b7"}},
      {"image_basics/1.2.0/resize", action("image_basics", "1.2.0", "resize")},
      {"image_basics::1.2.0::resize", action("image_basics", "1.2.0", "resize")},
      {"image_basics::v1.2.0/resize", action("image_basics", "1.2.0", "resize")},
      {"image_basics::latest", PackTarget{"image_basics", "latest"}},
      {"image_basics.latest", PackTarget{"image_basics", "latest"}},
      {"image_basics.1.2.0", PackTarget{"image_basics", "1.2.0"}},
      {"image_basics.v1.2.0", PackTarget{"image_basics", "1.2.0"}},
      // The rest 1.2.0.resize is no version, so it is split at its last ".".
      {"image_basics.1.2.0.resize", action("image_basics", "1.2.0", "resize")},
      {"image_basics.latest.resize", action("image_basics", "latest", "resize")},
  };
  for (const Case& c : cases) {
    auto target = parse_artifact_target(c.argument);
    ASSERT_TRUE(target.has_value()) << c.argument << ": " << target.error();
    EXPECT_EQ(*target, c.target) << c.argument;
  }
}

TEST(ArtifactTarget, Refusals) {
  // Expected for "image_basics.1.resize": the rest "1.resize" is no version, so its last "."
  // splits off the action, and "1" is then refused as a version.
  const std::string version_error_1 = parse_version_spec("1").error();
  struct Case {
    std::string_view argument;
    std::string error;
  };
  // "image_basics.resize" fails by its shape, since "resize" is neither a version nor has another
  // "." to split at. With a "/" the parts are fixed, so "image_basics/1.2" fails by its version
  // instead.
  const Case cases[] = {
      {"resize", "Invalid target 'resize'; use pack/version or pack/version/action"},
      {"a/b/c/d", "Invalid target 'a/b/c/d'; use pack/version or pack/version/action"},
      // The message shows the "/" form of a "::" argument.
      {"a::b::c::d", "Invalid target 'a/b/c/d'; use pack/version or pack/version/action"},
      {"image_basics.resize",
       "Invalid target 'image_basics.resize'; use pack/version or pack/version/action"},
      {"../1.0.0", "Invalid artifact name component '..'"},
      {"/latest", "Invalid artifact name component ''"},
      {"a b/latest", "Invalid artifact name component 'a b'"},
      {".latest", "Invalid artifact name component ''"},
      // A pack's folder name never begins with ".": listing and cleaning pass over such folders.
      {"...-/latest", "Invalid artifact name component '...-'"},
      {".objects/latest", "Invalid artifact name component '.objects'"},
      {".locks/1.0.0/x", "Invalid artifact name component '.locks'"},
      {"image_basics/1.2", parse_version_spec("1.2").error()},
      {"image_basics/", parse_version_spec("").error()},
      {"image_basics/Latest/resize", parse_version_spec("Latest").error()},
      // canonical_identity checks the pack, then the action, then the version.
      {"../nope/x", "Invalid artifact name component '..'"},
      {"p/nope/re size", "Invalid artifact name component 're size'"},
      {"p/nope/..", "Invalid artifact name component '..'"},
      {"p//resize", parse_version_spec("").error()},
      {"image_basics.1.resize", version_error_1},
  };
  for (const Case& c : cases) {
    auto target = parse_artifact_target(c.argument);
    // A target accepted by mistake holds no error to read, so the test stops here.
    ASSERT_FALSE(target.has_value()) << c.argument;
    EXPECT_EQ(target.error(), c.error) << c.argument;
  }
}

}  // namespace
}  // namespace kestrix::cli
