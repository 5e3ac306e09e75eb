// libcurl, opened on first use.
//
// libcurl and the libraries it needs (TLS, HTTP/2, IDN, LDAP, Kerberos ...)
// cost about two milliseconds to map and relocate, more than the rest of a
// script's start-up. This library defines the libcurl functions the program
// calls and forwards each to the shared libcurl, opened the first time one
// of them runs. Code includes <curl/curl.h> and calls libcurl as usual;
// linking this library instead of libcurl is the only difference.
#pragma once

#include <string>

namespace tmsh::curl {

// Opens libcurl if that has not happened yet; false when it cannot be
// opened, with the reason in LoadError().
bool Load();
const std::string &LoadError();

}  // namespace tmsh::curl
