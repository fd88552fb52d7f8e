/*
 * Exercises the YAML parser, the typed getters, tree editing and the emitter through tables of
 * small inputs with their expected outcomes. Text goes through y::parse into a Node tree, which is
 * searched with find, items and entries and read by getters whose results are checked with ok()
 * before value() or error(). The writing tests go the other way, from a tree to text, and then
 * usually parse that text again to prove nothing changed. The helpers record an unexpected outcome
 * as a test failure and return a default object. Tests share no state, so their order doesn't
 * matter.
 */
#include "utils/yaml.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "error.hpp"

namespace y = tavrel::utils::yaml;
using y::Node;
using y::ScalarStyle;
using y::ScalarType;

namespace {

// Uses EXPECT because the ASSERT macros return without a value and so can't be used in a function
// that returns a Node. After a failed parse the caller gets an empty Node, in which lookups find
// nothing, so a pointer from find needs a check wherever the test has to go on running.
Node parse_ok(const std::string& text, const y::ParseOptions& opt = {}) {
    auto r = y::parse(text, opt);
    EXPECT_TRUE(r.ok()) << "parse failed: " << (r.ok() ? "" : r.error().describe()) << "\n" << text;
    return r.ok() ? std::move(r).value() : Node();
}

// The mirror of parse_ok: a parse that succeeds is the failure here. The caller then goes on with
// a default Error, so its checks on message and line still have something to read.
y::Error parse_err(const std::string& text, const y::ParseOptions& opt = {}) {
    auto r = y::parse(text, opt);
    EXPECT_FALSE(r.ok()) << "expected a parse failure:\n" << text;
    return r.ok() ? y::Error{} : r.error();
}

// The value of key `v` in a one-key document.
Node value_of(const std::string& yaml_value) {
    Node doc = parse_ok("v: " + yaml_value + "\n");
    const Node* v = doc.find("v");
    EXPECT_NE(v, nullptr) << yaml_value;
    // The pointer leads into the local document, so the node is copied out before that document is
    // destroyed.
    return v ? *v : Node();
}

// Returns an empty string when the emitter fails, with the failure already recorded, so later
// comparisons show a mismatch as well.
std::string emit_ok(const Node& n) {
    auto r = y::emit(n);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().describe());
    return r.ok() ? r.value() : std::string();
}

}  // namespace

// ---- nulls: absent, empty, written-out -----------------------------------------------------

TEST(YamlNulls, EmptyTildeAndNullAreToldApart) {
    // The flags empty_plain and explicit_null split is_null in two: in every row that is null
    // exactly one of them is set, and in every other row neither is.
    struct Case {
        std::string value;
        bool is_null;
        bool empty_plain;
        bool explicit_null;
        ScalarType type;
    };
    // Only three spellings of the word count as null: lower case, capitalised and upper case, so
    // nULL stays a string. Quotes turn null and ~ into strings, but the !!null tag outweighs
    // quotes, and that form counts as written out rather than empty.
    const std::vector<Case> cases = {
        {"", true, true, false, ScalarType::Null},
        {"~", true, false, true, ScalarType::Null},
        {"null", true, false, true, ScalarType::Null},
        {"Null", true, false, true, ScalarType::Null},
        {"NULL", true, false, true, ScalarType::Null},
        {"!!null ''", true, false, true, ScalarType::Null},
        {"nULL", false, false, false, ScalarType::String},
        {"''", false, false, false, ScalarType::String},
        {"\"null\"", false, false, false, ScalarType::String},
        {"'~'", false, false, false, ScalarType::String},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("value: [" + c.value + "]");
        Node v = value_of(c.value);
        EXPECT_EQ(v.is_null(), c.is_null);
        EXPECT_EQ(v.is_empty_plain(), c.empty_plain);
        EXPECT_EQ(v.is_explicit_null(), c.explicit_null);
        EXPECT_EQ(v.scalar_type(), c.type);
    }
    Node doc = parse_ok("a: 1\n");
    // An absent key is a further state: find gives nullptr, while a key with nothing after it
    // gives a node that is null.
    EXPECT_EQ(doc.find("absent"), nullptr);
    EXPECT_TRUE(Node::null().is_explicit_null());
}

// Code that wants the text of `v:` gets "" from scalar_text, while the strict getters refuse the
// node. A reader can therefore tell a missing value from a false, a zero or a quoted empty string.
TEST(YamlNulls, EmptyValueIsEmptyTextButNotAString) {
    Node v = value_of("");
    EXPECT_EQ(v.scalar_text().value(), "");
    EXPECT_FALSE(v.as_string().ok());
    EXPECT_FALSE(v.as_bool().ok());
    EXPECT_FALSE(v.as_int<int>().ok());
}

// ---- scalar resolution under the core schema ------------------------------------------------

