// kestrune-nab-eval: streams labelled series through the analysis engine's
// LSTM detector (or a reference detector) and reports how well it finds the
// labelled anomalies. See README.md beside this file.
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "tools/nab-eval/command_line.h"

int main(int argc, char** argv) {
  try {
    return kestrune::nab_eval::RunCommandLine(std::vector<std::string>(argv + 1, argv + argc),
                                              std::cout, std::cerr);
  } catch (const std::exception& e) {
    std::cerr << "kestrune-nab-eval: " << e.what() << "\n";
    return 1;
  }
}
