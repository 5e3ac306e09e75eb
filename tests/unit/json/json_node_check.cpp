// Reads pairs of lines from node_documents.js: a document node wrote, and
// the text our writer must make of it after our reader has read it.
#include "json/json.h"

#include <cstdio>
#include <iostream>
#include <string>

int main() {
    std::string written_by_node, expected;
    size_t checked = 0, wrong = 0;
    while (std::getline(std::cin, written_by_node) && std::getline(std::cin, expected)) {
        ++checked;
        std::string got;
        try {
            got = tmsh::json::Write(tmsh::json::Parse(written_by_node));
        } catch (const std::exception &e) {
            got = std::string("error: ") + e.what();
        }
        if (got != expected && ++wrong <= 5)
            std::printf("read %s\nwrote    %s\nexpected %s\n", written_by_node.c_str(), got.c_str(),
                        expected.c_str());
    }
    std::printf("%zu documents checked, %zu written differently\n", checked, wrong);
    return checked > 100 && wrong == 0 ? 0 : 1;
}