TEST(YamlScalars, CoreSchemaResolution) {
    struct Case {
        std::string value;
        ScalarType type;
    };
    // A base prefix needs valid digits and takes no sign, so 0x, 0o8, 0b2 and -0x1 fall back to
    // String instead of failing. A lone `!` forces String, while the unknown tag !custom leaves
    // plain resolution in place, so 12 is still an Int. With !!int even quoted text resolves to
    // Int, and a block scalar is a String whatever it holds.
    const std::vector<Case> cases = {
        {"7890", ScalarType::Int},
        {"\"7890\"", ScalarType::String},
        {"'7890'", ScalarType::String},
        {"-12", ScalarType::Int},
        {"+12", ScalarType::Int},
        {"0777", ScalarType::Int},
        {"0x1ED2", ScalarType::Int},
        {"0o17", ScalarType::Int},
        {"0b101", ScalarType::Int},
        {"0x", ScalarType::String},
        {"0o8", ScalarType::String},
        {"0b2", ScalarType::String},
        {"-0x1", ScalarType::String},
        {"1_000", ScalarType::String},
        {"1.5", ScalarType::Float},
        {"-.5", ScalarType::Float},
        {"1e3", ScalarType::Float},
        {"1.", ScalarType::Float},
        {".inf", ScalarType::Float},
        {"-.Inf", ScalarType::Float},
        {".NaN", ScalarType::Float},
        {".", ScalarType::String},
        {"1e", ScalarType::String},
        {"true", ScalarType::Bool},
        {"True", ScalarType::Bool},
        {"TRUE", ScalarType::Bool},
        {"false", ScalarType::Bool},
        {"tRUE", ScalarType::String},
        {"yes", ScalarType::String},
        {"no", ScalarType::String},
        {"on", ScalarType::String},
        {"off", ScalarType::String},
        {"y", ScalarType::String},
        {"\"true\"", ScalarType::String},
        {"!!str 12", ScalarType::String},
        {"!!int \"12\"", ScalarType::Int},
        {"! 12", ScalarType::String},
        {"!custom 12", ScalarType::Int},
        {"|\n  12\n", ScalarType::String},
        {"MATCH,DIRECT", ScalarType::String},
        {"127.0.0.1:9090", ScalarType::String},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("value: " + c.value);
        EXPECT_EQ(value_of(c.value).scalar_type(), c.type);
    }
}

