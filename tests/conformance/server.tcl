# The server of the MCP conformance suite's server scenarios, written as a
# script: the tools, resources, prompts and completions the scenarios ask
# for, served over streamable HTTP.
#
#   tmsh server.tcl
#
# It writes the address it listens at as its first line, serves until its
# input ends, then stops. Logging, progress and sampling are not offered:
# a script has no way to send log messages or progress notifications, or
# to ask the client for a completion (expected-failures.yml).
package require mcp

source [file join [file dirname [info script]] json.tcl]
proc textContent {text} {format {{"type":"text","text":%s}} [jsonString $text]}
proc toolResult {args} {format {{"content":[%s]}} [join $args ,]}

# Tiny media: a PNG of one red pixel, and a WAV file without samples.
set png iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==
set wav [binary encode base64 [binary format a4ia4a4issiissa4i RIFF 36 WAVE "fmt " 16 1 1 8000 16000 2 16 data 0]]
proc imageContent {} {format {{"type":"image","data":"%s","mimeType":"image/png"}} $::png}

# Elicitation inside a tool call: the answer as the scenarios read it.
proc elicit {session message schema} {
    set answer [mcp::_raw::json_to_dict [mcp::_raw::server_elicit $::server $session -message $message -schema $schema]]
    set content [expr {[dict exists $answer content] ? [dict get $answer content] : {}}]
    return "action=[dict get $answer action], content=$content"
}

set defaultsSchema {{
    "type": "object",
    "properties": {
        "name": {"type": "string", "description": "User name", "default": "John Doe"},
        "age": {"type": "integer", "description": "User age", "default": 30},
        "score": {"type": "number", "description": "User score", "default": 95.5},
        "status": {"type": "string", "description": "User status", "enum": ["active", "inactive", "pending"], "default": "active"},
        "verified": {"type": "boolean", "description": "Verification status", "default": true}
    }
}}
set enumsSchema {{
    "type": "object",
    "properties": {
        "untitledSingle": {"type": "string", "enum": ["option1", "option2", "option3"]},
        "titledSingle": {"type": "string", "oneOf": [
            {"const": "value1", "title": "First Option"},
            {"const": "value2", "title": "Second Option"},
            {"const": "value3", "title": "Third Option"}]},
        "legacyEnum": {"type": "string", "enum": ["opt1", "opt2", "opt3"],
                       "enumNames": ["Option One", "Option Two", "Option Three"]},
        "untitledMulti": {"type": "array", "items": {"type": "string", "enum": ["option1", "option2", "option3"]}},
        "titledMulti": {"type": "array", "items": {"anyOf": [
            {"const": "value1", "title": "First Choice"},
            {"const": "value2", "title": "Second Choice"},
            {"const": "value3", "title": "Third Choice"}]}}
    }
}}

proc tool {name json session} {
    switch -- $name {
        test_simple_text {return [toolResult [textContent "This is a simple text response for testing."]]}
        test_image_content {return [toolResult [imageContent]]}
        test_audio_content {return [toolResult [format {{"type":"audio","data":"%s","mimeType":"audio/wav"}} $::wav]]}
        test_embedded_resource {
            return [toolResult {{"type":"resource","resource":{"uri":"test://embedded-resource","mimeType":"text/plain","text":"This is an embedded resource content."}}}]
        }
        test_multiple_content_types {
            return [toolResult [textContent "Multiple content types test:"] [imageContent] \
                {{"type":"resource","resource":{"uri":"test://mixed-content-resource","mimeType":"application/json","text":"{\"test\":\"data\",\"value\":123}"}}}]
        }
        test_error_handling {error "This tool intentionally returns an error for testing"}
        test_elicitation {
            set schema {{"type":"object","properties":{
                "username":{"type":"string","description":"User's response"},
                "email":{"type":"string","description":"User's email address"}},
                "required":["username","email"]}}
            return "User response: [elicit $session [dict get [mcp::_raw::json_to_dict $json] message] $schema]"
        }
        test_elicitation_sep1034_defaults {
            return "Elicitation completed: [elicit $session "Please review your details" $::defaultsSchema]"
        }
        test_elicitation_sep1330_enums {
            return "Elicitation completed: [elicit $session "Please choose" $::enumsSchema]"
        }
        json_schema_2020_12_tool {return [toolResult [textContent "arguments: $json"]]}
        test_reconnection {return [toolResult [textContent "Reconnection test completed successfully"]]}
    }
    error "unknown tool $name"
}

