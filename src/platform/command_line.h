// Windows command lines: one text that holds a program's path and its
// arguments, as the service control manager stores a service's binary path
// and as CreateProcessW takes it.
//
// The rules are those of the system's own parser (CommandLineToArgvW, which
// the C runtime follows too), so that what `JoinWindowsCommandLine` writes
// splits back into the same list, on Windows and here alike:
//  - the program path (the first word) ends at the first blank or tab, or,
//    when it begins with a quote, at the next quote; it has no escapes;
//  - every later argument is separated by blanks or tabs; a quote begins or
//    ends a quoted stretch, in which blanks and tabs are kept;
//  - 2n backslashes before a quote stand for n backslashes and the quote
//    does its work; 2n+1 backslashes before a quote stand for n
//    backslashes and a literal quote; backslashes before anything else are
//    literal;
//  - inside a quoted stretch two quotes in a row stand for one literal
//    quote and end the stretch.
//
// Pure text functions, compiled on every system and checked against the
// system's parser under Windows (and Wine). Text is UTF-8: every character
// the rules look at is ASCII, so bytes and UTF-16 units split alike.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace sc {

// One argument (not the program path) in the form the rules read back as
// exactly `arg`: unchanged when it needs nothing, else quoted where it holds
// a blank or tab (or is empty), quotes escaped and the backslashes before
// them (and before a closing quote) doubled.
std::string QuoteWindowsArgument(std::string_view arg);

// The program path, quoted when it holds a blank or tab, followed by each
// argument quoted by `QuoteWindowsArgument`, joined by single blanks. Fails
// for a program path that no command line can carry: empty, or holding a
// quote.
Result<std::string> JoinWindowsCommandLine(std::string_view program, const std::vector<std::string>& args);

// Splits a command line by the rules above: the program path, then each
// argument. An empty line gives no words (the system's parser would give
// the calling program's own path instead).
std::vector<std::string> SplitWindowsCommandLine(std::string_view line);

}  // namespace sc
