// Where the engine sends the messages of programming errors it detects.
//
// The engine never talks to a window. A program with a user interface installs
// its own reporter (a modal message box); the default writes to stderr.
#pragma once

#include <functional>
#include <string>

namespace quarvel {

// text: the message, may contain line breaks; caption: the title a dialog would show.
using ErrorReporter = std::function<void(const std::string& text, const std::string& caption)>;

// Installs a reporter and returns the previous one. An empty function restores the default.
// Called on the main thread before any run starts; reports may come from the worker.
ErrorReporter SetErrorReporter(ErrorReporter reporter);

// Sends one message to the installed reporter.
void ReportError(const std::string& text, const std::string& caption);

}  // namespace quarvel
