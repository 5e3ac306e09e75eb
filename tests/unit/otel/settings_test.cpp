// What the standard OTEL_ variables and the proxy variables set up: limits,
// sampling, the resource, the exporter's options; and the span's own rules.
#include <gtest/gtest.h>

#include <zlib.h>

#include "http/proxy.h"
#include "otel/otlp_exporter.h"
#include "otel/resource.h"
#include "otel/sampler.h"
#include "otel/tracer.h"
#include "recording_processor.h"

namespace tmsh::otel {
namespace {

// The limit counts characters, not bytes: a limit of 2 keeps two emoji, eight bytes in all. A zero
// byte counts as a character and does not end the text. A byte that is not valid UTF-8 becomes
// U+FFFD, even when the text is short enough.
TEST(Limits, StringsAreCutAtCharactersAndMadeValid) {
    const std::string emoji = "\xF0\x9F\x98\x80";
    struct Case {
        std::string in;
        size_t limit;
        std::string out;
    } cases[] = {
        {"hello", 3, "hel"},
        {"hello", 5, "hello"},
        {emoji + emoji + "a", 2, emoji + emoji},
        {"\xC3\xA9t\xC3\xA9", 2, "\xC3\xA9t"},
        {std::string("a\0b", 3), 3, std::string("a\0b", 3)},
        {"a\xFF" "b", 10, "a\xEF\xBF\xBD" "b"},
        {"", 0, ""},
    };
    for (const auto &c : cases) EXPECT_EQ(LimitText(c.in, c.limit), c.out) << c.in;
}

TEST(Limits, FromTheStandardVariablesSpecificFirst) {
    SpanLimits limits = SpanLimits::FromEnvironment({{"OTEL_ATTRIBUTE_COUNT_LIMIT", "7"},
                                                     {"OTEL_SPAN_ATTRIBUTE_COUNT_LIMIT", "3"},
                                                     {"OTEL_ATTRIBUTE_VALUE_LENGTH_LIMIT", "10"},
                                                     {"OTEL_SPAN_EVENT_COUNT_LIMIT", "-1"}});
    // The span variable wins for the span's own attributes, while the general one still sets the
    // limit for attributes on events.
    EXPECT_EQ(limits.attribute_count, 3u);
    EXPECT_EQ(limits.attributes_per_event, 7u);
    EXPECT_EQ(limits.attribute_value_length, 10u);
    // A negative count is not accepted and leaves the default of 128.
    EXPECT_EQ(limits.event_count, 128u);
    EXPECT_EQ(SpanLimits::FromEnvironment({}).attribute_value_length, SpanLimits::kDefaultValueLength);
}

TEST(Spans, LimitsStatusAndEndFollowTheRules) {
    auto processor = std::make_shared<testing::RecordingProcessor>();
    SpanLimits limits;
    limits.attribute_count = 2;
    limits.attribute_value_length = 3;
    limits.event_count = 1;
    auto provider = std::make_shared<TracerProvider>(Resource{}, processor, limits);
    auto tracer = provider->GetTracer("t");
    auto span = tracer->StartSpan("s", SpanKind::Client, Context(), {{"a", std::string("abcdef")}});
    // With room for two attributes, a and b fit and c is dropped. The second a replaces the first
    // in place, so it needs no room and adds nothing to the dropped count. A length limit applies
    // to each string of an array: "xyzw" becomes "xyz" and "q" stays.
    span->SetAttributes({{"b", int64_t{1}}, {"c", true}, {"a", StringArray{"xyzw", "q"}}});
    span->AddEvent("e1", {});
    span->AddEvent("e2", {});
    span->SetStatus(StatusCode::Error, "first");
    // Ok overrides the earlier error and is final, so the error after it has no effect. A
    // description belongs to errors only, which is why the message ends up empty.
    span->SetStatus(StatusCode::Ok, "ignored");
    span->SetStatus(StatusCode::Error, "after ok");
    span->End();
    // Only the first End hands the span to the processor. The second End and the attribute set
    // after it change nothing.
    span->End();
    span->SetAttribute({"late", true});
    ASSERT_EQ(processor->spans.size(), 1u);
    const SpanData &data = processor->spans[0];
    ASSERT_EQ(data.attributes.size(), 2u);
    EXPECT_EQ(std::get<StringArray>(data.attributes[0].value), (StringArray{"xyz", "q"}));
    EXPECT_EQ(data.dropped_attributes, 1u);
    EXPECT_EQ(data.events.size(), 1u);
    EXPECT_EQ(data.dropped_events, 1u);
    EXPECT_EQ(data.status, StatusCode::Ok);
    EXPECT_EQ(data.status_message, "");
    EXPECT_EQ(data.kind, SpanKind::Client);
}

// Names, keys and error texts can come from a peer (a tool's name, the
// error that quotes it), so they are bounded as values are.
TEST(Spans, NamesKeysAndDescriptionsAreCut) {
    // The first row shows that by default names are bounded by the same length as values. In the
    // second, name_length is 4 and the value limit 100, so a kept size of 4 proves that names,
    // keys, event names and status descriptions all follow name_length.
    struct Case {
        SpanLimits limits;
        std::string text;
        size_t kept;
    } cases[] = {
        {SpanLimits{}, std::string(SpanLimits::kDefaultValueLength + 100, 'x'), SpanLimits::kDefaultValueLength},
        {[] {
             SpanLimits limits;
             limits.name_length = 4;
             limits.attribute_value_length = 100;
             return limits;
         }(),
         "abcdefgh", 4},
    };
    for (const auto &c : cases) {
        auto processor = std::make_shared<testing::RecordingProcessor>();
        auto provider = std::make_shared<TracerProvider>(Resource{}, processor, c.limits);
        // The same text serves as name, key and value, but only the key's size is checked below,
        // as the value has its own limit.
        auto span = provider->GetTracer("t")->StartSpan(c.text, SpanKind::Server, Context(), {{c.text, c.text}});
        span->AddEvent(c.text, {});
        span->SetStatus(StatusCode::Error, c.text);
        span->End();
        ASSERT_EQ(processor->spans.size(), 1u);
        const SpanData &data = processor->spans[0];
        EXPECT_EQ(data.name.size(), c.kept);
        EXPECT_EQ(data.attributes.at(0).key.size(), c.kept);
        EXPECT_EQ(data.events.at(0).name.size(), c.kept);
        EXPECT_EQ(data.status_message.size(), c.kept);
    }
}

TEST(Spans, ChildrenShareTheTraceAndUnsampledParentsRecordNothing) {
    auto processor = std::make_shared<testing::RecordingProcessor>();
    auto provider = std::make_shared<TracerProvider>(Resource{}, processor);
    auto tracer = provider->GetTracer("t");
    auto root = tracer->StartSpan("root", SpanKind::Internal, Context());
    // The root is not ended in this test, so the child is the first span the processor sees. A
    // parent's context can be used while the parent is still running.
    auto child = tracer->StartSpan("child", SpanKind::Internal, ContextWithSpan(Context(), *root));
    EXPECT_EQ(child->context().trace_id, root->context().trace_id);
    child->End();
    EXPECT_EQ(processor->spans.at(0).parent_span_id, root->context().span_id);
    EXPECT_FALSE(processor->spans.at(0).parent_remote);

    // Built from the root's context with the sampled flag cleared, as if a peer had decided not to
    // record this trace.
    Context unsampled;
    unsampled.span = root->context();
    unsampled.span.trace_flags = 0;
    unsampled.span.remote = true;
    auto dropped = tracer->StartSpan("x", SpanKind::Server, unsampled);
    EXPECT_FALSE(dropped->recording());
    // An unrecorded span still has valid ids, so a context made from it can carry the decision not
    // to sample further on.
    EXPECT_TRUE(dropped->context().valid());
    EXPECT_FALSE(dropped->context().sampled());
    dropped->End();
    EXPECT_EQ(processor->spans.size(), 1u);

    EXPECT_EQ(provider->Shutdown(std::chrono::seconds(1)), "");
    // A tracer handed out before the shutdown gives spans that record nothing after it.
    EXPECT_FALSE(tracer->StartSpan("late", SpanKind::Internal, Context())->recording());
}

TEST(Sampler, NamesAndRatios) {
    // The lowest and the highest possible trace id. A ratio sampler decides by the id, so at 0.5
    // the low one is taken and the high one is not, with no chance involved.
    TraceId low{}, high{};
    high.fill(0xff);
    struct Case {
        // With nothing set, roots are sampled and an unsampled parent is followed. A ratio of 2 is
        // out of range, and both ids are then sampled.
        http::Environment env;
        bool root_low, root_high, parent_sampled_false;
    } cases[] = {
        {{}, true, true, false},
        {{{"OTEL_TRACES_SAMPLER", "always_off"}}, false, false, false},
        {{{"OTEL_TRACES_SAMPLER", "parentbased_always_off"}}, false, false, false},
        {{{"OTEL_TRACES_SAMPLER", "traceidratio"}, {"OTEL_TRACES_SAMPLER_ARG", "0.5"}}, true, false, false},
        {{{"OTEL_TRACES_SAMPLER", "parentbased_traceidratio"}, {"OTEL_TRACES_SAMPLER_ARG", "2"}}, true, true, false},
    };
    // A default context is no parent at all, so the sampler treats the span as a root. The other
    // has valid ids but no sampled flag.
    SpanContext none, unsampled_parent;
    unsampled_parent.trace_id = high;
    unsampled_parent.span_id.fill(1);
    for (const auto &c : cases) {
        Sampler sampler = Sampler::FromEnvironment(c.env);
        EXPECT_EQ(sampler.ShouldSample(none, low), c.root_low);
        EXPECT_EQ(sampler.ShouldSample(none, high), c.root_high);
        // The last column means something only for parent-based samplers; in the other rows it is
        // not read.
        if (sampler.parent_based) {
            EXPECT_EQ(sampler.ShouldSample(unsampled_parent, low), c.parent_sampled_false);
        }
    }
    // Without a parent-based wrapper, an unsampled parent does not matter.
    EXPECT_TRUE(Sampler::FromEnvironment({{"OTEL_TRACES_SAMPLER", "always_on"}}).ShouldSample(unsampled_parent, low));
}

TEST(Resource, FromTheEnvironment) {
    // Space around keys and values is trimmed and percent escapes are decoded, so " b = x%20y "
    // gives b the value "x y", with the escaped space kept. The entry without an equals sign is
    // skipped and does not spoil the rest.
    Resource r = DefaultResource({{"OTEL_RESOURCE_ATTRIBUTES", "a=1, b = x%20y ,bad,c=%E2%82%AC,service.name=fromattrs"}});
    EXPECT_EQ(std::get<std::string>(*r.Find("a")), "1");
    EXPECT_EQ(std::get<std::string>(*r.Find("b")), "x y");
    EXPECT_EQ(std::get<std::string>(*r.Find("c")), "\xE2\x82\xAC");
    EXPECT_EQ(std::get<std::string>(*r.Find("service.name")), "fromattrs");
    EXPECT_EQ(std::get<std::string>(*r.Find("telemetry.sdk.name")), "tmsh");
    // OTEL_SERVICE_NAME beats a service.name in the attribute list.
    EXPECT_EQ(std::get<std::string>(*DefaultResource({{"OTEL_SERVICE_NAME", "svc"},
                                                       {"OTEL_RESOURCE_ATTRIBUTES", "service.name=no"}})
                                         .Find("service.name")),
              "svc");
    // With no name from either variable, only the prefix is checked, as the rest is not fixed
    // here.
    EXPECT_TRUE(std::get<std::string>(*DefaultResource({}).Find("service.name")).starts_with("unknown_service:"));

    // On a shared key the second resource wins. An empty schema URL gives way to the other one,
    // but two different URLs cannot be reconciled, and Merge then returns nothing.
    Resource a{{{"k", std::string("old")}}, "s1"}, b{{{"k", std::string("new")}}, ""}, c{{}, "s2"};
    EXPECT_EQ(std::get<std::string>(*Merge(a, b)->Find("k")), "new");
    EXPECT_EQ(Merge(a, b)->schema_url, "s1");
    EXPECT_FALSE(Merge(a, c));
}

TEST(Resource, ContainerIdFromControlGroups) {
    // The id is 64 hex digits, found between a prefix and ".scope", after a slash on one of
    // several lines, or after a colon with no newline at the end. A path without such a run gives
    // an empty string.
    const std::string id(64, 'a');
    EXPECT_EQ(ContainerIdFromCgroup("0::/system.slice/docker-" + id + ".scope\n"), id);
    EXPECT_EQ(ContainerIdFromCgroup("12:memory:/docker/" + id + "\n1:cpu:/\n"), id);
    EXPECT_EQ(ContainerIdFromCgroup("0::/kubepods/pod1/cri-containerd:" + id), id);
    EXPECT_EQ(ContainerIdFromCgroup("0::/user.slice/user-1000.slice/session-2.scope\n"), "");
    EXPECT_EQ(ContainerIdFromCgroup(""), "");
}

TEST(Exporter, OptionsFromTheStandardVariables) {
    // One column holds the URL of a good row or the error of a bad one; the loop picks by whether
    // options came back. A general endpoint is a base that gets /v1/traces, with no doubled slash
    // when it already ends in one. A traces endpoint is used as given, apart from the trimmed
    // spaces.
    struct Case {
        http::Environment env;
        std::string url_or_error;
    } cases[] = {
        {{{"OTEL_EXPORTER_OTLP_ENDPOINT", "http://h:1"}}, "http://h:1/v1/traces"},
        {{{"OTEL_EXPORTER_OTLP_ENDPOINT", "http://h:1/base/"}}, "http://h:1/base/v1/traces"},
        {{{"OTEL_EXPORTER_OTLP_ENDPOINT", "http://h:1"}, {"OTEL_EXPORTER_OTLP_TRACES_ENDPOINT", " https://t/x "}},
         "https://t/x"},
        {{{"OTEL_EXPORTER_OTLP_TRACES_ENDPOINT", "ftp://h/"}},
         "invalid OTLP endpoint \"ftp://h/\": must be an http or https URL"},
        {{{"OTEL_EXPORTER_OTLP_PROTOCOL", "grpc"}},
         "unsupported OTLP protocol \"grpc\": must be http/protobuf or http/json"},
        {{{"OTEL_EXPORTER_OTLP_TRACES_COMPRESSION", "zstd"}},
         "unsupported OTLP compression \"zstd\": must be gzip or none"},
    };
    for (const auto &c : cases) {
        std::string error;
        auto options = OtlpOptionsFromEnvironment(c.env, error);
        EXPECT_EQ(options ? options->url : error, c.url_or_error);
    }
    std::string error;
    auto options = OtlpOptionsFromEnvironment(
        {{"OTEL_EXPORTER_OTLP_HEADERS", "Api-Key=a%3Db, x-bad name=1,keep=1,noequals"},
         {"OTEL_EXPORTER_OTLP_TRACES_HEADERS", "api-key=traces"},
         {"OTEL_EXPORTER_OTLP_PROTOCOL", "http/protobuf"},
         {"OTEL_EXPORTER_OTLP_TRACES_PROTOCOL", "HTTP/JSON"},
         {"OTEL_EXPORTER_OTLP_COMPRESSION", "gzip"},
         {"OTEL_EXPORTER_OTLP_TIMEOUT", "2500"},
         {"https_proxy", "http://proxy:3128"},
         {"NO_PROXY", "localhost"}},
        error);
    ASSERT_TRUE(options) << error;
    // Header names match without regard to case: the traces value replaces the general one, but
    // the first spelling, Api-Key, stays. A name with a space in it and an entry without an equals
    // sign are both left out.
    EXPECT_EQ(options->headers, (std::vector<std::pair<std::string, std::string>>{{"Api-Key", "traces"}, {"keep", "1"}}));
    // The traces protocol overrides the general one, and its case does not matter.
    EXPECT_TRUE(options->json);
    EXPECT_TRUE(options->gzip);
    EXPECT_EQ(options->timeout, std::chrono::milliseconds(2500));
    EXPECT_EQ(options->proxy.For("https://collector/"), "http://proxy:3128");
    // Only https_proxy is set, so a plain http URL gets no proxy.
    EXPECT_EQ(options->proxy.For("http://collector/"), "");
    EXPECT_EQ(options->proxy.no_proxy, "localhost");
}

TEST(Exporter, ProxyVariablesLowerCaseFirstAndNotFromCgi) {
    using http::ProxySettings;
    EXPECT_EQ(ProxySettings::FromEnvironment({{"HTTP_PROXY", "http://u"}, {"http_proxy", "http://l"}}).http, "http://l");
    EXPECT_EQ(ProxySettings::FromEnvironment({{"HTTP_PROXY", "http://u"}}).http, "http://u");
    // REQUEST_METHOD marks a CGI process, where a request's Proxy header turns up as HTTP_PROXY.
    // The variable is then ignored, since the client could have chosen it.
    EXPECT_EQ(ProxySettings::FromEnvironment({{"HTTP_PROXY", "http://evil"}, {"REQUEST_METHOD", "GET"}}).http, "");
    // The URL's scheme is matched without regard to case.
    EXPECT_EQ(ProxySettings::FromEnvironment({{"HTTPS_PROXY", "http://s"}}).For("HTTPS://x"), "http://s");
}

TEST(Exporter, RetryAfterInSecondsOrAsADate) {
    // A fixed time keeps the expected pauses exact: 08:49:40 is three seconds later.
    auto now = std::chrono::system_clock::from_time_t(784111777);  // Sun, 06 Nov 1994 08:49:37 GMT
    EXPECT_EQ(ParseRetryAfter("3", now), std::chrono::seconds(3));
    EXPECT_EQ(ParseRetryAfter(" 0 ", now), std::chrono::seconds(0));
    EXPECT_EQ(ParseRetryAfter("Sun, 06 Nov 1994 08:49:40 GMT", now), std::chrono::seconds(3));
    // A date already past means no pause, while a negative number of seconds is not valid and
    // gives no result.
    EXPECT_EQ(ParseRetryAfter("Sun, 06 Nov 1994 08:49:00 GMT", now), Duration::zero());
    EXPECT_FALSE(ParseRetryAfter("soon", now));
    EXPECT_FALSE(ParseRetryAfter("-1", now));
    // Far dates, on either side of the nanosecond clock's end, are as far
    // as the longest pause in seconds.
    const Duration longest = *ParseRetryAfter("99999999999", now);
    EXPECT_EQ(ParseRetryAfter("Sat, 01 Jan 2300 00:00:00 GMT", now), longest);
    EXPECT_EQ(ParseRetryAfter("Sat, 01 Jan 5000 00:00:00 GMT", now), longest);
    // The pause is counted from the exact time, not from the whole second: 3000 - 250 = 2750 ms.
    EXPECT_EQ(ParseRetryAfter("Sun, 06 Nov 1994 08:49:40 GMT", now + std::chrono::milliseconds(250)),
              std::chrono::milliseconds(2750));
}

TEST(Exporter, GzipRoundTrip) {
    std::string data(100000, 'x');
    // The long run makes the data shrink well, and the different ending shows that the last bytes
    // are not lost.
    data += "tail";
    std::string packed = Gzip(data);
    EXPECT_LT(packed.size(), data.size() / 10);
    z_stream z{};
    // 15 is the largest window, and adding 16 makes zlib expect a gzip header and trailer, so a
    // plain zlib stream would fail here.
    ASSERT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
    std::string out(data.size(), '\0');
    z.next_in = reinterpret_cast<Bytef *>(packed.data());
    z.avail_in = static_cast<uInt>(packed.size());
    z.next_out = reinterpret_cast<Bytef *>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    // All the input is there and the output has exactly the room it needs, so one call must reach
    // the end of the stream, where zlib also checks the trailer's checksum and length. EXPECT, not
    // ASSERT, lets inflateEnd run even if this fails.
    EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
    inflateEnd(&z);
    EXPECT_EQ(out, data);
}

}  // namespace
}  // namespace tmsh::otel
