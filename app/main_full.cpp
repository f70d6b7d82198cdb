/*
 * Copies every argument, program name first, into owned strings for run_program, whose result
 * becomes the exit status.
 */
#include <string>
#include <vector>

#include "app/dispatch.h"

int main(int argc, char** argv) {
  return qelvo::app::run_program(std::vector<std::string>(argv, argv + argc));
}
