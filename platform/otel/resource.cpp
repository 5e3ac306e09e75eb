#include "otel/resource.h"

#include <unistd.h>

#include <fstream>
#include <iterator>

namespace tmsh::otel {
namespace {

std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// %XX sequences decoded; a "%" without two hex digits stays as it is.
std::string PercentDecode(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(HexValue(text[i + 1]) << 4 | HexValue(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return LimitText(out, kUnlimited);
}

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
    std::string_view path(buffer, static_cast<size_t>(n));
    size_t slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

bool IsHex(std::string_view s) {
    for (char c : s)
        if (HexValue(c) < 0) return false;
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
    std::string_view list = http::Lookup(env, "OTEL_RESOURCE_ATTRIBUTES");
    size_t start = 0;
    while (start < list.size()) {
        size_t comma = list.find(',', start);
        if (comma == std::string_view::npos) comma = list.size();
        std::string_view pair = list.substr(start, comma - start);
        start = comma + 1;
        size_t eq = pair.find('=');
        if (eq == std::string_view::npos) continue;
        std::string_view key = Trim(pair.substr(0, eq)), value = Trim(pair.substr(eq + 1));
        if (key.empty()) continue;
        Put(resource.attributes, PercentDecode(key), PercentDecode(value));
    }
    std::string_view service = Trim(http::Lookup(env, "OTEL_SERVICE_NAME"));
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
        std::string_view line = Trim(cgroup.substr(start, nl - start));
        start = nl + 1;
        size_t slash = line.rfind('/');
        std::string_view last = slash == std::string_view::npos ? line : line.substr(slash + 1);
        if (last.ends_with(".scope")) last.remove_suffix(6);
        size_t dash = last.rfind('-');
        if (dash != std::string_view::npos) last = last.substr(dash + 1);
        size_t colon = last.rfind(':');
        if (colon != std::string_view::npos) last = last.substr(colon + 1);
        if (last.size() == 64 && IsHex(last)) return std::string(last);
    }
    return "";
}

std::string DetectContainerId() {
    std::ifstream file("/proc/self/cgroup");
    if (!file) return "";
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    return ContainerIdFromCgroup(text);
}

}  // namespace tmsh::otel
