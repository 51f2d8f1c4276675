#include "platform/command_line.h"

namespace sc {

namespace {
bool Blank(char c) { return c == ' ' || c == '\t'; }
}  // namespace

std::string QuoteWindowsArgument(std::string_view arg) {
  if (arg.empty()) return "\"\"";
  bool blank = false, special = false;
  for (char c : arg) {
    if (Blank(c)) blank = true;
    if (c == '"' || c == '\\') special = true;
  }
  if (!blank && !special) return std::string(arg);
  std::string out;
  out.reserve(arg.size() + 8);
  if (blank) out.push_back('"');
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      out.push_back(c);
      continue;
    }
    if (c == '"') {
      // The backslashes already written become literal only when doubled;
      // then one more escapes the quote itself.
      out.append(backslashes + 1, '\\');
    }
    backslashes = 0;
    out.push_back(c);
  }
  if (blank) {
    out.append(backslashes, '\\');  // so that the closing quote stays a quote
    out.push_back('"');
  }
  return out;
}

Result<std::string> JoinWindowsCommandLine(std::string_view program, const std::vector<std::string>& args) {
  if (program.empty()) return Fail("program path is empty");
  if (program.find('"') != std::string_view::npos) return Fail("program path holds a quote");
  bool blank = false;
  for (char c : program) blank = blank || Blank(c);
  std::string line = blank ? "\"" + std::string(program) + "\"" : std::string(program);
  for (const auto& a : args) {
    line.push_back(' ');
    line += QuoteWindowsArgument(a);
  }
  return line;
}

std::vector<std::string> SplitWindowsCommandLine(std::string_view line) {
  std::vector<std::string> words;
  if (line.empty()) return words;
  size_t i = 0;
  // The program path: no escapes.
  std::string program;
  if (line[0] == '"') {
    for (i = 1; i < line.size() && line[i] != '"'; ++i) program.push_back(line[i]);
    if (i < line.size()) ++i;  // the closing quote
  } else {
    for (; i < line.size() && !Blank(line[i]); ++i) program.push_back(line[i]);
  }
  words.push_back(std::move(program));
  while (i < line.size() && Blank(line[i])) ++i;

  // The arguments. `quotes` counts the quotes of the current stretch: odd
  // while inside one; a third quote in a row (the pair "" inside a quoted
  // stretch) is a literal quote and ends the stretch.
  std::string word;
  bool inWord = false;
  int quotes = 0;
  size_t backslashes = 0;
  while (i < line.size()) {
    const char c = line[i];
    if (Blank(c) && quotes == 0) {
      word.append(backslashes, '\\');
      backslashes = 0;
      if (inWord) words.push_back(std::move(word));
      word.clear();
      inWord = false;
      while (i < line.size() && Blank(line[i])) ++i;
      continue;
    }
    inWord = true;
    if (c == '\\') {
      ++backslashes;
      ++i;
      continue;
    }
    if (c == '"') {
      word.append(backslashes / 2, '\\');
      if (backslashes % 2 == 1) {
        word.push_back('"');
      } else {
        ++quotes;
      }
      backslashes = 0;
      ++i;
      while (i < line.size() && line[i] == '"') {
        if (++quotes == 3) {
          word.push_back('"');
          quotes = 0;
        }
        ++i;
      }
      if (quotes == 2) quotes = 0;
      continue;
    }
    word.append(backslashes, '\\');
    backslashes = 0;
    word.push_back(c);
    ++i;
  }
  word.append(backslashes, '\\');
  if (inWord) words.push_back(std::move(word));
  return words;
}

}  // namespace sc
