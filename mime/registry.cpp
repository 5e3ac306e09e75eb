// Media-type registry.
#include "registry.h"

#include <algorithm>
#include <mutex>
#include <unordered_map>

#include "media_type.h"

namespace tmsh::mime {
namespace {

// Both forms are kept because lookups by extension answer with the parameters, while the list of
// extensions is keyed without them.
struct Entry {
    std::string type;      // as answered, with parameters
    std::string bareType;  // lower case, without parameters
};

// The registry's own defaults, beneath whatever is added later.
constexpr std::pair<const char *, const char *> kDefaults[] = {
    {".avif", "image/avif"}, {".css", "text/css"},         {".gif", "image/gif"},
    {".htm", "text/html"},   {".html", "text/html"},       {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},  {".js", "text/javascript"},   {".json", "application/json"},
    {".mjs", "text/javascript"}, {".pdf", "application/pdf"}, {".png", "image/png"},
    {".svg", "image/svg+xml"}, {".wasm", "application/wasm"}, {".webp", "image/webp"},
    {".xml", "text/xml"},
};

// ASCII letters only; other bytes stay as they are. It is the key function of the registry, so
// storing and looking up must both go through it.
std::string Lower(std::string_view text) {
    std::string out(text);
    for (char &c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// Three maps describe the same registrations and must change together under one lock. Add is the
// one method that changes them, through Unlist and List.
class Registry {
public:
    Registry() {
        std::string ignored;
        // Runs through Add, so the defaults follow the same rules as later entries: ".css" is
        // answered as "text/css; charset=utf-8".
        for (const auto &[extension, type] : kDefaults) Add(extension, type, ignored);
    }

    bool Add(std::string_view extension, std::string_view type, std::string &error) {
        if (extension.empty() || extension.front() != '.') {
            error = "mime: extension " + Quote(extension) + " missing leading dot";
            return false;
        }
        // Parsing and formatting are done before the lock is taken, and a refused extension or
        // type returns before any map has changed.
        MediaType parsed;
        if (!ParseMediaType(type, parsed, error)) return false;
        Entry entry{std::string(type), parsed.type};
        if (type.substr(0, 5) == "text/" && parsed.parameters.count("charset") == 0) {
            parsed.parameters["charset"] = "utf-8";
            // The type is rewritten when a charset has to be added; otherwise it is answered just
            // as the caller wrote it.
            entry.type = FormatMediaType(parsed.type, parsed.parameters);
        }
        std::string lower = Lower(extension);

        std::lock_guard<std::mutex> lock(mutex_);
        // The old entry must go before the new spelling is stored, because Unlist erases all other
        // spellings of this extension and would take the new one with it.
        if (auto old = byLowerExtension_.find(lower); old != byLowerExtension_.end()) Unlist(lower, old->second);
        // With ".TXT" the entry is kept under ".TXT" and under ".txt" as well, so that any
        // spelling finds it.
        if (extension != lower) byExactExtension_[std::string(extension)] = entry;
        List(lower, entry.bareType);
        byLowerExtension_[lower] = std::move(entry);
        return true;
    }

    std::string TypeOf(std::string_view extension) {
        std::lock_guard<std::mutex> lock(mutex_);
        // The exact map holds no lower-case spellings, so an extension given in lower case is
        // answered by the second lookup.
        if (auto exact = byExactExtension_.find(std::string(extension)); exact != byExactExtension_.end()) {
            return exact->second.type;
        }
        if (auto lower = byLowerExtension_.find(Lower(extension)); lower != byLowerExtension_.end()) {
            return lower->second.type;
        }
        return {};
    }

    // Returns a copy, so the caller can walk the list after the lock is released.
    std::vector<std::string> ExtensionsOf(const std::string &bareType) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto found = extensionsByType_.find(bareType);
        if (found == extensionsByType_.end()) return {};
        return found->second;
    }

private:
    // Takes `lower` off its old type's list, and drops the other spellings
    // of it that still named the old type.
    void Unlist(const std::string &lower, const Entry &old) {
        auto list = extensionsByType_.find(old.bareType);
        if (list != extensionsByType_.end()) {
            auto &extensions = list->second;
            extensions.erase(std::remove(extensions.begin(), extensions.end(), lower), extensions.end());
            // An emptied list is removed, so a type present in the map has at least one extension.
            if (extensions.empty()) extensionsByType_.erase(list);
        }
        // The other spellings are found by walking the whole exact map, as it has no index by
        // lower-case form. After ".TXT" gets one type and ".txt" another, ".TXT" also answers with
        // the later one.
        for (auto spelling = byExactExtension_.begin(); spelling != byExactExtension_.end();) {
            spelling = Lower(spelling->first) == lower ? byExactExtension_.erase(spelling) : std::next(spelling);
        }
    }

    void List(const std::string &lower, const std::string &bareType) {
        auto &extensions = extensionsByType_[bareType];
        if (std::find(extensions.begin(), extensions.end(), lower) == extensions.end()) {
            // Inserting at the upper bound keeps the list sorted without sorting it again.
            extensions.insert(std::upper_bound(extensions.begin(), extensions.end(), lower), lower);
        }
    }

    // Guards the three maps below. Unlist and List do not lock; they rely on Add holding it.
    std::mutex mutex_;
    std::unordered_map<std::string, Entry> byLowerExtension_;
    std::unordered_map<std::string, Entry> byExactExtension_;  // spellings not in lower case only
    std::unordered_map<std::string, std::vector<std::string>> extensionsByType_;  // sorted
};

Registry &TheRegistry() {
    // Built on first use and not destroyed, so threads still running at process exit do not meet a
    // dead registry.
    static Registry &registry = *new Registry();
    return registry;
}

}  // namespace

bool AddExtensionType(std::string_view extension, std::string_view type, std::string &error) {
    return TheRegistry().Add(extension, type, error);
}

std::string TypeByExtension(std::string_view extension) { return TheRegistry().TypeOf(extension); }

bool ExtensionsByType(std::string_view type, std::vector<std::string> &extensions, std::string &error) {
    // Parameters in the query play no part: "text/html; charset=x" is looked up as "text/html".
    MediaType parsed;
    if (!ParseMediaType(type, parsed, error)) return false;
    extensions = TheRegistry().ExtensionsOf(parsed.type);
    return true;
}

}  // namespace tmsh::mime
