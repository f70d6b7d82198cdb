// How the interactive faces word an error: a short summary in the faces'
// language, then the error's own exact text (which names the cause for a
// report or a search), passed through the output filter since it may carry
// a relay's words or a file's contents.
#pragma once

#include <string>
#include <string_view>

#include "client/error.h"

namespace qelvo::app {

std::string_view error_summary(client::CliError::Kind kind);

// "<summary>：<the error's text>", on one line.
std::string explained(const client::CliError& error);

}  // namespace qelvo::app
