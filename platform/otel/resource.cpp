/*
 * Builds the attribute set that describes this process and finds the container it runs in.
 * DefaultResource layers its sources from weakest to strongest through Put, which overwrites by
 * key, so the order of those calls decides which source wins. Merge uses the same rule for two
 * resources. The container lookup stands apart: DetectContainerId reads the control-group file and
 * ContainerIdFromCgroup parses its text.
 */
#include "otel/resource.h"

#include "otel/text.h"

#include <unistd.h>

#include <fstream>
#include <iterator>

namespace tmsh::otel {
namespace {

// Keeps keys unique: a known key gets the new value in its old place, a new one goes to the end.
void Put(Attributes &attributes, std::string key, AttributeValue value) {
    for (auto &kv : attributes) {
        if (kv.key == key) {
            kv.value = std::move(value);
            return;
        }
    }
    attributes.push_back({std::move(key), std::move(value)});
}

std::string ProgramName() {
    char buffer[4096];
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0) return "";
    // readlink writes no terminating zero, so the length has to come from its result.
    std::string_view path(buffer, static_cast<size_t>(n));
    size_t slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

bool IsHex(std::string_view s) {
    for (char c : s)
        if (HexDigitValue(c) < 0) return false;
    return true;
}

}  // namespace

const AttributeValue *Resource::Find(std::string_view key) const {
    for (const auto &kv : attributes)
        if (kv.key == key) return &kv.value;
    return nullptr;
}

std::optional<Resource> Merge(const Resource &old, const Resource &update) {
    Resource merged = old;
    // Only two set and different URLs conflict; one that is empty gives way to the other.
    if (!old.schema_url.empty() && !update.schema_url.empty() && old.schema_url != update.schema_url)
        return std::nullopt;
    if (merged.schema_url.empty()) merged.schema_url = update.schema_url;
    for (const auto &kv : update.attributes) Put(merged.attributes, kv.key, kv.value);
    return merged;
}

Resource DefaultResource(const http::Environment &env) {
    Resource resource;
    resource.attributes = {
        {"telemetry.sdk.language", std::string(kSdkLanguage)},
        {"telemetry.sdk.name", std::string(kSdkName)},
        {"telemetry.sdk.version", std::string(kSdkVersion)},
    };
    // Runs after the SDK's attributes are set, so the variable can override these too. When it
    // repeats a key, the last value wins.
    for (auto &[key, value] : ParseKeyValueList(http::Lookup(env, "OTEL_RESOURCE_ATTRIBUTES")))
        Put(resource.attributes, LimitText(key, kUnlimited), LimitText(value, kUnlimited));
    std::string_view service = TrimSpace(http::Lookup(env, "OTEL_SERVICE_NAME"));
    if (!service.empty()) {
        Put(resource.attributes, "service.name", LimitText(service, kUnlimited));
    } else if (!resource.Find("service.name")) {
        Put(resource.attributes, "service.name", "unknown_service:" + ProgramName());
    }
    return resource;
}

std::string ContainerIdFromCgroup(std::string_view cgroup) {
    // Each line ends in a path whose last part holds a 64-hex-digit id,
    // possibly with a runtime's prefix and a ".scope" suffix.
    size_t start = 0;
    while (start < cgroup.size()) {
        size_t nl = cgroup.find('\n', start);
        if (nl == std::string_view::npos) nl = cgroup.size();
        std::string_view line = TrimSpace(cgroup.substr(start, nl - start));
        start = nl + 1;
        size_t slash = line.rfind('/');
        std::string_view last = slash == std::string_view::npos ? line : line.substr(slash + 1);
        // The cuts go from the outside in. In a line ending "/runtime-ID.scope" the last part is
        // "runtime-ID.scope", the suffix goes first, and the cut after the last dash leaves ID. A
        // prefix that ends in a colon is cut next.
        if (last.ends_with(".scope")) last.remove_suffix(6);
        size_t dash = last.rfind('-');
        if (dash != std::string_view::npos) last = last.substr(dash + 1);
        size_t colon = last.rfind(':');
        if (colon != std::string_view::npos) last = last.substr(colon + 1);
        // The first line that yields an id wins. The length test is needed beside IsHex, which is
        // true for an empty text.
        if (last.size() == 64 && IsHex(last)) return std::string(last);
    }
    return "";
}

std::string DetectContainerId() {
    std::ifstream file("/proc/self/cgroup");
    if (!file) return "";
    // Read to the end of the stream, as files under /proc do not report their size in advance.
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    return ContainerIdFromCgroup(text);
}

}  // namespace tmsh::otel
