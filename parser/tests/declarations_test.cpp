/*
 * Checks how plugin, import and accept declarations come out of the parser, together with their
 * type and shape annotations, by comparing results with hand-built values. Texts that must parse
 * go through `parsed`, failing ones through `error_view`, and `parse_pipeline` is called directly
 * where the whole error list matters. Spans are half-open offsets into the text, so a case's text
 * and its numbers have to change together. The closing section runs `type_parser` beside a
 * reference made from a plain choice and compares the two outcomes as strings.
 */
#include "declarations.hpp"

#include <gtest/gtest.h>

#include "grammar_test_support.hpp"
#include "lexical.hpp"

namespace kestrix::parser::testing {
namespace {

using T = TypeAnnotation;

// Expected value for an import that names its items, whether written `from p/1.0 import a` or
// `import p/1.0/a`; an empty list stands for `from p/1.0 import` with nothing after it.
ImportDecl items(std::string pack, std::string version, std::vector<ImportItem> list) {
  return ImportDecl{ImportDecl::Items{std::move(pack), std::move(version), std::move(list)}};
}
// Expected value for an import of the pack as a whole, as in `import p/1.0 as q`; leaving out the
// alias means the text has no `as` part.
ImportDecl space(std::string pack, std::string version, std::optional<std::string> alias = std::nullopt) {
  return ImportDecl{ImportDecl::Namespace{std::move(pack), std::move(version), std::move(alias)}};
}
ImportItem item(std::string name, std::optional<std::string> alias = std::nullopt) {
  return ImportItem{std::move(name), std::move(alias)};
}
// The parentheses matter: `AnnotatedShape(n)` makes n open dimensions, while `AnnotatedShape{2}`,
// used further down, is one dimension of size 2. So `open_dims(3)` matches `[rank=3]` and `[*, *,
// *]`.
AnnotatedShape open_dims(std::size_t n) {
  return AnnotatedShape(n);
}

// The one parameter of a text that must parse.
TypeAnnotation type_of(std::string_view text) {
  Program program = parsed(text);
  // Taking `front()` of an empty list would be undefined, so a wrong count records a failure and
  // returns a default annotation. ADD_FAILURE is used because the ASSERT macros need a function
  // that returns void.
  if (program.params.size() != 1) {
    ADD_FAILURE() << "expected one parameter in <<" << text << ">>";
    return {};
  }
  return program.params.front().annotation;
}

TEST(PluginDeclaration, NameAndVersionAsWritten) {
  EXPECT_EQ(parsed("plugin foo/latest").plugins, (std::vector<PluginDecl>{PluginDecl{"foo", "latest"}}));
  // Padding may stand before the "/", and the version runs on through dots, "-" and "+" until the
  // space in front of the comment.
  EXPECT_EQ(parsed("plugin my_gpu-2 /v1.2.3-rc.1+build.5 # note\n").plugins,
            (std::vector<PluginDecl>{PluginDecl{"my_gpu-2", "v1.2.3-rc.1+build.5"}}));
  EXPECT_EQ(parsed("plugin -x/1").plugins, (std::vector<PluginDecl>{PluginDecl{"-x", "1"}}));
  // A keyword such as `if` is accepted as a plugin name, and the version may hold characters
  // outside ASCII.
  EXPECT_EQ(parsed("plugin if/1.0²é").plugins, (std::vector<PluginDecl>{PluginDecl{"if", "1.0²é"}}));
  // Line breaks may separate the keyword, the name and the "/". In `b/3//c` the version stops at
  // the next "/", and what follows is a comment, so the second version is "3".
  EXPECT_EQ(parsed("plugin\n  123\n/2 plugin b/3//c\n").plugins,
            (std::vector<PluginDecl>{PluginDecl{"123", "2"}, PluginDecl{"b", "3"}}));
  // "plugin" followed by an argument list is a call of an action named plugin.
  EXPECT_EQ(parsed("plugin(1)").flows, std::vector<Flow>{flow({call("plugin", {int_value(1)})})});
}

TEST(PluginDeclaration, MissingVersionIsRecordedAndTheParseGoesOn) {
  const std::string message(kPluginVersionRequired);
  // The expectations below compare against the constant itself and would follow a change in its
  // wording; the fixed length makes most such edits show up here.
  EXPECT_EQ(message.size(), 73u);
  EXPECT_EQ(error_view("plugin foo"), (ErrorView{message, 0, 10}));
  // The span starts at the keyword, after the leading padding, and takes in the trailing padding:
  // two spaces, ten characters of declaration, two line breaks and the four characters of the
  // comment line end it at 18.
  EXPECT_EQ(error_view("  plugin foo\n\n# c\n"), (ErrorView{message, 2, 18}));
  // A second, well-formed declaration changes nothing: one error, no program.
  EXPECT_EQ(error_view("plugin foo\nplugin bar/1"), (ErrorView{message, 0, 11}));

  // Both missing versions are recorded and parsing still goes on to the "{", whose syntax error
  // comes last. The first declaration covers 0 to 11 with its line break, the second 11 to 22, and
  // the brace stands at 22.
  auto several = parse_pipeline("plugin foo\nplugin bar\n{");
  ASSERT_FALSE(several);
  ASSERT_EQ(several.error().size(), 3u);
  EXPECT_EQ(view(several.error()[0]), (ErrorView{message, 0, 11}));
  EXPECT_EQ(view(several.error()[1]), (ErrorView{message, 11, 22}));
  EXPECT_EQ(view(several.error()[2]),
            (ErrorView{"unexpected character '{', expected one of '#', '$', '/', end of input", 22, 23}));

  // Whitespace after "/" leaves the "/" for the next item.
  auto spaced = parse_pipeline("plugin foo/ 1.0");
  // The "/" at offset 10 is then read as the start of a "//" comment, so the space at 11 is
  // reported with "/" as the one expected character. The first error ends at 10, before that
  // slash.
  ASSERT_FALSE(spaced);
  ASSERT_EQ(spaced.error().size(), 2u);
  EXPECT_EQ(view(spaced.error()[0]), (ErrorView{message, 0, 10}));
  EXPECT_EQ(view(spaced.error()[1]), (ErrorView{"unexpected character ' ', expected '/'", 11, 12}));
}

TEST(ImportDeclarations, TheThreeForms) {
  // A trailing comma after the last item is accepted and adds no item.
  EXPECT_EQ(parsed("from p/1.0 import a, b as x,").imports,
            std::vector<ImportDecl>{items("p", "1.0", {item("a"), item("b", "x")})});
  // A dot between pack and version means the same as a slash, and the resulting declaration
  // doesn't record which was written.
  EXPECT_EQ(parsed("from p.1.0 import a").imports, parsed("from p/1.0 import a").imports);
  EXPECT_EQ(parsed("from p/1.0 import").imports, std::vector<ImportDecl>{items("p", "1.0", {})});
  // The first `as` is taken as the item's name and the second as the keyword that introduces the
  // alias.
  EXPECT_EQ(parsed("from p/1.0 import as as x").imports,
            std::vector<ImportDecl>{items("p", "1.0", {item("as", "x")})});
  // Without a comma the item list ends after `a`, so `b` is parsed as a flow of its own.
  Program left_over = parsed("from p/1.0 import a b");
  EXPECT_EQ(left_over.imports, std::vector<ImportDecl>{items("p", "1.0", {item("a")})});
  EXPECT_EQ(left_over.flows, std::vector<Flow>{flow({call("b")})});

  EXPECT_EQ(parsed("import p/1.0/a").imports, std::vector<ImportDecl>{items("p", "1.0", {item("a")})});
  EXPECT_EQ(parsed("import p/1.0/a as x").imports,
            std::vector<ImportDecl>{items("p", "1.0", {item("a", "x")})});
  EXPECT_EQ(parsed("import p / 1.0 # c\n / a").imports, parsed("import p/1.0/a").imports);

  EXPECT_EQ(parsed("import p/1.0").imports, std::vector<ImportDecl>{space("p", "1.0")});
  EXPECT_EQ(parsed("import p.1.0 as q").imports, std::vector<ImportDecl>{space("p", "1.0", "q")});
  // The first dot separates pack from version; the second already belongs to the version, which is
  // therefore ".1".
  EXPECT_EQ(parsed("import p..1").imports, std::vector<ImportDecl>{space("p", ".1")});
  // The version takes in the letters glued to it, so no `as` keyword is left and `q` becomes a
  // call.
  Program glued = parsed("import p/1.0as q");
  EXPECT_EQ(glued.imports, std::vector<ImportDecl>{space("p", "1.0as")});
  EXPECT_EQ(glued.flows, std::vector<Flow>{flow({call("q")})});
  // "Import" is no keyword: two calls.
  EXPECT_EQ(parsed("Import p/1.0").imports.size(), 0u);
}

TEST(ImportDeclarations, Failures) {
  // An empty item list is valid, so the import is complete before the comma. The expected tokens
  // are therefore those that may follow a finished declaration, end of input among them.
  EXPECT_EQ(error_view("from p/1.0 import , a"),
            (ErrorView{"unexpected character ',', expected one of '#', '$', '/', end of input", 18, 19}));
  // The trailing item path needs the slash form of the version. After `p.1.0` the "/" at offset 12
  // can open nothing but a comment, so the error falls on the `a` at 13.
  EXPECT_EQ(error_view("import p.1.0/a"), (ErrorView{"unexpected character 'a', expected '/'", 13, 14}));
  EXPECT_EQ(error_view("import p/1.0 as"), (ErrorView{"'as' is a reserved keyword", 13, 15}));
  // Unlike a plugin name, the pack name of an import doesn't take "-", so it ends after `p`.
  EXPECT_EQ(error_view("import p-q/1.0"),
            (ErrorView{"unexpected character '-', expected one of '#', '.', '/'", 8, 9}));
  // The version swallows `import`, becoming "1.0import", and the keyword is then looked for at the
  // lone `a`, at offset 17.
  EXPECT_EQ(error_view("from p/1.0import a"), (ErrorView{"unexpected end of input", 17, 18}));
}

TEST(AcceptDeclaration, TypesNamesAndDefaults) {
  EXPECT_EQ(parsed("accept Bytes $input_audio").params,
            (std::vector<ParamDecl>{ParamDecl{T{T::Bytes{}}, "input_audio", std::nullopt}}));
  // The "$" before a parameter name is optional and leaves no trace in the declaration.
  EXPECT_EQ(parsed("accept Tensor[rank=2] $frames").params, parsed("accept Tensor[rank=2] frames").params);
  EXPECT_EQ(parsed("accept Tensor[rank=2] $frames").params.front().annotation, (T{T::Tensor{open_dims(2)}}));
  EXPECT_EQ(parsed("accept IntArg $n = 3").params.front().default_value, int_value(3));
  // The declared type doesn't convert the default: `3` stays an integer value under FloatArg.
  EXPECT_EQ(parsed("accept FloatArg $n=3").params.front().default_value, int_value(3));
  EXPECT_EQ(parsed("accept StrArg $s = 'hi'").params.front().default_value, str_value("hi"));
  EXPECT_EQ(parsed("accept BoolArg $b = false").params.front().default_value, bool_value(false));
  // A default may be a variable reference, even one that bears the parameter's own name; the
  // parser doesn't resolve it.
  EXPECT_EQ(parsed("accept Bytes $b = $b").params.front().default_value, var_value("b"));
  EXPECT_EQ(parsed("accept#c\nBytes#c\n$x#c\n=#c\n1#c\n").params, parsed("accept Bytes $x = 1").params);
  // Keywords and type names are accepted as parameter names, because after a type the next word is
  // read as the name. The second declaration is thus `accept Bytes accept`.
  EXPECT_EQ(parsed("accept Bytes if accept Bytes accept accept Bytes Tensor").params,
            (std::vector<ParamDecl>{ParamDecl{T{T::Bytes{}}, "if", std::nullopt},
                                    ParamDecl{T{T::Bytes{}}, "accept", std::nullopt},
                                    ParamDecl{T{T::Bytes{}}, "Tensor", std::nullopt}}));
  // Parameters, flows and imports keep their order within each list.
  Program mixed = parsed("accept Bytes $a\nf\naccept Bytes $b\nimport p/1");
  ASSERT_EQ(mixed.params.size(), 2u);
  EXPECT_EQ(mixed.params[0].name, "a");
  EXPECT_EQ(mixed.params[1].name, "b");
  EXPECT_EQ(mixed.flows.size(), 1u);
  EXPECT_EQ(mixed.imports.size(), 1u);
}

TEST(AcceptDeclaration, Failures) {
  const std::string missing(kAcceptTypeRequired);
  EXPECT_EQ(missing.size(), 194u);
  EXPECT_EQ(error_view("accept $x"), (ErrorView{missing, 7, 9}));
  // The span covers "$name" alone, offsets 8 to 13, without the extra space before it or the
  // default after it.
  EXPECT_EQ(error_view("accept  $name = 3"), (ErrorView{missing, 8, 13}));
  EXPECT_EQ(error_view("accept 5"),
            (ErrorView{"unexpected character '5', expected one of '#', '$', '/'", 7, 8}));
  EXPECT_EQ(error_view("accept x"), (ErrorView{"unexpected end of input", 7, 8}));
  EXPECT_EQ(error_view("accept Bytes $ x"), (ErrorView{"unexpected character ' '", 14, 15}));
  // The missing name isn't noticed at the line break, since line breaks are padding and "$" is
  // optional: `f` becomes the parameter's name and the error falls on the "(" at 15.
  EXPECT_EQ(
      error_view("accept Tensor\nf(1)"),
      (ErrorView{"unexpected character '(', expected one of '#', '$', '/', '=', end of input", 15, 16}));
  EXPECT_EQ(error_view("accept IntArg $n ="),
            (ErrorView{"unexpected end of input, expected one of '\"', '#', '$', ''', '/', '0'", 18, 18}));
  // The name ends before the é, and the span is one position wide although that character takes
  // two bytes in UTF-8.
  EXPECT_EQ(
      error_view("accept Bytes $xé"),
      (ErrorView{"unexpected character 'é', expected one of '#', '$', '/', '=', end of input", 15, 16}));
}

TEST(TypeAnnotations, EveryVariant) {
  EXPECT_EQ(type_of("accept Bytes $x"), T{T::Bytes{}});
  EXPECT_EQ(type_of("accept IntArg $x"), T{T::IntArg{}});
  EXPECT_EQ(type_of("accept FloatArg $x"), T{T::FloatArg{}});
  EXPECT_EQ(type_of("accept StrArg $x"), T{T::StrArg{}});
  EXPECT_EQ(type_of("accept BoolArg $x"), T{T::BoolArg{}});
  EXPECT_EQ(type_of("accept Scalar $x"), T{T::Scalar{}});
  EXPECT_EQ(type_of("accept Tensor $x"), T{T::Tensor{}});
  EXPECT_EQ(type_of("accept Image[3, *, *] $x"),
            (T{T::Image{AnnotatedShape{3, std::nullopt, std::nullopt}}}));
  EXPECT_EQ(type_of("accept Audio[2, *] $x"), (T{T::Audio{AnnotatedShape{2, std::nullopt}}}));
  EXPECT_EQ(type_of("accept Composite $x"), T{T::Composite{}});
  // Empty brackets aren't the same as none: `Composite[]` is a list with no components, while bare
  // `Composite` is a separate variant. For Tensor the two spellings are equal, as the shape tests
  // show.
  EXPECT_EQ(type_of("accept Composite[] $x"), T{T::CompositeList{}});
  EXPECT_EQ(type_of("accept Composite[Composite] $x"), (T{T::CompositeList{{T{T::Composite{}}}}}));
  // Padding is allowed just inside the brackets of a component list; a shape refuses it directly
  // after its "[".
  EXPECT_EQ(type_of("accept Composite[ Tensor , # c\n Image ] $x"),
            (T{T::CompositeList{{T{T::Tensor{}}, T{T::Image{}}}}}));
  EXPECT_EQ(type_of("accept Composite[Composite[Bytes], Scalar, Audio[rank=1]] $x"),
            (T{T::CompositeList{
                {T{T::CompositeList{{T{T::Bytes{}}}}}, T{T::Scalar{}}, T{T::Audio{open_dims(1)}}}}}));
}

TEST(ShapeAnnotations, BothFormsAndTheirEquivalences) {
  EXPECT_EQ(type_of("accept Tensor[] $x"), T{T::Tensor{}});
  EXPECT_EQ(type_of("accept Tensor[rank=3] $x"), type_of("accept Tensor[*, *, *] $x"));
  EXPECT_EQ(type_of("accept Tensor[rank=007] $x"), (T{T::Tensor{open_dims(7)}}));
  EXPECT_EQ(type_of("accept Tensor[2,3] $x"), (T{T::Tensor{AnnotatedShape{2, 3}}}));
  EXPECT_EQ(type_of("accept Tensor[2 ,3] $x"), type_of("accept Tensor[2 , # c\n3] $x"));
  EXPECT_EQ(type_of("accept Tensor[2,] $x"), (T{T::Tensor{AnnotatedShape{2}}}));
  EXPECT_EQ(type_of("accept Tensor[2, ] $x"), (T{T::Tensor{AnnotatedShape{2}}}));
  // Zero is a valid size for a dimension, though `rank=0` is refused, and leading zeros don't
  // change the number.
  EXPECT_EQ(type_of("accept Tensor[007, 0] $x"), (T{T::Tensor{AnnotatedShape{7, 0}}}));
  // This is the largest unsigned 64-bit number; the error cases refuse the next one.
  EXPECT_EQ(type_of("accept Tensor[18446744073709551615] $x"),
            (T{T::Tensor{AnnotatedShape{18446744073709551615ull}}}));
  EXPECT_EQ(type_of("accept Tensor[rank=64] $x"), (T{T::Tensor{open_dims(64)}}));
  EXPECT_EQ(type_of("accept Image[rank=5] $x"), (T{T::Image{open_dims(5)}}));
  // The closing bracket ends the type, so the name may follow without a space.
  Program rest = parsed("accept Tensor[rank=2]x");
  EXPECT_EQ(rest.params.front().name, "x");
}

struct DeclErrorCase {
  const char* text;
  ErrorView expected;
  // GoogleTest finds this overload by argument lookup and prints the source text of a failing case
  // instead of the raw bytes of the struct.
  friend void PrintTo(const DeclErrorCase& c, std::ostream* os) { *os << c.text; }
};

class TypeErrors : public ::testing::TestWithParam<DeclErrorCase> {};

TEST_P(TypeErrors, ReportTheFurthestFailure) {
  EXPECT_EQ(error_view(GetParam().text), GetParam().expected);
}

// Built from the parser's own constants, so the cases below check which message is chosen and
// where it points, and its wording can change in one place.
const std::string kPayload(kCompositeComponentsPayload);
const std::string kZero(kRankZero);

// What a span covers depends on the error. A bad component is reported over the innermost list
// that holds it: in `Composite[Composite[StrArg]]` that is 17 to 34. A bad rank covers the
// brackets, so `[rank=0]` gives 13 to 21, and its message drops leading zeros. A dimension that is
// too big covers just its digits. A trailing comma is refused in a component list, though a shape
// accepts it. An unknown type name such as `tensor` is spanned whole, even with text after it.
INSTANTIATE_TEST_SUITE_P(
    Declarations, TypeErrors,
    ::testing::Values(
        DeclErrorCase{"accept Composite[IntArg] $c", {kPayload, 7, 24}},
        DeclErrorCase{"accept Composite[Bytes, BoolArg] $c", {kPayload, 7, 32}},
        DeclErrorCase{"accept Composite[Composite[StrArg]] $c", {kPayload, 17, 34}},
        DeclErrorCase{"accept Composite[Bytes,] $c",
                      {"unexpected character ']', expected one of '#', '/'", 23, 24}},
        DeclErrorCase{"accept Composite[ ] $c",
                      {"unexpected character ']', expected one of '#', '/'", 18, 19}},
        DeclErrorCase{"accept Tensor[rank=0] $t", {kZero, 13, 21}},
        DeclErrorCase{"accept Tensor[rank=000] $t", {kZero, 13, 23}},
        // Decision: a rank above 64 is refused over the brackets, like rank=0.
        DeclErrorCase{"accept Tensor[rank=65] $t",
                      {"rank=65 is too large; a shape has at most 64 dimensions", 13, 22}},
        DeclErrorCase{"accept Tensor[rank=18446744073709551615] $t",
                      {"rank=18446744073709551615 is too large; a shape has at most 64 dimensions", 13, 40}},
        DeclErrorCase{
            "accept Audio[rank=0099999999999999999999999] $t",
            {"rank=99999999999999999999999 is too large; a shape has at most 64 dimensions", 12, 44}},
        DeclErrorCase{"accept Tensor[18446744073709551616] $t",
                      {"dimension 18446744073709551616 does not fit in 64 bits", 14, 34}},
        DeclErrorCase{"accept Tensor [2] $t",
                      {"unexpected character '[', expected one of '#', '$', '/'", 14, 15}},
        DeclErrorCase{"accept Tensor[ 2] $t", {"unexpected character ' ', expected one of '*', ']'", 14, 15}},
        DeclErrorCase{"accept Tensor[2 ] $t",
                      {"unexpected character ']', expected one of '#', ',', '/'", 16, 17}},
        DeclErrorCase{"accept Tensor[rank = 2] $t",
                      {"unexpected character 'r', expected one of '*', ']'", 14, 15}},
        DeclErrorCase{"accept Tensor[RANK=2] $t",
                      {"unexpected character 'R', expected one of '*', ']'", 14, 15}},
        DeclErrorCase{"accept Tensor[2,,] $t",
                      {"unexpected character ',', expected one of '#', '*', '/', ']'", 16, 17}},
        DeclErrorCase{"accept Tensor[,2] $t", {"unexpected character ',', expected one of '*', ']'", 14, 15}},
        DeclErrorCase{"accept Tensor[rank=2, 3] $t", {"unexpected character ',', expected ']'", 20, 21}},
        DeclErrorCase{"accept Tensor[1.5] $t",
                      {"unexpected character '.', expected one of '#', ',', '/', ']'", 15, 16}},
        DeclErrorCase{"accept tensor $t", {"unexpected end of input", 7, 13}},
        DeclErrorCase{"accept Scalar[2] $t",
                      {"unexpected character '[', expected one of '#', '$', '/'", 13, 14}}));

}  // namespace
}  // namespace kestrix::parser::testing

