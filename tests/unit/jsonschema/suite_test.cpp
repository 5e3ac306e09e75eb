// Runs the JSON Schema Test Suite (drafts 2020-12 and 7, everything outside
// optional/ and a few optional files) against the validator, read in place
// from the shared test data.
// Cases that cannot pass by design are listed with their reasons in
// suite_exclusions.txt; an excluded case that passes is reported too, so the
// list never outlives its reasons.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "jsonschema/jsonschema.h"

namespace {

namespace fs = std::filesystem;
using tmsh::json::Value;

// The root comes from the TMSH_TESTDATA_DIR environment variable when it is set, and otherwise
// from the macro of the same name fixed at build time. Both are given the same subdirectory below
// it.
fs::path SuiteDir() {
    if (const char *dir = std::getenv("TMSH_TESTDATA_DIR")) return fs::path(dir) / "json-schema-test-suite/tests";
    return fs::path(TMSH_TESTDATA_DIR) / "json-schema-test-suite/tests";
}

std::string ReadFile(const fs::path &path) {
    // Binary mode hands the bytes over unchanged. A file that cannot be opened yields an empty
    // string rather than an error, so without an exclusion list nothing is excluded.
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Lines "file<TAB>group description<TAB>reason"; "*" as group excludes the file.
std::set<std::pair<std::string, std::string>> &Exclusions() {
    // Read once, on the first call, then shared. The set is allocated and never freed, so no
    // destructor runs on it at exit.
    static auto &exclusions = *new std::set<std::pair<std::string, std::string>>([] {
        std::set<std::pair<std::string, std::string>> out;
        std::istringstream lines(ReadFile(TMSH_SUITE_EXCLUSIONS));
        std::string line;
        while (std::getline(lines, line)) {
            if (line.empty() || line[0] == '#') continue;
            size_t tab = line.find('\t');
            // Without a first tab, tab + 1 wraps round to 0 and this search starts over from the
            // beginning; it finds nothing either, and the check below drops the line.
            size_t tab2 = line.find('\t', tab + 1);
            if (tab == std::string::npos || tab2 == std::string::npos) continue;
            // For "draft7/a.json<TAB>g1<TAB>why" the tabs are at 13 and 16, so the pair is
            // "draft7/a.json" and the 16 - 13 - 1 = 2 characters "g1". The reason is for readers
            // and is not kept.
            out.emplace(line.substr(0, tab), line.substr(tab + 1, tab2 - tab - 1));
        }
        return out;
    }());
    return exclusions;
}

std::vector<std::string> SuiteFiles() {
    std::vector<std::string> files;
    for (const char *draft : {"draft2020-12", "draft7"}) {
        // With an error code a missing directory gives an empty range instead of an exception.
        // That matters because gtest calls this while registering tests, before a test could
        // report the failure.
        std::error_code ec;
        for (const auto &entry : fs::directory_iterator(SuiteDir() / draft, ec)) {
            // The iterator does not descend, so files under optional/ are not picked up here. The
            // names kept are relative to SuiteDir() and use "/", the form the exclusion list has
            // to match.
            if (entry.path().extension() == ".json") files.push_back(std::string(draft) + "/" + entry.path().filename().string());
        }
        // Optional files the validator also passes: patterns as ECMAScript
        // reads them, large numbers.
        for (const char *optional : {"ecmascript-regex.json", "non-bmp-regex.json", "bignum.json", "float-overflow.json"}) {
            if (fs::exists(SuiteDir() / draft / "optional" / optional)) {
                files.push_back(std::string(draft) + "/optional/" + optional);
            }
        }
    }
    // Directory order is unspecified; sorting keeps the order of the tests the same between
    // machines.
    std::sort(files.begin(), files.end());
    return files;
}

// The group's failures as text, empty when every case passed.
std::string RunGroup(const Value &group, tmsh::jsonschema::Dialect dialect) {
    std::string failures;
    std::shared_ptr<const tmsh::jsonschema::Schema> schema;
    try {
        tmsh::jsonschema::CompileOptions options;
        options.default_dialect = dialect;
        schema = tmsh::jsonschema::Schema::Compile(*group.Find("schema"), options);
    } catch (const tmsh::jsonschema::SchemaError &e) {
        // A refused schema counts as a failure of the whole group, so an exclusion can cover it
        // like a failed case. Other exceptions pass through to gtest.
        return std::string("  schema refused: ") + e.what() + "\n";
    }
    for (const Value &test : group.Find("tests")->AsArray()) {
        bool expected = test.Find("valid")->AsBool();
        std::string error;
        bool valid = schema->Validate(*test.Find("data"), &error);
        if (valid != expected) {
            failures += "  " + test.Find("description")->AsString() + ": expected " +
                        (expected ? "valid" : "invalid") + (valid ? "" : " (" + error + ")") + "\n";
        }
        // Validating the text gives what validating the value read from it gives.
        std::string text = tmsh::json::Write(*test.Find("data")), reread_error, text_error;
        // The text is compared with the value read back from it, not with the original data, so a
        // change made by writing the value is not taken for a fault of ValidateText.
        bool reread = schema->Validate(tmsh::json::Parse(text), &reread_error);
        bool as_text = schema->ValidateText(text, &text_error);
        if (as_text != reread || text_error != reread_error) {
            failures += "  " + test.Find("description")->AsString() + ": the text " + text + " gives " +
                        (as_text ? "valid" : "(" + text_error + ")") + ", the value read from it " +
                        (reread ? "valid" : "(" + reread_error + ")") + "\n";
        }
    }
    return failures;
}

class JsonSchemaSuite : public testing::TestWithParam<std::string> {};

TEST_P(JsonSchemaSuite, File) {
    const std::string &file = GetParam();
    Value groups = tmsh::json::Parse(ReadFile(SuiteDir() / file));
    bool whole_file = Exclusions().count({file, "*"}) > 0;
    for (const Value &group : groups.AsArray()) {
        const std::string &description = group.Find("description")->AsString();
        // An excluded group is still run below, since only its result can show that its entry is
        // out of date.
        bool excluded = whole_file || Exclusions().count({file, description}) > 0;
        std::string failures = RunGroup(group, file.starts_with("draft7/") ? tmsh::jsonschema::Dialect::Draft7
                                                                          : tmsh::jsonschema::Dialect::Draft2020_12);
        if (!excluded && !failures.empty()) ADD_FAILURE() << file << ": " << description << "\n" << failures;
        // A group listed by name must keep at least one failing case. A "*" entry asks nothing of
        // single groups, as some in the file may well pass.
        if (excluded && !whole_file && failures.empty()) {
            ADD_FAILURE() << file << ": " << description << " is excluded but passes";
        }
    }
}

std::string TestName(const testing::TestParamInfo<std::string> &info) {
    std::string name;
    // gtest accepts only letters, digits and underscores here: "draft7/not.json" becomes
    // "draft7_not_json". The cast is needed because isalnum is undefined for negative char values.
    for (char c : info.param) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(Suite, JsonSchemaSuite, testing::ValuesIn(SuiteFiles()), TestName);

// SuiteFiles passes over missing directories in silence, so this check is what turns absent test
// data into a failure.
TEST(JsonSchemaSuiteData, IsPresent) { EXPECT_GT(SuiteFiles().size(), 60u) << SuiteDir(); }

}  // namespace
