// Patches derived from a record's field table: what a patch reads, carries and changes, for a
// record of plain fields (depth 1) and one of sections (depth 2).
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "utils/record_patch.hpp"

namespace tavrel::utils::json {
namespace {

struct Inner {
    std::uint16_t port = 1;
    std::vector<std::string> names = {"a"};
    std::optional<std::int32_t> x;
    bool operator==(const Inner&) const = default;
    static const Record<Inner>& json_record() {
        static const Record<Inner> r{"Inner",
                                     {
                                         field("port", &Inner::port, defaulted),
                                         field("names", &Inner::names, defaulted),
                                         field("x", &Inner::x, defaulted),
                                     }};
        return r;
    }
};

struct Outer {
    std::string title = "t";
    Inner inner;
    bool operator==(const Outer&) const = default;
    static constexpr int patch_depth = 2;
    static const Record<Outer>& json_record() {
        static const Record<Outer> r{"Outer",
                                     {
                                         field("title", &Outer::title, defaulted),
                                         field("inner", &Outer::inner, defaulted),
                                     }};
        return r;
    }
};

// The same fields, patched whole.
struct Flat {
    std::string title = "t";
    Inner inner;
    bool operator==(const Flat&) const = default;
    static const Record<Flat>& json_record() {
        static const Record<Flat> r{"Flat",
                                    {
                                        field("title", &Flat::title, defaulted),
                                        field("inner", &Flat::inner, defaulted),
                                    }};
        return r;
    }
};

template <class T>
T patched(T start, const char* patch) {
    auto p = read_value<Patch<T>>(nlohmann::json::parse(patch));
    EXPECT_TRUE(p.ok()) << patch << ": " << p.error();
    if (p.ok()) p.value().apply_to(start);
    return start;
}

TEST(RecordPatch, SectionsMergeFieldByFieldAndFieldsAreReplacedWhole) {
    const Outer stored{"stored", Inner{7, {"x", "y"}, 3}};
    struct Case {
        const char* patch;
        Outer outer;  // the stored record after the patch (depth 2)
        Flat flat;    // the same record patched at depth 1
    };
    const std::vector<Case> cases = {
        {"{}", stored, {"stored", stored.inner}},
        {R"({"title":null,"inner":null})", stored, {"stored", stored.inner}},
        {R"({"inner":{"port":9}})", {"stored", Inner{9, {"x", "y"}, 3}}, {"stored", Inner{9, {"a"}, {}}}},
        {R"({"inner":{"names":[]}})", {"stored", Inner{7, {}, 3}}, {"stored", Inner{1, {}, {}}}},
        {R"({"title":"new","unknown":[1,{}]})", {"new", stored.inner}, {"new", stored.inner}},
        // In a section a null keeps the stored value; a whole record reads it as its own.
        {R"(["new",[5,["z"],null]])", {"new", Inner{5, {"z"}, 3}}, {"new", Inner{5, {"z"}, {}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.patch);
        EXPECT_EQ(patched(stored, c.patch), c.outer);
        EXPECT_EQ(patched(Flat{stored.title, stored.inner}, c.patch), c.flat);
    }
}

TEST(RecordPatch, ReadsWithTheRecordsOwnRulesAndNamesItselfAfterIt) {
    struct Case {
        const char* patch;
        const char* outer_error;
        const char* flat_error;
    };
    const std::vector<Case> cases = {
        {"5", "invalid type: integer `5`, expected struct OuterPatch",
         "invalid type: integer `5`, expected struct FlatPatch"},
        {"[null]", "invalid length 1, expected struct OuterPatch with 2 elements",
         "invalid length 1, expected struct FlatPatch with 2 elements"},
        // A section given as an array names every field; a whole record may stop early.
        {R"({"inner":[2]})", "invalid length 1, expected struct InnerPatch with 3 elements", nullptr},
        {R"({"inner":"x"})", "invalid type: string \"x\", expected struct InnerPatch",
         "invalid type: string \"x\", expected struct Inner"},
        {R"({"inner":{"port":70000}})", "invalid value: integer `70000`, expected u16",
         "invalid value: integer `70000`, expected u16"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.patch);
        auto outer = read_value<Patch<Outer>>(nlohmann::json::parse(c.patch));
        ASSERT_FALSE(outer.ok());
        EXPECT_EQ(outer.error(), c.outer_error);
        auto flat = read_value<Patch<Flat>>(nlohmann::json::parse(c.patch));
        if (c.flat_error == nullptr) {
            EXPECT_TRUE(flat.ok()) << flat.error();
            continue;
        }
        ASSERT_FALSE(flat.ok());
        EXPECT_EQ(flat.error(), c.flat_error);
    }
    // From text, a repeated field is refused with its position, as for the record itself.
    const char* twice_text = R"({"title":"a","title":"b"})";
    auto twice = read_text<Patch<Outer>>(twice_text);
    ASSERT_FALSE(twice.ok());
    EXPECT_EQ(twice.error(), read_text<Outer>(twice_text).error());
    EXPECT_EQ(twice.error().rfind("duplicate field `title` at line 1 column ", 0), 0u) << twice.error();
}

// A patch leaves out what it does not change: every member optional, null allowed; at depth 2 a
// section is a patch record of its own.
TEST(RecordPatch, PageTypesOfThePatchTables) {
    auto members = [](const RecordInfo& info) {
        std::vector<std::string> out;
        for (const FieldInfo& f : info.fields) out.push_back(f.key + ": " + f.ts().text);
        return out;
    };
    const RecordInfo& outer = Patch<Outer>::info();
    EXPECT_TRUE(outer.sparse);
    EXPECT_EQ(members(outer), (std::vector<std::string>{"title: string | null", "inner: InnerPatch | null"}));
    const TsType section = outer.fields[1].ts();
    ASSERT_EQ(section.records.size(), 1u);
    EXPECT_TRUE(section.records[0]->sparse);
    EXPECT_EQ(members(*section.records[0]),
              (std::vector<std::string>{"port: number | null", "names: string[] | null", "x: number | null"}));
    EXPECT_EQ(members(Patch<Flat>::info()), (std::vector<std::string>{"title: string | null", "inner: Inner | null"}));
    EXPECT_EQ(ts_type_of<Patch<Outer>>().text, "OuterPatch");
    EXPECT_FALSE(Outer::json_record().info().sparse);
}

}  // namespace
}  // namespace tavrel::utils::json
