// Routes the core's console lines through Python's sys.stdout and sys.stderr.
#pragma once

namespace kiv::py {

// Installs the sink for the process (called by the module's execution step).
void install_standard_line_sink();

}  // namespace kiv::py
