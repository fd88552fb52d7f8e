/*
 * Reads JSON text and nlohmann values into C++ structs and writes them back, checking exact error
 * texts, positions and output. Each struct offers a static json_record() table that ties member
 * names to member pointers and reading rules; read_text, read_value, arg_record and the writers
 * all work from that table. Text is first checked through plain structs, then through the bare
 * parser and its Node tree, then through the lenient field readers and the writers. Most tests are
 * tables of input and expected error, compared through error_of, which turns a success into
 * "<ok>". Apart from the static tables, which are built on first use, the tests share no state.
 */
#include "utils/json.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tavrel::utils::json {
namespace {

// A panel-style record: lenient members, one strict text, one optional text.
struct Plan {
    std::int64_t id = 0;
    std::string name;
    std::optional<double> price;
    bool renew = false;
    std::optional<std::vector<std::int64_t>> periods;
    std::optional<std::vector<std::string>> tags;
    std::optional<std::string> note;
    std::optional<std::int64_t> count;

    // Compares every member, which lets the round-trip tests check a whole record with one
    // EXPECT_EQ.
    bool operator==(const Plan&) const = default;
    // The table is a function-local static, built once on the first call. Its order matters twice:
    // it is the order in which members are written, and the order in which the elements of an
    // array are assigned to them. Moving a line therefore changes both the output and the meaning
    // of "[1,2]".
    static const Record<Plan>& json_record() {
        static const Record<Plan> r{"Plan",
                                    {
                                        field("id", &Plan::id, lenient_i64, required),
                                        field("name", &Plan::name),
                                        field("price", &Plan::price, lenient_opt_f64),
                                        field("renew", &Plan::renew, lenient_bool),
                                        field("periods", &Plan::periods, lenient_opt_i64_list),
                                        field("tags", &Plan::tags, lenient_opt_string_list),
                                        field("note", &Plan::note, defaulted),
                                        field("count", &Plan::count, lenient_opt_i64),
                                    }};
        return r;
    }
};

// Two kinds of absence meet here. In an object, x may be left out because it is optional, while
// label must be present. In an array, both elements are needed, so an absent x has to be written
// as null: ["b",null].
struct Inner {
    std::string label;
    std::optional<std::int32_t> x;
    bool operator==(const Inner&) const = default;
    static const Record<Inner>& json_record() {
        static const Record<Inner> r{"Inner", {field("label", &Inner::label), field("x", &Inner::x)}};
        return r;
    }
};

// Strict members of every width, nested and optional records, lists; defaults from a factory.
struct Strict {
    std::uint16_t port = 0;
    std::int32_t offset = 0;
    std::uint32_t mtu = 0;
    std::uint64_t big = 0;
    std::int64_t wide = 0;
    std::uint8_t small = 0;
    double ratio = 0;
    bool on = false;
    std::vector<std::string> hosts;
    Inner inner;
    std::optional<Inner> extra;
    std::vector<Inner> many;

