#pragma once
// The command line: lorvane [--help] [--version] [FILE [FILE2]].
#include <string>
#include <vector>

struct TLvCommandLine {
  enum TAction { Run, Help, Version, Usage };
  TAction Action = Run;
  std::vector<std::string> Files;  // at most two: view 1 and view 2
  std::string Error;               // with Usage: what was wrong
};

// Reads the arguments after the program name. --help and --version win over anything
// else before "--"; an unknown option or a third file is a usage error.
TLvCommandLine LvParseCommandLine(const std::vector<std::string>& args);

// The arguments with Qt's own options (-platform NAME, -style NAME, -reverse, ...) taken out:
// the application object reads those.
std::vector<std::string> LvWithoutQtOptions(const std::vector<std::string>& args);

// The texts the program prints.
std::string LvUsageLine();
std::string LvHelpText();
std::string LvVersionText();
