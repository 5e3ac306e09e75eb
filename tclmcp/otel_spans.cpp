// The span commands: span_start, span_attrs, span_event, span_error,
// span_end and span_traceparent.
#include "otel.h"

#include "otel/propagation.h"
#include "text.h"
#include "values.h"

namespace tmsh::tclmcp {
namespace {

// Turns the words of the span commands into calls on the tracing library. A start parses its
// options, picks a parent context and returns a handle into the shared span table; the other
// commands find the span again by that handle. Options and attributes are checked before a span is
// touched, so a bad word changes nothing. While tracing is off, a well-formed start returns the
// empty handle, and the other commands accept it silently, so scripts need no test of their own.
// Ending a span takes its entry out of the table, after which the handle is unknown.
constexpr char kStartUsage[] =
    "otel::_raw::span_start name ?-parent handle? ?-traceparent tp? ?-kind kind? ?-attrs attrs?";

// The entry of a command's handle word. False when the command is done
// already: for the empty handle, which every span command accepts and does
// nothing with, with an empty result; for an unknown handle, with the error.
bool handleWord(Tcl_Interp *interp, Tcl_Obj *word, std::shared_ptr<otelSpanInfo> &entry, int &code) {
    std::string handle = Utf8Of(word), error;
    // Clears the result up front: commands that succeed without setting one then return an empty
    // result.
    Tcl_ResetResult(interp);
    code = TCL_OK;
    if (handle.empty()) return false;
    entry = getSpan(handle, error);
    if (entry) return true;
    code = tclError(interp, error);
    return false;
}

bool spanKindFromName(std::string_view word, otel::SpanKind &kind, std::string &error) {
    // An empty word means that -kind was left out or given empty; both select internal.
    if (word.empty() || word == "internal") {
        kind = otel::SpanKind::Internal;
    } else if (word == "client") {
        kind = otel::SpanKind::Client;
    } else if (word == "server") {
        kind = otel::SpanKind::Server;
    } else if (word == "producer") {
        kind = otel::SpanKind::Producer;
    } else if (word == "consumer") {
        kind = otel::SpanKind::Consumer;
    } else {
        error = "unknown span kind \"" + std::string(word) +
                "\": must be internal, client, server, producer or consumer";
        return false;
    }
    return true;
}

// One attribute from a {type value} pair.
bool attrFromTypedObj(Tcl_Interp *interp, std::string name, Tcl_Obj *pair, otel::Attributes &out,
                      std::string &error) {
    Tcl_Size length;
    // The pair must have exactly two elements: {s {hello world}} passes, while {s hello world} has
    // three and is refused. The length is read only after the list has parsed.
    if (Tcl_ListObjLength(interp, pair, &length) != TCL_OK || length != 2) {
        Tcl_ResetResult(interp);
        error = "attribute \"" + name + "\" is not a {type value} pair";
        return false;
    }
    Tcl_Obj *typeObj, *value;
    Tcl_ListObjIndex(interp, pair, 0, &typeObj);
    Tcl_ListObjIndex(interp, pair, 1, &value);
    std::string type = Utf8Of(typeObj);
    // Drops Tcl's own conversion message in favour of one that names the attribute. It reads name,
    // so it has to run before name is moved into out.
    auto fail = [&](const char *what) {
        Tcl_ResetResult(interp);
        error = "attribute \"" + name + "\" is not " + what + ": " + Utf8Of(value);
        return false;
    };
    if (type == "s") {
        out.push_back({std::move(name), Utf8Of(value)});
    } else if (type == "i") {
        Tcl_WideInt number;
        if (Tcl_GetWideIntFromObj(interp, value, &number) != TCL_OK) return fail("an integer");
        out.push_back({std::move(name), static_cast<int64_t>(number)});
    } else if (type == "d") {
        double number;
        if (Tcl_GetDoubleFromObj(interp, value, &number) != TCL_OK) return fail("a number");
        out.push_back({std::move(name), number});
    } else if (type == "b") {
        int flag;
        if (Tcl_GetBooleanFromObj(interp, value, &flag) != TCL_OK) return fail("a boolean");
        // The comparison stores a real bool: {b yes} gives flag 1 and so the attribute true, not
        // the integer 1.
        out.push_back({std::move(name), flag != 0});
    } else if (type == "sa") {
        std::vector<std::string> items;
        std::string why;
        if (!listObjStrings(interp, value, items, why)) {
            error = "attribute \"" + name + "\" is not a list: " + why;
            return false;
        }
        out.push_back({std::move(name), otel::StringArray(std::move(items))});
    } else {
        error = "unknown attribute type \"" + type + "\" for \"" + name + "\": must be s, i, d, b or sa";
        return false;
    }
    return true;
}

// The attributes of a typed attribute dictionary, in its order.
bool dictObjAttrs(Tcl_Interp *interp, Tcl_Obj *dict, otel::Attributes &out, std::string &error) {
    Tcl_DictSearch search;
    Tcl_Obj *key, *value;
    int done;
    if (Tcl_DictObjFirst(interp, dict, &search, &key, &value, &done) != TCL_OK) {
        Tcl_ResetResult(interp);
        error = "not a valid dict";
        return false;
    }
    Tcl_Size size = 0;
    // Only saves reallocations; a failure to get the size is ignored.
    if (Tcl_DictObjSize(interp, dict, &size) == TCL_OK) out.reserve(out.size() + static_cast<size_t>(size));
    bool ok = true;
    // The first bad attribute stops the loop. Those converted before it stay in out, so callers
    // must discard out on false.
    for (; !done && ok; Tcl_DictObjNext(&search, &key, &value, &done))
        ok = attrFromTypedObj(interp, Utf8Of(key), value, out, error);
    // Releases the search, which an early stop would otherwise leave open on the dictionary.
    Tcl_DictObjDone(&search);
    return ok;
}

}  // namespace

int OtelSpanStartCmd(ClientData, Tcl_Interp *interp, Tcl_Size objc, Tcl_Obj *const objv[]) {
    if (objc < 2) return tclUsage(interp, kStartUsage);
    std::string parent, traceparent, kindWord;
    Tcl_Obj *attrsObj = nullptr;
    Tcl_Size i = 2;
    // Takes options two words at a time from word 2; when one is repeated, the last value wins. An
    // unknown name breaks out with i still on it.
    for (; i + 1 < objc; i += 2) {
        std::string_view name = Tcl_GetString(objv[i]);
        if (name == "-parent") {
            parent = Utf8Of(objv[i + 1]);
        } else if (name == "-traceparent") {
            traceparent = Utf8Of(objv[i + 1]);
        } else if (name == "-kind") {
            kindWord = Utf8Of(objv[i + 1]);
        } else if (name == "-attrs") {
            attrsObj = objv[i + 1];
        } else {
            break;
        }
    }
    // Tells the two ways out of the loop apart. With "n -foo 1" objc is 4 and the break leaves i
    // at 2, so 3 < 4 reports -foo. With "n -kind client -attrs" objc is 5 and i ends at 4, so this
    // test fails and the odd count of 3 option words is reported below.
    if (i + 1 < objc) return tclError(interp, "unknown option \"" + Utf8Of(objv[i]) + "\"");
    if ((objc - 2) % 2 != 0) return tclError(interp, "option without value");

    std::string error;
    otel::SpanKind kind;
    if (!spanKindFromName(kindWord, kind, error)) return tclError(interp, error);
    otel::Attributes attributes;
    if (attrsObj && !dictObjAttrs(interp, attrsObj, attributes, error)) return tclError(interp, error);

    // Asked for only after the words are checked, so a wrong kind or attribute is an error even
    // while tracing is off. The shared pointer keeps the tracer alive through the start.
    std::shared_ptr<otel::Tracer> tracer = otelTracer();
    if (!tracer) {
        Tcl_ResetResult(interp);
        return TCL_OK;
    }
    otel::Context parentCtx;
    // A non-empty -parent wins over -traceparent. An unknown parent handle is an error, whereas a
    // malformed traceparent just gives an empty parent context.
    if (!parent.empty()) {
        auto entry = getSpan(parent, error);
        if (!entry) return tclError(interp, error);
        parentCtx = entry->ctx;
    } else {
        parentCtx = otelCtxWithTraceparent(traceparent);
    }
    otelStarted started = otelEnterSpan(*tracer, parentCtx, Utf8Of(objv[1]), kind, std::move(attributes));
    tclSetResult(interp, started.handle);
    return TCL_OK;
}

int OtelSpanAttrsCmd(ClientData, Tcl_Interp *interp, Tcl_Size objc, Tcl_Obj *const objv[]) {
    if (objc != 3) return tclUsage(interp, "otel::_raw::span_attrs handle attrs");
    std::shared_ptr<otelSpanInfo> entry;
    int code;
    // An empty handle returns here, before the attributes are parsed, so malformed ones go
    // unreported in that case.
    if (!handleWord(interp, objv[1], entry, code)) return code;
    std::string error;
    otel::Attributes attributes;
    // The whole dictionary is converted before the span is changed: one bad attribute means none
    // are set.
    if (!dictObjAttrs(interp, objv[2], attributes, error)) return tclError(interp, error);
    entry->span->SetAttributes(std::move(attributes));
    return TCL_OK;
}

int OtelSpanEventCmd(ClientData, Tcl_Interp *interp, Tcl_Size objc, Tcl_Obj *const objv[]) {
    if (objc != 3 && objc != 4) return tclUsage(interp, "otel::_raw::span_event handle name ?attrs?");
    std::shared_ptr<otelSpanInfo> entry;
    int code;
    if (!handleWord(interp, objv[1], entry, code)) return code;
    std::string error;
    otel::Attributes attributes;
    if (objc == 4 && !dictObjAttrs(interp, objv[3], attributes, error)) return tclError(interp, error);
    entry->span->AddEvent(Utf8Of(objv[2]), std::move(attributes));
    return TCL_OK;
}

int OtelSpanErrorCmd(ClientData, Tcl_Interp *interp, Tcl_Size objc, Tcl_Obj *const objv[]) {
    if (objc != 3 && objc != 4)
        return tclUsage(interp, "otel::_raw::span_error handle errortype ?description?");
    std::shared_ptr<otelSpanInfo> entry;
    int code;
    if (!handleWord(interp, objv[1], entry, code)) return code;
    {
        std::lock_guard lock(State().otelMu);
        // The first recorded error stands: once typed is set, later calls return without changing
        // the span. The block ends the lock before the span calls below, so otelMu is not held
        // during them.
        if (entry->typed) return TCL_OK;
    }
    std::string description = objc == 4 ? Utf8Of(objv[3]) : std::string();
    entry->span->SetAttribute({"error.type", Utf8Of(objv[2])});
    // An empty description adds no error.message, yet the status still becomes Error.
    if (!description.empty()) entry->span->SetAttribute({"error.message", description});
    entry->span->SetStatus(otel::StatusCode::Error, description);
    std::lock_guard lock(State().otelMu);
    // Read through otelSpanTyped when the server records a tool result on this span.
    entry->typed = true;
    return TCL_OK;
}

int OtelSpanEndCmd(ClientData, Tcl_Interp *interp, Tcl_Size objc, Tcl_Obj *const objv[]) {
    if (objc != 2) return tclUsage(interp, "otel::_raw::span_end handle");
    std::string handle = Utf8Of(objv[1]);
    Tcl_ResetResult(interp);
    if (handle.empty()) return TCL_OK;
    // Lookup and removal are one step, so of two ends for the same handle only one gets the entry
    // and the other reports an invalid handle. The entry held here keeps the span alive for End.
    std::shared_ptr<otelSpanInfo> entry = otelTakeSpan(handle);
    if (!entry) return tclError(interp, "invalid span handle \"" + handle + "\"");
    entry->span->End();
    return TCL_OK;
}

int OtelSpanTraceparentCmd(ClientData, Tcl_Interp *interp, Tcl_Size objc, Tcl_Obj *const objv[]) {
    if (objc != 2) return tclUsage(interp, "otel::_raw::span_traceparent handle");
    std::shared_ptr<otelSpanInfo> entry;
    int code;
    if (!handleWord(interp, objv[1], entry, code)) return code;
    otel::TextMap carrier;
    otel::GlobalPropagator().Inject(entry->ctx, carrier);
    // The propagator may write other keys as well; only traceparent is returned. If it wrote none,
    // the result stays empty as handleWord left it.
    auto it = carrier.find("traceparent");
    if (it != carrier.end()) tclSetResult(interp, it->second);
    return TCL_OK;
}

}  // namespace tmsh::tclmcp
