// Whole lines for the process's standard output and standard error. A host may install a sink
// that takes them first (the Python layer writes them through sys.stdout and sys.stderr, so that
// redirection and notebooks see them); without one, or when it cannot take a line, the line goes
// to file descriptor 1 or 2.
#pragma once

#include <string_view>

namespace kiv {

enum class StandardStream { Out, Err };

// Takes one line, its line feed included, and flushes it; false when it could not (the line then
// goes to the descriptor). Called from any thread, one line at a time.
using StandardLineSink = bool (*)(StandardStream stream, std::string_view line);

// Installs the sink (null removes it); process-wide.
void set_standard_line_sink(StandardLineSink sink);

// Writes `line` and a line feed whole, then flushes.
void write_standard_line(StandardStream stream, std::string_view line);

}  // namespace kiv