TEST(YamlScalars, StylesAndTagsAreKept) {
    // The folded block joins its two lines with a space and keeps one final newline, giving "fold
    // ed\n"; the literal block keeps its line as it is. The !!str shorthand is stored in its long
    // form, and a node without a tag reports an empty one.
    Node doc = parse_ok("a: plain\nb: 'single'\nc: \"double\"\nd: |\n  lit\ne: >\n  fold\n  ed\nf: !!str x\n");
    struct Case {
        const char* key;
        ScalarStyle style;
        std::string text;
        std::string tag;
    };
    const std::vector<Case> cases = {
        {"a", ScalarStyle::Plain, "plain", ""},         {"b", ScalarStyle::SingleQuoted, "single", ""},
        {"c", ScalarStyle::DoubleQuoted, "double", ""}, {"d", ScalarStyle::Literal, "lit\n", ""},
        {"e", ScalarStyle::Folded, "fold ed\n", ""},    {"f", ScalarStyle::Plain, "x", "tag:yaml.org,2002:str"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        const Node* n = doc.find(c.key);
        // ASSERT ends the whole test here, because the lines below dereference the pointer.
        ASSERT_NE(n, nullptr);
        EXPECT_EQ(n->style(), c.style);
        EXPECT_EQ(n->text(), c.text);
        EXPECT_EQ(n->tag(), c.tag);
    }
}

// ---- typed getters ----------------------------------------------------------------------------

TEST(YamlGetters, BooleansAreTheSixCoreWordsOnly) {
    struct Case {
        std::string value;
        // Holds nullopt where as_bool must fail, which keeps a refusal apart from a proper false.
        std::optional<bool> expected;
    };
    const std::vector<Case> cases = {
        {"true", true},
        {"True", true},
        {"TRUE", true},
        {"false", false},
        {"False", false},
        {"FALSE", false},
        {"!!bool true", true},
        {"yes", std::nullopt},
        {"on", std::nullopt},
        {"1", std::nullopt},
        {"\"true\"", std::nullopt},
        {"", std::nullopt},
        {"[true]", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("value: " + c.value);
        auto r = value_of(c.value).as_bool();
        // Must stop the test on a mismatch: past this point value() is called on the strength of
        // c.expected alone, and error() likewise.
        ASSERT_EQ(r.ok(), c.expected.has_value()) << (r.ok() ? "" : r.error().message);
        if (c.expected) {
            EXPECT_EQ(r.value(), *c.expected);
        } else {
            // The same phrase is required for each refusal, whether the value is an integer,
            // quoted text, nothing at all or a sequence.
            EXPECT_NE(r.error().message.find("expected a boolean"), std::string::npos) << r.error().message;
        }
    }
}

namespace {

// Lets a table row pick a width at run time. as_int takes its width as a template argument, fixed
// at compile time, and the switch in read_int joins the two. A new width needs an enumerator here
// and a case there.
enum class W { U8, U16, U32, U64, I32, I64 };

// Reads `value` as the width `w`; gives the value as text, or "range"/"type" on failure.
std::string read_int(const std::string& value, W w) {
    Node n = value_of(value);
    // Generic because as_int returns a different result type for each width. For uint8_t,
    // std::to_string promotes the value to int, so 255 comes out as the text "255" and not as a
    // character.
    auto render = [](auto r) -> std::string {
        if (r.ok()) return std::to_string(r.value());
        const auto& m = r.error().message;
        if (m.find("out of range") != std::string::npos) return "range";
        if (m.find("invalid type") != std::string::npos) return "type";
        // A message of neither kind comes back whole behind a question mark, so it matches no
        // expected value and shows up in the failed comparison.
        return "?" + m;
    };
    switch (w) {
        case W::U8: return render(n.as_int<std::uint8_t>());
        case W::U16: return render(n.as_int<std::uint16_t>());
        case W::U32: return render(n.as_int<std::uint32_t>());
        case W::U64: return render(n.as_int<std::uint64_t>());
        case W::I32: return render(n.as_int<std::int32_t>());
        case W::I64: return render(n.as_int<std::int64_t>());
    }
    // Each enumerator has returned by now; this gives the function a result for any other value.
    return "";
}

}  // namespace

TEST(YamlGetters, IntegerFormsAndWidths) {
    struct Case {
        std::string value;
        W width;
        std::string expected;
    };
    // Rows sit on both sides of each limit: 65535 fits U16 and 65536 doesn't. A negative number
    // read as unsigned is a range error, not a type error, though -0 is accepted as 0.
    // 18446744073709551616 is 2^64, so an overflow must be noticed while reading and must not wrap
    // to 0. The lowest I64 value has no positive counterpart in that type, so reading the digits
    // as a positive I64 and negating would fail.
    const std::vector<Case> cases = {
        {"7890", W::U16, "7890"},
        {"0x1ED2", W::U16, "7890"},
        {"0o17", W::U16, "15"},
        {"0b1010", W::U16, "10"},
        {"+65535", W::U16, "65535"},
        {"65536", W::U16, "range"},
        {"70000", W::U16, "range"},
        {"-1", W::U16, "range"},
        {"-0", W::U16, "0"},
        {"\"7890\"", W::U16, "type"},
        {"abc", W::U16, "type"},
        {"1.5", W::U16, "type"},
        {"true", W::U16, "type"},
        {"", W::U16, "type"},
        {"255", W::U8, "255"},
        {"300", W::U8, "range"},
        {"4294967295", W::U32, "4294967295"},
        {"4294967296", W::U32, "range"},
        {"18446744073709551615", W::U64, "18446744073709551615"},
        {"18446744073709551616", W::U64, "range"},
        {"0xFFFFFFFFFFFFFFFFF", W::U64, "range"},
        {"-2147483648", W::I32, "-2147483648"},
        {"2147483647", W::I32, "2147483647"},
        {"2147483648", W::I32, "range"},
        {"-2147483649", W::I32, "range"},
        {"-20", W::I32, "-20"},
        {"-9223372036854775808", W::I64, "-9223372036854775808"},
        {"9223372036854775808", W::I64, "range"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("value: " + c.value);
        EXPECT_EQ(read_int(c.value, c.width), c.expected);
    }
}

TEST(YamlGetters, ErrorsNameTheTypeAndTheLine) {
    Node doc = parse_ok("proxy:\n  mixed_port: 70000\n  name: abc\n  list: [1]\n");
    // A reference into doc, so doc has to outlive it and must not be edited while it is in use.
    const Node& proxy = *doc.find("proxy");

    auto port = proxy.find("mixed_port")->as_int<std::uint16_t>();
    ASSERT_FALSE(port.ok());
    EXPECT_EQ(port.error().message, "invalid value: integer `70000` is out of range for u16");
    EXPECT_EQ(port.error().line, 2u);
    // Errors point at the value, not at its key: two spaces, ten letters of mixed_port, a colon
    // and a space fill columns 1 to 14, so 70000 starts at 15.
    EXPECT_EQ(port.error().column, 15u);

    auto name = proxy.find("name")->as_int<std::uint32_t>();
    ASSERT_FALSE(name.ok());
    EXPECT_EQ(name.error().message, "invalid type: expected u32, found string `abc`");
    EXPECT_EQ(name.error().line, 3u);

    auto list = proxy.find("list")->scalar_text();
    ASSERT_FALSE(list.ok());
    EXPECT_EQ(list.error().message, "invalid type: expected a scalar, found sequence");
    EXPECT_EQ(list.error().line, 4u);
    // describe() adds the position to the message. With two spaces, `list`, a colon and a space in
    // front, the bracket stands in column 9.
    EXPECT_EQ(list.error().describe(), "invalid type: expected a scalar, found sequence at line 4, column 9");

    // The conversion carries the line over as an optional number and takes the bare message as its
    // text, without the position that describe() would add.
    const auto app = y::to_app_error(port.error());
    EXPECT_EQ(app.code(), "E5001");
    EXPECT_EQ(app.line(), std::optional<std::size_t>(2));
    EXPECT_EQ(app.text(), port.error().message);
}

TEST(YamlGetters, StringsStrictAndLenient) {
    struct Case {
        std::string value;
        std::string strict;   // as_string, "!" = fails
        std::string lenient;  // scalar_text, "!" = fails
    };
    // The strict getter goes by the resolved type and the lenient one by the text as written.
    // Plain 123 therefore fails as_string but gives "123" from scalar_text, and ~ gives "~" rather
    // than nothing. Adding !!str makes 5 pass both, while sequences and mappings fail both.
    const std::vector<Case> cases = {
        {"abc", "abc", "abc"},   {"\"123\"", "123", "123"}, {"123", "!", "123"},
        {"true", "!", "true"},   {"~", "!", "~"},           {"", "!", ""},
        {"'yes'", "yes", "yes"}, {"yes", "yes", "yes"},     {"[a]", "!", "!"},
        {"{a: b}", "!", "!"},    {"!!str 5", "5", "5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("value: " + c.value);
        Node v = value_of(c.value);
        auto s = v.as_string();
        auto t = v.scalar_text();
        EXPECT_EQ(s.ok() ? s.value() : "!", c.strict);
        EXPECT_EQ(t.ok() ? t.value() : "!", c.lenient);
    }
}

TEST(YamlGetters, Floats) {
    EXPECT_DOUBLE_EQ(value_of("1.5").as_double().value(), 1.5);
    EXPECT_DOUBLE_EQ(value_of("-2e2").as_double().value(), -200.0);
    // Integers are accepted as doubles and read in their own base, so 0x10 gives 16.
    EXPECT_DOUBLE_EQ(value_of("0x10").as_double().value(), 16.0);
    EXPECT_TRUE(std::isinf(value_of("-.inf").as_double().value()));
    // NaN is unequal to itself, so an equality check could never pass here.
    EXPECT_TRUE(std::isnan(value_of(".nan").as_double().value()));
    EXPECT_FALSE(value_of("'1.5'").as_double().ok());
}

// ---- documents and syntax errors --------------------------------------------------------------

TEST(YamlDocuments, OneDocumentExactly) {
    struct Case {
        std::string text;
        bool ok;
        std::size_t error_line;
    };
    const std::vector<Case> cases = {
        {"", false, 0},
        {"# only a comment\n\n", false, 0},
        {"a: 1\n---\nb: 2\n", false, 2},
        {"---\na: 1\n...\n---\nb: 2\n", false, 4},
        {"---\n", true, 0},
        {"{}\n", true, 0},
        {"--- # comment\na: 1\n...\n", true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("text: " + c.text);
        auto r = y::parse(c.text);
        ASSERT_EQ(r.ok(), c.ok) << (r.ok() ? "" : r.error().describe());
        if (!c.ok) {
            EXPECT_EQ(r.error().line, c.error_line);
        }
    }
    // A document that holds nothing is an empty plain scalar, not "no document".
    EXPECT_TRUE(parse_ok("---\n").is_empty_plain());
    EXPECT_EQ(parse_err("").message, "the text holds no YAML document");
    // Callers that accept an empty text get a null node.
    y::ParseOptions lenient;
    lenient.allow_empty = true;
    auto r = y::parse("# nothing\n", lenient);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value().kind(), y::Kind::Null);
}

TEST(YamlDocuments, SyntaxErrorsCarryTheirLine) {
    struct Case {
        std::string text;
        std::size_t line;
    };
    const std::vector<Case> cases = {
        {"a: b: c\n", 1},           {"a: 1\nb: [1, 2\nc: 3\n", 3},
        {"a: 1\n\tb: 2\n", 2},      {"a: 1\nb: \"unterminated\n", 3},
        {"a:\n  - 1\n  b: 2\n", 3}, {"a: *missing\n", 1},
        {"[a, b]: 1\n", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("text: " + c.text);
        auto e = parse_err(c.text);
        EXPECT_EQ(e.line, c.line) << e.describe();
        EXPECT_FALSE(e.message.empty());
    }
}

TEST(YamlDocuments, InvalidUtf8IsRefused) {
    // The bytes 0xff and 0xfe occur nowhere in UTF-8, so this value can't be decoded.
    auto e = parse_err("a: 1\nb: \xff\xfe\x01\n");
    EXPECT_FALSE(e.message.empty());
    EXPECT_EQ(e.line, 2u);
}

TEST(YamlDocuments, PositionsAreOneBased) {
    Node doc = parse_ok("a:\n  - x\n  - {k: v}\n");
    // The extra brackets keep the preprocessor from taking the comma inside the braces as a
    // separator between macro arguments.
    EXPECT_EQ(doc.mark(), (y::Mark{1, 1}));
    const Node& seq = *doc.find("a");
    EXPECT_EQ(seq.mark(), (y::Mark{2, 3}));
    EXPECT_EQ(seq.items()[0].mark(), (y::Mark{2, 5}));
    EXPECT_EQ(seq.items()[1].find("k")->mark(), (y::Mark{3, 9}));
    EXPECT_EQ(doc.entries()[0].key.mark(), (y::Mark{1, 1}));
}

// ---- duplicate keys ---------------------------------------------------------------------------

TEST(YamlDuplicates, RepeatedKeyFailsWithItsLine) {
    struct Case {
        std::string text;
        bool duplicate;
        std::size_t line;
    };
    // Keys are compared by resolved type and value rather than by spelling, so 1 and 0x1 clash, as
    // do ~ and null, but 1 and '1' don't. The line reported is that of the repeat, not of the
    // first key. Each mapping is checked by itself, so two list items may both hold a.
    const std::vector<Case> cases = {
        {"a: 1\nb: 2\na: 3\n", true, 3}, {"proxy:\n  mixed_port: 1\n  other: 2\n  mixed_port: 3\n", true, 4},
        {"a: 1\n'a': 2\n", true, 2},   // same text, both strings
        {"1: a\n0x1: b\n", true, 2},   // same integer
        {"1: a\n'1': b\n", false, 0},  // an integer and a string
        {"~: a\nnull: b\n", true, 2},    {"- a: 1\n- a: 2\n", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("text: " + c.text);
        auto r = y::parse(c.text);
        ASSERT_EQ(r.ok(), !c.duplicate);
        if (c.duplicate) {
            EXPECT_EQ(r.error().line, c.line);
            // Searching backwards from position 0 can only match at the very start, so this tests
            // for a prefix.
            EXPECT_EQ(r.error().message.rfind("duplicate key `", 0), 0u) << r.error().message;
        }
    }
    EXPECT_EQ(parse_err("proxy:\n  mixed_port: 1\n  mixed_port: 3\n").message, "duplicate key `mixed_port`");
}

TEST(YamlDuplicates, KeepModeLeavesTheDecisionToTheReader) {
    y::ParseOptions keep;
    keep.duplicates = y::DuplicateKeys::Keep;
    Node doc = parse_ok("x: 1\nx: 2\ny: 3\n", keep);
    // size counts entries, not distinct keys. find returns the first match, so a reader that needs
    // the later one has to walk entries.
    ASSERT_EQ(doc.size(), 3u);
    EXPECT_EQ(doc.count("x"), 2u);
    EXPECT_EQ(doc.find("x")->text(), "1");
    EXPECT_EQ(doc.entries()[1].key.mark().line, 2u);
}

// ---- aliases and merge keys -------------------------------------------------------------------

TEST(YamlAliases, AliasesAreFollowed) {
    Node doc = parse_ok(
        "base: &mtu 1500\n"
        "tun:\n  mtu: *mtu\n"
        "list: &l [a, b]\n"
        "again: *l\n"
        "quoted: &q \"7890\"\n"
        "copy: *q\n");
    EXPECT_EQ(doc.find("tun")->find("mtu")->as_int<std::uint32_t>().value(), 1500u);
    // Both sides are dereferenced, so this compares the contents of the nodes and not their
    // addresses.
    EXPECT_EQ(*doc.find("again"), *doc.find("list"));
    // An alias brings the quoting along with the text. Without it, 7890 would resolve to an
    // integer.
    EXPECT_EQ(doc.find("copy")->style(), ScalarStyle::DoubleQuoted);
    EXPECT_EQ(doc.find("copy")->scalar_type(), ScalarType::String);
}

TEST(YamlAliases, AnAnchorRedefinedLaterWinsFromThenOn) {
    // An alias takes the anchor most recently defined before it: b sees 1 and d sees 2. Aliases
    // therefore can't be resolved from one final table after the whole text has been read.
    Node doc = parse_ok("a: &x 1\nb: *x\nc: &x 2\nd: *x\n");
    EXPECT_EQ(doc.find("b")->text(), "1");
    EXPECT_EQ(doc.find("d")->text(), "2");
}

TEST(YamlAliases, MergeKeys) {
    const std::string text =
        "defaults: &d\n  type: ss\n  port: 443\n  udp: true\n"
        "extra: &e\n  udp: false\n  tfo: true\n"
        "one:\n  name: a\n  <<: *d\n  port: 8443\n"
        "two:\n  <<: [*e, *d]\n  name: b\n"
        "three:\n  <<: {k: v}\n";
    Node doc = parse_ok(text);

    const Node& one = *doc.find("one");
    std::vector<std::string> keys;
    for (const auto& e : one.entries()) keys.push_back(e.key.text());
    // Merged entries take the place of the `<<` key. Of the merged type, port and udp, port is
    // dropped because the mapping sets it itself, and it stays at its own later position. Which
    // merged keys survive is thus known only once the whole mapping has been read.
    EXPECT_EQ(keys, (std::vector<std::string>{"name", "type", "udp", "port"}));
    EXPECT_EQ(one.find("port")->text(), "8443");  // the explicit key wins, even after the merge

    const Node& two = *doc.find("two");
    EXPECT_EQ(two.find("udp")->text(), "false");  // the first merged mapping wins
    // tfo comes from the first merged mapping and port from the second, so later ones still fill
    // in keys that the earlier ones lack.
    EXPECT_EQ(two.find("tfo")->text(), "true");
    EXPECT_EQ(two.find("port")->text(), "443");
    EXPECT_EQ(two.count("<<"), 0u);
    EXPECT_EQ(doc.find("three")->find("k")->text(), "v");

    // A quoted "<<" is an ordinary key; so is every "<<" with merging switched off.
    EXPECT_EQ(parse_ok("m:\n  '<<': {a: 1}\n").find("m")->count("<<"), 1u);
    y::ParseOptions off;
    off.merge_keys = false;
    EXPECT_EQ(parse_ok(text, off).find("one")->count("<<"), 1u);

    // Only a mapping or a list of mappings is merged here; the number 5 is an error on its own
    // line.
    auto e = parse_err("a: 1\nb:\n  <<: 5\n");
    EXPECT_EQ(e.line, 3u);
}

TEST(YamlAliases, AliasBombIsRefusedBeforeItIsBuilt) {
    // Nine levels of nine-fold aliases: 9^9 (387 million) nodes if expanded.
    std::string bomb = "a0: &a0 [lol, lol, lol, lol, lol, lol, lol, lol, lol]\n";
    // Each line names the previous anchor nine times, so the text grows by one short line while
    // the expansion grows ninefold: a0 holds 9 scalars, a1 stands for 81 and a2 for 729.
    for (int i = 1; i <= 9; ++i) {
        bomb += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
        for (int j = 0; j < 9; ++j) bomb += std::string(j ? ", " : "") + "*a" + std::to_string(i - 1);
        bomb += "]\n";
    }
    auto e = parse_err(bomb);
    // Checks the wording too, so that a syntax slip in the generated text can't pass for the
    // refusal under test.
    EXPECT_NE(e.message.find("aliases expand to more than"), std::string::npos) << e.message;
    EXPECT_GT(e.line, 0u);

    // The budget is a knob: the first levels fit a larger one.
    y::ParseOptions small;
    small.max_alias_nodes = 50;
    // Six aliases of a nine-item list copy at least 54 nodes, over the limit of 50. Four copy 40
    // even with the list node itself counted, so the next line parses.
    EXPECT_FALSE(y::parse("a: &a [1, 2, 3, 4, 5, 6, 7, 8, 9]\nb: [*a, *a, *a, *a, *a, *a]\n", small).ok());
    EXPECT_TRUE(y::parse("a: &a [1, 2, 3, 4, 5, 6, 7, 8, 9]\nb: [*a, *a, *a, *a]\n", small).ok());
}

TEST(YamlAliases, AnchoredNodesSurviveLaterGrowthOfTheirParents) {
    // Anchors on nested levels over a long list, aliased after the whole structure has been
    // moved around by its parents' growth.
    std::string text = "- ";
    const int depth = 60;
    // Opens sixty sequences inside one another, &n0 outermost and &n59 innermost. The next loop
    // puts 5000 integers into the innermost one.
    for (int i = 0; i < depth; ++i) text += "&n" + std::to_string(i) + " [";
    for (int i = 0; i < 5000; ++i) text += (i ? "," : "") + std::to_string(i);
    text += std::string(depth, ']') + "\n";
    for (int i = 0; i < 300; ++i) text += "- filler " + std::to_string(i) + "\n";
    text += "- *n30\n- *n59\n";
    Node doc = parse_ok(text);
    // One nested item, 300 fillers and two aliases make 303, so the aliases sit at indexes 301 and
    // 302.
    ASSERT_EQ(doc.size(), 303u);
    const Node* level = &doc.items()[0];
    // items()[0] is &n0, and thirty steps inwards lead to &n30, the node that the first alias must
    // equal.
    for (int i = 0; i < 30; ++i) level = &level->items()[0];
    EXPECT_EQ(doc.items()[301], *level);
    ASSERT_EQ(doc.items()[302].size(), 5000u);
    EXPECT_EQ(doc.items()[302].items()[4999].text(), "4999");

    // Anchors inside mappings that grow, and inside merged values.
    Node m = parse_ok(
        "a: &x {k: [1, 2]}\nb: 1\nc: 2\nd: 3\ne: 4\nf: 5\ng: 6\nh: 7\ni: 8\nj: 9\n"
        "m:\n  <<: [&y {q: [3, 4]}, {r: 5}]\n  s: &z [6]\n  t: 7\n"
        "x: *x\ny: *y\nz: *z\n");
    EXPECT_EQ(*m.find("x"), *m.find("a"));
    // &y names a mapping inside the merge list. Its entries are absorbed into m, yet the alias
    // must still give the complete mapping, so q is found both through y and through m.
    EXPECT_EQ(m.find("y")->find("q")->items()[1].text(), "4");
    EXPECT_EQ(m.find("m")->find("q")->items()[0].text(), "3");
    EXPECT_EQ(*m.find("z"), *m.find("m")->find("s"));
}

TEST(YamlLimits, DeepNestingIsRefused) {
    struct Case {
        std::string text;
        bool ok;
    };
    // Each bracket is one level, so 128 parse and 129 don't. In the last row a opens 70 brackets
    // and b opens 69, both well within the limit as written; only following the alias brings b to
    // 139.
    const std::vector<Case> cases = {
        {std::string(128, '[') + std::string(128, ']'), true},
        {std::string(129, '[') + std::string(129, ']'), false},
        {std::string(100000, '['), false},  // refused at the limit, long before the missing ends
        // An alias lifts its anchor's depth: 70 + 70 levels.
        {"a: &a " + std::string(70, '[') + std::string(70, ']') + "\nb: " + std::string(69, '[') + "*a" +
             std::string(69, ']') + "\n",
         false},
    };
    for (const auto& c : cases) {
        // Shortens the trace, since one of the texts is 100000 characters long.
        SCOPED_TRACE(c.text.substr(0, 40));
        auto r = y::parse(c.text);
        ASSERT_EQ(r.ok(), c.ok);
        if (!c.ok) {
            // The exact message shows that the row without closing brackets fails for its depth
            // and not for its missing ends.
            EXPECT_EQ(r.error().message, "nesting is deeper than 128 levels");
        }
    }
}

// ---- writing ----------------------------------------------------------------------------------

TEST(YamlEmit, TextsThatWouldReadOtherwiseAreQuoted) {
    struct Case {
        std::string text;
        bool quoted;
    };
    const std::vector<Case> cases = {
        {"rule", false},
        {"MATCH,DIRECT", false},
        {"any:53", false},
        {"zh-CN", false},
        {"héllo ✓", false},
        {"a-b c", false},
        {"7890", true},
        {"-1", true},
        {"0x1ED2", true},
        {"1.5", true},
        {".inf", true},
        {"1e3", true},
        {"true", true},
        {"False", true},
        {"yes", true},
        {"off", true},
        {"y", true},
        {"null", true},
        {"~", true},
        {"", true},
        {" lead", true},
        {"trail ", true},
        {"a: b", true},
        {"key:", true},
        {"a #b", true},
        {"#c", true},
        {"- x", true},
        {"-x", true},
        {"&a", true},
        {"*a", true},
        {"!t", true},
        {"@at", true},
        {"`bt", true},
        {"'q", true},
        {"\"q", true},
        {"[a]", true},
        {"{a}", true},
        {"|x", true},
        {">x", true},
        {"%x", true},
        {"two\nlines", true},
        {"tab\there", true},
        {"ctl\x01", true},
        {"<<", true},
        {"127.0.0.1:9090", true},
        {"2001-12-14", true},
        {"1:20", true},
        {"---", true},
        {"\xEF\xBB\xBF"
         "bom",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("text: [" + c.text + "]");
        EXPECT_EQ(y::needs_quotes(c.text), c.quoted);
        Node doc = Node::mapping();
        doc.add("v", Node::string(c.text));
        const std::string out = emit_ok(doc);
        // The value starts at index 3, right after "v: ", and the size check keeps that index
        // valid. Either kind of quote will do, but the emitter has to agree with needs_quotes.
        EXPECT_EQ(out.rfind("v: ", 0) == 0 && out.size() > 3 && (out[3] == '\'' || out[3] == '"'), c.quoted) << out;
        Node back = parse_ok(out);
        ASSERT_NE(back.find("v"), nullptr) << out;
        // Quoted or not, each text must come back as a String with the same characters, which is
        // what the quoting is there to protect.
        EXPECT_EQ(back.find("v")->scalar_type(), ScalarType::String) << out;
        EXPECT_EQ(back.find("v")->text(), c.text) << out;
    }
}

TEST(YamlEmit, BuiltDocumentLayout) {
    Node doc = Node::mapping();
    doc.add("mixed-port", Node::uinteger(7890));
    doc.add("allow-lan", Node::boolean(false));
    doc.add("mode", Node::string("rule"));
    doc.add("external-controller", Node::string("127.0.0.1:9090"));
    Node tun = Node::mapping();
    // add returns a reference to the value stored in the mapping, so the push goes into the tree
    // and not into a temporary copy.
    tun.add("dns-hijack", Node::sequence()).push_back(Node::string("any:53"));
    tun.add("mtu", Node::integer(-1));
    // The finished subtree is moved in, so tun must not be used after this line.
    doc.add("tun", std::move(tun));
    doc.add("rules", Node::sequence());
    doc.add("providers", Node::mapping());
    doc.add("x", Node::null());
    // A style given at construction is kept, hence the double quotes in the output, while
    // external-controller above gets single quotes from the emitter's own choice.
    doc.add("secret", Node::scalar("7890", ScalarStyle::DoubleQuoted));
    // Entries appear in the order they were added. Nested mappings are indented by two spaces, but
    // the dashes of a sequence stay level with their key. Empty containers are written as [] and
    // {}, since a bare key would read back as null.
    EXPECT_EQ(emit_ok(doc),
              "mixed-port: 7890\n"
              "allow-lan: false\n"
              "mode: rule\n"
              "external-controller: '127.0.0.1:9090'\n"
              "tun:\n"
              "  dns-hijack:\n"
              "  - any:53\n"
              "  mtu: -1\n"
              "rules: []\n"
              "providers: {}\n"
              "x: null\n"
              "secret: \"7890\"\n");
}

TEST(YamlEmit, RoundTripKeepsValuesAndTypes) {
    Node doc = Node::mapping();
    doc.add("port_text", Node::string("7890"));
    doc.add("port", Node::integer(7890));
    doc.add("bool_text", Node::string("true"));
    doc.add("yes_text", Node::string("yes"));
    doc.add("flag", Node::boolean(true));
    doc.add("none", Node::null());
    doc.add("null_text", Node::string("null"));
    doc.add("empty_text", Node::string(""));
    doc.add("multi", Node::string("line one\nline two\n\n  indented\n"));
    doc.add("spaces", Node::string("  both  "));
    doc.add("unicode", Node::string("香港 01 🇭🇰"));
    // Keys need the same care as values: written plain, this one would read back as an integer.
    doc.add("7890", Node::string("numeric-looking key"));
    Node list = Node::sequence();
    list.push_back(Node::string("0o17"));
    // The largest 64-bit unsigned value, which no signed type of that width can hold.
    list.push_back(Node::uinteger(18446744073709551615u));
    list.push_back(Node::string("- dash"));
    list.push_back(Node::mapping());
    doc.add("list", std::move(list));

    const std::string out = emit_ok(doc);
    Node back = parse_ok(out);
    // Compares the trees as a whole; the lines below then pin down single entries, such as
    // port_text staying a String next to the integer port.
    EXPECT_TRUE(y::equal_values(doc, back)) << out;
    EXPECT_EQ(back.find("port_text")->scalar_type(), ScalarType::String);
    EXPECT_EQ(back.find("port")->as_int<std::uint16_t>().value(), 7890);
    EXPECT_EQ(back.find("bool_text")->as_string().value(), "true");
    EXPECT_TRUE(back.find("flag")->as_bool().value());
    EXPECT_TRUE(back.find("none")->is_explicit_null());
    EXPECT_EQ(back.find("null_text")->as_string().value(), "null");
    EXPECT_EQ(back.find("empty_text")->as_string().value(), "");
    // Index 11 is the key "7890", the twelfth entry added.
    EXPECT_EQ(back.entries()[11].key.scalar_type(), ScalarType::String);

    // A second cycle gives the very same text.
    EXPECT_EQ(emit_ok(back), out);
}

TEST(YamlEmit, ParsedSubtreesPassThroughFaithfully) {
    const std::string sub =
        "proxies:\n"
        "- name: 'HK 01'\n"
        "  type: ss\n"
        "  server: hk.example.com\n"
        "  port: 443\n"
        "  password: \"123456\"\n"
        "  udp: true\n"
        "  plugin-opts: {mode: websocket, host: ~}\n"
        "  note: |\n"
        "    two\n"
        "    lines\n"
        "  sni: !!str 1.5\n"
        "  empty:\n";
    Node doc = parse_ok(sub);
    Node proxy = doc.find("proxies")->items()[0];  // copied out, as the merge does

    Node out = Node::mapping();
    out.add("proxies", Node::sequence()).push_back(proxy);
    const std::string text = emit_ok(out);
    // Without its quotes this password would become an integer for the next reader.
    EXPECT_NE(text.find("password: \"123456\""), std::string::npos) << text;
    EXPECT_NE(text.find("name: 'HK 01'"), std::string::npos) << text;
    EXPECT_NE(text.find("port: 443\n"), std::string::npos) << text;
    // A parsed null keeps its spelling ~, whereas one built with Node::null() is written as null.
    EXPECT_NE(text.find("host: ~"), std::string::npos) << text;
    EXPECT_NE(text.find("note: |\n"), std::string::npos) << text;

    Node back = parse_ok(text);
    // Also covers what the searches above leave out, such as the !!str tag on sni and the empty
    // value.
    EXPECT_EQ(back.find("proxies")->items()[0], proxy);  // styles, tags and texts all kept
}

TEST(YamlEmit, InvalidUtf8FailsTheWrite) {
    Node doc = Node::mapping();
    // Node::string takes the bytes as they are, so the error appears only when the tree is
    // written.
    doc.add("v", Node::string("bad \xff byte"));
    auto r = y::emit(doc);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message.find("UTF-8"), std::string::npos) << r.error().message;
}

// ---- building and editing ---------------------------------------------------------------------

TEST(YamlBuild, MappingEdits) {
    Node m = Node::mapping();
    m.add("a", Node::integer(1));
    m.add("b", Node::integer(2));
    // add appends without looking for an existing key, which is how a built mapping can hold
    // duplicates.
    m.add("a", Node::integer(3));
    EXPECT_EQ(m.count("a"), 2u);
    // set replaces the value of a key that is present and, as with c below, appends the key when
    // it isn't.
    m.set("b", Node::string("two"));
    EXPECT_EQ(m.find("b")->text(), "two");
    m.set("c", Node::boolean(false));
    EXPECT_EQ(m.entries().back().key.text(), "c");
    // Removes each match and returns how many there were: of a, b, a and c, the entries b and c
    // remain.
    EXPECT_EQ(m.remove("a"), 2u);
    EXPECT_EQ(m.size(), 2u);
    EXPECT_EQ(m.find("a"), nullptr);

    Node s;
    s.push_back(Node::string("x"));  // a null node becomes a sequence on first push
    EXPECT_TRUE(s.is_sequence());
    // A lookup on a scalar finds nothing instead of failing, even when the scalar's text equals
    // the key.
    EXPECT_EQ(Node::string("x").find("x"), nullptr);
}