proc resource {uri} {
    switch -- $uri {
        test://static-text {return "This is the content of the static text resource."}
        test://static-binary {return [format {{"contents":[{"uri":"test://static-binary","mimeType":"image/png","blob":"%s"}]}} $::png]}
        test://watched-resource {return "watched"}
    }
    if {[regexp {^test://template/([^/]+)/data$} $uri -> id]} {
        set data [format {{"id":%s,"templateTest":true,"data":%s}} [jsonString $id] [jsonString "Data for ID: $id"]]
        return [format {{"contents":[{"uri":%s,"mimeType":"application/json","text":%s}]}} [jsonString $uri] [jsonString $data]]
    }
    error "no resource $uri"
}

proc message {content} {format {{"role":"user","content":%s}} $content}
proc prompt {name json} {
    set arguments [expr {$json eq "null" ? {} : [mcp::_raw::json_to_dict $json]}]
    switch -- $name {
        test_simple_prompt {set messages [list [message [textContent "This is a simple prompt for testing."]]]}
        test_prompt_with_arguments {
            set text "Prompt with arguments: arg1='[dict get $arguments arg1]', arg2='[dict get $arguments arg2]'"
            set messages [list [message [textContent $text]]]
        }
        test_prompt_with_embedded_resource {
            set resource [format {{"type":"resource","resource":{"uri":%s,"mimeType":"text/plain","text":"Embedded resource content for testing."}}} \
                              [jsonString [dict get $arguments resourceUri]]]
            set messages [list [message $resource] [message [textContent "Please process the embedded resource above."]]]
        }
        test_prompt_with_image {
            set messages [list [message [imageContent]] [message [textContent "Please analyze the image above."]]]
        }
    }
    format {{"messages":[%s]}} [join $messages ,]
}

# Completion values that begin with what was typed.
proc complete {json} {
    set value [dict get [mcp::_raw::json_to_dict $json] argument_value]
    set values [lsearch -all -inline -glob {paris park party test testing} "$value*"]
    format {[%s]} [join [lmap v $values {jsonString $v}] ,]
}

proc dispatch {kind name json session args} {
    switch -- $kind {
        tool_call {return [tool $name $json $session]}
        resource_read {return [resource $name]}
        prompt_get {return [prompt $name $json]}
        completion_complete {return [complete $json]}
    }
}

set server [mcp::_raw::server_new tmsh-conformance -version 1.0.0]
mcp::_raw::server_set_dispatch $server dispatch

set noArguments {{"type":"object","properties":{}}}
foreach {name description} {
    test_simple_text "Returns simple text"
    test_image_content "Returns an image"
    test_audio_content "Returns audio"
    test_embedded_resource "Returns an embedded resource"
    test_multiple_content_types "Returns text, an image and a resource"
    test_error_handling "Always fails"
    test_elicitation_sep1034_defaults "Asks for input with defaults for every primitive type"
    test_elicitation_sep1330_enums "Asks for input with every kind of enum"
    test_reconnection "Answers at once"
} {
    mcp::_raw::server_add_tool $server $name $description $noArguments
}
mcp::_raw::server_add_tool $server test_elicitation "Asks the user for input" \
    {{"type":"object","properties":{"message":{"type":"string","description":"The message to show the user"}},"required":["message"]}}
mcp::_raw::server_add_tool $server json_schema_2020_12_tool "Tool with JSON Schema 2020-12 features" {{
    "$schema": "https://json-schema.org/draft/2020-12/schema",
    "type": "object",
    "$defs": {"address": {"type": "object", "properties": {"street": {"type": "string"}, "city": {"type": "string"}}}},
    "properties": {"name": {"type": "string"}, "address": {"$ref": "#/$defs/address"}},
    "additionalProperties": false
}}

mcp::_raw::server_add_resource $server test://static-text static-text text/plain -description "A static text resource"
mcp::_raw::server_add_resource $server test://static-binary static-binary image/png -description "A static binary resource"
mcp::_raw::server_add_resource $server test://watched-resource watched-resource text/plain -description "A resource to subscribe to"
mcp::_raw::server_add_resource_template $server test://template/{id}/data template-data application/json \
    -description "Data for an id"

mcp::_raw::server_add_prompt $server test_simple_prompt "A prompt without arguments" {}
mcp::_raw::server_add_prompt $server test_prompt_with_arguments "A prompt with arguments" \
    {[{"name":"arg1","description":"First test argument","required":true},{"name":"arg2","description":"Second test argument","required":true}]}
mcp::_raw::server_add_prompt $server test_prompt_with_embedded_resource "A prompt with an embedded resource" \
    {[{"name":"resourceUri","description":"URI of the resource to embed","required":true}]}
mcp::_raw::server_add_prompt $server test_prompt_with_image "A prompt with an image" {}

puts [mcp::_raw::server_run $server ::done http]
flush stdout
fileevent stdin readable {
    if {[gets stdin line] < 0} {
        fileevent stdin readable {}
        mcp::_raw::server_stop $server
    }
}
vwait ::done
