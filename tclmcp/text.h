// The mcp package converts text with the shared converters of
// tclutil/text.h (real UTF-8 outside the interpreter, Tcl's form inside);
// this brings their names into the package's namespace.
#pragma once

#include "tclutil/text.h"

namespace tmsh::tclmcp {

using tclutil::AppendTclFromUtf8;
using tclutil::AppendUtf8FromTcl;
using tclutil::NewTclString;
using tclutil::TclFormCleanPrefix;
using tclutil::TclFromUtf8;
using tclutil::TclTextBuilder;
using tclutil::Utf8CleanPrefix;
using tclutil::Utf8FromTcl;
using tclutil::Utf8Of;

}  // namespace tmsh::tclmcp
