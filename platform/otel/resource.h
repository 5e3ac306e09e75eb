// The resource: attributes that describe the process sending telemetry.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "http/environment.h"
#include "otel/attributes.h"

namespace tmsh::otel {

inline constexpr char kSdkName[] = "tmsh";
inline constexpr char kSdkLanguage[] = "cpp";
inline constexpr char kSdkVersion[] = "1.0.0";

struct Resource {
    Attributes attributes;
    std::string schema_url;

    const AttributeValue *Find(std::string_view key) const;
};

// OpenTelemetry's merge: the update's attributes win; the schema URL is the
// one that is set, and two different ones make the merge fail (nullopt).
std::optional<Resource> Merge(const Resource &old, const Resource &update);

// The SDK's attributes, those of OTEL_RESOURCE_ATTRIBUTES (key=value pairs
// split at commas, percent-decoded; a malformed pair is passed over), and
// service.name from OTEL_SERVICE_NAME, those attributes, or
// "unknown_service:" and the program's name.
Resource DefaultResource(const http::Environment &env);

// container.id from a control-group file's text (/proc/self/cgroup), or
// empty when it names none.
std::string ContainerIdFromCgroup(std::string_view cgroup);
// The same, read from /proc/self/cgroup.
std::string DetectContainerId();

}  // namespace tmsh::otel
