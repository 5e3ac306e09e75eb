// The forwarders reach the shared libcurl with every argument type intact.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "http/curl_loader.h"
#include <curl/curl.h>

namespace {

// Reads a temporary file through libcurl with a file URL, so no network is needed, and sets
// pointer, function, curl_off_t and long options on the way. Collect appends each chunk to the
// string given as CURLOPT_WRITEDATA; returning any other count would make libcurl abort the
// transfer.
size_t Collect(char *data, size_t size, size_t count, void *user) {
    static_cast<std::string *>(user)->append(data, size * count);
    return size * count;
}

TEST(CurlLoader, ForwardsOptionsOfEveryKind) {
    ASSERT_TRUE(tmsh::curl::Load()) << tmsh::curl::LoadError();
    // A writable array, because mkstemp replaces the X characters in place.
    char path[] = "/tmp/tmsh-curl-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    FILE *file = fdopen(fd, "w");
    std::fputs("0123456789", file);
    // Flushes the digits to disk before libcurl reads them, and closes fd too.
    std::fclose(file);

    CURL *curl = curl_easy_init();
    ASSERT_NE(curl, nullptr);
    std::string body;
    std::string url = std::string("file://") + path;
    EXPECT_EQ(curl_easy_setopt(curl, CURLOPT_URL, url.c_str()), CURLE_OK);          // pointer
    EXPECT_EQ(curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect), CURLE_OK);    // function
    EXPECT_EQ(curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body), CURLE_OK);
    // Starting at offset 3 skips "012", leaving the seven bytes checked below.
    EXPECT_EQ(curl_easy_setopt(curl, CURLOPT_RESUME_FROM_LARGE, curl_off_t{3}), CURLE_OK);  // off_t
    EXPECT_EQ(curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L), CURLE_OK);              // long
    EXPECT_EQ(curl_easy_perform(curl), CURLE_OK);
    EXPECT_EQ(body, "3456789");
    curl_off_t downloaded = 0;
    EXPECT_EQ(curl_easy_getinfo(curl, CURLINFO_SIZE_DOWNLOAD_T, &downloaded), CURLE_OK);
    EXPECT_EQ(downloaded, 7);
    EXPECT_STREQ(curl_easy_strerror(CURLE_OK), "No error");
    curl_easy_cleanup(curl);
    std::remove(path);
}

}  // namespace
