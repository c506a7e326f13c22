#pragma once
// The program's outer loop: start-up from the environment, then one JSON-RPC
// message per line on standard input and one answer line per request on
// standard output.

#include <string>

#include "base/result.h"

namespace qv {

// Resolves the home and the tool profile, then handles standard input line by
// line until it ends (success). Fails with the fatal text: a configuration or
// profile error, "stream did not contain valid UTF-8" for a line that is not
// UTF-8, or the system's error text ("<description> (os error N)") when
// reading standard input or writing standard output fails. Answers written
// before a failure stay written.
Status<std::string> run_stdio();

}  // namespace qv