namespace kestrix::parser::testing {
namespace {

// type_parser selects its alternative by the word it reads; it must give what the plain choice gives.
Result<TypeAnnotation> reference_type(Input& in, std::size_t pos) {
  // Makes an alternative that matches one keyword and yields a fixed value. The `alt` of the
  // keyword result is handed on, because a success can carry a failure met on the way and
  // `type_outcome` compares it.
  auto plain = [](std::string_view word, TypeAnnotation value) {
    return [word, value](Input& i, std::size_t p) -> Result<TypeAnnotation> {
      Result<Unit> k = keyword(i, p, word);
      if (!k) return failure<TypeAnnotation>(k.error());
      return success(value, k->pos, k->alt);
    };
  };
  // Same idea for types with a shape: `shape_annotation` reads the word and its brackets, and
  // `make` wraps the shape in the right variant.
  auto shaped = [](std::string_view word, auto make) {
    return [word, make](Input& i, std::size_t p) -> Result<TypeAnnotation> {
      auto s = shape_annotation(i, p, word);
      if (!s) return failure<TypeAnnotation>(s.error());
      return success(make(s->value), s->pos, s->alt);
    };
  };
  return choice<T>(in, pos, plain("Bytes", T{T::Bytes{}}), plain("IntArg", T{T::IntArg{}}),
                   plain("FloatArg", T{T::FloatArg{}}), plain("StrArg", T{T::StrArg{}}),
                   plain("BoolArg", T{T::BoolArg{}}), plain("Scalar", T{T::Scalar{}}), composite_type,
                   shaped("Tensor", [](auto s) { return T{T::Tensor{s}}; }),
                   shaped("Image", [](auto s) { return T{T::Image{s}}; }),
                   shaped("Audio", [](auto s) { return T{T::Audio{s}}; }));
}

// Turns a result into one string holding success or failure, the end position, and the message,
// span and raw position of the failure. A success that carries no failure reads like "ok 5 alt
// none".
std::string type_outcome(Input& in, const Result<TypeAnnotation>& r) {
  auto text = [&in](const Failure& f) {
    const ParseError e = in.to_parse_error(f);
    return format_parse_error(e) + " @" + std::to_string(e.span.start) + "-" + std::to_string(e.span.end) +
           "/" + std::to_string(f.position);
  };
  if (!r) return "fail " + text(r.error());
  return "ok " + std::to_string(r->pos) + " alt " + (r->alt ? text(*r->alt) : std::string("none"));
}

// The texts mix complete types, words that merely begin with a type name, unfinished brackets and
// refused ranks, so that agreement is checked on failures as well as on successes.
TEST(TypeChoice, SelectingByWordGivesTheSameOutcomeAsThePlainChoice) {
  for (const char* text : {"Bytes", "Bytesx", "IntArg[", "Scalar[2]", "Composite", "Composite[IntArg]",
                           "Composite[Bytes,", "Composite[Composite[StrArg]]", "Tensor[rank=0]", "Tensor[2,",
                           "Image[rank=65]", "Audio", "tensor", "5", "", "$x", "Composite[Tensor[rank=0]]"}) {
    // Each parser gets its own Input, so nothing that one run leaves in it can reach the other.
    Input a(text);
    Input b(text);
    const Result<TypeAnnotation> fast = type_parser(a, 0);
    const Result<TypeAnnotation> plain = reference_type(b, 0);
    EXPECT_EQ(type_outcome(a, fast), type_outcome(b, plain)) << text;
    // The outcome strings don't contain the parsed type, so it is compared separately, and just
    // when both results hold one.
    if (fast && plain) {
      EXPECT_EQ(fast->value, plain->value) << text;
    }
  }
}

}  // namespace
}  // namespace kestrix::parser::testing
