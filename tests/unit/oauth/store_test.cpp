// The credential store: its text, its reading, its atomic and private
// writing, and the refusal of files others may read.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "oauth/store.h"

namespace tmsh::oauth {
namespace {

namespace fs = std::filesystem;

// Checks how credentials become JSON text, how that text reaches the disk and comes back, and
// which files are turned away. Each test has a directory named by process id and test name, so
// tests can reuse file names. Sample supplies the full record, and its CredsText is the yardstick
// for saved and reloaded content. Two outcomes are kept apart: a record that can't be used loads
// as no value, while a file open to others or owned by someone else raises UnsafeStore.
class StoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("tmsh-oauth-store-" + std::to_string(getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Process ids are reused, so a directory left by an interrupted run could otherwise still
        // hold files.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string Write(const std::string &name, const std::string &text, mode_t mode = 0600) {
        std::string path = dir_ / name;
        // The unnamed stream closes at the end of this statement, so the text is written before
        // the mode changes. That order also lets a read-only file such as 0400 be filled.
        std::ofstream(path) << text;
        // A new file's mode depends on the umask; setting it explicitly gives exactly the mode
        // under test.
        chmod(path.c_str(), mode);
        return path;
    }
    static std::string Read(const std::string &path) {
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    static mode_t Mode(const std::string &path) {
        struct stat st;
        stat(path.c_str(), &st);
        // Drops the file type bits, so the result compares directly with values like 0600.
        return st.st_mode & 07777;
    }
    fs::path dir_;
};

Creds Sample() {
    Creds creds;
    creds.resource = "http://127.0.0.1:9/mcp?a=<b>&c";
    creds.redirect_uri = "http://127.0.0.1:5/callback";
    creds.client_id = "cid";
    creds.client_secret = "sec";
    creds.auth_url = "http://as/auth";
    creds.token_url = "http://as/token";
    creds.auth_style = kAuthStyleInHeader;
    creds.scopes = {"mcp:tools", "offline_access"};
    Token token;
    token.access_token = "at";
    token.token_type = "Bearer";
    token.refresh_token = "rt";
    // The seconds are midnight UTC on 1 January 2026. The added 250 milliseconds must appear as
    // .25, without a trailing zero.
    token.expiry = WallClock::time_point(std::chrono::seconds(1767225600)) + std::chrono::milliseconds(250);
    token.expires_in = 3600;
    creds.token = token;
    return creds;
}

TEST_F(StoreTest, TextHasTheMembersInOrderIndentedByTwo) {
    EXPECT_EQ(CredsText(Sample()),
              "{\n"
              "  \"version\": 1,\n"
              "  \"resource\": \"http://127.0.0.1:9/mcp?a=\\u003cb\\u003e\\u0026c\",\n"
              "  \"redirect_uri\": \"http://127.0.0.1:5/callback\",\n"
              "  \"client_id\": \"cid\",\n"
              "  \"client_secret\": \"sec\",\n"
              "  \"auth_url\": \"http://as/auth\",\n"
              "  \"token_url\": \"http://as/token\",\n"
              "  \"auth_style\": 2,\n"
              "  \"scopes\": [\n"
              "    \"mcp:tools\",\n"
              "    \"offline_access\"\n"
              "  ],\n"
              "  \"token\": {\n"
              "    \"access_token\": \"at\",\n"
              "    \"token_type\": \"Bearer\",\n"
              "    \"refresh_token\": \"rt\",\n"
              "    \"expiry\": \"2026-01-01T00:00:00.25Z\",\n"
              "    \"expires_in\": 3600\n"
              "  }\n"
              "}");
    // Empty strings, empty scopes and zero numbers are left out of the text. The expiry is the
    // exception: when missing it is written as the first instant of year 1, which ParseExpiry
    // reads back as no expiry.
    Creds bare;
    bare.resource = "r";
    bare.token = Token{"a", "", "", std::nullopt, 0};
    EXPECT_EQ(CredsText(bare),
              "{\n  \"version\": 1,\n  \"resource\": \"r\",\n  \"token\": {\n    \"access_token\": \"a\",\n"
              "    \"expiry\": \"0001-01-01T00:00:00Z\"\n  }\n}");
}

TEST_F(StoreTest, ExpiryTexts) {
    // Offsets are subtracted to reach UTC: 01:00:00.5 at +01:00 is half a second past midnight,
    // hence the ending 500. In the next row 23:00 at -01:00 is midnight of the following day, and
    // .123456789 is cut to 123 milliseconds.
    struct Case {
        const char *text;
        bool ok;
        bool zero;
        int64_t unix_ms;
    } cases[] = {
        {"2026-01-01T00:00:00Z", true, false, 1767225600000},
        {"2026-01-01T01:00:00.5+01:00", true, false, 1767225600500},
        {"2025-12-31T23:00:00.123456789-01:00", true, false, 1767225600123},
        {"0001-01-01T00:00:00Z", true, true, 0},
        {"2026-01-01 00:00:00Z", false, false, 0},
        {"2026-13-01T00:00:00Z", false, false, 0},
        {"2026-01-01T00:00:00", false, false, 0},
        {"2026-01-01T00:00:00.Z", false, false, 0},
        {"yesterday", false, false, 0},
    };
    for (const Case &c : cases) {
        // The result is an optional within an optional. An empty outer one means unreadable text;
        // an empty inner one means valid text that stands for no expiry.
        auto parsed = ParseExpiry(c.text);
        ASSERT_EQ(parsed.has_value(), c.ok) << c.text;
        if (!c.ok) continue;
        ASSERT_EQ(!parsed->has_value(), c.zero) << c.text;
        if (c.zero) continue;
        EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>((**parsed).time_since_epoch()).count(),
                  c.unix_ms)
            << c.text;
    }
    // 1200 nanoseconds are 0.0000012 seconds, so digits below a microsecond survive and trailing
    // zeros are dropped.
    auto t = WallClock::time_point(std::chrono::seconds(1767225600)) + std::chrono::nanoseconds(1200);
    EXPECT_EQ(FormatExpiry(t), "2026-01-01T00:00:00.0000012Z");
}

TEST_F(StoreTest, SavedFileLoadsBackPrivateAndAlone) {
    // Neither directory exists yet, so the save has to create both, and both must come out
    // private.
    std::string path = (dir_ / "new" / "deeper" / "store.json").string();
    Creds creds = Sample();
    // The version in memory doesn't reach the file: the saved text equals that of the untouched
    // sample, which says 1.
    creds.version = 7;
    SaveCreds(creds, path);
    EXPECT_EQ(Mode(path), 0600u);
    EXPECT_EQ(Mode((dir_ / "new").string()), 0700u);
    EXPECT_EQ(Mode((dir_ / "new" / "deeper").string()), 0700u);
    EXPECT_EQ(Read(path), CredsText(Sample()));
    std::optional<Creds> back = LoadCreds(path, Sample().resource);
    ASSERT_TRUE(back);
    // Comparing the two texts compares all the members that are written, in one step.
    EXPECT_EQ(CredsText(*back), CredsText(Sample()));
    // A single entry means that no temporary file was left beside the store.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "new" / "deeper"), fs::directory_iterator()), 1);

    // An existing directory keeps its mode; an existing file is replaced.
    chmod(dir_.c_str(), 0755);
    std::string other = Write("store.json", "old", 0600);
    SaveCreds(creds, other);
    EXPECT_EQ(Mode(dir_.string()), 0755u);
    EXPECT_EQ(Read(other), CredsText(Sample()));
}

TEST_F(StoreTest, FailedSaveLeavesNoTemporaryFile) {
    std::string path = (dir_ / "store.json").string();
    fs::create_directories(path);  // a directory where the file should go: the rename fails
    Creds creds = Sample();
    EXPECT_THROW(SaveCreds(creds, path), std::runtime_error);
    // The one entry is the directory standing in the store's place.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
    std::string blocked = Write("file", "x");
    // The parent here is a regular file, so no directory can be made for the store.
    EXPECT_THROW(SaveCreds(creds, blocked + "/store.json"), std::runtime_error);
}

TEST_F(StoreTest, RecordsThatAreNotUsed) {
    std::string resource = "http://h/mcp";
    // Member names match in any case and unknown members are ignored. A missing version counts as
    // a wrong one, and a single member of the wrong type or with a bad expiry discards the whole
    // record, not just that member.
    struct Case {
        const char *name;
        std::string text;
        bool used;
    } cases[] = {
        {"good", R"({"version":1,"resource":"http://h/mcp"})", true},
        {"case", R"({"VERSION":1,"Resource":"http://h/mcp","Token":{"Access_Token":"a"},"extra":[1]})", true},
        {"version2", R"({"version":2,"resource":"http://h/mcp"})", false},
        {"noversion", R"({"resource":"http://h/mcp"})", false},
        {"other", R"({"version":1,"resource":"http://h/other"})", false},
        {"badtype", R"({"version":1,"resource":"http://h/mcp","auth_style":"2"})", false},
        {"badexpiry", R"({"version":1,"resource":"http://h/mcp","token":{"access_token":"a","expiry":"soon"}})",
         false},
        {"notjson", "{", false},
        {"array", "[]", false},
    };
    for (const Case &c : cases) {
        std::string path = Write(c.name, c.text);
        EXPECT_EQ(LoadCreds(path, resource).has_value(), c.used) << c.name;
    }
    // Picks rows by index, here and in the next check, so a row inserted further up changes which
    // text is loaded.
    EXPECT_EQ(LoadCreds(Write("case2", cases[1].text), resource)->token->access_token, "a");
    // An empty resource accepts a record for any address; the same text was passed over above when
    // a resource was named.
    EXPECT_TRUE(LoadCreds(Write("any", cases[4].text), "").has_value());
    EXPECT_FALSE(LoadCreds((dir_ / "missing").string(), resource));
    EXPECT_FALSE(LoadCreds("", resource));
}

TEST_F(StoreTest, StoresOthersMayReadAreRefused) {
    std::string text = R"({"version":1,"resource":"r"})";
    // Any group or other permission is enough: 0620 lets nobody else read the file but is still
    // refused, because others could change it.
    for (mode_t mode : {0640, 0604, 0620, 0660}) {
        // The mode goes into the name in decimal, so 0640 gives open416; the names only need to
        // differ.
        std::string path = Write("open" + std::to_string(mode), text, mode);
        try {
            LoadCreds(path, "r");
            ADD_FAILURE() << "mode " << mode << " was accepted";
        } catch (const UnsafeStore &e) {
            EXPECT_NE(std::string(e.what()).find("chmod 600"), std::string::npos) << e.what();
        }
    }
    // Owner write permission isn't required for loading.
    EXPECT_TRUE(LoadCreds(Write("owner-only", text, 0400), "r"));
    EXPECT_THROW(LoadCreds(dir_.string(), "r"), UnsafeStore);
    // Giving a file away needs root, so this check is skipped for ordinary users. Root could read
    // the file regardless of its owner, so the refusal must come from an ownership check and not
    // from a failed open.
    if (geteuid() == 0) {
        std::string path = Write("theirs", text);
        ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
        EXPECT_THROW(LoadCreds(path, "r"), UnsafeStore);
    }
}

TEST_F(StoreTest, ClientSecret) {
    EXPECT_EQ(ClientSecret(Write("secret", "  s3cret\n")), "s3cret");
    try {
        ClientSecret((dir_ / "missing").string());
        ADD_FAILURE();
    } catch (const std::runtime_error &e) {
        EXPECT_EQ(std::string(e.what()).rfind("cannot read the oauth client secret: ", 0), 0u) << e.what();
    }
    // An empty path selects the environment variable, and its value is trimmed just as the file's
    // content is.
    setenv(kClientSecretVariable, " \t env \n", 1);
    EXPECT_EQ(ClientSecret(""), "env");
    unsetenv(kClientSecretVariable);
    // With neither source the result is an empty string, not an exception; only a named file that
    // can't be read throws.
    EXPECT_EQ(ClientSecret(""), "");
}

}  // namespace
}  // namespace tmsh::oauth