    bool operator==(const Strict&) const = default;
    // Everything but port is marked defaulted, so {"port":1} is the shortest valid object and the
    // tests build their cases around it.
    static const Record<Strict>& json_record() {
        static const Record<Strict> r{"Strict",
                                      {
                                          field("port", &Strict::port),
                                          field("offset", &Strict::offset, defaulted),
                                          field("mtu", &Strict::mtu, defaulted),
                                          field("big", &Strict::big, defaulted),
                                          field("wide", &Strict::wide, defaulted),
                                          field("small", &Strict::small, defaulted),
                                          field("ratio", &Strict::ratio, defaulted),
                                          field("on", &Strict::on, defaulted),
                                          field("hosts", &Strict::hosts, defaulted),
                                          field("inner", &Strict::inner, defaulted),
                                          field("extra", &Strict::extra, defaulted),
                                          field("many", &Strict::many, defaulted),
                                      },
                                      [] {
                                          // Supplies the values of members missing from the input.
                                          // It is used for reading only: a plain Strict{} has an
                                          // mtu of 0, whereas one read from {"port":8080} has
                                          // 1500.
                                          Strict s;
                                          s.mtu = 1500;
                                          s.inner.label = "default";
                                          return s;
                                      }};
        return r;
    }
};

// Two fields, for the array form's length rules.
struct Pair {
    std::int32_t a = 0;
    std::string b = "b";
    bool operator==(const Pair&) const = default;
    // Since b is defaulted and a is not, "[1]" is long enough and "[]" is too short. The error for
    // "[]" nevertheless names the full length of 2.
    static const Record<Pair>& json_record() {
        static const Record<Pair> r{"Pair", {field("a", &Pair::a), field("b", &Pair::b, defaulted)}};
        return r;
    }
};

// Optional members without defaults, as a patch: an array must give every field.
struct Patch {
    std::optional<std::string> mode;
    std::optional<bool> on;
    // Neither field is marked defaulted. In an object a missing optional would do, but "[null]" is
    // refused for having one element instead of two.
    static const Record<Patch>& json_record() {
        static const Record<Patch> r{"Patch", {field("mode", &Patch::mode), field("on", &Patch::on)}};
        return r;
    }
};

// Has a single field so that the singular wording, "with 1 element", is covered.
struct One {
    std::string k;
    static const Record<One>& json_record() {
        static const Record<One> r{"One", {field("k", &One::k)}};
        return r;
    }
};

// Maps success to "<ok>", so good and bad inputs fit in one table, and an input that is wrongly
// accepted shows up as a plain text mismatch.
template <class T>
std::string error_of(const Result<T, std::string>& r) {
    return r.ok() ? std::string("<ok>") : r.error();
}

struct TextCase {
    const char* text;
    const char* error;
};

// Columns count bytes from 1 and name the last byte consumed. In {"id":1,"name":"a","name":"b"}
// the second key ends at byte 25. A wrong scalar is reported after it was read, so the 5 in
// {"id":1,"name":5} gives column 16. A missing field is noticed at the closing brace, which is
// byte 8 of {"id":1}, and so before any text trailing behind it.
TEST(JsonRecordText, ErrorsCarryTheReaderTextAndPosition) {
    const std::vector<TextCase> cases = {
        // Repeated keys, even with equal values; the position is just behind the second key.
        {R"({"id":1,"name":"a","name":"b"})", "duplicate field `name` at line 1 column 25"},
        {R"({"id":1,"name":"a","name":"a"})", "duplicate field `name` at line 1 column 25"},
        {R"({"id":1,"name":"a","name"  :"a"})", "duplicate field `name` at line 1 column 27"},
        // A repeated key wins over the broken text behind it.
        {R"({"id":1,"name":"a","name"})", "duplicate field `name` at line 1 column 26"},
        {R"({"id":1})", "missing field `name` at line 1 column 8"},
        {"{\n  \"id\": 1\n}", "missing field `name` at line 3 column 1"},
        {R"({"id":1,"name":5})", "invalid type: integer `5`, expected a string at line 1 column 16"},
        {R"({"id":1,"name":null})", "invalid type: null, expected a string at line 1 column 19"},
        {R"({"id":1,"name":-1.50})", "invalid type: floating point `-1.5`, expected a string at line 1 column 20"},
        {R"({"id":1,"name":true})", "invalid type: boolean `true`, expected a string at line 1 column 19"},
        {R"({"id":1,"name":"a","note":[1]})", "invalid type: sequence, expected a string at line 1 column 26"},
        // A container is reported before it is entered: at the start of a line that is column 0.
        {"{\"id\":1,\"name\":\n{}}", "invalid type: map, expected a string at line 2 column 0"},
        {R"("x")", "invalid type: string \"x\", expected struct Plan at line 1 column 3"},
        {R"("a\"b\n")", "invalid type: string \"a\\\"b\\n\", expected struct Plan at line 1 column 8"},
        {"null", "invalid type: null, expected struct Plan at line 1 column 4"},
        {"7", "invalid type: integer `7`, expected struct Plan at line 1 column 1"},
        // Array form.
        {"[]", "invalid length 0, expected struct Plan with 8 elements at line 1 column 2"},
        {"[1]", "invalid length 1, expected struct Plan with 8 elements at line 1 column 3"},
        {"[1, 2]", "invalid type: integer `2`, expected a string at line 1 column 5"},
        // An error inside a member comes before the broken text that follows it.
        {R"({"id":1,"name":5,)", "invalid type: integer `5`, expected a string at line 1 column 16"},
        {R"({"id":1,"name":"a" x)", "expected `,` or `}` at line 1 column 20"},
        {R"({"id":1,"name":"a"} x)", "trailing characters at line 1 column 21"},
        {R"({"id":1} x)", "missing field `name` at line 1 column 8"},
        // Unknown members are skipped whatever they hold, but must still be well-formed.
        {R"({"id":1,"name":"a","zz":[1,{"q":}]})", "expected value at line 1 column 33"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(read_text<Plan>(c.text)), c.error) << c.text;
}

// The reader stops after as many elements as there are fields. In [1,"x",3] the third element
// starts at byte 8 and is reported as trailing characters there, without being parsed, so even a
// broken third element gives the same message. A comma followed directly by the bracket is told
// apart as a trailing comma.
TEST(JsonRecordText, ArrayFormLengths) {
    const std::vector<TextCase> cases = {
        {"[]", "invalid length 0, expected struct Pair with 2 elements at line 1 column 2"},
        {"[1]", "<ok>"},
        {R"([1,"x"])", "<ok>"},
        {R"([1,"x",3])", "trailing characters at line 1 column 8"},
        {R"([1,"x",])", "trailing comma at line 1 column 8"},
        {R"([1,"x" 5])", "trailing characters at line 1 column 8"},
        {R"([1,"x")", "EOF while parsing a list at line 1 column 6"},
        {R"([1,"x",)", "trailing characters at line 1 column 7"},
        {"[1,", "EOF while parsing a value at line 1 column 3"},
        // More elements than fields: only the first ones are read, the rest is not looked at.
        {R"([1,"x",{"broken":)", "trailing characters at line 1 column 8"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(read_text<Pair>(c.text)), c.error) << c.text;

    // The length is known to be short only at the closing bracket, which is byte 6 of "[null]".
    EXPECT_EQ(error_of(read_text<Patch>("[null]")),
              "invalid length 1, expected struct Patch with 2 elements at line 1 column 6");
    EXPECT_EQ(error_of(read_text<One>("[]")),
              "invalid length 0, expected struct One with 1 element at line 1 column 2");
    // With both elements given, null leaves mode absent, and absence counts as a value for the
    // length.
    auto patch = read_text<Patch>("[null,true]");
    ASSERT_TRUE(patch.ok());
    EXPECT_FALSE(patch->mode.has_value());
    EXPECT_EQ(patch->on, true);
    // The missing second element is filled from the default of Pair itself, "b".
    auto pair = read_text<Pair>("[7]");
    ASSERT_TRUE(pair.ok());
    EXPECT_EQ(*pair, (Pair{7, "b"}));
}

// A finished value has no text behind it, so the messages end after the reason. One message
// differs in kind as well: the array with three elements has a known length and gives "invalid
// length 3", where the text form speaks of trailing characters.
TEST(JsonRecordValue, SameRulesWithoutPositions) {
    using nlohmann::json;
    const std::vector<std::pair<json, const char*>> cases = {
        {json::parse(R"([1,"x",3])"), "invalid length 3, expected fewer elements in array"},
        {json::array(), "invalid length 0, expected struct Pair with 2 elements"},
        {json::parse(R"({"b":"x"})"), "missing field `a`"},
        {json::parse(R"({"a":1.5})"), "invalid type: floating point `1.5`, expected i32"},
        {json::parse(R"({"a":1,"b":null})"), "invalid type: null, expected a string"},
        {json("x"), "invalid type: string \"x\", expected struct Pair"},
        {json::parse(R"({"a":1,"b":"x","c":{"d":[]}})"), "<ok>"},
    };
    for (const auto& [v, error] : cases) EXPECT_EQ(error_of(read_value<Pair>(v)), error) << v.dump();

    // Members are visited in the value's own (sorted) key order, so "a" fails before "b".
    EXPECT_EQ(error_of(read_value<Pair>(json::parse(R"({"b":5,"a":"x"})"))),
              "invalid type: string \"x\", expected i32");
    // A list of records is refused by its own rule before any record is looked at.
    EXPECT_EQ(error_of(read_value<std::vector<Pair>>(json::object())), "invalid type: map, expected a sequence");
}

// The literal decides the kind of error. A whole number outside the range is an invalid value,
// while anything with a point or exponent is an invalid type, even 7890.0 or 1e3.
// 9223372036854775808 still fits u64 and so is an invalid value for i64, but 18446744073709551616
// is one above the u64 maximum, is held as floating point, and becomes an invalid type.
TEST(JsonRecordText, StrictWidths) {
    struct Case {
        const char* member;
        const char* value;
        const char* error;
    };
    const std::vector<Case> cases = {
        {"port", "70000", "invalid value: integer `70000`, expected u16"},
        {"port", "-1", "invalid value: integer `-1`, expected u16"},
        {"port", "\"7890\"", "invalid type: string \"7890\", expected u16"},
        {"port", "7890.0", "invalid type: floating point `7890.0`, expected u16"},
        {"port", "65535", "<ok>"},
        {"offset", "1.5", "invalid type: floating point `1.5`, expected i32"},
        {"offset", "1e3", "invalid type: floating point `1000.0`, expected i32"},
        {"offset", "-0", "invalid type: floating point `-0.0`, expected i32"},
        {"offset", "2147483648", "invalid value: integer `2147483648`, expected i32"},
        {"offset", "-2147483649", "invalid value: integer `-2147483649`, expected i32"},
        {"offset", "-2147483648", "<ok>"},
        {"mtu", "4294967296", "invalid value: integer `4294967296`, expected u32"},
        {"big", "-1", "invalid value: integer `-1`, expected u64"},
        {"big", "18446744073709551615", "<ok>"},
        {"big", "18446744073709551616", "invalid type: floating point `1.8446744073709552e19`, expected u64"},
        {"wide", "9223372036854775808", "invalid value: integer `9223372036854775808`, expected i64"},
        {"wide", "-9223372036854775808", "<ok>"},
        {"small", "256", "invalid value: integer `256`, expected u8"},
        {"ratio", "\"1\"", "invalid type: string \"1\", expected f64"},
        {"ratio", "3", "<ok>"},
        {"on", "1", "invalid type: integer `1`, expected a boolean"},
        {"hosts", "\"a\"", "invalid type: string \"a\", expected a sequence"},
        {"hosts", "[\"a\",5]", "invalid type: integer `5`, expected a string"},
        {"inner", "[]", "invalid length 0, expected struct Inner with 2 elements"},
        {"inner", "null", "invalid type: null, expected struct Inner"},
        {"inner", "{\"x\":1}", "missing field `label`"},
        {"extra", "{\"label\":\"l\",\"x\":2147483648}", "invalid value: integer `2147483648`, expected i32"},
        {"many", "{}", "invalid type: map, expected a sequence"},
        {"many", "[{\"label\":\"a\"},{\"label\":1}]", "invalid type: integer `1`, expected a string"},
    };
    // Each case runs through the text reader and, with two exceptions, through the value reader.
    // One exception is -0: nlohmann reads it as the integer 0, so the floating point kind that the
    // text reader reports would be lost.
    for (const auto& c : cases) {
        const std::string member = c.member;
        // Strict requires port, so the other members get "port":1 put in front of them. For port
        // itself that would make a duplicate key, so its text starts with the bare brace.
        const std::string text = (member == "port" ? std::string("{") : std::string(R"({"port":1,)")) + "\"" + member +
                                 "\":" + c.value + "}";
        auto r = read_text<Strict>(text);
        std::string error = error_of(r);
        // Cuts off the position, which shifts with the length of the member's name, and keeps the
        // reason, which is the same for both readers.
        if (const auto at = error.find(" at line "); at != std::string::npos) error.resize(at);
        EXPECT_EQ(error, c.error) << text;
        // The value form gives the same reason with no position.
        if (std::string_view(c.value) != "-0" && std::string_view(c.value) != "18446744073709551616")
            EXPECT_EQ(error_of(read_value<Strict>(nlohmann::json::parse(text))), c.error) << text;
    }
}

TEST(JsonRecordText, DefaultsNestingAndUnknownMembers) {
    // Packs several rules into one text. The unknown zz appears twice without an error, although a
    // repeated known member would be refused. A null makes extra absent, and many mixes the object
    // form with the array form of Inner.
    auto r = read_text<Strict>(R"({"zz":{"a":[1,{"b":null}]},"port":8080,"zz":1,"extra":null,
        "many":[{"label":"a","x":-5},["b",null]]})");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->port, 8080);
    // 1500 can come from the factory alone, as the member's own initializer is 0.
    EXPECT_EQ(r->mtu, 1500u);  // from the record's default factory
    EXPECT_EQ(r->inner.label, "default");
    EXPECT_FALSE(r->extra.has_value());
    ASSERT_EQ(r->many.size(), 2u);
    EXPECT_EQ(r->many[0], (Inner{"a", -5}));
    EXPECT_EQ(r->many[1], (Inner{"b", std::nullopt}));

    // A present nested record starts from its own defaults, not the outer default's.
    auto n = read_text<Strict>(R"({"port":1,"inner":{"label":"mine"}})");
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(n->inner, (Inner{"mine", std::nullopt}));

    // Keys match exactly.
    EXPECT_EQ(error_of(read_text<Strict>(R"({"Port":1})")), "missing field `port` at line 1 column 10");
    // An escaped key is the same key.
    EXPECT_TRUE(read_text<Strict>(R"({"p\u006frt":1})").ok());
}

TEST(JsonParse, SyntaxErrors) {
    const std::vector<TextCase> cases = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"   ", "EOF while parsing a value at line 1 column 3"},
        {"x", "expected value at line 1 column 1"},
        {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        {R"({"a" 1})", "expected `:` at line 1 column 6"},
        {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {"{", "EOF while parsing an object at line 1 column 1"},
        {R"({"a")", "EOF while parsing an object at line 1 column 4"},
        {R"({"a":1,)", "EOF while parsing a value at line 1 column 7"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {R"({"a":1,})", "trailing comma at line 1 column 8"},
        {"[", "EOF while parsing a list at line 1 column 1"},
        {"tru", "EOF while parsing a value at line 1 column 3"},
        {"trux", "expected ident at line 1 column 4"},
        {"nul", "EOF while parsing a value at line 1 column 3"},
        {"01", "invalid number at line 1 column 2"},
        {"1.", "EOF while parsing a value at line 1 column 2"},
        {"1.x", "invalid number at line 1 column 3"},
        {"1e", "EOF while parsing a value at line 1 column 2"},
        {"1e+x", "invalid number at line 1 column 4"},
        {"-", "EOF while parsing a value at line 1 column 1"},
        {"-a", "invalid number at line 1 column 2"},
        {"1e400", "number out of range at line 1 column 5"},
        {"-1e400", "number out of range at line 1 column 6"},
        {"+1", "expected value at line 1 column 1"},
        {".5", "expected value at line 1 column 1"},
        {"\"abc", "EOF while parsing a string at line 1 column 4"},
        {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
        {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {R"("\x")", "invalid escape at line 1 column 3"},
        {R"("\u12G4")", "invalid escape at line 1 column 7"},
        {R"("\u12)", "EOF while parsing a string at line 1 column 5"},
        {R"("\ud800")", "unexpected end of hex escape at line 1 column 8"},
        {R"("\ud800\n")", "unexpected end of hex escape at line 1 column 9"},
        {R"("\ud800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
        {R"("\udc00")", "lone leading surrogate in hex escape at line 1 column 7"},
        {"\"\xFF\"", "invalid unicode code point at line 1 column 3"},
        {"[\n  1,\n  x]", "expected value at line 3 column 3"},
        {"{\"a\":1}\n\n x", "trailing characters at line 3 column 2"},
        {"[] []", "trailing characters at line 1 column 4"},
        {" \t\r\n[ 1 , {\"a\" : [ ] } ]\n\t ", "<ok>"},
    };
    // Node accepts any well-formed JSON, so whatever fails here is a syntax error and not a
    // mismatch with a record.
    for (const auto& c : cases) EXPECT_EQ(error_of(read_text<Node>(c.text)), c.error) << c.text;
}

// The tree is kept as close to the text as the record reader needs: repeated members stay in
// place, so that duplicates can be detected, and each number keeps the kind its spelling gave it.
TEST(JsonParse, TreeKeepsOrderRepeatsKindsAndOffsets) {
    const Document doc =
        parse(R"({"b":1,"a":-2,"b":2.0,"c":1e3,"d":-0,"e":"\u00e9\ud83d\ude00","f":18446744073709551615})");
    ASSERT_FALSE(doc.error.has_value());
    const Node& root = doc.root;
    ASSERT_EQ(root.members.size(), 7u);
    EXPECT_EQ(root.members[0].key, "b");
    EXPECT_EQ(root.members[1].key, "a");
    EXPECT_EQ(root.members[2].key, "b");
    // A whole number without a sign is stored unsigned, and one with a minus as signed. This lets
    // the largest u64 be held exactly.
    EXPECT_EQ(root.members[0].value.type, Type::unsigned_integer);
    EXPECT_EQ(root.members[1].value.type, Type::integer);
    EXPECT_EQ(root.members[1].value.i, -2);
    EXPECT_EQ(root.members[2].value.type, Type::floating);
    EXPECT_EQ(root.members[3].value.type, Type::floating);
    // -0 is held as floating point because an integer could not keep its sign.
    EXPECT_EQ(root.members[4].value.type, Type::floating);
    // Needs signbit, since -0.0 compares equal to 0.0.
    EXPECT_TRUE(std::signbit(root.members[4].value.f));
    // The first escape becomes two bytes of UTF-8. The two after it are a surrogate pair and join
    // into one four-byte character.
    EXPECT_EQ(root.members[5].value.string, "\xC3\xA9\xF0\x9F\x98\x80");
    EXPECT_EQ(root.members[6].value.u, std::numeric_limits<std::uint64_t>::max());
    // Compares addresses, which proves that a lookup of a repeated key gives the first member and
    // not a later or copied one.
    EXPECT_EQ(root.find("b"), &root.members[0].value);
    // Offsets count from 0 and end lies one past the last byte. In {"b":1,"a":-2 the minus is byte
    // 11 and the 2 is byte 12, so the value spans 11 to 13.
    EXPECT_EQ(root.members[1].value.begin, 11u);
    EXPECT_EQ(root.members[1].value.end, 13u);
}

// 127 levels pass and the 128th is refused at its opening bracket, before any closing bracket is
// read.
TEST(JsonParse, NestingLimit) {
    const std::string ok = std::string(127, '[') + std::string(127, ']');
    EXPECT_TRUE(read_text<Node>(ok).ok());
    const std::string deep = std::string(128, '[') + std::string(128, ']');
    EXPECT_EQ(error_of(read_text<Node>(deep)), "recursion limit exceeded at line 1 column 128");
    std::string objects;
    for (int k = 0; k < 200; ++k) objects += "{\"a\":";
    // Each level adds the five bytes {"a": to the text. 127 levels take 635 bytes, so the brace of
    // the 128th is at column 636.
    EXPECT_EQ(error_of(read_text<Node>(objects)), "recursion limit exceeded at line 1 column 636");
    // A too deep value where a text is expected is named without entering it.
    EXPECT_EQ(error_of(read_text<Strict>("{\"port\":1,\"hosts\":[" + std::string(300, '[') + "}")),
              "invalid type: sequence, expected a string at line 1 column 19");
    // The same bound holds for nlohmann values.
    nlohmann::json v = nlohmann::json::array();
    // Each round wraps the value once more, giving 201 levels, well past the bound. The value form
    // reports the same reason without a position.
    for (int k = 0; k < 200; ++k) v = nlohmann::json::array({v});
    EXPECT_EQ(error_of(read_value<Node>(v)), "recursion limit exceeded");
}

// These readers do not fail: unusable input becomes 0, absent or false. Text may stand for a
// number if all of it is one, so "+7" gives 7 while " 7" and "4 2" give nothing. The integer
// readers refuse every fraction or exponent form, even 42.0. As a flag, a nonzero integer within
// the i64 range is true, yet among texts "1", "true" and "yes" count, in any case, while "42" does
// not.
TEST(JsonLenient, FieldReaders) {
    struct Case {
        const char* value;
        std::int64_t i64;
        std::optional<std::int64_t> opt_i64;
        std::optional<double> opt_f64;
        bool flag;
    };
    // Typed empty values keep the table short. The double column needs its own, as the two
    // optionals are different types.
    const std::optional<std::int64_t> none;
    const std::optional<double> nf;
    const std::vector<Case> cases = {
        {"42", 42, 42, 42.0, true},
        {"\"42\"", 42, 42, 42.0, false},
        {"\"4 2\"", 0, none, nf, false},
        {"\"42.0\"", 0, none, 42.0, false},
        {"42.0", 0, none, 42.0, false},
        {"1e3", 0, none, 1000.0, false},
        {"null", 0, none, nf, false},
        {"\"\"", 0, none, nf, false},
        {"\"+7\"", 7, 7, 7.0, false},
        {"\"-7\"", -7, -7, -7.0, false},
        {"\"+\"", 0, none, nf, false},
        {"\"+-7\"", 0, none, nf, false},
        {"\" 7\"", 0, none, nf, false},
        {"\"9223372036854775808\"", 0, none, 9223372036854775808.0, false},
        {"9223372036854775808", 0, none, 9223372036854775808.0, false},
        {"-9223372036854775808", std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::min(),
         -9223372036854775808.0, true},
        {"true", 0, none, nf, true},
        {"false", 0, none, nf, false},
        {"[1]", 0, none, nf, false},
        {"{}", 0, none, nf, false},
        {"\"YES\"", 0, none, nf, true},
        {"\"True\"", 0, none, nf, true},
        {"\"1\"", 1, 1, 1.0, true},
        {"\" true\"", 0, none, nf, false},
        {"\"on\"", 0, none, nf, false},
        {"\"0\"", 0, 0, 0.0, false},
        {"\"2\"", 2, 2, 2.0, false},
        {"-1", -1, -1, -1.0, true},
        {"0.5", 0, none, 0.5, false},
        {"\"0.6\"", 0, none, 0.6, false},
        {"\".5\"", 0, none, 0.5, false},
        {"\"5.\"", 0, none, 5.0, false},
        {"\"1e\"", 0, none, nf, false},
        {"\"1e400\"", 0, none, std::numeric_limits<double>::infinity(), false},
        {"\"-Infinity\"", 0, none, -std::numeric_limits<double>::infinity(), false},
        {"3", 3, 3, 3.0, true},
    };
    for (const auto& c : cases) {
        const Document doc = parse(c.value);
        // Guards the four readers below: each row must be valid JSON, so a wrong row is not
        // mistaken for a lenient result. It is also why 1e400 stands in quotes in the table, as
        // the bare number is a syntax error.
        ASSERT_FALSE(doc.error) << c.value;
        EXPECT_EQ(lenient_i64_of(doc.root), c.i64) << c.value;
        EXPECT_EQ(lenient_opt_i64_of(doc.root), c.opt_i64) << c.value;
        EXPECT_EQ(lenient_opt_f64_of(doc.root), c.opt_f64) << c.value;
        EXPECT_EQ(lenient_bool_of(doc.root), c.flag) << c.value;
    }
    // Checked outside the table because NaN does not equal itself, so EXPECT_EQ could not compare
    // it.
    const auto nan = lenient_opt_f64_of(parse("\"NaN\"").root);
    ASSERT_TRUE(nan.has_value());
    EXPECT_TRUE(std::isnan(*nan));
}

// Covers lenient lists, then round trips in compact and pretty form, then lists of records. The
// first part also shows where writing and reading back does not restore the same value.
TEST(JsonLenient, ListsAndRecordRoundTrip) {
    auto p = read_text<Plan>(R"({"id":"12","name":"n","periods":[1,"2","x",3.5,null],"tags":[5,"a",null,"b"],
                                 "price":"inf","renew":"yes","count":""})");
    ASSERT_TRUE(p.ok()) << p.error();
    EXPECT_EQ(p->id, 12);
    // "2" is taken as a number, whereas "x", 3.5 and null are dropped without making the list
    // fail.
    EXPECT_EQ(p->periods, (std::vector<std::int64_t>{1, 2}));
    // The tags reader keeps strings alone; the 5 is dropped and not turned into "5".
    EXPECT_EQ(p->tags, (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(p->renew);
    EXPECT_FALSE(p->count.has_value());
    // The price was read from "inf" as infinity, which JSON cannot express, so it is written as
    // null. Absent optionals are written as null as well and not left out.
    EXPECT_EQ(
        write_text(*p),
        R"({"id":12,"name":"n","price":null,"renew":true,"periods":[1,2],"tags":["a","b"],"note":null,"count":null})");

    // An empty list and a list whose elements were all dropped are different. ["x"] gives a
    // present but empty list, and [] gives an absent one.
    auto q = read_text<Plan>(R"({"id":1,"name":"n","periods":["x"],"tags":[]})");
    ASSERT_TRUE(q.ok());
    ASSERT_TRUE(q->periods.has_value());
    EXPECT_TRUE(q->periods->empty());
    EXPECT_FALSE(q->tags.has_value());
    const std::string text = write_text(*q);
    EXPECT_NE(text.find(R"("periods":[])"), std::string::npos);
    // The consequence of that difference: the present empty list is written as [], and reading
    // this text makes it absent. A record with an empty periods list therefore changes on a round
    // trip.
    EXPECT_FALSE(read_text<Plan>(text)->periods.has_value());

    // Broken text inside a lenient member is still the text's error.
    EXPECT_EQ(error_of(read_text<Plan>(R"({"id":[1,)")), "EOF while parsing a value at line 1 column 9");

    // Record -> text -> record, and lists of records.
    Plan full{7, "名前 \"q\"\t", 0.1, true, std::vector<std::int64_t>{-1, 2}, std::vector<std::string>{"x"}, "n", 9};
    // Chosen to be restorable: both lists have elements, the price is finite, and the name mixes
    // multi-byte characters with a quote and a tab that must be escaped.
    auto back = read_text<Plan>(write_text(full));
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(*back, full);
    auto pretty = read_text<Plan>(write_pretty(full));
    ASSERT_TRUE(pretty.ok());
    EXPECT_EQ(*pretty, full);
    // The second record is all defaults, so its optionals go out as null and must come back
    // absent.
    const std::vector<Plan> list{full, Plan{}};
    auto list_back = read_text<std::vector<Plan>>(write_text(list));
    ASSERT_TRUE(list_back.ok()) << list_back.error();
    EXPECT_EQ(*list_back, list);
    EXPECT_EQ(write_text(std::vector<Plan>{}), "[]");
    EXPECT_EQ(error_of(read_text<std::vector<Plan>>(R"([{"id":1,"name":"a"},{"id":2}])")),
              "missing field `name` at line 1 column 29");
    EXPECT_EQ(error_of(read_text<std::vector<Plan>>("{}")),
              "invalid type: map, expected a sequence at line 1 column 0");
    // Trailing text is refused for a list too, at the first byte that does not belong to it.
    EXPECT_EQ(error_of(read_text<std::vector<Plan>>("[] []")), "trailing characters at line 1 column 4");
}

// Plain notation is used from 0.00001 up to below 1e16 and an exponent outside that range. A whole
// number in plain notation keeps its ".0", so it is read back as floating point and not as an
// integer.
TEST(JsonWrite, Doubles) {
    const std::vector<std::pair<double, const char*>> cases = {
        {1.0, "1.0"},
        {0.1, "0.1"},
        {-2.5, "-2.5"},
        {-0.0, "-0.0"},
        {1e300, "1e300"},
        {1.5e-7, "1.5e-7"},
        {1e-6, "1e-6"},
        {1e-5, "0.00001"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e16"},
        {123456789.125, "123456789.125"},
        {1.2345678901234568e17, "1.2345678901234568e17"},
        {5e-324, "5e-324"},
        {1.7976931348623157e308, "1.7976931348623157e308"},
    };
    for (const auto& [v, text] : cases) {
        // The text is compared as well as the value, because -0.0 equals 0.0 and a lost sign would
        // pass the second check.
        EXPECT_EQ(write_text(v), text);
        EXPECT_EQ(read_text<double>(text).value(), v) << text;
    }
    // JSON has no form for NaN or infinity, so the writer puts null. format_double, used directly,
    // spells the infinity out, which means the replacement happens in the writer.
    EXPECT_EQ(write_text(std::numeric_limits<double>::quiet_NaN()), "null");
    EXPECT_EQ(write_text(std::numeric_limits<double>::infinity()), "null");
    EXPECT_EQ(format_double(-std::numeric_limits<double>::infinity()), "-inf");
}

TEST(JsonWrite, StringsAndForms) {
    EXPECT_EQ(write_text(std::string("a\"b\\c/\b\f\n\r\t\x01\x1f\x7f é 中")),
              "\"a\\\"b\\\\c/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f é 中\"");
    // Invalid UTF-8 is replaced, never an error.
    EXPECT_EQ(write_text(std::string("a\xFF"
                                     "b\xE4\xB8")),
              "\"a\xEF\xBF\xBD"
              "b\xEF\xBF\xBD\"");
    // The length must be given, since a string built from the literal alone would end at the NUL
    // and be empty.
    EXPECT_EQ(write_text(std::string("\0", 1)), "\"\\u0000\"");

    // Built directly and not read, so the factory plays no part: mtu is 0 and the label of inner
    // is empty in the expected texts.
    Strict s;
    s.port = 7890;
    s.offset = -3;
    s.hosts = {};
    s.many = {Inner{"a", 1}};
    const std::string compact = write_text(s);
    EXPECT_EQ(compact,
              R"({"port":7890,"offset":-3,"mtu":0,"big":0,"wide":0,"small":0,"ratio":0.0,"on":false,"hosts":[],)"
              R"("inner":{"label":"","x":null},"extra":null,"many":[{"label":"a","x":1}]})");
    // Pretty form indents by two spaces per level. An empty list stays on one line as [], while a
    // filled one opens a line for each element.
    EXPECT_EQ(write_pretty(s),
              "{\n"
              "  \"port\": 7890,\n"
              "  \"offset\": -3,\n"
              "  \"mtu\": 0,\n"
              "  \"big\": 0,\n"
              "  \"wide\": 0,\n"
              "  \"small\": 0,\n"
              "  \"ratio\": 0.0,\n"
              "  \"on\": false,\n"
              "  \"hosts\": [],\n"
              "  \"inner\": {\n"
              "    \"label\": \"\",\n"
              "    \"x\": null\n"
              "  },\n"
              "  \"extra\": null,\n"
              "  \"many\": [\n"
              "    {\n"
              "      \"label\": \"a\",\n"
              "      \"x\": 1\n"
              "    }\n"
              "  ]\n"
              "}");
    auto back = read_text<Strict>(compact);
    ASSERT_TRUE(back.ok()) << back.error();
    // An mtu of 0 that is present in the text must win over the factory's 1500, otherwise this
    // comparison would fail.
    EXPECT_EQ(*back, s);

    // Declaration order for ordered_json, key order for json; dumps in the one writing form.
    const nlohmann::ordered_json ordered = to_ordered_json(Inner{"z", std::nullopt});
    // label is declared first and also sorts first, so the next check, on a record whose declared
    // order is not sorted, is the one that tells the two apart.
    EXPECT_EQ(ordered.begin().key(), "label");
    const nlohmann::json sorted = to_json(s);
    // port is declared first, but "big" sorts before all the other names.
    EXPECT_EQ(sorted.begin().key(), "big");
    EXPECT_EQ(dump(ordered), R"({"label":"z","x":null})");
    // dump follows the number rules of write_text also for plain nlohmann values: 1e300 has no
    // plus sign in its exponent, and NaN becomes null.
    EXPECT_EQ(dump(nlohmann::json{{"d", 1e300}, {"n", std::nan("")}}), R"({"d":1e300,"n":null})");
    EXPECT_EQ(dump_pretty(nlohmann::json::object()), "{}");
}

// These functions each convert a single nlohmann value and give the same reasons as the record
// readers, with no position. A fix of type conversion is not attempted: "7890" is not a u16 and
// "true" is not a boolean.
TEST(JsonArgs, ReasonTexts) {
    using nlohmann::json;
    EXPECT_EQ(error_of(arg_u16(json(70000))), "invalid value: integer `70000`, expected u16");
    EXPECT_EQ(error_of(arg_u16(json("7890"))), "invalid type: string \"7890\", expected u16");
    EXPECT_EQ(arg_u16(json(7890)).value(), 7890);
    EXPECT_EQ(error_of(arg_i32(json(1.5))), "invalid type: floating point `1.5`, expected i32");
    // Being whole is not enough. The value is held as floating point, so i32 refuses it and shows
    // it with its ".0".
    EXPECT_EQ(error_of(arg_i32(json(3.0))), "invalid type: floating point `3.0`, expected i32");
    EXPECT_EQ(arg_i32(json(-5)).value(), -5);
    EXPECT_EQ(error_of(arg_u32(json(-1))), "invalid value: integer `-1`, expected u32");
    EXPECT_EQ(error_of(arg_u64(json(-1))), "invalid value: integer `-1`, expected u64");
    // The largest u64 must pass through unchanged, which a detour through a signed integer or a
    // double would spoil.
    EXPECT_EQ(arg_u64(json(std::numeric_limits<std::uint64_t>::max())).value(),
              std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(error_of(arg_string(json(5))), "invalid type: integer `5`, expected a string");
    EXPECT_EQ(error_of(arg_string(json(nullptr))), "invalid type: null, expected a string");
    EXPECT_EQ(error_of(arg_string(json::object())), "invalid type: map, expected a string");
    EXPECT_EQ(error_of(arg_bool(json("true"))), "invalid type: string \"true\", expected a boolean");
    EXPECT_EQ(arg_bool(json(true)).value(), true);
    EXPECT_EQ(error_of(arg_string_list(json("a"))), "invalid type: string \"a\", expected a sequence");
    // One wrong element fails the whole list, unlike the lenient tags list, which drops it.
    EXPECT_EQ(error_of(arg_string_list(json::array({"a", 5}))), "invalid type: integer `5`, expected a string");
    EXPECT_EQ(arg_string_list(json::array({"a", "b"})).value(), (std::vector<std::string>{"a", "b"}));
    // Scalars are described with their value, containers by kind alone, so a large array does not
    // end up in an error text.
    EXPECT_EQ(describe_unexpected(json(false)), "boolean `false`");
    EXPECT_EQ(describe_unexpected(json::array()), "sequence");
    EXPECT_EQ(describe_unexpected(json(1e300)), "floating point `1e300`");
    // The string is shown in its escaped form, which keeps the message on one line.
    EXPECT_EQ(describe_unexpected(json("tab\there")), "string \"tab\\there\"");
    EXPECT_EQ(error_of(arg_record<Inner>(json::parse(R"({"label":"a","x":"1"})"))),
              "invalid type: string \"1\", expected i32");
    // arg_record also takes a list of records, and each element may use the object or the array
    // form.
    auto rec = arg_record<std::vector<Inner>>(json::parse(R"([{"label":"a"},["b",2]])"));
    ASSERT_TRUE(rec.ok()) << rec.error();
    EXPECT_EQ(rec->at(1), (Inner{"b", 2}));
}

// A reply record: a tally in first-seen order, a member left out while null, a value passed on
// in its own member order.
struct Tally {
    // Written as an object and not as a list of pairs. A vector keeps the order of insertion,
    // where a std::map would sort the keys.
    std::vector<std::pair<std::string, std::int32_t>> counts;
    std::optional<std::string> note;
    nlohmann::ordered_json extra;
    // omitted_when_null affects writing: an absent note leaves no trace, where the other records
    // write null. The ordered_json member is passed through with its own member order.
    static const Record<Tally>& json_record() {
        static const Record<Tally> r{"Tally",
                                     {
                                         field("counts", &Tally::counts),
                                         field("note", &Tally::note).omitted_when_null(),
                                         field("extra", &Tally::extra),
                                     }};
        return r;
    }
};

TEST(ReplyRecordKinds, FirstSeenKeysLeftOutNullsAndValuesInTheirOwnOrder) {
    // z comes before a, and y before b, so sorting anywhere on the way would show in the expected
    // text.
    Tally t{{{"z", 2}, {"a", 1}}, std::nullopt, nlohmann::ordered_json::parse(R"({"y":1,"b":[1.0,null]})")};
    EXPECT_EQ(write_text(t), R"({"counts":{"z":2,"a":1},"extra":{"y":1,"b":[1.0,null]}})");
    // The route through an ordered_json tree and the direct writer must agree, including on the
    // 1.0, which keeps its fraction.
    EXPECT_EQ(to_ordered_json(t).dump(), write_text(t));
    t.note = "n";
    EXPECT_EQ(write_text(t), R"({"counts":{"z":2,"a":1},"note":"n","extra":{"y":1,"b":[1.0,null]}})");

    // Read back: a missing member stays absent, a repeated key keeps its first place and last value.
    auto back = read_text<Tally>(R"({"counts":{"z":2,"a":1,"z":5},"extra":{"q":true,"c":0}})");
    ASSERT_TRUE(back.ok()) << back.error();
    // In a map a repeated key is not an error, unlike in a record. From z:2, a:1, z:5 the z keeps
    // its first place and takes the value 5.
    EXPECT_EQ(back->counts, (std::vector<std::pair<std::string, std::int32_t>>{{"z", 5}, {"a", 1}}));
    EXPECT_FALSE(back->note);
    EXPECT_EQ(back->extra.dump(), R"({"q":true,"c":0})");
    // A list where the map is expected is reported before it is entered. The opening bracket is
    // byte 11, so the column is 10.
    EXPECT_EQ(error_of(read_text<Tally>(R"({"counts":[],"extra":1})")),
              "invalid type: sequence, expected a map at line 1 column 10");
}

}  // namespace
}  // namespace tavrel::utils::json
