/*
 * Checks how a request path becomes a page asset, first from the table built into the program and
 * then from a folder on disk. Both kinds of table share one lookup, which cuts the query and
 * fragment, tries the path and its ".html" form, and otherwise falls back to /index.html. The
 * built-in table is compared byte for byte with the web/dist folder, so the page must be built and
 * the source tree reachable. The folder tests make a small tree with links leading out of it, and
 * the last test reads the log to see what a fall-back leaves there.
 */
#include "shell/assets.hpp"

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "shell/embedded_assets.hpp"
#include "support/files.hpp"
#include "support/temp_env.hpp"
#include "utils/logger.hpp"

namespace tavrel::shell {
namespace {

namespace fs = std::filesystem;

using tavrel::testing::read_text;
using tavrel::testing::ScopedEnv;
using tavrel::testing::TempDir;
using tavrel::testing::write_text;

// Without the variable the path is taken relative to the working directory, so the tests then have
// to be started from the source tree.
fs::path built_page_dir() {
    const char* source = std::getenv("TAVREL_SOURCE_DIR");
    return fs::path(source != nullptr ? source : ".") / "web" / "dist";
}

// One request with the key and type it should resolve to. The type is a view, which is fine for
// the string literals used here but would dangle if built from a temporary.
struct LookupCase {
    std::string request;
    std::string key;
    std::string_view type;
};

TEST(EmbeddedAssets, RequestsFindTheirFileOrFallBackToThePage) {
    // A request with no file behind it is not an error but gets the page. "/flags/cn.svg?v=1"
    // loses its query and finds the picture, while "/flags/CN.svg" matches no key and ends at
    // /index.html.
    const std::vector<LookupCase> cases = {
        {"/", "/index.html", "text/html"},
        {"", "/index.html", "text/html"},
        {"/index.html", "/index.html", "text/html"},
        {"/index", "/index.html", "text/html"},      // the ".html" fall-back
        {"/index/", "/index.html", "text/html"},     // trailing "/" first, then ".html"
        {"index.html", "/index.html", "text/html"},  // the key gets its leading "/"
        {"/flags/cn.svg", "/flags/cn.svg", "image/svg+xml"},
        {"/flags/cn.svg?v=1", "/flags/cn.svg", "image/svg+xml"},
        {"/flags/cn.svg#x", "/flags/cn.svg", "image/svg+xml"},
        {"/app-icon.png", "/app-icon.png", "image/png"},
        {"/geo/countries-110m.json", "/geo/countries-110m.json", "application/json"},
        {"/flags/zz.svg", "/index.html", "text/html"},  // not one of the 70 codes
        {"/flags/CN.svg", "/index.html", "text/html"},  // keys are case-sensitive
        {"/Index.html", "/index.html", "text/html"},
        {"/flags/", "/index.html", "text/html"},
        {"/favicon.ico", "/index.html", "text/html"},
        {"/../index.html", "/index.html", "text/html"},
        {"/?token=abc", "/index.html", "text/html"},
    };
    for (const auto& c : cases) {
        const AssetResponse r = resolve_asset(c.request);
        EXPECT_EQ(r.key, c.key) << c.request;
        EXPECT_EQ(r.content_type, c.type) << c.request;
        EXPECT_FALSE(r.body.empty()) << c.request;
    }
    const AssetResponse page = resolve_asset("/");
    EXPECT_NE(page.body.find("<div id=\"root\">"), std::string::npos);
    // The fall-back must carry the page's own content, not merely its key.
    EXPECT_EQ(resolve_asset("/flags/zz.svg").body, page.body);
}

TEST(EmbeddedAssets, ScriptsAndStylesAnswerWithTheirTypes) {
    // A set, because the file names under /assets/ change with the build. Comparing the whole set
    // fails both on an unexpected type and when scripts or styles are absent.
    std::set<std::string_view> types;
    for (const auto& asset : embedded_assets()) {
        if (asset.key.starts_with("/assets/")) {
            const AssetResponse r = resolve_asset(asset.key);
            EXPECT_EQ(r.key, asset.key);
            types.insert(r.content_type);
        }
    }
    // Module scripts run only when served with the JavaScript type.
    EXPECT_EQ(types, (std::set<std::string_view>{"text/javascript", "text/css"}));
}

// Compares in both directions: every file on disk must be in the table with equal bytes, and the
// table must hold no key for a file that has gone from the folder.
TEST(EmbeddedAssets, TableRoundTripsEveryBuiltFileByteForByte) {
    const fs::path dist = built_page_dir();
    ASSERT_TRUE(fs::is_directory(dist)) << dist << " (set TAVREL_SOURCE_DIR to the source tree)";

    std::set<std::string> on_disk;
    for (const auto& item : fs::recursive_directory_iterator(dist)) {
        if (!item.is_regular_file()) continue;
        // Turns a path into a table key with forward slashes on any platform: dist/flags/cn.svg
        // becomes "/flags/cn.svg".
        const std::string key = "/" + item.path().lexically_relative(dist).generic_string();
        on_disk.insert(key);
        const auto stored = AssetTable::embedded().read(key);
        ASSERT_TRUE(stored.has_value()) << key;
        // Compares inside EXPECT_TRUE so that a mismatch prints the key and not two complete
        // files.
        EXPECT_TRUE(*stored == read_text(item.path())) << key << " differs from the built file";
    }

    std::set<std::string> in_table;
    // Starts empty, so the first key also has to be greater than the empty string. The strict
    // comparison below rejects duplicates as well as wrong order.
    std::string previous;
    for (const auto& asset : embedded_assets()) {
        // Lookup is a binary search: the keys must be sorted and unique.
        EXPECT_LT(previous, asset.key);
        previous = asset.key;
        in_table.insert(std::string(asset.key));
    }
    EXPECT_EQ(in_table, on_disk);
    EXPECT_TRUE(in_table.contains("/index.html"));
}

TEST(AssetContentType, ByExtension) {
    const std::vector<std::pair<std::string_view, std::string_view>> cases = {
        {"/index.html", "text/html"},
        {"/assets/index-abc.js", "text/javascript"},
        {"/assets/index-abc.css", "text/css"},
        {"/flags/cn.svg", "image/svg+xml"},
        {"/geo/countries-110m.json", "application/json"},
        {"/app-icon.png", "image/png"},
        {"/APP-ICON.PNG", "image/png"},
        {"/favicon.ico", "image/x-icon"},
        {"/fonts/a.woff2", "font/woff2"},
        {"/notes", "application/octet-stream"},
        {"/v1.2/notes", "application/octet-stream"},  // a dot in a folder name is no extension
        {"/data.bin", "application/octet-stream"},
        {"/.html", "text/html"},
    };
    // The extension is read from the last path segment without regard to case, so "/APP-ICON.PNG"
    // is a PNG. A name that is nothing but an extension, "/.html", still counts as HTML.
    for (const auto& [key, type] : cases) EXPECT_EQ(asset_content_type(key), type) << key;
}

TEST(BrotliDecompress, RefusesDamagedStreams) {
    std::string_view stream;
    for (const auto& asset : embedded_assets()) {
        if (asset.key == "/index.html") stream = asset.brotli;
    }
    // Makes sure that /index.html was found and that the untouched stream unpacks; otherwise the
    // refusals below would pass for the wrong reason.
    ASSERT_FALSE(stream.empty());
    ASSERT_TRUE(brotli_decompress(stream).ok());
    // A stream cut one byte short must fail and not return the part unpacked so far.
    EXPECT_FALSE(brotli_decompress(stream.substr(0, stream.size() - 1)).ok());
    // Bytes left over after the end of the stream are an error too, so the input has to be
    // consumed exactly.
    EXPECT_FALSE(brotli_decompress(std::string(stream) + "x").ok());
    EXPECT_FALSE(brotli_decompress("").ok());
    EXPECT_FALSE(brotli_decompress("\xff\xff\xff\xff not brotli").ok());
}

// Lays out two sibling folders under one temporary folder: root, which is served, and outside,
// which is not. The word "secret" occurs only in the outside file, so finding it in a reply proves
// a way out.
class DirectoryTable : public ::testing::Test {
protected:
    void SetUp() override {
        write_text(root() / "index.html", "<html>page</html>");
        write_text(root() / "about.html", "<html>about</html>");
        write_text(root() / "assets" / "app.js", "run()");
        write_text(root() / "sub" / "inner.txt", "inner");
        write_text(outside() / "secret.txt", "secret");
        // Two ways out by link, one to a file and one to a whole folder. The third link points to
        // a file inside root, which separates "leads outside" from "is a link".
        fs::create_symlink(outside() / "secret.txt", root() / "escape.txt");
        fs::create_symlink(outside(), root() / "escape-dir");
        fs::create_symlink(root() / "assets" / "app.js", root() / "alias.js");
    }
    fs::path root() const { return dir_.path() / "root"; }
    fs::path outside() const { return dir_.path() / "outside"; }

private:
    TempDir dir_{"tavrel-assets"};
};

// Requests that climb out, pass through a link or are spelled irregularly must all end at the
// page. Even alias.js does, although its target lies inside root, so links are not served at all.
TEST_F(DirectoryTable, SameLookupAndNothingOutsideTheDirectory) {
    auto table = AssetTable::from_directory(root());
    ASSERT_TRUE(table.ok()) << table.error();
    // The last row gives its length explicitly, because a plain literal would end at the NUL: 11
    // characters of "/index.html", the NUL and 3 of ".js" make 15.
    const std::vector<LookupCase> cases = {
        {"/", "/index.html", "text/html"},
        {"/assets/app.js?x=1", "/assets/app.js", "text/javascript"},
        {"/about", "/about.html", "text/html"},
        {"/about/", "/about.html", "text/html"},
        {"/sub/inner.txt", "/sub/inner.txt", "text/plain"},
        {"/sub", "/index.html", "text/html"},  // a folder is not a file
        {"/missing.js", "/index.html", "text/html"},
        {"/../outside/secret.txt", "/index.html", "text/html"},
        {"/assets/../../outside/secret.txt", "/index.html", "text/html"},
        {"//etc/passwd", "/index.html", "text/html"},
        {"/./index.html", "/index.html", "text/html"},
        {"/assets//app.js", "/index.html", "text/html"},
        {"/escape.txt", "/index.html", "text/html"},
        {"/escape-dir/secret.txt", "/index.html", "text/html"},
        {"/alias.js", "/index.html", "text/html"},
        {"/ASSETS/app.js", "/index.html", "text/html"},
        {"/assets\\app.js", "/index.html", "text/html"},
        {std::string("/index.html\0.js", 15), "/index.html", "text/html"},
    };
    for (const auto& c : cases) {
        const AssetResponse r = table->resolve(c.request);
        EXPECT_EQ(r.key, c.key) << c.request;
        EXPECT_EQ(r.content_type, c.type) << c.request;
        // Checks the body as well as the key, in case a reply named the page but carried the other
        // file.
        EXPECT_EQ(r.body.find("secret"), std::string::npos) << c.request;
    }
    EXPECT_EQ(table->resolve("/about").body, "<html>about</html>");
    EXPECT_EQ(table->resolve("/assets/app.js").body, "run()");
}

// A folder without index.html still makes a valid table. Existing files are served, and a miss has
// nothing to fall back to, so key and body come back empty.
TEST_F(DirectoryTable, WithoutAnEntryPageNothingAnswers) {
    fs::remove(root() / "index.html");
    auto table = AssetTable::from_directory(root());
    ASSERT_TRUE(table.ok());
    EXPECT_EQ(table->resolve("/assets/app.js").body, "run()");
    const AssetResponse r = table->resolve("/missing");
    EXPECT_TRUE(r.key.empty());
    EXPECT_TRUE(r.body.empty());

    // Unlike an absent page, a root that is a plain file or does not exist is refused when the
    // table is made.
    EXPECT_FALSE(AssetTable::from_directory(root() / "about.html").ok());
    EXPECT_FALSE(AssetTable::from_directory(root() / "nowhere").ok());
}

TEST(AssetFallbackLog, NamesThePathWithoutItsQuery) {
    TempDir dir("tavrel-assets");
    {
        // The inner scope puts the variable back before the log is read. It is set before
        // init_logger so that the debug level needed for the fall-back's line is in force from the
        // start.
        ScopedEnv filter(utils::kLogFilterVariable, "debug");
        utils::reset_logger_for_tests();
        ASSERT_TRUE(utils::init_logger({utils::LogLevel::Debug, dir.path()}).ok());
        EXPECT_EQ(resolve_asset("/no-such-page?token=abc123").key, "/index.html");
        // Resets while the folder still exists, so that no later test goes on logging into it.
        utils::reset_logger_for_tests();
    }

    std::string log;
    for (const auto& file : fs::directory_iterator(dir.path())) {
        std::istringstream lines(read_text(file.path()));
        for (std::string line; std::getline(lines, line);) {
            // Log lines are stored encoded, so searching the raw file for the token would find
            // nothing even if it had been logged. Each line is decoded first.
            auto record = utils::decode_log_line(line);
            ASSERT_TRUE(record.ok());
            log += record.value() + "\n";
        }
    }
    EXPECT_NE(log.find("/no-such-page"), std::string::npos) << log;
    EXPECT_NE(log.find("index.html"), std::string::npos) << log;
    // The path helps to find a broken link, but a query can carry a token, so the value must not
    // appear in any line.
    EXPECT_EQ(log.find("abc123"), std::string::npos) << log;
}

}  // namespace
}  // namespace tavrel::shell
