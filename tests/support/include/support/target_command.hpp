// How a test starts a program of this build: directly, or behind the emulator where the build
// is for another architecture, so that no binfmt_misc registration is needed.
#pragma once

#include <sstream>
#include <string>
#include <vector>

namespace support {

// The emulator and its arguments; empty in a native build.
inline std::vector<std::string> TargetEmulator() {
  std::vector<std::string> words;
  std::istringstream in(PME_TARGET_EMULATOR);
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// argv with the emulator in front where there is one.
inline std::vector<std::string> TargetCommand(const std::vector<std::string>& argv) {
  std::vector<std::string> command = TargetEmulator();
  command.insert(command.end(), argv.begin(), argv.end());
  return command;
}

}  // namespace support
