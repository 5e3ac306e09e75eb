// cvfsgen: turns a directory tree into the compiled-in store.
//
//   cvfsgen SOURCE-DIR OUTPUT.cpp
//
// Writes the entry table, the path lookup and the member lists of every
// directory. Members are taken in byte order of their names so that the same
// tree always gives the same file. Each file is stored zlib-compressed, then
// scrambled with the store's substitution.
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "cvfs_scramble.h"

namespace fs = std::filesystem;

namespace {

struct Node {
    std::string name;  // path from the store root, "" for the root
    bool directory = false;
    fs::path source;
    std::vector<int64_t> members;
    int64_t size = 0;
    std::string stored;  // compressed and scrambled bytes
};

std::string ReadFile(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    std::ostringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

std::string Compress(const std::string &plain) {
    uLongf length = compressBound(plain.size());
    std::string out(length, '\0');
    int rc = compress2(reinterpret_cast<Bytef *>(out.data()), &length,
                       reinterpret_cast<const Bytef *>(plain.data()), plain.size(), 9);
    if (rc != Z_OK) throw std::runtime_error("zlib compression failed");
    out.resize(length);
    return out;
}

std::string Scramble(std::string bytes) {
    for (size_t i = 0; i < bytes.size(); i++) {
        bytes[i] = static_cast<char>(CvfsScrambleByte(static_cast<uint8_t>(bytes[i]), i));
    }
    return bytes;
}

// Pre-order walk: a directory's entry precedes its members, and each
// subdirectory's subtree is complete before the parent's next member.
void Walk(const fs::path &dir, const std::string &name, std::vector<Node> &nodes) {
    int64_t self = static_cast<int64_t>(nodes.size());
    nodes.push_back(Node{name, true, dir, {}, 0, {}});

    std::vector<fs::directory_entry> entries;
    for (const auto &entry : fs::directory_iterator(dir)) entries.push_back(entry);
    std::sort(entries.begin(), entries.end(), [](const auto &a, const auto &b) {
        return a.path().filename().string() < b.path().filename().string();
    });

    for (const auto &entry : entries) {
        std::string child = entry.path().filename().string();
        std::string childName = name.empty() ? child : name + "/" + child;
        nodes[self].members.push_back(static_cast<int64_t>(nodes.size()));
        if (entry.is_directory()) {
            Walk(entry.path(), childName, nodes);
        } else if (entry.is_regular_file()) {
            Node file{childName, false, entry.path(), {}, 0, {}};
            std::string plain = ReadFile(entry.path());
            file.size = static_cast<int64_t>(plain.size());
            file.stored = Scramble(Compress(plain));
            nodes.push_back(std::move(file));
        } else {
            throw std::runtime_error("not a file or directory: " + entry.path().string());
        }
    }
}

// A C++ string literal body: printable ASCII as is, everything else as
// three-digit octal escapes (which never swallow a following digit).
void WriteLiteral(std::ostream &out, const std::string &text) {
    size_t column = 0;
    out << '"';
    for (unsigned char c : text) {
        if (column >= 96) {
            out << "\"\n\"";
            column = 0;
        }
        if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '?') {
            out << static_cast<char>(c);
            column++;
        } else {
            char escape[5];
            std::snprintf(escape, sizeof escape, "\\%03o", c);
            out << escape;
            column += 4;
        }
    }
    out << '"';
}

void WriteTable(std::ostream &out, const std::vector<Node> &nodes) {
    std::string blob;
    std::vector<size_t> offsets(nodes.size(), 0);
    for (size_t i = 0; i < nodes.size(); i++) {
        offsets[i] = blob.size();
        blob += nodes[i].stored;
    }
    out << "namespace {\n\nconst unsigned char kStoredBytes[] =\n";
    WriteLiteral(out, blob);
    out << ";\n\n}  // namespace\n\n";

    out << "CvfsEntry Cvfs_Table[] = {\n    {nullptr, 0, 0, 0, {0}, nullptr, 0},\n";
    for (size_t i = 0; i < nodes.size(); i++) {
        const Node &node = nodes[i];
        int64_t index = static_cast<int64_t>(i) + 1;
        out << "    {";
        WriteLiteral(out, node.name);
        if (node.directory) {
            out << ", " << index << ", 0, 0, {CVFS_DIRECTORY}, nullptr, 0},\n";
        } else {
            out << ", " << index << ", " << node.stored.size() << ", " << node.size
                << ", {CVFS_SCRAMBLED | CVFS_COMPRESSED}, kStoredBytes + " << offsets[i]
                << ", 0},\n";
        }
    }
    out << "};\n\nconst int64_t Cvfs_TableSize = " << nodes.size() + 1 << ";\n\n";
}

void WriteLookup(std::ostream &out, const std::vector<Node> &nodes) {
    std::map<uint32_t, std::vector<int64_t>> byHash;
    for (size_t i = 1; i < nodes.size(); i++) {
        byHash[CvfsHash(nodes[i].name.c_str())].push_back(static_cast<int64_t>(i) + 1);
    }
    out << "int64_t Cvfs_Lookup(const char *path) {\n"
           "    if (*path == '\\0') return 1;\n"
           "    switch (CvfsHash(path)) {\n";
    for (const auto &[hash, indices] : byHash) {
        out << "    case " << hash << "u:\n";
        if (indices.size() == 1) {
            out << "        return " << indices[0] << ";\n";
            continue;
        }
        for (int64_t index : indices) {
            out << "        if (std::strcmp(path, ";
            WriteLiteral(out, nodes[index - 1].name);
            out << ") == 0) return " << index << ";\n";
        }
        out << "        return 0;\n";
    }
    out << "    default:\n        return 0;\n    }\n}\n\n";
}

void WriteMembers(std::ostream &out, const std::vector<Node> &nodes) {
    out << "const int64_t *CvfsMembers(int64_t directory, int64_t *count) {\n"
           "    switch (directory) {\n";
    for (size_t i = 0; i < nodes.size(); i++) {
        const Node &node = nodes[i];
        if (!node.directory || node.members.empty()) continue;
        out << "    case " << i + 1 << ": {\n        static const int64_t members[] = {";
        for (size_t m = 0; m < node.members.size(); m++) {
            out << (m ? ", " : "") << node.members[m] + 1;
        }
        out << "};\n        *count = " << node.members.size()
            << ";\n        return members;\n    }\n";
    }
    out << "    default:\n        *count = 0;\n        return nullptr;\n    }\n}\n";
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 3) {
        std::cerr << "usage: cvfsgen SOURCE-DIR OUTPUT.cpp\n";
        return 2;
    }
    try {
        std::vector<Node> nodes;
        Walk(argv[1], "", nodes);

        std::ostringstream out;
        out << "// Generated by cvfsgen; do not edit.\n"
               "#include <cstring>\n\n"
               "#include \"cvfs.h\"\n#include \"cvfs_members.h\"\n#include \"cvfs_scramble.h\"\n\n";
        WriteTable(out, nodes);
        WriteLookup(out, nodes);
        WriteMembers(out, nodes);

        std::string target = argv[2];
        std::string text = out.str();
        // Leave an unchanged file alone so the build does not recompile it.
        std::ifstream existing(target, std::ios::binary);
        if (existing) {
            std::ostringstream old;
            old << existing.rdbuf();
            if (old.str() == text) return 0;
        }
        std::ofstream file(target, std::ios::binary);
        file << text;
        if (!file) throw std::runtime_error("cannot write " + target);
    } catch (const std::exception &e) {
        std::cerr << "cvfsgen: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
